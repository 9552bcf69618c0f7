/*
 * Tests the secret-holding types: growth, resizing and moves of SecureBytes, constant-time
 * comparison, and copies and moves of SecretString. Moves are checked on the source as well as the
 * target, since a secret left behind in a moved-from object would defeat the purpose of these
 * types. Random bytes get a simple distinctness check.
 */
#include "platform/crypto/secure.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

TEST(SecureBytes, GrowthKeepsContentsAndZeroFillsResize) {
  SecureBytes buffer;
  std::vector<std::uint8_t> expected;
  for (int round = 0; round < 100; ++round) {
    // Chunks grow from 1 to 694 bytes, 34750 in total, forcing several reallocations; each is
    // filled with its round number, so misplaced data shows up.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(round * 7 + 1),
                                    static_cast<std::uint8_t>(round));
    buffer.append(chunk);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()));

  buffer.resize(buffer.size() + 10);
  // The ten bytes added by resize must read as zero.
  for (std::size_t i = expected.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer.data()[i], 0);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  // clear empties the buffer but keeps its storage.
  EXPECT_GT(buffer.capacity(), 0u);
}

TEST(SecureBytes, MoveLeavesSourceEmpty) {
  std::vector<std::uint8_t> bytes{1, 2, 3};
  SecureBytes a(bytes);
  SecureBytes b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  // The storage changed hands, so the source must not point at it any more, or both would free it.
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.data()[2], 3);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
}

TEST(SecretString, CopiesAndMovesCompareEqual) {
  SecretString a(std::string("hunter2"));
  SecretString b = a;
  EXPECT_TRUE(a == b);
  SecretString c(std::move(b));
  EXPECT_TRUE(c == a);
  EXPECT_TRUE(b.empty());
}

TEST(RandomBytes, FillsDistinctValues) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  // Two equal 32-byte draws have a chance of 2^-256.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace platform::crypto

namespace platform::crypto {
namespace {

TEST(SecretString, TakingOverAShortStringWipesTheSourceBuffer) {
  std::string source = "hunter2";  // short enough to live in the string's inline buffer
  // Taken before the move; the buffer lies inside source, which is still alive when it is read
  // below.
  const char* inline_buffer = source.data();
  SecretString secret(std::move(source));
  EXPECT_EQ(secret.expose(), "hunter2");
  // Moving an inline string copies its characters instead of handing over a pointer, so the
  // originals must be wiped. The length 7 is explicit because a NUL would otherwise end the
  // literal.
  EXPECT_EQ(std::string_view(inline_buffer, 7), std::string_view("\0\0\0\0\0\0\0", 7));
}

}  // namespace
}  // namespace platform::crypto
