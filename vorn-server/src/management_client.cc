// The client side of the management socket, as `admin` uses it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/runtime/time.h"
#include "vorn/server/management.h"

namespace vorn::server {

namespace asio = boost::asio;
using coordinator::AdminReply;
using coordinator::Command;

// Performs one exchange per connection: connect, check the peer, write one frame, read one frame.
// The stream is local to the coroutine, so every return closes it.
asio::awaitable<AdminResult<AdminReply>> connect_admin_socket_and_request(
    Command command, std::filesystem::path path) {
  // Checked before the endpoint is built, because its constructor throws on a long path. The >=
  // leaves room for the terminating zero byte.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    co_return tl::unexpected(AdminError{"invalid input: path too long for a Unix socket address",
                                        std::make_error_code(std::errc::invalid_argument)});
  }
  AdminStream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await stream.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(AdminError::os(ec));

  // The kernel supplies these credentials, not the peer. They are checked before the frame is
  // written, so a command never reaches a server of another account.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    co_return tl::unexpected(AdminError::os(std::error_code(errno, std::generic_category())));
  }
  // Also for root: the operator talks only to a server of the same account.
  if (peer.uid != ::geteuid()) {
    co_return tl::unexpected(AdminError{"admin server UID differs from caller", {}});
  }

  auto written = co_await write_admin_frame(stream, coordinator::encode_command(command));
  if (!written) co_return tl::unexpected(std::move(written.error()));
  auto body = co_await read_admin_frame(stream);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  // Decoding needs the body, so the wipe follows it. The error test comes after the wipe, which
  // therefore runs for a bad reply too.
  auto reply = coordinator::decode_admin_reply(*body);
  platform::crypto::wipe(*body);  // may carry an invitation token
  if (!reply) co_return tl::unexpected(AdminError{std::move(reply.error().text), {}});
  co_return std::move(*reply);
}

asio::awaitable<AdminResult<AdminReply>> send_admin_command(Command command,
                                                            std::filesystem::path path) {
  // One deadline covers the whole exchange, from connecting to decoding. The outer result fails
  // only when time runs out; the inner one carries the exchange's own error and is passed on
  // unchanged.
  auto result = co_await platform::runtime::with_timeout(
      connect_admin_socket_and_request(std::move(command), std::move(path)), kAdminClientTimeout);
  if (!result) {
    co_return tl::unexpected(
        AdminError{"deadline has elapsed", std::make_error_code(std::errc::timed_out)});
  }
  co_return std::move(*result);
}

}  // namespace vorn::server
