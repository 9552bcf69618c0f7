// SipHash-2-4, a keyed 64-bit hash for hash tables whose keys come from outside: without the
// key nobody can pick inputs that collide. `short_hash` uses one random key per process.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace platform::crypto {

using ShortHashKey = std::array<std::uint8_t, 16>;

// The hash's eight output bytes read as a little-endian number.
std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> bytes) noexcept;
std::uint64_t short_hash(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace platform::crypto
