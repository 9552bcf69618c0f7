// TLS 1.3 for QUIC: the endpoint's self-signed Ed25519 certificate, and the per-connection
// session (platform/quic's set-up, with its ALPN check) with the peer-key check added.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace platform::endpoint::detail {

struct Conn;

class TlsIdentity {
 public:
  // Builds the key and certificate from a 32-byte seed; `public_key` receives the id.
  static tl::expected<std::unique_ptr<TlsIdentity>, std::string> create(
      std::span<const std::uint8_t, 32> seed, std::array<std::uint8_t, 32>& public_key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Creates the session for `conn` (server or client) and attaches it to its ngtcp2_conn.
  tl::expected<void, std::string> attach_session(Conn& conn) const;

  // Replaces the credentials presented by outgoing connections (tests use this to present
  // other certificates). Takes ownership.
  void set_client_credentials(gnutls_certificate_credentials_t cred);

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;  // nullptr: same as cred_
};

// Makes a self-signed certificate for `key` (any algorithm GnuTLS signs with).
tl::expected<gnutls_x509_crt_t, std::string> self_signed_certificate(gnutls_x509_privkey_t key);

// Imports an Ed25519 private key from its seed and the public key that goes with it. The
// public key is taken as given, so tests can pair a seed with a key that is not its own.
tl::expected<gnutls_x509_privkey_t, std::string> import_ed25519(
    std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key);

void install_gnutls_log_bridge();

}  // namespace platform::endpoint::detail
