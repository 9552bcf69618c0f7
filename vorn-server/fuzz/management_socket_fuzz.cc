// Fuzzes one connection of the management socket as the server serves it: the input is all
// the peer writes before it stops writing. Whatever the bytes, the server passes on exactly the
// command its one frame holds, never a settings change, and answers with a readable reply only
// when it read a whole command.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/server/management.h"

namespace {

namespace asio = boost::asio;
namespace coordinator = vorn::coordinator;
using vorn::server::AdminResult;
using vorn::server::AdminStream;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "management connection: %s\n", what);
  std::abort();
}

struct Exchange {
  std::optional<coordinator::Command> passed;  // what reached the coordinator
  std::optional<AdminResult<std::string>> reply;
};

asio::awaitable<coordinator::ManagementResult> record(Exchange* exchange,
                                                      coordinator::Command command) {
  exchange->passed = std::move(command);
  co_return coordinator::Reply(coordinator::Reply::Done{});
}

// The peer: writes everything, stops writing, then reads what comes back.
asio::awaitable<void> peer(AdminStream stream, std::string_view input, Exchange* exchange) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(input.data(), input.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  stream.shutdown(AdminStream::shutdown_send, ec);
  exchange->reply = co_await vorn::server::read_admin_frame(stream);
}

// The command a server must find in `input`: its first frame read as a Command.
std::optional<coordinator::Command> framed_command(std::string_view input) {
  if (input.size() < 4) return std::nullopt;
  const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(input[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length > vorn::server::kMaxAdminFrame || input.size() - 4 < length) return std::nullopt;
  auto command = coordinator::decode_command(input.substr(4, length));
  if (!command) return std::nullopt;
  return std::move(*command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string kCoordinator(64, 'c');
  asio::io_context io;
  AdminStream server(io), client(io);
  asio::local::connect_pair(server, client);

  Exchange exchange;
  const auto escaped = [](std::exception_ptr error, auto&&...) {
    if (error) fail("an exception left the task");
  };
  asio::co_spawn(
      io,
      vorn::server::serve_admin_connection(
          std::move(server),
          [&exchange](coordinator::Command c) { return record(&exchange, std::move(c)); },
          kCoordinator, std::nullopt),
      escaped);
  asio::co_spawn(io, peer(std::move(client), input, &exchange), escaped);
  io.run();

  const auto expected = framed_command(input);
  const bool settings = expected && (expected->is<coordinator::Command::Configure>() ||
                                     expected->is<coordinator::Command::UpdatePolicy>());
  if (!exchange.reply) fail("the peer never finished");
  if (!expected) {
    if (exchange.passed) fail("a command was passed on from input that holds none");
    if (*exchange.reply) fail("input that holds no command was answered");
    return 0;
  }
  if (settings ? exchange.passed.has_value() : exchange.passed != expected) {
    fail("the command passed on is not the one the frame holds");
  }
  if (!*exchange.reply) fail("a command got no reply");
  auto reply = coordinator::decode_admin_reply(**exchange.reply);
  if (!reply) fail("the reply does not read");
  const coordinator::ManagementResult wanted =
      settings ? coordinator::ManagementResult(tl::unexpected(
                     coordinator::ManagementError(coordinator::AccessError::InvalidSettings)))
               : coordinator::ManagementResult(coordinator::Reply::Done{});
  if (reply->result != wanted || reply->coordinator != kCoordinator || reply->origin) {
    fail("the reply is not the coordinator's answer");
  }
  return 0;
}
