// The management frame and the server side of the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "accept.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "vorn/server/management.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace runtime = platform::runtime;
using coordinator::AdminReply;
using coordinator::Command;
using coordinator::ManagementError;
using coordinator::ManagementResult;

namespace {

constexpr std::string_view kTarget = "vorn_server::management";
// Keeps a lasting accept error, such as running out of descriptors, from turning the listener loop
// into a busy spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

AdminError too_large() { return AdminError{"admin message too large", {}}; }

// A peer that closes before or in the middle of a frame gives eof, which is reported as a plain
// I/O error. Other codes keep their system meaning.
AdminError read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) {
    return AdminError{"unexpected end of file", std::make_error_code(std::errc::io_error)};
  }
  return AdminError::os(ec);
}

// The stream is set only when error is clear, so the error must be tested before the stream is
// taken.
struct Accepted {
  boost::system::error_code error;
  std::optional<AdminStream> stream;
};

// Shares the socket with the accept under way, so an aborted listener never leaves the accept
// pointing at a released acceptor.
asio::awaitable<Accepted> accept_once(std::shared_ptr<AdminSocket> socket) {
  Accepted out;
  AdminStream stream(co_await asio::this_coro::executor);
  co_await socket->listener().async_accept(stream,
                                           asio::redirect_error(asio::use_awaitable, out.error));
  if (!out.error) out.stream.emplace(std::move(stream));
  co_return out;
}

// Takes everything by value because the task outlives the loop turn that spawned it. The timeout
// covers reading, the command itself and the reply together, so a silent peer cannot hold a
// connection slot for good.
asio::awaitable<void> run_admin_connection(AdminStream stream, ManageFn manage,
                                           std::string coordinator,
                                           std::optional<std::string> origin) {
  // Whatever happens, the connection just closes: the peer learns nothing more.
  (void)co_await runtime::with_timeout(
      serve_admin_connection(std::move(stream), std::move(manage), std::move(coordinator),
                             std::move(origin)),
      kAdminConnectionTimeout);
}

}  // namespace

