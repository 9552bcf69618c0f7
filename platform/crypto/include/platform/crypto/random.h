// Cryptographic random bytes from libsodium. A failure of the random source is fatal:
// there is no fallback. Safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

void random_bytes(std::span<std::uint8_t> out);

// Initialises libsodium once; a failure aborts (no safe random source). Call before any
// other libsodium function.
void ensure_sodium();

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace platform::crypto
