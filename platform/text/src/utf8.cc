/*
 * Decodes UTF-8 one scalar value at a time and builds whole-text validation on that. The lead byte
 * fixes the length, each continuation byte adds six bits, and the finished value is range-checked.
 */
#include "platform/text/utf8.h"

namespace platform::text {

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& value) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    value = lead;
    return 1;
  }
  std::size_t length;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read; `pos < text.size()` keeps the subtraction from
  // wrapping.
  if (text.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if ((next & 0xC0) != 0x80) return 0;
    // For C3 A9, 3 shifted left by six, joined with 0x29, gives 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // The bit patterns alone would admit overlong forms: C0 80 decodes to 0, below the two-byte
  // minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, the common case, skip the decoder.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t value;
    const std::size_t length = decode_utf8(text, pos, value);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace platform::text