// A frame is a four-byte length, high byte first, followed by that many bytes of body. async_read
// completes only when the buffer is full or an error occurs, so a short frame is never returned as
// a body.
asio::awaitable<AdminResult<std::string>> read_admin_frame(AdminStream& stream) {
  std::array<std::uint8_t, 4> header{};
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(header),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(read_error(ec));
  // Header bytes 0, 0, 1, 2 give 256 + 2 = 258. Each byte is widened before the shift so the top
  // one cannot overflow a signed int.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The peer chooses the length, so it is held to the limit before memory is allocated for it.
  if (length > kMaxAdminFrame) co_return tl::unexpected(too_large());
  std::string body(length, '\0');
  // An empty body is a valid frame at this level; whether it means anything is left to the
  // decoder.
  if (length > 0) {
    co_await asio::async_read(stream, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(read_error(ec));
  }
  co_return body;
}

asio::awaitable<AdminResult<void>> write_admin_frame(AdminStream& stream, std::string_view body) {
  // Checking the full size first also means the cast to 32 bits below cannot cut it short.
  if (body.size() > kMaxAdminFrame) co_return tl::unexpected(too_large());
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Header and body go out in one gathered write without copying the body. The buffers only point
  // at the bytes, so the caller must keep the body alive until this coroutine finishes.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header),
                                                     asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(AdminError::os(ec));
  co_return AdminResult<void>{};
}

// Answers one command and then closes, as the stream belongs to this coroutine. A frame that
// cannot be read or decoded gets no reply, while a command that is refused or fails in manage gets
// a reply carrying that error.
asio::awaitable<AdminResult<void>> serve_admin_connection(AdminStream stream, ManageFn manage,
                                                          std::string coordinator,
                                                          std::optional<std::string> origin) {
  auto body = co_await read_admin_frame(stream);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto command = coordinator::decode_command(*body);
  // Wiped before the decode result is tested, so a malformed command is cleared from this buffer
  // as well.
  platform::crypto::wipe(*body);  // may hold a policy's password
  if (!command) co_return tl::unexpected(AdminError{std::move(command.error().text), {}});

  ManagementResult result;
  if (command->is<Command::Configure>() || command->is<Command::UpdatePolicy>()) {
    // Access settings come from the settings file only, never over the socket.
    result = tl::unexpected(ManagementError(coordinator::AccessError::InvalidSettings));
  } else {
    result = co_await manage(std::move(*command));
  }

  AdminReply reply{std::move(result), std::move(coordinator), std::move(origin)};
  std::string text = coordinator::encode_admin_reply(reply);
  // The write result is kept and tested only after the wipe, so a failed write does not leave the
  // encoded reply behind.
  auto written = co_await write_admin_frame(stream, text);
  platform::crypto::wipe(text);  // an invitation token travels in the clear exactly once
  if (!written) co_return tl::unexpected(std::move(written.error()));
  co_return AdminResult<void>{};
}

// Runs one accept at a time alongside the connection tasks until shutdown is cancelled, which is
// the only successful return. A passing accept error causes a pause; another accept error ends the
// listener with that error.
asio::awaitable<AdminResult<void>> run_management_listener(AdminSocket socket, ManageFn manage,
                                                           std::string coordinator,
                                                           std::optional<std::string> origin,
                                                           runtime::CancellationToken shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<AdminSocket>(std::move(socket));
  runtime::TaskSet<void> connections(executor);
  runtime::BackgroundRead<Accepted> accept([shared] { return accept_once(shared); });
  // Already expired when created, but it is selected on only while pausing is true, and a fresh
  // deadline is assigned before that flag is set.
  runtime::Deadline pause(executor, std::chrono::steady_clock::now());
  bool pausing = false;
  const uid_t euid = ::geteuid();

  for (;;) {
    // At the connection limit no new accept is started, and further clients wait in the kernel's
    // backlog until a connection ends.
    const bool accepting = !pausing && connections.size() < kMaxAdminConnections;
    if (accepting) co_await accept.start();
    // The result's index follows the argument order: 0 is shutdown, 1 an ended connection, 2 an
    // accept, 3 the end of the pause. Reordering the arguments means changing the tests below.
    auto next = co_await runtime::biased_select(
        shutdown.on_cancelled(), runtime::only_if(!connections.empty(), connections.on_join()),
        runtime::only_if(accepting, accept.on_result()),
        runtime::only_if(pausing, runtime::by_ref(pause)));

    if (next.index() == 0) {
      // The accept is stopped first, so no new connection can arrive while the running ones are
      // shut down.
      co_await accept.stop();
      co_await connections.shutdown();
      co_return AdminResult<void>{};
    }
    if (next.index() == 1) continue;  // a connection ended; its outcome does not matter
    if (next.index() == 3) {
      pausing = false;
      continue;
    }

    Accepted accepted = std::get<2>(std::move(next));
    if (accepted.error) {
      if (!passing_accept_error(accepted.error)) {
        co_return tl::unexpected(AdminError::os(accepted.error));
      }
      platform::log::warn(kTarget, "management socket accept failed; retrying",
                          {{"error", accepted.error.message()}});
      pause = runtime::Deadline(executor, std::chrono::steady_clock::now() + kAcceptPause);
      pausing = true;
      continue;
    }

    // The stream is present here, since accept_once fills it whenever there is no error.
    AdminStream stream = std::move(*accepted.stream);
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      co_return tl::unexpected(AdminError::os(std::error_code(errno, std::generic_category())));
    }
    // The accepting side also admits only its own account, root included in the refusal when the
    // server runs as another user.
    if (peer.uid != euid) continue;  // closed unanswered as `stream` goes
    // The callback and both strings are copied for each connection because later turns need them
    // again.
    connections.spawn(run_admin_connection(std::move(stream), manage, coordinator, origin));
  }
}

}  // namespace vorn::server
