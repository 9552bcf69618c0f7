// The TLS-ALPN-01 challenge certificate: self-signed for the host, with the critical
// acmeIdentifier extension holding SHA-256 of the key authorization.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "platform/acme/certified_key.h"

namespace platform::acme {

inline constexpr const char* acme_identifier_oid = "1.3.6.1.5.5.7.1.31";

// The extension's value: DER OCTET STRING of the 32-byte digest.
std::string acme_identifier_value(const std::string& key_authorization);

tl::expected<std::shared_ptr<const CertifiedKey>, std::string> challenge_certificate(
    const std::string& host, const std::string& key_authorization);

}  // namespace platform::acme
