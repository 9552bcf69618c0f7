#include "chunk_pool.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::endpoint::detail {
namespace {

constexpr std::size_t kPage = 4096;
// Blocks of two to sixteen pages; anything smaller would take a whole page for less.
constexpr std::size_t kMinPages = 2;
constexpr std::size_t kMaxPages = 16;
constexpr std::size_t kClasses = kMaxPages - kMinPages + 1;
// Address space per slot size (30 GiB in all, none of it committed): a connection holds four or
// five blocks each of two and of three pages, so this serves some 30000 connections before
// malloc takes over.
constexpr std::size_t kClassBytes = std::size_t{2} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kEnabled = false;  // the sanitizers must see every block
#else
constexpr bool kEnabled = true;
#endif

// Slots of one size. Free slots form a stack whose links live beside the slots, not in them,
// so a free slot stays untouched; the top carries a tag against ABA.
//
// A freed slot keeps whatever pages were written: the next block of its size (a new
// connection's, soon after a handshake freed its own) mostly writes the same front pages again,
// and handing written pages back costs every thread of the process a TLB flush, which under
// handshake churn took most of the endpoint's processor time. Pages never written stay
// uncommitted either way.
struct SlotClass {
  std::size_t slot_bytes = 0;
  std::uint32_t capacity = 0;
  char* base = nullptr;
  std::atomic<std::uint32_t>* links = nullptr;  // per free slot: the slot below it plus one
  std::atomic<std::uint64_t> top{0};            // low half: top slot plus one (0: empty)
  std::atomic<std::uint64_t> fresh{0};          // slots handed out at least once

  void* take() {
    std::uint64_t t = top.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(t) != 0) {
      const std::uint32_t slot = static_cast<std::uint32_t>(t) - 1;
      const std::uint64_t below = links[slot].load(std::memory_order_relaxed);
      const std::uint64_t next = below | (((t >> 32) + 1) << 32);
      if (top.compare_exchange_weak(t, next, std::memory_order_acquire,
                                    std::memory_order_acquire)) {
        return base + slot * slot_bytes;
      }
    }
    if (fresh.load(std::memory_order_relaxed) >= capacity) return nullptr;
    const std::uint64_t slot = fresh.fetch_add(1, std::memory_order_relaxed);
    if (slot >= capacity) return nullptr;
    return base + slot * slot_bytes;
  }

  void give_back(char* p) {
    const auto slot = static_cast<std::uint32_t>((p - base) / slot_bytes);
    std::uint64_t t = top.load(std::memory_order_relaxed);
    for (;;) {
      links[slot].store(static_cast<std::uint32_t>(t), std::memory_order_relaxed);
      const std::uint64_t next = (slot + 1) | (((t >> 32) + 1) << 32);
      if (top.compare_exchange_weak(t, next, std::memory_order_release,
                                    std::memory_order_relaxed)) {
        return;
      }
    }
  }
};

struct Pool {
  char* base = nullptr;  // kClasses ranges of kClassBytes, one per slot size
  std::array<SlotClass, kClasses> classes;

  Pool() {
    if (!kEnabled) return;
    std::size_t link_bytes = 0;
    for (std::size_t i = 0; i < kClasses; ++i) {
      classes[i].slot_bytes = (kMinPages + i) * kPage;
      classes[i].capacity = static_cast<std::uint32_t>(kClassBytes / classes[i].slot_bytes);
      link_bytes += classes[i].capacity * sizeof(std::atomic<std::uint32_t>);
    }
    // Address space only: nothing is committed before it is written.
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* range = ::mmap(nullptr, kClasses * kClassBytes, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    if (range == MAP_FAILED) return;
    void* links = ::mmap(nullptr, link_bytes, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    if (links == MAP_FAILED) {
      ::munmap(range, kClasses * kClassBytes);
      return;
    }
    base = static_cast<char*>(range);
    auto* link = static_cast<std::atomic<std::uint32_t>*>(links);
    for (std::size_t i = 0; i < kClasses; ++i) {
      classes[i].base = base + i * kClassBytes;
      classes[i].links = link;
      link += classes[i].capacity;
    }
  }

  bool owns(const void* p) const {
    const auto* c = static_cast<const char*>(p);
    return base != nullptr && c >= base && c < base + kClasses * kClassBytes;
  }
  SlotClass& class_of(const void* p) {
    return classes[static_cast<std::size_t>(static_cast<const char*>(p) - base) / kClassBytes];
  }
};

// Never destroyed: connections may be freed while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

bool serves(std::size_t size) { return size > kPage && size <= kMaxPages * kPage; }

void* pool_malloc(std::size_t size, void*) {
  if (serves(size) && pool().base != nullptr) {
    if (void* p = pool().classes[(size + kPage - 1) / kPage - kMinPages].take()) return p;
  }
  return std::malloc(size);
}

void pool_free(void* p, void*) {
  Pool& pl = pool();
  if (pl.owns(p)) {
    pl.class_of(p).give_back(static_cast<char*>(p));
    return;
  }
  std::free(p);
}

void* pool_calloc(std::size_t count, std::size_t size, void*) { return std::calloc(count, size); }

void* pool_realloc(void* p, std::size_t size, void*) {
  Pool& pl = pool();
  if (p == nullptr) return pool_malloc(size, nullptr);
  if (!pl.owns(p)) return std::realloc(p, size);
  if (size == 0) {
    pool_free(p, nullptr);
    return nullptr;
  }
  const std::size_t have = pl.class_of(p).slot_bytes;
  if (size <= have) return p;
  void* grown = pool_malloc(size, nullptr);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, have);
  pool_free(p, nullptr);
  return grown;
}

const ngtcp2_mem kAllocator{nullptr, pool_malloc, pool_free, pool_calloc, pool_realloc};

}  // namespace

const ngtcp2_mem* ngtcp2_allocator() { return &kAllocator; }

bool chunk_pool_serves(std::size_t size) { return serves(size) && pool().base != nullptr; }

bool in_chunk_pool(const void* p) { return pool().owns(p); }

}  // namespace platform::endpoint::detail
