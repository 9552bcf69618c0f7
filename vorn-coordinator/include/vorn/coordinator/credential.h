// The coordinator's identity key file: exactly 32 raw bytes, the Ed25519 secret seed, readable
// by its owner only. `lock_credential` takes the lock file beside it without waiting, then
// loads the key or creates it once; the returned LockedCredential keeps the lock until it is
// destroyed, so a second server on the same files is refused at once. Blocking file work:
// call it from the pool for blocking work. A LockedCredential may be read from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "platform/crypto/ed25519.h"

namespace vorn::coordinator {

inline constexpr std::string_view kDefaultIdentityFile = "coordinator.key";
// The lock file is the key's file name with this appended, in the key's directory.
inline constexpr std::string_view kCredentialLockSuffix = ".lock";

struct CredentialError {
  enum class Kind {
    InvalidPath,          // the key path has no file name
    NotRegularFile,       // a symbolic link, directory, device, ...
    InsecurePermissions,  // group or other permission bits; `mode` holds mode & 0777
    WrongOwner,           // not owned by the effective user; `owner` holds the file's uid
    InvalidKey,           // not exactly 32 bytes
    Io,                   // `operation` failed with `source`
  };

  Kind kind = Kind::Io;
  std::filesystem::path path;  // the file the failing step worked on
  unsigned mode = 0;
  uid_t owner = 0;
  std::string operation;  // e.g. "open credential lock"
  std::error_code source;

  // The display text, e.g. "credential must not grant group or other access, found 0640: k".
  std::string message() const;
  // The variant name.
  std::string_view debug() const;
};

// The identity key, with the lock on its lock file held for as long as this object lives.
class LockedCredential {
 public:
  LockedCredential(LockedCredential&& other) noexcept;
  LockedCredential& operator=(LockedCredential&& other) noexcept;
  LockedCredential(const LockedCredential&) = delete;
  LockedCredential& operator=(const LockedCredential&) = delete;
  // Releases the lock.
  ~LockedCredential();

  const platform::crypto::Ed25519KeyPair& key_pair() const noexcept { return key_; }
  // The 32-byte secret seed.
  std::span<const std::uint8_t, 32> secret_key() const noexcept { return key_.seed(); }
  const platform::crypto::Ed25519PublicKey& public_key() const noexcept {
    return key_.public_key();
  }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

 private:
  friend tl::expected<LockedCredential, CredentialError> lock_credential(
      const std::filesystem::path& key_path);
  LockedCredential(platform::crypto::Ed25519KeyPair key, int lock_fd,
                   std::filesystem::path lock_path)
      : key_(std::move(key)), lock_fd_(lock_fd), lock_path_(std::move(lock_path)) {}

  platform::crypto::Ed25519KeyPair key_;
  int lock_fd_ = -1;
  std::filesystem::path lock_path_;
};

// Locks, then loads the key at `key_path`, creating it when the file is missing.
tl::expected<LockedCredential, CredentialError> lock_credential(
    const std::filesystem::path& key_path);

// Loads an existing key file (call with the lock held).
tl::expected<platform::crypto::Ed25519KeyPair, CredentialError> open_credential(
    const std::filesystem::path& key_path);

// Creates, writes and installs a new key file in `directory` (call with the lock held).
tl::expected<platform::crypto::Ed25519KeyPair, CredentialError> install_credential(
    const std::filesystem::path& key_path, const std::filesystem::path& directory);

}  // namespace vorn::coordinator
