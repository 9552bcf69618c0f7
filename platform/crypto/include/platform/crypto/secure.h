// Memory that held secrets or frames is wiped before it is released.
// SecureBytes and SecretString own their storage and wipe it on destruction, on clear and
// whenever growth moves it, so no unwiped copy is left behind. Neither is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::crypto {

// Zeroes memory in a way the compiler may not elide.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::string& text) noexcept {
  wipe(text.data(), text.capacity());
  text.clear();
}

// Constant-time comparison; differing lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// A growable byte buffer that wipes on release and on growth.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::span<const std::uint8_t> bytes);
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept { swap(other); }
  SecureBytes& operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~SecureBytes() { release(); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  void reserve(std::size_t capacity);
  // New bytes are zero.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);
  // Wipes the contents and keeps the storage.
  void clear() noexcept;
  // Wipes and frees the storage.
  void release() noexcept;
  void swap(SecureBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A secret text (password, bootstrap secret). Wiped on destruction; it has no stream or
// format operator on purpose, so it cannot end up in a log line or an error text.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text over and wipes what the source string still holds: a moved-from short
  // string keeps its characters in its own inline buffer.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe(text); }
  explicit SecretString(std::string_view text) : text_(text) {}
  explicit SecretString(const char* text) : text_(text) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe(text_); }

  std::string_view expose() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return constant_time_equal(a.expose(), b.expose());
  }

 private:
  std::string text_;
};

}  // namespace platform::crypto
