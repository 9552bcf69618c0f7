// Lowercase hexadecimal text of bytes. Decoding is strict: only 0-9 and a-f, an even number
// of characters, and for the fixed-size forms exactly twice the byte count. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace platform::crypto {

enum class HexError { odd_length, wrong_length, invalid_character };
std::string_view message(HexError error);

std::string to_hex(std::span<const std::uint8_t> bytes);

tl::expected<std::vector<std::uint8_t>, HexError> from_hex(std::string_view text);

// Fills `out` exactly: the text must hold 2 * out.size() characters.
tl::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
tl::expected<std::array<std::uint8_t, N>, HexError> from_hex_exact(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto result = from_hex_into(text, out);
  if (!result) return tl::unexpected(result.error());
  return out;
}

// True when `text` is exactly `length` lowercase hex characters.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace platform::crypto
