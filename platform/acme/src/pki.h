// OpenSSL helpers for the client: P-256 keys, certificate chains, CSRs and self-signed
// certificates. Plain functions over owned OpenSSL objects; safe from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/crypto/secure.h"

namespace platform::acme::pki {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The text of the OpenSSL error queue (emptied), after `what`.
std::string openssl_error(std::string_view what);

tl::expected<PKey, std::string> generate_p256();
// PKCS#8, in memory that is wiped when released.
crypto::SecretString private_key_pem(EVP_PKEY* key);
// The first private key of `pem`; an encrypted key is refused rather than prompted for.
tl::expected<PKey, std::string> read_private_key(std::string_view pem);
// Every certificate of `pem`, in file order; at least one.
tl::expected<std::vector<Cert>, std::string> read_chain(std::string_view pem);
std::string certificate_pem(X509* cert);

std::string sha256(std::string_view data);

struct Validity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
Validity validity(X509* cert);

// A DER CSR for `host` (subject CN and one DNS subjectAltName), signed with `key`.
tl::expected<std::string, std::string> make_csr(EVP_PKEY* key, const std::string& host);

struct Extension {
  std::string oid;  // dotted
  bool critical;
  std::string der;  // the extension's value, already DER encoded
};

// A self-signed certificate valid from `from` to `until` (both relative to now), whose
// subjectAltName is `subject_alt_name` in OpenSSL's "DNS:name" / "IP:address" form.
tl::expected<Cert, std::string> make_self_signed(EVP_PKEY* key, const std::string& subject_alt_name,
                                                 const std::vector<Extension>& extensions,
                                                 std::chrono::seconds from,
                                                 std::chrono::seconds until);

}  // namespace platform::acme::pki
