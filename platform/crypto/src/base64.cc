/*
 * Converts bytes to unpadded URL-safe base64 and back through libsodium. Both directions
 * initialise the library first, give it a buffer large enough for the result and then trim that
 * buffer to the real length.
 */
#include "platform/crypto/base64.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto/random.h"

namespace platform::crypto {

std::string_view message(Base64Error error) {
  switch (error) {
    case Base64Error::invalid:
      return "invalid unpadded URL-safe base64 text";
  }
  return "invalid base64 text";
}

std::string to_base64url(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string to_base64url(std::string_view bytes) {
  return to_base64url(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

tl::expected<std::vector<std::uint8_t>, Base64Error> from_base64url(std::string_view text) {
  ensure_sodium();
  // Four characters give three bytes, and the extra 3 covers a partial last group: 6 characters
  // get 3 + 3 = 6 bytes of room and decode to 4.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character and still return 0, so the end
  // must be compared too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return tl::unexpected(Base64Error::invalid);
  }
  out.resize(length);
  return out;
}

}  // namespace platform::crypto
