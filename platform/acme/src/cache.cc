/*
 * Keeps the account key and the certificate as two PEM files whose names derive from a hash of
 * directory URL and host. The constructor only computes paths; prepare() makes the directory,
 * which must exist before a write can succeed. Reads go through read_file, which tells a missing
 * file from a failing one, and writes go through write_file_atomically, which fills a temporary
 * file and renames it.
 */
#include "cache.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "jws.h"
#include "pki.h"

namespace platform::acme {
namespace {

// Takes the reason from errno, so call it before close() or unlink() can overwrite the value.
std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

tl::expected<std::optional<crypto::SecretString>, std::string> read_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only ENOENT means "nothing cached", and that includes a directory not yet created. Anything
    // else, such as a symbolic link refused by O_NOFOLLOW, is an error.
    if (errno == ENOENT) return std::optional<crypto::SecretString>();
    return tl::unexpected(errno_text("cannot open", path));
  }
  // Room for the whole file up front, so growth leaves no unwiped copy of the key behind.
  struct stat info {};
  std::string data;
  if (::fstat(fd, &info) == 0) data.reserve(static_cast<std::size_t>(info.st_size) + 1);
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = errno_text("cannot read", path);
      ::close(fd);
      crypto::wipe(data);
      return tl::unexpected(error);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  crypto::wipe(buffer, sizeof buffer);
  return std::optional<crypto::SecretString>(crypto::SecretString(std::move(data)));
}

// write() may take fewer bytes than asked: if 3000 of 5000 go out, the next round starts at offset
// 3000 and asks for 2000. A result of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Cache::Cache(std::filesystem::path dir, const std::string& directory_url, const std::string& host)
    : dir_(std::move(dir)) {
  // One name per directory and host; the URL itself may hold any character.
  std::string key = jws::base64url(pki::sha256(directory_url + "\n" + host)).substr(0, 32);
  // The base64url alphabet has no slash, so the key is a plain file name. Changing how it is
  // derived would orphan existing files, and the next start would find no account key.
  account_ = dir_ / (key + "-account.pem");
  certificate_ = dir_ / (key + "-certificate.pem");
}

tl::expected<void, std::string> Cache::prepare() const {
  std::error_code ec;
  if (std::filesystem::is_directory(dir_, ec)) return {};
  // Errors are ignored here because mkdir below reports a missing parent. For a relative path such
  // as "acme" the parent is empty and there is nothing to create.
  std::filesystem::create_directories(dir_.parent_path(), ec);
  // EEXIST is accepted: another process may have made the directory since the check above.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(errno_text("cannot create the ACME cache directory", dir_));
  }
  // mkdir honours the umask; the mode must be exactly 0700 all the same.
  if (::chmod(dir_.c_str(), 0700) != 0) {
    return tl::unexpected(errno_text("cannot restrict the ACME cache directory", dir_));
  }
  return {};
}

tl::expected<std::optional<crypto::SecretString>, std::string> Cache::read_account() const {
  return read_file(account_);
}

tl::expected<void, std::string> Cache::write_account(std::string_view pem) const {
  return write_file_atomically(account_, pem);
}

tl::expected<std::optional<crypto::SecretString>, std::string> Cache::read_certificate() const {
  return read_file(certificate_);
}

tl::expected<void, std::string> Cache::write_certificate(std::string_view pem) const {
  return write_file_atomically(certificate_, pem);
}

tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                      std::string_view data) {
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + jws::base64url(std::string(reinterpret_cast<char*>(random), 8));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(errno_text("cannot create", temporary));
  // The steps run in order and stop at the first failure. The sync must come before the rename, or
  // a crash could leave the final name on incomplete content.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
  std::string error = ok ? std::string() : errno_text("cannot write", temporary);
  // close() stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno_text("cannot replace", path);
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return tl::unexpected(error.empty() ? errno_text("cannot write", temporary) : error);
  }
  // The rename itself must survive a crash too.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: `path` already has the new content, so a failure here is not reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform::acme
