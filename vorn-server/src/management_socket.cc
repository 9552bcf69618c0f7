// Set-up and clean-up of the management socket file.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/fd.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/state.h"
#include "vorn/server/management.h"

namespace vorn::server {

namespace {

using boost::asio::local::stream_protocol;

// Call it right after the failed system call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

AdminError admin_error(std::string text) { return AdminError{std::move(text), {}}; }

using Fd = platform::runtime::FileDescriptor;

// The structure starts zeroed and the text must be shorter than sun_path, so the copied path
// always ends in a zero byte.
tl::expected<sockaddr_un, std::error_code> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Stale is a socket file with no listener, gone a file that vanished after it was seen. Live also
// covers every unclear outcome, because the caller deletes the file on stale and must not do so in
// doubt.
enum class Probe { stale, gone, live };

// Whether a server still answers on the socket. A connect that is refused means the socket
// was left behind; the probe never waits more than about a second.
Probe probe_socket(const sockaddr_un& address) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Probe::live;
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc == 0) return Probe::live;
  if (errno == ECONNREFUSED) return Probe::stale;
  if (errno == ENOENT) return Probe::gone;
  if (errno != EINPROGRESS) return Probe::live;
  // The connect is still under way, so the wait is for the descriptor to become writable, at most
  // 1000 ms. A timeout or a failed poll counts as live.
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1000) <= 0) return Probe::live;
  // Becoming writable only says that the connect finished; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Probe::live;
  return error == ECONNREFUSED ? Probe::stale : Probe::live;
}

}  // namespace

// Both admin.sock and plain admin give admin.sock.lock, since the last extension is replaced.
// Socket paths differing only in that extension therefore share one lock.
std::filesystem::path admin_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path lock = socket_path;
  // std::filesystem treats a leading dot as part of the stem, as the rule wants.
  lock.replace_extension(".sock.lock");
  return lock;
}

// Takes over the listener and the lock descriptor. Device and inode identify the file that was
// bound, so clean-up can tell it from a later file at the same path.
AdminSocket::AdminSocket(stream_protocol::acceptor listener, std::filesystem::path path,
                         std::uint64_t device, std::uint64_t inode, int lock_fd)
    : listener_(std::move(listener)),
      path_(std::move(path)),
      device_(device),
      inode_(inode),
      lock_fd_(lock_fd) {}

// Setting the source's lock descriptor to -1 makes its release do nothing; otherwise its
// destructor would remove the socket file now owned here.
AdminSocket::AdminSocket(AdminSocket&& other) noexcept
    : listener_(std::move(other.listener_)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

AdminSocket& AdminSocket::operator=(AdminSocket&& other) noexcept {
  // Without this test, self-assignment would release the socket and delete its file.
  if (this != &other) {
    release();
    listener_ = std::move(other.listener_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

AdminSocket::~AdminSocket() { release(); }

void AdminSocket::release() noexcept {
  if (lock_fd_ < 0) return;  // moved from
  // The file goes before the lock, so no other server can bind in between.
  remove_admin_socket(path_, device_, inode_);
  boost::system::error_code ignored;
  listener_.close(ignored);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

// Removes the path only if it is still the very socket that was bound. lstat does not follow a
// symbolic link, and a file that is missing, of another type or with another inode is left alone
// without a report.
void remove_admin_socket(const std::filesystem::path& path, std::uint64_t device,
                         std::uint64_t inode) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode) {
    return;
  }
  ::unlink(path.c_str());
}

// The order matters: private directory, lock, probe of an old socket, removal if stale, bind, then
// recording the file's identity. The lock passes to the returned AdminSocket and is held for its
// lifetime.
AdminResult<AdminSocket> bind_admin_socket(const std::filesystem::path& path,
                                           boost::asio::any_io_executor executor) {
  std::filesystem::path parent = path.parent_path();
  if (path.empty() || !path.has_filename() || path == path.root_path()) {
    return tl::unexpected(admin_error("admin socket needs a parent directory"));
  }
  // A bare name such as admin.sock has an empty parent, which stands for the current directory.
  if (parent.empty()) parent = ".";

  if (!coordinator::create_private_directory(parent)) {
    return tl::unexpected(
        admin_error(std::string(coordinator::message(coordinator::StorageError{}))));
  }
  const uid_t euid = ::geteuid();

  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return tl::unexpected(AdminError::os(last_error()));
  // No group or other bit may be set: 0700 passes, while 0750 leaves 050 under the mask and is
  // refused. As lstat is used, a symbolic link in place of the directory fails too.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != euid) {
    return tl::unexpected(
        admin_error("admin directory must be owned by the server user with mode 0700"));
  }

  const std::filesystem::path lock_path = admin_lock_path(path);
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return tl::unexpected(AdminError::os(last_error()));
  // Taken before the probe, so two starting servers cannot both judge the old socket stale and
  // unlink each other's file. A second server fails at once instead of waiting. The lock file
  // itself stays on disk after release.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return tl::unexpected(AdminError::os(last_error()));
  }

  auto address = unix_address(path);
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything that is not a socket of this user is left untouched and stops the start, so a
    // mistyped path cannot delete an ordinary file.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != euid) {
      return tl::unexpected(admin_error("admin socket path is not an owned socket"));
    }
    if (!address) return tl::unexpected(AdminError::os(address.error()));
    switch (probe_socket(*address)) {
      case Probe::live:
        return tl::unexpected(admin_error("admin socket already in use"));
      case Probe::stale:
        // A file that disappeared since the probe is as good as one removed here.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return tl::unexpected(AdminError::os(last_error()));
        }
        break;
      case Probe::gone:
        break;
    }
  } else if (errno != ENOENT) {
    return tl::unexpected(AdminError::os(last_error()));
  }

  if (!address) return tl::unexpected(AdminError::os(address.error()));
  // By hand rather than through an Asio endpoint, which throws on a long path.
  Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen_fd.get() < 0) return tl::unexpected(AdminError::os(last_error()));
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
          0 ||
      ::listen(listen_fd.get(), SOMAXCONN) != 0) {
    return tl::unexpected(AdminError::os(last_error()));
  }
  // A failure from here on leaves the file, which the next start finds stale.
  if (::chmod(path.c_str(), 0600) != 0) return tl::unexpected(AdminError::os(last_error()));
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(AdminError::os(last_error()));

  stream_protocol::acceptor listener(executor);
  boost::system::error_code ec;
  listener.assign(stream_protocol(), listen_fd.get(), ec);
  if (ec) return tl::unexpected(AdminError::os(ec));
  // Given up only after assign succeeds, so the descriptor has exactly one owner on either path.
  listen_fd.release();
  return AdminSocket(std::move(listener), path, static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), lock.release());
}

}  // namespace vorn::server
