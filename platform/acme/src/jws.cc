/*
 * Builds the signed JSON bodies of the client's POST requests and the key authorizations that
 * answer challenges. sign assembles the header, encodes header and payload with base64url, has
 * sign_es256 sign the two joined by a dot, and wraps the parts in one JSON object. thumbprint
 * hashes what jwk returns, so the same JSON form of the key serves both the header and the
 * challenge answers. Nothing here keeps state, and the caller still owns the keys it passes in.
 */
#include "jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <memory>

#include "pki.h"

namespace platform::acme::jws {
namespace {

// A coordinate as exactly 32 big-endian bytes.
std::string coordinate(EVP_PKEY* key, const char* name) {
  // The fixed width matters: a value that fits in 31 bytes still gives 32, the first one zero. The
  // getter allocates the number, so it is freed here.
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  std::string bytes(32, '\0');
  BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  BN_free(value);
  return bytes;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A single byte left over gives two characters, a pair gives three; zero bits fill the last one
  // and no "=" is added. The pair "{}" (0x7b 0x7d) splits into 30, 55 and 52, which is "e30".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

nlohmann::ordered_json jwk(EVP_PKEY* key) {
  nlohmann::ordered_json out;
  // ordered_json writes members in the order they were set, so these lines must not be reordered:
  // the thumbprint would change with them.
  out["crv"] = "P-256";
  out["kty"] = "EC";
  out["x"] = base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  out["y"] = base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  return out;
}

std::string thumbprint(EVP_PKEY* key) { return base64url(pki::sha256(jwk(key).dump())); }

std::string key_authorization(std::string_view token, EVP_PKEY* account_key) {
  return std::string(token) + "." + thumbprint(account_key);
}

tl::expected<std::string, std::string> sign_es256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::size_t size = 0;
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return tl::unexpected(pki::openssl_error("signing failed"));
  }
  // The first call only gave an upper bound for the length. The second sets size to the bytes
  // really written, which is why the parser below gets size and not der.size().
  std::string der(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return tl::unexpected(pki::openssl_error("signing failed"));
  }
  // OpenSSL gives a DER sequence; JWS wants the two integers side by side.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)), ECDSA_SIG_free);
  if (!sig) return tl::unexpected(pki::openssl_error("signing failed"));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32);
  return raw;
}

tl::expected<std::string, std::string> sign(const Signer& signer, const std::string& nonce,
                                            const std::string& url,
                                            const nlohmann::ordered_json* payload) {
  nlohmann::ordered_json header;
  header["alg"] = "ES256";
  if (signer.kid.empty()) {
    header["jwk"] = jwk(signer.key);
  } else {
    header["kid"] = signer.kid;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  std::string protected_part = base64url(header.dump());
  // No payload encodes to an empty string, while an empty object encodes to "e30"; the server
  // tells a read from an answer by this.
  std::string payload_part = payload == nullptr ? std::string() : base64url(payload->dump());
  auto signature = sign_es256(signer.key, protected_part + "." + payload_part);
  if (!signature) return tl::unexpected(signature.error());
  nlohmann::ordered_json body;
  body["protected"] = protected_part;
  body["payload"] = payload_part;
  body["signature"] = base64url(*signature);
  return body.dump();
}

}  // namespace platform::acme::jws
