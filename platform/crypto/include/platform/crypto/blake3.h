// BLAKE3 hashing (plain and keyed) with 32-byte output; portable code, no SIMD.
// A Blake3 hasher takes input in pieces of any size and may be finalized more than once.
// One hasher is not thread-safe; separate hashers are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crypto {

using Blake3Hash = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);
  ~Blake3();
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);
  // The hash of everything so far; the hasher stays usable.
  Blake3Hash finalize() const;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
  };
  void start_chunk(std::uint64_t counter);
  void push_chunk(const std::uint32_t cv[8], std::uint64_t total_chunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  ChunkState chunk_;
  // Chaining values of finished subtrees; 54 levels cover 2^64 bytes.
  std::uint32_t stack_[54][8];
  std::size_t stack_len_ = 0;
};

Blake3Hash blake3_hash(std::span<const std::uint8_t> input);
Blake3Hash blake3_hash(std::string_view input);
Blake3Hash blake3_keyed_hash(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t> input);
Blake3Hash blake3_keyed_hash(std::span<const std::uint8_t, 32> key, std::string_view input);

}  // namespace platform::crypto
