/*
 * Wraps the OpenSSL calls the client needs to make keys, read and write PEM, and build certificate
 * requests and self-signed certificates. Results come back in owning pointers or as plain byte
 * strings, and most failures become text through openssl_error, which also empties the thread's
 * error queue. read_chain relies on that queue to tell the normal end of its input from damaged
 * data. Both builders follow one pattern: each step runs only if the ones before it succeeded, and
 * signing comes last because the signature covers everything set before it.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace platform::acme::pki {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from text without copying it, so text must outlive the BIO.
Bio read_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The data still belongs to the BIO, so it is copied out before the BIO goes away.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// An encrypted key fails at once instead of waiting for a terminal prompt.
int refuse_password(char*, int, int, void*) { return -1; }

// ASN1_TIME_to_tm gives UTC, hence timegm and not mktime, which would apply the local time zone.
std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Takes ownership of the extension whatever happens. X509_add_ext stores a copy, so ours is freed
// on success too, and a null from a failed constructor simply counts as not added.
bool add_extension(X509* cert, X509_EXTENSION* extension) {
  bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// The caller owns the result, or gets null on failure. The flag 1 accepts only dotted numbers, not
// OpenSSL's short names. The new extension holds copies of object and value, so both are freed on
// either path.
X509_EXTENSION* raw_extension(const Extension& wanted) {
  ASN1_OBJECT* object = OBJ_txt2obj(wanted.oid.c_str(), 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* extension = nullptr;
  if (object != nullptr && value != nullptr &&
      ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(wanted.der.data()),
                            static_cast<int>(wanted.der.size())) == 1) {
    extension = X509_EXTENSION_create_by_OBJ(nullptr, object, wanted.critical ? 1 : 0, value);
  }
  ASN1_OBJECT_free(object);
  ASN1_OCTET_STRING_free(value);
  return extension;
}

// Cuts at the first colon only, so "DNS:example.org" gives "example.org" and "IP:::1" gives "::1".
// Text without a colon is returned whole.
std::string host_of(const std::string& subject_alt_name) {
  auto colon = subject_alt_name.find(':');
  return colon == std::string::npos ? subject_alt_name : subject_alt_name.substr(colon + 1);
}

}  // namespace

std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error takes the oldest entry, usually the root cause. The rest is dropped below so
  // that it can't be mistaken for the cause of a later failure.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

tl::expected<PKey, std::string> generate_p256() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return tl::unexpected(openssl_error("generating a P-256 key failed"));
  return key;
}

crypto::SecretString private_key_pem(EVP_PKEY* key) {
  // The secure memory BIO clears its buffer when freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return crypto::SecretString(std::string_view(data, static_cast<std::size_t>(size)));
}

tl::expected<PKey, std::string> read_private_key(std::string_view pem) {
  Bio bio = read_bio(pem);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr));
  if (!key) return tl::unexpected(openssl_error("no PEM private key"));
  return key;
}

tl::expected<std::vector<Cert>, std::string> read_chain(std::string_view pem) {
  Bio bio = read_bio(pem);
  std::vector<Cert> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(cert);
  }
  // The loop ends with "no start line" after the last certificate; anything else is damage.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return tl::unexpected(openssl_error("malformed PEM certificate"));
  }
  if (chain.empty()) return tl::unexpected(std::string("no PEM certificate"));
  return chain;
}

std::string certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Validity validity(X509* cert) {
  return {to_time_point(X509_get0_notBefore(cert)), to_time_point(X509_get0_notAfter(cert))};
}

tl::expected<std::string, std::string> make_csr(EVP_PKEY* key, const std::string& host) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  std::string san = "DNS:" + host;
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // Once pushed, the extension belongs to the stack, and the pop_free below releases both. Version
  // 0 is how a version 1 request is encoded.
  bool ok = alt != nullptr && sk_X509_EXTENSION_push(extensions, alt) > 0 &&
            X509_REQ_add_extensions(req.get(), extensions) == 1 &&
            X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1 &&
            X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!ok) return tl::unexpected(openssl_error("building the certificate request failed"));
  // The first call only measures. The second writes and moves its pointer past the end, so it gets
  // a separate variable.
  int size = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

tl::expected<Cert, std::string> make_self_signed(EVP_PKEY* key, const std::string& subject_alt_name,
                                                 const std::vector<Extension>& extensions,
                                                 std::chrono::seconds from,
                                                 std::chrono::seconds until) {
  Cert cert(X509_new());
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // With the top bit cleared the serial has at most 127 bits and fits in 16 bytes of DER without
  // an extra sign byte.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  std::string common_name = host_of(subject_alt_name);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 encodes X.509 v3, the version that allows extensions. Both times are offsets from
  // now, so a negative from starts the validity in the past. The issuer is copied from the
  // subject, so the CN has to be added first.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count())) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(until.count())) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1;
  if (ok) {
    X509V3_CTX context;
    // The certificate is its own issuer, so it is passed in both roles.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    ok = add_extension(cert.get(), X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                                       subject_alt_name.c_str()));
  }
  for (const Extension& extension : extensions) {
    // After a failure raw_extension is no longer called, so no extension is created that nobody
    // would free.
    ok = ok && add_extension(cert.get(), raw_extension(extension));
  }
  ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return tl::unexpected(openssl_error("building a self-signed certificate failed"));
  return cert;
}

}  // namespace platform::acme::pki
