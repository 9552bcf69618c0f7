// What the maintenance coroutine shares with the TLS callbacks of any thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/acme/acme.h"
#include "platform/acme/certified_key.h"

namespace platform::acme::detail {

struct Shared {
  explicit Shared(AcmeConfig config);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const AcmeConfig config;
  std::atomic<bool> started{false};  // one maintenance per client
  // Answers challenge handshakes only: "acme-tls/1", no tickets. Set up once, then read-only.
  SSL_CTX* const challenge_context;

  std::shared_ptr<const CertifiedKey> current() const;
  void set_current(std::shared_ptr<const CertifiedKey> key);
  std::shared_ptr<const CertifiedKey> challenge(const std::string& host) const;
  void set_challenge(const std::string& host, std::shared_ptr<const CertifiedKey> key);
  void clear_challenge(const std::string& host);

 private:
  mutable std::mutex mutex_;  // guards the two fields below; held only to copy a pointer
  std::shared_ptr<const CertifiedKey> current_;
  std::map<std::string, std::shared_ptr<const CertifiedKey>> challenges_;  // by host
};

}  // namespace platform::acme::detail
