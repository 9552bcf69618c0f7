/*
 * Tests the short hash against SipHash reference vectors under a fixed key, then checks that the
 * overload without a key uses one stable key of its own.
 */
#include "platform/crypto/short_hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::crypto {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

TEST(ShortHash, MatchesTheSipHashReferenceVectors) {
  // The reference implementation's vectors: key 00..0f, message 00..(n-1).
  ShortHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Length 8 is one full SipHash word and 15 is one word plus a 7-byte tail. The expected values
  // are the reference bytes read as little-endian, so a wrong byte order fails here too.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(short_hash(key, counting(length)), expected);
  }
}

TEST(ShortHash, TheProcessKeyIsStableAndNotTheZeroKey) {
  const auto bytes = counting(16);
  // A key drawn anew on each call would make these differ.
  EXPECT_EQ(short_hash(bytes), short_hash(bytes));
  EXPECT_NE(short_hash(bytes), short_hash(ShortHashKey{}, bytes));
  EXPECT_NE(short_hash(bytes), short_hash(counting(15)));
}

}  // namespace
}  // namespace platform::crypto
