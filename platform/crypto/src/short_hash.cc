/*
 * Computes keyed SipHash-2-4 values as 64-bit integers, with a caller's key or one drawn once per
 * process.
 */
#include "platform/crypto/short_hash.h"

#include <sodium.h>

#include "platform/crypto/random.h"

namespace platform::crypto {

static_assert(crypto_shorthash_siphash24_KEYBYTES == sizeof(ShortHashKey));
// The hash is written through raw pointers, so these sizes must match exactly.
static_assert(crypto_shorthash_siphash24_BYTES == sizeof(std::uint64_t));

std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> bytes) noexcept {
  ensure_sodium();
  std::array<std::uint8_t, crypto_shorthash_siphash24_BYTES> out;
  crypto_shorthash_siphash24(out.data(), bytes.data(), bytes.size(), key.data());
  std::uint64_t value = 0;
  // Reads the bytes as little-endian on every platform: out[7] is shifted in first and ends on
  // top, out[0] ends lowest.
  for (std::size_t i = out.size(); i-- > 0;) value = value << 8 | out[i];
  return value;
}

std::uint64_t short_hash(std::span<const std::uint8_t> bytes) noexcept {
  // Drawn on the first call and kept until exit, so these values differ between runs and must not
  // be stored.
  static const ShortHashKey key = random_array<sizeof(ShortHashKey)>();
  return short_hash(key, bytes);
}

}  // namespace platform::crypto
