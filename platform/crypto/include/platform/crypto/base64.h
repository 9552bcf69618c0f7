// URL-safe base64 (RFC 4648 section 5) without padding, as invitation links carry it.
// Decoding is strict: only the URL-safe alphabet, no padding, no white space, and no
// trailing bits set. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace platform::crypto {

enum class Base64Error { invalid };
std::string_view message(Base64Error error);

std::string to_base64url(std::span<const std::uint8_t> bytes);
std::string to_base64url(std::string_view bytes);

tl::expected<std::vector<std::uint8_t>, Base64Error> from_base64url(std::string_view text);

}  // namespace platform::crypto
