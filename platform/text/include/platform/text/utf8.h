// Strict UTF-8: the one decoder every layer reads and checks text with. Overlong forms, surrogates,
// values past U+10FFFF and sequences cut short are malformed. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// Decodes the scalar value starting at `text[pos]` (pos < text.size()). Gives its length in
// bytes, or 0 when the bytes there are malformed (`value` is then unspecified).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& value) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

}  // namespace platform::text
