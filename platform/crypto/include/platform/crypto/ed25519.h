// Ed25519 keys. is_ed25519_point is our own decompression test: a key is accepted when its
// 32 bytes are the canonical encoding of a curve point, small-order and mixed-order points
// included (libsodium's crypto_core_ed25519_is_valid_point refuses those, and every key that
// passes a TLS handshake must also be a valid device id). Keys, signing and verification are
// libsodium. All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/secure.h"

namespace platform::crypto {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_size>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_size>;

// True when `key` decodes to a point: y below the field prime, x recoverable, and no
// "negative zero" x (x = 0 with the sign bit set).
bool is_ed25519_point(std::span<const std::uint8_t, 32> key);

// A key pair made from a 32-byte secret seed. The seed and libsodium's 64-byte secret key
// (seed || public key) are kept in wiping storage.
class Ed25519KeyPair {
 public:
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);
  static Ed25519KeyPair generate();

  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  std::span<const std::uint8_t, 32> seed() const noexcept {
    return std::span<const std::uint8_t, 32>(secret_.data(), 32);
  }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair() = default;
  SecureBytes secret_;  // 64 bytes: seed then public key
  Ed25519PublicKey public_key_{};
};

Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, 32> seed);

// False for a wrong signature and for a key that is not a usable point.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace platform::crypto
