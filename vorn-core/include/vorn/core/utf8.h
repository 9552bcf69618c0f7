// Strict UTF-8 for every text the vorn layers check: overlong forms, surrogates and values
// past U+10FFFF are malformed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::core {

// Decodes the scalar value starting at `text[pos]` (pos < text.size()). Gives its length in
// bytes, or 0 when the bytes there are malformed (`value` is then unspecified).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& value) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vorn::core
