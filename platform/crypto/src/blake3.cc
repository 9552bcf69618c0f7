/*
 * Computes BLAKE3 as a binary tree over chunks of up to 1024 bytes, compressed in 64-byte blocks.
 * update fills the current block, folds full blocks into the chunk's chaining value and hands
 * finished chunks to push_chunk, which merges subtrees of equal size on a stack. The newest block
 * is held back until more input arrives, because a chunk's last block and the tree's root are
 * compressed with extra flags. finalize joins the pending chunk with the stack in local copies.
 * Keyed and plain hashing differ only in the key words and one flag.
 */
#include "platform/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/secure.h"

namespace platform::crypto {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the word that moves to position i for the next round, so word 2 comes first in
// round two.
constexpr std::size_t kMsgPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// These bits go into the compression state, so equal data in a different role (chunk start,
// parent, root, keyed) gives a different result. They are combined with OR and must stay distinct.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// n must be 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Seen as a 4 by 4 matrix, the state is mixed by columns in the first four calls and by diagonals
// in the last four. Each message word is used once per round.
void round_fn(std::uint32_t* s, const std::uint32_t* m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// Assembles words from bytes in little-endian order, so the hash does not depend on the host's
// byte order. It reads all 64 bytes, so a short block must already be padded with zeros.
void words_from_block(const std::uint8_t* block, std::uint32_t* words) {
  for (int i = 0; i < 16; ++i) {
    words[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  }
}

// The full 16-word compression output; callers keep the first 8 words as a chaining value.
void compress(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // The seventh round is the last, so a further permutation of the message would go unused.
    if (r == 6) break;
    std::uint32_t permuted[16];
    for (int i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    std::memcpy(m, permuted, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// The inputs of a compression not yet done: the last block of a chunk or a parent node.
struct Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::uint32_t full[16];
    compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 8 * sizeof(std::uint32_t));
  }
};

// A parent is a compression whose 64-byte block is its two children's chaining values, left one
// first. It starts from the key rather than from a child, and its counter is 0 at every level.
Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8],
                     const std::uint32_t key[8], std::uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 8 * sizeof(std::uint32_t));
  std::memcpy(o.block + 8, right, 8 * sizeof(std::uint32_t));
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

// A plain hash uses the initialisation vector in place of a key, so the rest of the code needs no
// separate case for it.
Blake3::Blake3() : flags_(0) {
  std::memcpy(key_, kIv, sizeof key_);
  start_chunk(0);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  Blake3 hasher;
  std::uint8_t block[64] = {};
  std::memcpy(block, key.data(), 32);
  std::uint32_t words[16];
  words_from_block(block, words);
  std::memcpy(hasher.key_, words, sizeof hasher.key_);
  wipe(block, sizeof block);
  wipe(words, sizeof words);
  hasher.flags_ = kKeyedHash;
  // The constructor has already started a chunk with the plain key and no flags, so it must be
  // started again once key_ and flags_ are set.
  hasher.start_chunk(0);
  return hasher;
}

// The key and intermediate values of a keyed hash are as secret as the key.
Blake3::~Blake3() {
  wipe(key_, sizeof key_);
  wipe(&chunk_, sizeof chunk_);
  wipe(stack_, sizeof stack_);
}

void Blake3::start_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
  chunk_.counter = counter;
  std::memset(chunk_.block, 0, sizeof chunk_.block);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

// The stack holds one entry per set bit of the chunk count, largest subtree at the bottom. When
// chunk 4 (binary 100) arrives, the stack holds a pair and a single chunk; two merges turn them
// and the new chunk into one entry. total_chunks includes the new chunk and must not be 0, which
// would never leave the loop.
void Blake3::push_chunk(const std::uint32_t cv[8], std::uint64_t total_chunks) {
  std::uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    // Both children are copied into the Output before the result is written, so merged can be
    // input and output at once.
    parent_output(stack_[stack_len_], merged, key_, flags_).chaining_value(merged);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_], merged, sizeof merged);
  ++stack_len_;
}

void Blake3::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    std::size_t chunk_len =
        std::size_t{chunk_.blocks_compressed} * kBlockLen + std::size_t{chunk_.block_len};
    // The test runs only while input remains, so exactly 1024 bytes stay pending as 15 compressed
    // blocks plus a full one, and finalize can still make that chunk the root.
    if (chunk_len == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      Output o;
      std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
      words_from_block(chunk_.block, o.block);
      o.counter = chunk_.counter;
      o.block_len = chunk_.block_len;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::uint32_t cv[8];
      o.chaining_value(cv);
      // Counters start at 0, so the finished chunk's counter plus one is both the number of chunks
      // so far and the next chunk's counter.
      std::uint64_t total = chunk_.counter + 1;
      push_chunk(cv, total);
      start_chunk(total);
      continue;
    }
    if (chunk_.block_len == kBlockLen) {
      // A full block with more input after it is never the chunk's last.
      std::uint32_t words[16], out[16];
      words_from_block(chunk_.block, words);
      compress(chunk_.cv, words, chunk_.counter, kBlockLen,
               chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0), out);
      std::memcpy(chunk_.cv, out, sizeof chunk_.cv);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      // Clears the old bytes so that a shorter last block is padded with zeros and not with data
      // from the block before.
      std::memset(chunk_.block, 0, sizeof chunk_.block);
    }
    std::size_t take = std::min(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

void Blake3::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// With no input at all this compresses one zero block of length 0 that is chunk start, chunk end
// and root together.
Blake3Hash Blake3::finalize() const {
  Output o;
  std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
  words_from_block(chunk_.block, o.block);
  o.counter = chunk_.counter;
  o.block_len = chunk_.block_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // Goes from the newest, smallest subtree down to the oldest, with the pending node always on the
  // right. For three chunks the stack holds the parent of the first two, and the third becomes its
  // right sibling.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(stack_[i - 1], right, key_, flags_);
  }
  std::uint32_t out[16];
  // Only this last compression carries kRoot. A counter of 0 fits both cases: parents use 0, and a
  // chunk that is itself the root is chunk 0.
  compress(o.cv, o.block, 0, o.block_len, o.flags | kRoot, out);
  Blake3Hash hash;
  for (int i = 0; i < 8; ++i) {
    hash[4 * i] = static_cast<std::uint8_t>(out[i]);
    hash[4 * i + 1] = static_cast<std::uint8_t>(out[i] >> 8);
    hash[4 * i + 2] = static_cast<std::uint8_t>(out[i] >> 16);
    hash[4 * i + 3] = static_cast<std::uint8_t>(out[i] >> 24);
  }
  return hash;
}

Blake3Hash blake3_hash(std::span<const std::uint8_t> input) {
  Blake3 hasher;
  hasher.update(input);
  return hasher.finalize();
}

Blake3Hash blake3_hash(std::string_view input) {
  Blake3 hasher;
  hasher.update(input);
  return hasher.finalize();
}

Blake3Hash blake3_keyed_hash(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t> input) {
  Blake3 hasher = Blake3::keyed(key);
  hasher.update(input);
  return hasher.finalize();
}

Blake3Hash blake3_keyed_hash(std::span<const std::uint8_t, 32> key, std::string_view input) {
  Blake3 hasher = Blake3::keyed(key);
  hasher.update(input);
  return hasher.finalize();
}

}  // namespace platform::crypto
