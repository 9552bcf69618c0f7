/*
 * Loads an Ed25519 key from a file holding its raw 32-byte seed, or creates that file, under an
 * exclusive lock. lock_credential ties the steps together: it locks a neighbouring file, tries
 * open_credential, and calls install_credential only when the key does not exist. The lock has to
 * come first, since it keeps two starts from each installing a key. The key and the locked
 * descriptor end up in a LockedCredential, which holds the lock until it is destroyed.
 */
#include "vorn/coordinator/credential.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/secure.h"
#include "platform/runtime/fd.h"

namespace vorn::coordinator {

namespace fs = std::filesystem;
using platform::crypto::Ed25519KeyPair;

std::string CredentialError::message() const {
  const std::string p = path.string();
  switch (kind) {
    case Kind::InvalidPath:
      return "credential path has no file name: " + p;
    case Kind::NotRegularFile:
      return "credential is not a regular file: " + p;
    case Kind::InsecurePermissions: {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", mode & 0777u);
      return "credential must not grant group or other access, found " + std::string(octal) + ": " +
             p;
    }
    case Kind::WrongOwner:
      return "credential must be owned by the current user, found owner " + std::to_string(owner) +
             ": " + p;
    case Kind::InvalidKey:
      return "credential contains invalid key material: " + p;
    case Kind::Io:
      return "failed to " + operation + " at " + p + ": " + source.message();
  }
  return "credential error";
}

std::string_view CredentialError::debug() const {
  switch (kind) {
    case Kind::InvalidPath:
      return "InvalidPath";
    case Kind::NotRegularFile:
      return "NotRegularFile";
    case Kind::InsecurePermissions:
      return "InsecurePermissions";
    case Kind::WrongOwner:
      return "WrongOwner";
    case Kind::InvalidKey:
      return "InvalidKey";
    case Kind::Io:
      return "Io";
  }
  return "CredentialError";
}

namespace {

using Failure = tl::unexpected<CredentialError>;

Failure fail(CredentialError::Kind kind, const fs::path& path) {
  CredentialError e;
  e.kind = kind;
  e.path = path;
  return Failure(std::move(e));
}

// The generic category lets an errno value compare equal to std::errc, which lock_credential uses
// to recognise a missing key file.
Failure io_error(std::string operation, const fs::path& path, int err) {
  CredentialError e;
  e.kind = CredentialError::Kind::Io;
  e.path = path;
  e.operation = std::move(operation);
  e.source = std::error_code(err, std::generic_category());
  return Failure(std::move(e));
}

using Fd = platform::runtime::FileDescriptor;

// Regular, owner-only, owned by us. Nothing for a file that passes.
std::optional<CredentialError> check_file(const struct stat& st, const fs::path& path) {
  CredentialError e;
  e.path = path;
  if (!S_ISREG(st.st_mode)) {
    e.kind = CredentialError::Kind::NotRegularFile;
    return e;
  }
  // Any group or other bit fails: 0640 & 077 leaves 040 and is refused, 0600 & 077 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    e.kind = CredentialError::Kind::InsecurePermissions;
    e.mode = st.st_mode & 0777;
    return e;
  }
  if (st.st_uid != ::geteuid()) {
    e.kind = CredentialError::Kind::WrongOwner;
    e.owner = st.st_uid;
    return e;
  }
  return std::nullopt;
}

struct SplitPath {
  fs::path directory;
  std::string name;
};

// The key's directory and file name. A path that is empty, the root, "." or ends in ".." has
// no file name; trailing "/" and "/." do not count.
std::optional<SplitPath> split_key_path(const fs::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Running while start equals the size lets the last part end the loop. "/a//b/./k/" gives a, b
  // and k, so directory "/a/b" and name "k"; a bare "k" gives directory ".". A ".." in the middle
  // is kept, not resolved.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  SplitPath out;
  out.name = parts.back();
  parts.pop_back();
  std::string dir = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) dir += '/';
    dir += parts[i];
  }
  out.directory = dir.empty() ? fs::path(".") : fs::path(dir);
  return out;
}

// Opens the lock file, creating it owner-only when it is missing (never truncating it).
tl::expected<int, CredentialError> open_lock_file(const fs::path& lock_path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  // O_EXCL shows whether this call created the file, and only then is its mode set below. An
  // existing file is opened as it is and must pass check_file: one with mode 0644 is refused, not
  // repaired.
  int fd = ::open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(lock_path.c_str(), kFlags);
  }
  if (fd < 0) return io_error("open credential lock", lock_path, errno);
  Fd guard(fd);
  // The umask may have taken bits the owner needs to reopen the file.
  if (created && ::fchmod(fd, 0600) != 0) {
    return io_error("open credential lock", lock_path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("inspect credential lock", lock_path, errno);
  if (auto bad = check_file(st, lock_path)) return Failure(std::move(*bad));
  return guard.release();
}

tl::expected<void, CredentialError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                              const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write credential", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename in install_credential, so the final name does not come to point at
  // contents that a crash could lose.
  if (::fsync(fd) != 0) return io_error("write credential", path, errno);
  return {};
}

}  // namespace

