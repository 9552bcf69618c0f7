// The certificate side of the ACME layer as a TLS server sees it.
// CertifiedKey: an immutable certificate chain with its private key, shared between threads.
// AcmeResolver: the current issued certificate, read on every handshake (any thread).
// AcmeAcceptor: routes ClientHellos offering "acme-tls/1" to the pending challenge certificate.
// Both install OpenSSL callbacks on a server SSL_CTX and keep the client's state alive with it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"

namespace platform::acme {

namespace detail {
struct Shared;
}

class CertifiedKey {
 public:
  // The chain's first certificate must belong to the key; an encrypted key is refused.
  static tl::expected<std::shared_ptr<const CertifiedKey>, std::string> from_pem(
      std::string_view chain_pem, std::string_view key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  X509* leaf() const { return leaf_; }
  // The certificates after the leaf, in chain order.
  const STACK_OF(X509) * intermediates() const { return intermediates_; }
  EVP_PKEY* key() const { return key_; }
  std::chrono::system_clock::time_point not_before() const { return not_before_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }
  // The chain, then the key, as PEM.
  crypto::SecretString to_pem() const;

  // Makes this chain and key the ones `ssl` presents.
  bool use_on(SSL* ssl) const;

 private:
  CertifiedKey() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * intermediates_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::chrono::system_clock::time_point not_before_;
  std::chrono::system_clock::time_point not_after_;
};

class AcmeResolver {
 public:
  // The issued certificate; empty before the first issuance.
  std::shared_ptr<const CertifiedKey> resolve() const;
  // A certificate callback on `ctx`: every handshake gets the current certificate, and fails
  // while there is none.
  void install(SSL_CTX* ctx) const;

 private:
  friend class AcmeClient;
  explicit AcmeResolver(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

class AcmeAcceptor {
 public:
  // A ClientHello callback on `ctx`: one that offers "acme-tls/1" for a host with a pending
  // challenge is answered with the challenge certificate and that protocol; one that offers it
  // while nothing is pending fails. Other handshakes are left to `ctx`.
  void install(SSL_CTX* ctx) const;
  // For a server with a ClientHello callback of its own: the same answer for one hello,
  // without failing it. True when `ssl` now presents the challenge certificate (and selects
  // only "acme-tls/1"); false when the hello does not offer that protocol or nothing is
  // pending for its host.
  bool answer(SSL* ssl) const;
  // After the handshake: true for a challenge connection, which must end without HTTP.
  static bool is_challenge(const SSL* ssl);

 private:
  friend class AcmeClient;
  explicit AcmeAcceptor(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace platform::acme
