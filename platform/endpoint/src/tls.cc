/*
 * Gives an endpoint its TLS identity and makes each handshake judge the peer by its Ed25519 key
 * instead of a certificate chain. TlsIdentity::create derives the public key from a seed, wraps
 * the pair in a self-signed certificate and loads both into credentials. For each connection
 * attach_session picks the credentials, has the session set up and hooks in verify_peer. During
 * the handshake verify_peer finds the Conn through the session and leaves its result there: the
 * peer's id on success, or mostly a reason in tls_failure.
 */
#include "tls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure.h"
#include "platform/log/log.h"

namespace platform::endpoint::detail {
namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

Conn& conn_of(gnutls_session_t session) {
  // The downcast holds only for sessions set up through attach_session, whose connection is an
  // endpoint Conn.
  return static_cast<Conn&>(platform::quic::tls_conn_of(session));
}

// The peer must present exactly one certificate, whose key is an Ed25519 point; a client
// also requires it to be the key it dialled. Nothing else about the certificate matters:
// CertificateVerify proves the peer holds the key.
int verify_peer(gnutls_session_t session) {
  // GnuTLS calls this during the handshake, and a nonzero return ends it. The reason goes into the
  // connection because the return value cannot carry it.
  Conn& c = conn_of(session);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    c.tls_failure = "peer certificate is not X.509";
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    c.tls_failure = "peer presented no certificate";
    return -1;
  }
  if (count != 1) {
    c.tls_failure = "peer presented more than one certificate";
    return -1;
  }
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return -1;
  // Frees the key on every return from here on.
  struct Free {
    gnutls_pubkey_t k;
    ~Free() { gnutls_pubkey_deinit(k); }
  } free_key{key};
  if (gnutls_pubkey_import_x509_raw(key, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0) {
    c.tls_failure = "peer certificate cannot be parsed";
    return -1;
  }
  if (gnutls_pubkey_get_pk_algorithm(key, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    c.tls_failure = "peer certificate key is not Ed25519";
    return -1;
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_export_ecc_raw(key, &curve, &x, &y) < 0) {
    c.tls_failure = "peer certificate key cannot be read";
    return -1;
  }
  // The copy below takes exactly 32 bytes, so it depends on this check. The result is kept in a
  // flag so that both exported buffers are freed before the failure return.
  const bool size_ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  EndpointId peer{};
  if (size_ok) std::memcpy(peer.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!size_ok) {
    c.tls_failure = "peer certificate key is not a 32-byte Ed25519 key";
    return -1;
  }
  // Not every 32-byte string encodes a point on the curve, so the right size alone does not make a
  // key.
  if (!platform::crypto::is_ed25519_point(peer)) {
    c.tls_failure = "peer key is not a valid Ed25519 point";
    return -1;
  }
  // With no expected id, any valid key passes and remote_id tells who connected. It is set only
  // after the last check, so a refused peer never appears there.
  if (c.expected_id && !platform::crypto::constant_time_equal(peer, *c.expected_id)) {
    c.tls_failure = "peer key does not match the dialled endpoint id";
    return -1;
  }
  c.remote_id = peer;
  c.remote_id_set = true;
  return 0;
}

void gnutls_log(int level, const char* text) {
  platform::log::library_record(platform::log::Level::trace, "platform::endpoint::gnutls",
                                text == nullptr ? "" : text);
  (void)level;
}

}  // namespace

void install_gnutls_log_bridge() {
  // The log function and level are global to the process, so they are set once. Whether trace is
  // enabled is also asked only on the first call: enabling it later installs nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!platform::log::enabled(platform::log::Level::trace, "platform::endpoint::gnutls")) {
      return;
    }
    gnutls_global_set_log_function(gnutls_log);
    gnutls_global_set_log_level(4);
  });
}

tl::expected<gnutls_x509_privkey_t, std::string> import_ed25519(
    std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
  gnutls_x509_privkey_t key = nullptr;
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return tl::make_unexpected(gnutls_text(rv));
  // gnutls_datum_t has no const form; the import only reads these bytes. Ed25519 has a single
  // coordinate, hence the null y below.
  gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    gnutls_x509_privkey_deinit(key);
    return tl::make_unexpected(gnutls_text(rv));
  }
  return key;
}

// The caller owns the returned certificate and keeps ownership of the key.
tl::expected<gnutls_x509_crt_t, std::string> self_signed_certificate(gnutls_x509_privkey_t key) {
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return tl::make_unexpected(gnutls_text(rv));
  auto fail = [&](int code) {
    gnutls_x509_crt_deinit(crt);
    return tl::make_unexpected(gnutls_text(code));
  };
  auto serial = platform::crypto::random_array<16>();
  // DER integers are signed: a first byte of 0x9c would make the serial negative, and clearing the
  // top bit turns it into 0x1c.
  serial[0] &= 0x7f;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  static constexpr char kName[] = "endpoint";
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0) return fail(rv);
  // Starting a day back keeps the certificate in force for a peer whose clock runs up to 24 hours
  // behind.
  if ((rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, now + 3650LL * 24 * 3600)) < 0) {
    return fail(rv);
  }
  if ((rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                          sizeof(kName) - 1)) < 0) {
    return fail(rv);
  }
  if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0) {
    return fail(rv);
  }
  // Signing comes last because the signature covers all the fields set above. The certificate is
  // its own issuer, and GnuTLS picks the digest that suits the key.
  if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0)) < 0) return fail(rv);
  return crt;
}

tl::expected<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::create(
    std::span<const std::uint8_t, 32> seed, std::array<std::uint8_t, 32>& public_key) {
  // Written before anything can fail, so the caller's array changes even when an error is
  // returned.
  public_key = platform::crypto::ed25519_public_key_from_seed(seed);
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  auto key = import_ed25519(seed, public_key);
  if (!key) return tl::make_unexpected(key.error());
  struct FreeKey {
    gnutls_x509_privkey_t k;
    ~FreeKey() { gnutls_x509_privkey_deinit(k); }
  } free_key{*key};
  auto crt = self_signed_certificate(*key);
  if (!crt) return tl::make_unexpected(crt.error());
  struct FreeCrt {
    gnutls_x509_crt_t c;
    ~FreeCrt() { gnutls_x509_crt_deinit(c); }
  } free_crt{*crt};
  int rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0) return tl::make_unexpected(gnutls_text(rv));
  // GnuTLS keeps its own copies of the certificate and key, so the guards can free both on return.
  // On failure the destructor of id frees the credentials.
  rv = gnutls_certificate_set_x509_key(id->cred_, &*crt, 1, *key);
  if (rv < 0) return tl::make_unexpected(gnutls_text(rv));
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
}

void TlsIdentity::set_client_credentials(gnutls_certificate_credentials_t cred) {
  if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
  client_cred_ = cred;
}

tl::expected<void, std::string> TlsIdentity::attach_session(Conn& c) const {
  // Only outgoing connections use the replacement; a server presents cred_ regardless.
  auto* cred = (!c.is_server && client_cred_ != nullptr) ? client_cred_ : cred_;
  if (auto attached = platform::quic::attach_tls(c, c.is_server, cred); !attached) {
    return attached;
  }
  gnutls_session_set_verify_function(c.tls, verify_peer);
  // A client sends a certificate only when asked, and without one the server would have no key to
  // take remote_id from.
  if (c.is_server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  return {};
}

}  // namespace platform::endpoint::detail