tl::expected<Ed25519KeyPair, CredentialError> open_credential(const fs::path& key_path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails as not regular before anything is
  // opened. The same check is repeated on the open descriptor because the path may have been
  // replaced in between.
  if (::lstat(key_path.c_str(), &st) != 0) return io_error("inspect credential", key_path, errno);
  if (auto bad = check_file(st, key_path)) return Failure(std::move(*bad));

  Fd fd(::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_error("open credential", key_path, errno);
  if (::fstat(fd.get(), &st) != 0) return io_error("inspect open credential", key_path, errno);
  if (auto bad = check_file(st, key_path)) return Failure(std::move(*bad));

  // One byte more than a key, to tell a longer file from an exact one.
  platform::crypto::SecureBytes buffer;
  buffer.resize(33);
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read credential", key_path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A 32-byte file reads 32 and then 0; a longer one fills all 33 bytes and is refused, as is a
  // shorter one.
  if (got != 32) return fail(CredentialError::Kind::InvalidKey, key_path);
  return Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(buffer.data(), 32));
}

tl::expected<Ed25519KeyPair, CredentialError> install_credential(const fs::path& key_path,
                                                                 const fs::path& directory) {
  auto split = split_key_path(key_path);
  if (!split) return fail(CredentialError::Kind::InvalidPath, key_path);
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  // The new public key in the name makes it differ per generated key. The directory must be the
  // key's own, so that the rename stays within one file system.
  const fs::path temporary =
      directory / (split->name + "." + platform::crypto::to_hex(key.public_key()) + ".tmp");

  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A file already at the temporary name is not ours to remove.
  if (fd.get() < 0) return io_error("create temporary credential", temporary, errno);
  // Callers build the failure first, so errno is captured before unlink can change it.
  auto abandon = [&](Failure failure) {
    ::unlink(temporary.c_str());
    return failure;
  };
  if (::fchmod(fd.get(), 0600) != 0) {
    return abandon(io_error("create temporary credential", temporary, errno));
  }
  if (auto written = write_all(fd.get(), key.seed(), temporary); !written) {
    return abandon(Failure(std::move(written.error())));
  }
  // release comes first so that the guard does not close the descriptor a second time. The result
  // is checked because some file systems report a failed write only on close.
  if (::close(fd.release()) != 0) {
    return abandon(io_error("write credential", temporary, errno));
  }
  // The rename replaces the target in one step, existing key or not, so a caller must hold the
  // lock and know the key is missing. Once it succeeds the temporary name is gone and there is
  // nothing left to abandon.
  if (::rename(temporary.c_str(), key_path.c_str()) != 0) {
    return abandon(io_error("install credential", key_path, errno));
  }
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return io_error("sync credential directory", directory, errno);
  // The key is in place; a failed flush leaves it for the next start to load.
  if (::fsync(dir.get()) != 0) return io_error("sync credential directory", directory, errno);
  return key;
}

tl::expected<LockedCredential, CredentialError> lock_credential(const fs::path& key_path) {
  auto split = split_key_path(key_path);
  if (!split) return fail(CredentialError::Kind::InvalidPath, key_path);
  // The lock sits on its own file because install_credential renames a new file over the key, and
  // a lock on the old one would not cover it.
  const fs::path lock_path = split->directory / (split->name + std::string(kCredentialLockSuffix));

  auto lock_fd = open_lock_file(lock_path);
  if (!lock_fd) return Failure(std::move(lock_fd.error()));
  Fd lock(*lock_fd);
  // Never wait: a second server on the same files must stop before it touches the state.
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error("lock credential", lock_path, errno);

  auto key = open_credential(key_path);
  // Only a missing file leads to a new key. Wrong permissions, a wrong owner or a bad length are
  // returned, so an existing key is not overwritten.
  if (!key && key.error().kind == CredentialError::Kind::Io &&
      key.error().source == std::errc::no_such_file_or_directory) {
    key = install_credential(key_path, split->directory);
  }
  if (!key) return Failure(std::move(key.error()));
  return LockedCredential(std::move(*key), lock.release(), lock_path);
}

LockedCredential::LockedCredential(LockedCredential&& other) noexcept
    : key_(std::move(other.key_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      lock_path_(std::move(other.lock_path_)) {}

// Drops this object's own lock before taking the other. Without the self check a self-move would
// keep the number of a closed descriptor.
LockedCredential& LockedCredential::operator=(LockedCredential&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    key_ = std::move(other.key_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

// Closing gives up the lock; the lock file stays on disk, where the next start finds and reuses
// it. A moved-from object holds -1 and closes nothing.
LockedCredential::~LockedCredential() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vorn::coordinator
