/*
 * Implements wiping, constant-time comparison and a growable byte buffer for secrets. Growth goes
 * through reserve, which moves the contents to new storage and wipes the old. Bytes dropped by
 * shrinking, clearing or releasing are zeroed first, so old contents do not linger in memory.
 */
#include "platform/crypto/secure.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::crypto {

void wipe(void* data, std::size_t size) noexcept {
  // sodium_memzero is not optimised away, as a plain memset before a free could be.
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  // Only the content comparison is constant-time; unequal lengths return at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

void SecureBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Allocating before any member changes means a throwing new leaves the buffer as it was.
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  auto* old = data_;
  auto old_capacity = capacity_;
  data_ = fresh;
  capacity_ = capacity;
  // The old storage is wiped before it goes back to the allocator.
  if (old != nullptr) {
    wipe(old, old_capacity);
    ::operator delete(old);
  }
}

void SecureBytes::resize(std::size_t size) {
  // Doubling keeps repeated growth cheap: with capacity 4, resize(5) reserves max(5, 8) = 8.
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  if (size < size_) wipe(data_ + size, size_ - size);
  size_ = size;
}

void SecureBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) reserve(std::max(needed, capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

void SecureBytes::clear() noexcept {
  // Keeps the storage for reuse; only release frees it.
  wipe(data_, size_);
  size_ = 0;
}

void SecureBytes::release() noexcept {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace platform::crypto
