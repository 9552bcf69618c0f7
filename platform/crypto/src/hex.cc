/*
 * Writes bytes as lowercase hex and parses such text strictly. Both decoders share from_hex_into,
 * which checks the length before it touches the output, and digit_value alone decides which
 * characters count as digits.
 */
#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

// Returns -1 for anything else, uppercase A to F included.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view message(HexError error) {
  switch (error) {
    case HexError::odd_length:
      return "hexadecimal text has an odd number of characters";
    case HexError::wrong_length:
      return "hexadecimal text has the wrong length";
    case HexError::invalid_character:
      return "hexadecimal text holds a character other than 0-9 and a-f";
  }
  return "invalid hexadecimal text";
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half goes first, so 0x1f becomes "1f".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

tl::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    // For 32 bytes, 63 characters report odd_length and 62 report wrong_length.
    return tl::unexpected(text.size() % 2 != 0 ? HexError::odd_length : HexError::wrong_length);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = digit_value(text[2 * i]);
    int low = digit_value(text[2 * i + 1]);
    // Bytes decoded before a bad character stay in out, so callers must ignore its contents on
    // error.
    if (high < 0 || low < 0) return tl::unexpected(HexError::invalid_character);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return {};
}

tl::expected<std::vector<std::uint8_t>, HexError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected(HexError::odd_length);
  std::vector<std::uint8_t> out(text.size() / 2);
  // The buffer is sized from the text, so only invalid_character can come back here.
  auto result = from_hex_into(text, out);
  if (!result) return tl::unexpected(result.error());
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace platform::crypto
