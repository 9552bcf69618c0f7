/*
 * Tests BLAKE3 hashing, plain and keyed, against published vectors, the b3sum command-line tool
 * and itself. All input comes from one repeating byte pattern, and lengths are chosen around the
 * 64-byte block and 1024-byte chunk, where buffering and tree merging change course. The b3sum
 * comparison is skipped where the tool is not installed. The incremental tests take the one-shot
 * hash as the expected value, so they rely on the vector tests for its correctness.
 */
#include "platform/crypto/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

// Exactly 32 characters, the BLAKE3 key length; vector_key depends on that.
constexpr std::string_view kVectorKey = "whats the Elvish word for friend";

std::span<const std::uint8_t, 32> vector_key() {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kVectorKey.data()),
                                           32);
}

// The input pattern of the published test vectors: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  // 251 does not divide the chunk size, so chunks differ: the second starts at 1024 % 251 = 20,
  // not 0, and swapping chunks would change the hash.
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

TEST(Blake3, PublishedVectors) {
  struct Case {
    std::size_t length;
    bool keyed;
    const char* hash;
  };
  const Case cases[] = {
      {0, false, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, false, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, false, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {0, true, "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
      {1, true, "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.keyed ? " keyed" : ""));
    auto input = pattern(c.length);
    auto hash = c.keyed ? blake3_keyed_hash(vector_key(), input) : blake3_hash(input);
    EXPECT_EQ(to_hex(hash), c.hash);
  }
}

// Runs b3sum on files in a temporary directory that each test creates and removes.
class B3sum : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, with dir_ empty.
    if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir_template[] = "/tmp/blake3-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // The temporary stream is closed at the end of the statement, so the key is on disk before
    // b3sum reads it.
    std::ofstream(dir_ / "key", std::ios::binary) << kVectorKey;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or could not create the directory; there is nothing to
    // remove then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Returns the hex digest b3sum prints, or an empty string if it could not be run, which never
  // equals a real digest and so fails the comparison.
  std::string b3sum(const std::vector<std::uint8_t>& input, bool keyed) {
    auto file = dir_ / "input";
    {
      // The inner scope closes the file, flushing it before b3sum opens it.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(input.data()),
                static_cast<std::streamsize>(input.size()));
    }
    std::string command = "b3sum --no-names ";
    if (keyed) command += "--keyed ";
    command += file.string();
    // With --keyed, b3sum reads the raw 32-byte key from standard input, so the data has to be
    // named as a file.
    if (keyed) command += " < " + (dir_ / "key").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    // A line is 64 hex digits and a newline, 66 bytes with the terminator, so one fgets takes it
    // whole.
    char buffer[128] = {};
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(B3sum, AgreesOnChunkAndBlockBoundaries) {
  // Empty, one byte, around a block (64), around a chunk (1024), 31 chunks (a stack that
  // merges unevenly) and 100 chunks.
  for (std::size_t length : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 31744, 102400}) {
    auto input = pattern(length);
    SCOPED_TRACE(length);
    EXPECT_EQ(to_hex(blake3_hash(input)), b3sum(input, false));
    EXPECT_EQ(to_hex(blake3_keyed_hash(vector_key(), input)), b3sum(input, true));
  }
}

TEST(Blake3, IncrementalUpdatesAtAwkwardSplitsGiveTheOneShotHash) {
  auto input = pattern(5000);
  std::span<const std::uint8_t> all(input);
  for (bool keyed : {false, true}) {
    auto expected = keyed ? blake3_keyed_hash(vector_key(), all) : blake3_hash(all);
    // The sizes sit just below, on and above the block and chunk limits; 4999 leaves a last update
    // of a single byte.
    for (std::size_t piece : {1, 7, 63, 64, 65, 1023, 1024, 1025, 4999}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << (keyed ? " keyed" : ""));
      Blake3 hasher = keyed ? Blake3::keyed(vector_key()) : Blake3();
      for (std::size_t at = 0; at < all.size(); at += piece) {
        // The last piece may be short: with 1024, four updates cover 4096 bytes and the fifth
        // takes 904.
        hasher.update(all.subspan(at, std::min(piece, all.size() - at)));
        hasher.update(std::span<const std::uint8_t>());  // empty updates change nothing
      }
      EXPECT_EQ(hasher.finalize(), expected);
    }
  }
}

// finalize must work on the state without changing it, so it can be repeated and followed by more
// input.
TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  auto input = pattern(3000);
  Blake3 hasher;
  // Stops at exactly one full chunk, which is the root here but only a leaf once more input
  // follows.
  hasher.update(std::span(input).first(1024));
  EXPECT_EQ(hasher.finalize(), blake3_hash(std::span(input).first(1024)));
  EXPECT_EQ(hasher.finalize(), blake3_hash(std::span(input).first(1024)));
  hasher.update(std::span(input).subspan(1024));
  EXPECT_EQ(hasher.finalize(), blake3_hash(input));
}

TEST(Blake3, TextOverloadsHashTheAsciiBytes) {
  std::string token(64, 'a');
  std::vector<std::uint8_t> bytes(token.begin(), token.end());
  EXPECT_EQ(blake3_hash(token), blake3_hash(bytes));
  EXPECT_EQ(blake3_keyed_hash(vector_key(), token), blake3_keyed_hash(vector_key(), bytes));
  // Guards against the keyed form ignoring its key.
  EXPECT_NE(blake3_hash(token), blake3_keyed_hash(vector_key(), token));
}

}  // namespace
}  // namespace platform::crypto
