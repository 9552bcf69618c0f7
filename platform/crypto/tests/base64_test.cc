#include "platform/crypto/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::crypto {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Url, EncodesTheStandardVectorsWithoutPaddingAndDecodesThemBack) {
  // RFC 4648's vectors, padding dropped; then bytes whose standard form holds '+' and '/'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "-__-"},
      {std::string("\0\x10\x83", 3), "ABCD"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(to_base64url(plain), encoded);
    auto decoded = from_base64url(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text_of(*decoded), plain);
  }
}

TEST(Base64Url, RefusesEverythingButTheExactUnpaddedForm) {
  const char* refused[] = {
      "Zg==",    // padding
      "Zm9v+A",  // standard alphabet
      "Zm9v/A",  // standard alphabet
      "Zm 9v",   // white space
      "Zm9v\n",  // trailing white space
      "Z",       // a lone sextet holds no whole byte
      "Zh",      // trailing bits set
      "Zm9",     // trailing bits set (Zm8 is "fo")
      "Zm9vY*",  // a character outside the alphabet
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto decoded = from_base64url(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), Base64Error::invalid);
  }
}

}  // namespace
}  // namespace platform::crypto
