/*
 * Builds short-lived X.509 certificates with GnuTLS and hands them out as PEM text. A TestCa makes
 * its own key and self-signed certificate once, then signs each leaf it issues with that key and
 * appends its own certificate to the leaf's. Both kinds start from the same helper, which fills in
 * serial, validity, name and key; the caller adds extensions and signs last, because the signature
 * covers everything set before it. TrustedCa also writes its certificate to a temporary file and
 * points the process environment at it until destruction. Failures surface as exceptions.
 */
#include "support/pki.h"

#include <gnutls/gnutls.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/crypto/random.h"

namespace platform::relay::testing {
namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key = nullptr;
  check(gnutls_x509_privkey_init(&key), "key init");
  // For ECDSA the size argument carries a curve instead of a bit count, hence the macro that
  // encodes P-256 into it.
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");
  return key;
}

gnutls_x509_crt_t new_certificate(gnutls_x509_privkey_t key, const std::string& name) {
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "certificate init");
  auto serial = platform::crypto::random_array<16>();
  // A DER integer is negative when its top bit is set, and a serial must be positive: a first byte
  // of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  // Starting an hour back tolerates a verifier whose clock runs slightly behind; the whole window
  // is 25 hours.
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size())),
        "name");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  return crt;
}

// Takes ownership of a buffer GnuTLS allocated: the text is copied by length, then the buffer is
// released with the library's own free.
std::string take_text(gnutls_datum_t out) {
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string export_pem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "certificate export");
  return take_text(out);
}

std::string export_pem(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "key export");
  return take_text(out);
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  key_ = new_key();
  crt_ = new_certificate(key_, name);
  // 1 marks an authority, and -1 sets no limit on the length of the chain below it.
  check(gnutls_x509_crt_set_basic_constraints(crt_, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "usage");
  // Passing the certificate as its own issuer makes it self-signed.
  check(gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0), "self-signing");
  pem_ = export_pem(crt_);
}

TestCa::~TestCa() {
  gnutls_x509_crt_deinit(crt_);
  gnutls_x509_privkey_deinit(key_);
}

CertifiedKeyPem TestCa::issue(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const {
  gnutls_x509_privkey_t key = new_key();
  // The common name is the first DNS name, or the first address when there is none, so at least
  // one list must have an entry.
  gnutls_x509_crt_t crt =
      new_certificate(key, dns_names.empty() ? ip_addresses.front() : dns_names.front());
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& n : dns_names) {
    // The append flag keeps the names added so far; each pass adds one more.
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(),
                                               static_cast<unsigned>(n.size()), GNUTLS_FSAN_APPEND),
          "dns name");
  }
  for (const auto& text : ip_addresses) {
    const auto ip = boost::asio::ip::make_address(text);
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, b.data(), 4,
                                                 GNUTLS_FSAN_APPEND),
            "ip address");
    } else {
      const auto b = ip.to_v6().to_bytes();
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, b.data(), 16,
                                                 GNUTLS_FSAN_APPEND),
            "ip address");
    }
  }
  check(gnutls_x509_crt_sign2(crt, crt_, key_, GNUTLS_DIG_SHA256, 0), "signing");
  CertifiedKeyPem out{export_pem(crt) + pem_, crypto::SecretString(export_pem(key))};
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

TrustedCa::TrustedCa(const std::string& name) : TestCa(name) {
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir != nullptr ? dir : "/tmp") + "/vorn-test-ca-XXXXXX";
  // mkstemp creates the file and overwrites the trailing X characters in place, so path_ then
  // holds the real name.
  const int fd = ::mkstemp(path_.data());
  if (fd < 0) throw std::runtime_error("cannot create the trust file");
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the certificate is on file before
  // the environment variable names it.
  std::ofstream(path_) << certificate_pem();
  ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

TrustedCa::~TrustedCa() {
  ::unsetenv("SSL_CERT_FILE");
  std::remove(path_.c_str());
}

CertifiedKeyPem localhost_certificate(const TestCa& ca) {
  return ca.issue({"localhost"}, {"127.0.0.1", "::1"});
}

}  // namespace platform::relay::testing
