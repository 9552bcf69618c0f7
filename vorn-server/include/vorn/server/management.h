// The local management socket: its private, locked set-up and clean-up, the frame both sides
// speak (4-byte big-endian length, at most 1 MiB of compact JSON), the server that admits only
// peers of its own user and answers one command per connection, and the client used by
// `admin`. The listener and the connection tasks run as coroutines on the process runtime;
// run the listener on a strand (a TaskSet task or block_on). `AdminSocket` has one owner.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

#include "platform/runtime/cancel.h"
#include "vorn/coordinator/management.h"

namespace vorn::server {

// The largest frame body either side reads or writes.
inline constexpr std::size_t kMaxAdminFrame = 1'048'576;
// At most this many connections are served at once; more wait in the backlog.
inline constexpr std::size_t kMaxAdminConnections = 16;
inline constexpr std::chrono::seconds kAdminConnectionTimeout{15};
inline constexpr std::chrono::seconds kAdminClientTimeout{20};

// A failure of the management socket or of an exchange over it. `code` is set when the
// operating system reported it; only `text` is ever shown.
struct AdminError {
  std::string text;
  std::error_code code;

  static AdminError os(std::error_code code) { return AdminError{code.message(), code}; }
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const AdminError& a, const AdminError& b) {
    return a.text == b.text && a.code == b.code;
  }
  friend std::ostream& operator<<(std::ostream& out, const AdminError& e) { return out << e.text; }
};

template <class T>
using AdminResult = tl::expected<T, AdminError>;

using AdminStream = boost::asio::local::stream_protocol::socket;

// The bound management socket. Destroying it removes the socket file only when the file at
// `path` is still the socket bound here, then closes the listener, then releases the lock.
class AdminSocket {
 public:
  AdminSocket(AdminSocket&& other) noexcept;
  AdminSocket& operator=(AdminSocket&& other) noexcept;
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;
  ~AdminSocket();

  boost::asio::local::stream_protocol::acceptor& listener() noexcept { return listener_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t device() const noexcept { return device_; }
  std::uint64_t inode() const noexcept { return inode_; }

 private:
  friend AdminResult<AdminSocket> bind_admin_socket(const std::filesystem::path& path,
                                                    boost::asio::any_io_executor executor);
  AdminSocket(boost::asio::local::stream_protocol::acceptor listener, std::filesystem::path path,
              std::uint64_t device, std::uint64_t inode, int lock_fd);
  void release() noexcept;

  boost::asio::local::stream_protocol::acceptor listener_;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  int lock_fd_ = -1;
};

// The lock file beside the socket: the last component's extension replaced by "sock.lock".
std::filesystem::path admin_lock_path(const std::filesystem::path& socket_path);

// Prepares the private directory, takes the lock, replaces a stale socket (one whose connect is
// refused) and binds a listener with mode 0600. Synchronous; the listener uses `executor`.
AdminResult<AdminSocket> bind_admin_socket(const std::filesystem::path& path,
                                           boost::asio::any_io_executor executor);

// Removes the socket file when it is still the socket with these device and inode numbers.
void remove_admin_socket(const std::filesystem::path& path, std::uint64_t device,
                         std::uint64_t inode) noexcept;

// One frame. Reading allocates exactly the announced length and reads nothing past the frame.
boost::asio::awaitable<AdminResult<std::string>> read_admin_frame(AdminStream& stream);
boost::asio::awaitable<AdminResult<void>> write_admin_frame(AdminStream& stream,
                                                            std::string_view body);

// What the server needs of the coordinator: CoordinatorHandle::manage, or a stand-in in tests.
// The function object stays alive while the awaitable it returns runs.
using ManageFn =
    std::function<boost::asio::awaitable<coordinator::ManagementResult>(coordinator::Command)>;

// A ManageFn over a cloneable handle with `manage(Command)`; each call works on its own clone.
template <class Handle>
ManageFn manage_through(Handle handle) {
  struct Call {
    static boost::asio::awaitable<coordinator::ManagementResult> run(Handle h,
                                                                     coordinator::Command c) {
      co_return co_await h.manage(std::move(c));
    }
  };
  return [handle = std::move(handle)](coordinator::Command command) {
    return Call::run(handle, std::move(command));
  };
}

// Serves the one request of an accepted connection: read a Command, refuse Configure and
// UpdatePolicy with Access/InvalidSettings, pass anything else to `manage`, write the
// AdminReply as one frame. A malformed request ends the connection without a reply.
boost::asio::awaitable<AdminResult<void>> serve_admin_connection(AdminStream stream,
                                                                 ManageFn manage,
                                                                 std::string coordinator,
                                                                 std::optional<std::string> origin);

// Accepts until `shutdown` is cancelled (then aborts the connections, removes the socket and
// returns success) or an accept or credential error that is not passing. Peers of another user
// are closed unanswered; each exchange is bounded by 15 s.
boost::asio::awaitable<AdminResult<void>> run_management_listener(
    AdminSocket socket, ManageFn manage, std::string coordinator, std::optional<std::string> origin,
    platform::runtime::CancellationToken shutdown);

// The client: connect, check that the server runs as our effective user, send one Command
// frame, read one AdminReply frame. `send_admin_command` bounds it all by 20 s.
boost::asio::awaitable<AdminResult<coordinator::AdminReply>> connect_admin_socket_and_request(
    coordinator::Command command, std::filesystem::path path);
boost::asio::awaitable<AdminResult<coordinator::AdminReply>> send_admin_command(
    coordinator::Command command, std::filesystem::path path);

}  // namespace vorn::server
