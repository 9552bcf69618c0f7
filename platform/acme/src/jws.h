// JSON Web Signatures as the ACME server expects them: ES256 over a P-256 account key,
// flattened JSON serialization, the key as a JWK before the account exists and its URL after.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform::acme::jws {

std::string base64url(std::string_view bytes);

// The public JWK of a P-256 key, members in lexicographic order (what the thumbprint hashes).
nlohmann::ordered_json jwk(EVP_PKEY* key);
// base64url(SHA-256(compact JWK)).
std::string thumbprint(EVP_PKEY* key);

// `token` "." thumbprint.
std::string key_authorization(std::string_view token, EVP_PKEY* account_key);

// The signature as the 64 bytes r || s.
tl::expected<std::string, std::string> sign_es256(EVP_PKEY* key, std::string_view data);

// Who signs: the JWK (empty `kid`) or the account URL.
struct Signer {
  EVP_PKEY* key;
  std::string kid;
};

// A flattened JWS. An absent payload gives the empty payload of a POST-as-GET.
tl::expected<std::string, std::string> sign(const Signer& signer, const std::string& nonce,
                                            const std::string& url,
                                            const nlohmann::ordered_json* payload);

}  // namespace platform::acme::jws
