// The client's cache directory: per directory URL and host, the account key and the current
// certificate chain with its key (one file, so the pair always matches). The directory is
// created 0700, files are 0600 and replaced atomically. Blocking file work; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"

namespace platform::acme {

class Cache {
 public:
  Cache(std::filesystem::path dir, const std::string& directory_url, const std::string& host);

  tl::expected<void, std::string> prepare() const;
  // Nothing when the file does not exist. Both files hold a private key.
  tl::expected<std::optional<crypto::SecretString>, std::string> read_account() const;
  tl::expected<void, std::string> write_account(std::string_view pem) const;
  tl::expected<std::optional<crypto::SecretString>, std::string> read_certificate() const;
  tl::expected<void, std::string> write_certificate(std::string_view pem) const;

  const std::filesystem::path& account_path() const { return account_; }
  const std::filesystem::path& certificate_path() const { return certificate_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path account_;
  std::filesystem::path certificate_;
};

// Replaces `path` with `data` through a new 0600 file in the same directory, synced before
// the rename, so a reader sees the old content or the new, never a part.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                      std::string_view data);

}  // namespace platform::acme
