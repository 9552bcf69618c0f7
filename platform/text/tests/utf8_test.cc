/*
 * Checks the UTF-8 functions at the edges of what they accept. A table drives the validity check,
 * while the decoder is stepped by hand through one mixed string. The whitespace test pairs members
 * of the property with close neighbours outside it.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

TEST(Utf8, StrictValidity) {
  struct Case {
    const char* label;
    // A `std::string` with an explicit length can carry the NUL; built from the bare literal it
    // would stop there.
    std::string bytes;
    bool valid;
  };
  // Many rows sit on either side of a limit: ED 9F BF is U+D7FF and valid, while ED A0 80 is
  // U+D800, the first surrogate. Likewise F4 8F BF BF is U+10FFFF and F4 90 80 80 is one past it.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with a NUL", std::string("a\0b", 3), true},
      {"two bytes, lowest", "\xc2\x80", true},
      {"two bytes, highest", "\xdf\xbf", true},
      {"three bytes, lowest", "\xe0\xa0\x80", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"first after the surrogates", "\xee\x80\x80", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"four bytes, lowest", "\xf0\x90\x80\x80", true},
      {"four bytes, highest", "\xf4\x8f\xbf\xbf", true},
      {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true},
      {"overlong two bytes", "\xc0\x80", false},
      {"overlong two bytes, C1", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"high surrogate", "\xed\xa0\x80", false},
      {"low surrogate", "\xed\xbf\xbf", false},
      {"surrogate pair encoded separately", "\xed\xa0\xbd\xed\xb8\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"lead FF", "\xff", false},
      {"stray continuation", "a\x80", false},
      {"two-byte lead at the end", "a\xc3", false},
      {"truncated three bytes", "a\xe2\x82", false},
      {"truncated four bytes", "\xf0\x9f\x98", false},
      {"continuation replaced by ASCII", "\xe2\x41\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
  }
}

TEST(Utf8, DecodesOneScalarAtATime) {
  // The sequences start at offsets 0, 1 and 3, with a stray continuation byte at 7. Cutting the
  // text to five bytes leaves two of the four bytes that start at 3.
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80\x80";
  char32_t value = 0;
  EXPECT_EQ(decode_utf8(text, 0, value), 1u);
  EXPECT_EQ(value, U'a');
  EXPECT_EQ(decode_utf8(text, 1, value), 2u);
  EXPECT_EQ(value, U'\u00e9');
  EXPECT_EQ(decode_utf8(text, 3, value), 4u);
  EXPECT_EQ(value, U'\U0001F600');
  // Only the length is checked, since `value` is unspecified after a failure.
  EXPECT_EQ(decode_utf8(text, 7, value), 0u) << "a continuation byte starts nothing";
  // A sequence cut short by the end of the text is malformed, not read past.
  EXPECT_EQ(decode_utf8(std::string_view(text).substr(0, 5), 3, value), 0u);
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u202f', U'\u205f', U'\u3000'}) {
    // The cast prints the code point as a number; C++20 deletes streaming a `char32_t` to a narrow
    // stream.
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
  // Look-alikes that the property leaves out.
  for (char32_t c : {U'a', U'\u0008', U'\u180e', U'\u200b', U'\u2060', U'\ufeff'}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace platform::text
