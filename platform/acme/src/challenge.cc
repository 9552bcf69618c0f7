/*
 * Makes a new P-256 key on each call, signs a certificate with it that carries the digest
 * extension, and passes both as PEM through CertifiedKey::from_pem, so the result has the same
 * type as an issued certificate.
 */
#include "challenge.h"

#include "pki.h"

namespace platform::acme {

// 0x04 is the DER tag and 0x20 the length 32, giving 34 bytes in all.
std::string acme_identifier_value(const std::string& key_authorization) {
  return std::string("\x04\x20", 2) + pki::sha256(key_authorization);
}

tl::expected<std::shared_ptr<const CertifiedKey>, std::string> challenge_certificate(
    const std::string& host, const std::string& key_authorization) {
  auto key = pki::generate_p256();
  if (!key) return tl::unexpected(key.error());
  std::vector<pki::Extension> extensions{
      {acme_identifier_oid, true, acme_identifier_value(key_authorization)}};
  // Lives only while the challenge is pending; a day either side covers the validator's skew.
  auto cert = pki::make_self_signed(key->get(), "DNS:" + host, extensions, std::chrono::hours(-24),
                                    std::chrono::hours(24));
  if (!cert) return tl::unexpected(cert.error());
  return CertifiedKey::from_pem(pki::certificate_pem(cert->get()),
                                pki::private_key_pem(key->get()).expose());
}

}  // namespace platform::acme
