/*
 * Tests hex encoding and its strict decoder, which takes lowercase digits only and reports why it
 * refused. The fixed-length forms are tested for which error wins when several could apply.
 */
#include "platform/crypto/hex.h"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

TEST(Hex, EncodesLowercaseAndRoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = to_hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = from_hex(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, StrictDecoding) {
  // An error of nullopt means the text must decode.
  struct Case {
    const char* text;
    std::optional<HexError> error;
  };
  // Apart from the odd-length cases, refused texts have even length, so the character alone
  // decides; "0x" shows that a prefix is not skipped.
  const Case cases[] = {
      {"", std::nullopt},
      {"00ff7a", std::nullopt},
      {"0", HexError::odd_length},
      {"abc", HexError::odd_length},
      {"AB", HexError::invalid_character},
      {"0x", HexError::invalid_character},
      {"g0", HexError::invalid_character},
      {" 0", HexError::invalid_character},
      {"0\n", HexError::invalid_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = from_hex(c.text);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST(Hex, ExactLengthForms) {
  auto ok = from_hex_exact<2>("beef");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 0xbe);
  EXPECT_EQ((*ok)[1], 0xef);
  // Three digits are also the wrong length for two bytes, but the odd count is reported.
  EXPECT_EQ(from_hex_exact<2>("bee").error(), HexError::odd_length);
  EXPECT_EQ(from_hex_exact<2>("be").error(), HexError::wrong_length);
  EXPECT_EQ(from_hex_exact<2>("beefbeef").error(), HexError::wrong_length);
  // The length is right here, so only the uppercase letters can be at fault.
  EXPECT_EQ(from_hex_exact<2>("BEEF").error(), HexError::invalid_character);

  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  // The length must match exactly, even when each character is valid.
  EXPECT_FALSE(is_lower_hex("0123456789abcdef", 15));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
}

}  // namespace
}  // namespace platform::crypto
