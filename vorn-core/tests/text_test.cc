/*
 * Pins the text rules for room names, nicknames, room messages and invite identifiers and tokens,
 * including which error wins when a text breaks several rules. The first three rules are driven by
 * tables in which an absent error means the text must be accepted and kept unchanged. The invite
 * tests cover length and alphabet, comparison and hashing, reading a token from JSON, and random
 * generation. Small helpers assemble inputs whose bytes are awkward to write as one literal.
 */
#include "vorn/core/text.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"
#include "platform/json/json.h"

namespace vorn::core {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}
// Joining pieces keeps a hex escape apart from the text after it: in a single literal, \x9f
// followed by b would be read as one longer escape. A literal piece ends at its first NUL, so a
// text with an embedded NUL cannot be built this way.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

const std::string kFourByte = "\xf0\x9f\x98\x80";      // U+1F600
const std::string kNbsp = "\xc2\xa0";                  // U+00A0
const std::string kIdeographicSpace = "\xe3\x80\x80";  // U+3000
const std::string kNextLine = "\xc2\x85";              // U+0085

TEST(RoomNameRule, CasesInCheckOrder) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<RoomNameError> error;
  };
  // Length counts Unicode scalar values, not bytes: 64 four-byte characters are 256 bytes and
  // still pass. Whitespace at the ends is judged before control characters, so a leading tab
  // reports Whitespace and an inner one Control. Bytes that are not valid UTF-8, including an
  // encoded surrogate, also report Control.
  const std::vector<Case> cases = {
      {"64 four-byte characters", repeat(kFourByte, 64), std::nullopt},
      {"65 four-byte characters", repeat(kFourByte, 65), RoomNameError::Length},
      {"65 ascii", std::string(65, 'a'), RoomNameError::Length},
      {"empty", "", RoomNameError::Length},
      {"one space", " ", RoomNameError::Whitespace},
      {"leading tab", "\tlobby", RoomNameError::Whitespace},
      {"inner tab", "lob\tby", RoomNameError::Control},
      {"trailing no-break space", cat({"lobby", kNbsp}), RoomNameError::Whitespace},
      {"inner space", "the lobby", std::nullopt},
      {"C1 control inside", cat({"a", "\xc2\x9f", "b"}), RoomNameError::Control},
      {"DEL inside",
       "a\x7f"
       "b",
       RoomNameError::Control},
      {"malformed utf-8",
       "a\xff"
       "b",
       RoomNameError::Control},
      {"truncated sequence", "ab\xe3\x80", RoomNameError::Control},
      {"surrogate encoded", "a\xed\xa0\x80", RoomNameError::Control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = RoomName::parse(c.text);
    // ASSERT leaves the whole test at the first wrong outcome, which keeps error() and the value
    // from being read in the wrong state; the later rows then do not run.
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->str(), c.text);
    }
  }
}

TEST(RoomNameRule, DisplayTexts) {
  EXPECT_EQ(message(RoomNameError::Length),
            "room name must contain 1 through 64 Unicode scalar values");
  EXPECT_EQ(message(RoomNameError::Whitespace),
            "room name must not have leading or trailing whitespace");
  EXPECT_EQ(message(RoomNameError::Control), "room name must not contain control characters");
  EXPECT_EQ(fmt::format("{}", *RoomName::parse("Lobby")), "Lobby");
}

TEST(NicknameRule, Cases) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<NicknameError> error;
  };
  // The first row is 32 two-byte characters, 64 bytes in all, so it passes only if characters are
  // counted. The ideographic space shows that trimming rules cover more than ASCII.
  const std::vector<Case> cases = {
      {"32 characters", repeat("\xc3\xa9", 32), std::nullopt},
      {"33 characters", std::string(33, 'n'), NicknameError::Length},
      {"empty", "", NicknameError::Length},
      {"trailing ideographic space", cat({"nick", kIdeographicSpace}), NicknameError::Whitespace},
      {"leading space", " nick", NicknameError::Whitespace},
      {"inner newline", "ni\nck", NicknameError::Control},
      {"inner space", "ni ck", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = Nickname::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->str(), c.text);
    }
  }
}

TEST(RoomMessageRule, Cases) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<RoomMessageError> error;
  };
  // Unlike the two rules above, this limit is in bytes, and an empty text has its own error.
  // Length is judged before whitespace: 2049 spaces are TooLong, three spaces are Whitespace. Line
  // feed and tab are allowed inside the text, but a newline at the end still counts as trailing
  // whitespace. The NUL row passes an explicit size of 3, since the literal would otherwise be cut
  // after the a.
  const std::vector<Case> cases = {
      {"2048 bytes", std::string(2048, 'm'), std::nullopt},
      {"2049 bytes", std::string(2049, 'm'), RoomMessageError::TooLong},
      {"2049 bytes of spaces", std::string(2049, ' '), RoomMessageError::TooLong},
      {"empty", "", RoomMessageError::Empty},
      {"spaces only", "   ", RoomMessageError::Whitespace},
      {"trailing newline", "hi\n", RoomMessageError::Whitespace},
      {"inner line feed and tab", "line one\nline\ttwo", std::nullopt},
      {"inner carriage return", "a\rb", RoomMessageError::Control},
      {"inner next line", cat({"a", kNextLine, "b"}), RoomMessageError::Control},
      {"inner NUL", std::string("a\0b", 3), RoomMessageError::Control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = RoomMessage::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->str(), c.text);
    }
  }
}

TEST(InviteTexts, IdAndTokenRule) {
  struct Case {
    const char* label;
    std::string text;
    bool id_ok;
    bool token_ok;
  };
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // Dropping one digit and appending another character keeps the length right, so those rows fail
  // on the alphabet alone: 31 + 1 = 32 for an ID, 32 + 31 + 1 = 64 for a token. The two lengths do
  // not overlap, so no text is valid as both.
  const std::vector<Case> cases = {
      {"32 lowercase", hex32, true, false},
      {"31", hex32.substr(1), false, false},
      {"33", cat({hex32, "a"}), false, false},
      {"32 with upper A", cat({hex32.substr(1), "A"}), false, false},
      {"64 lowercase", cat({hex32, hex32}), false, true},
      {"64 with upper", cat({hex32, hex32.substr(1), "F"}), false, false},
      {"63", cat({hex32, hex32.substr(1)}), false, false},
      {"65", cat({hex32, hex32, "0"}), false, false},
      {"non-hex letter", cat({hex32.substr(1), "g"}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The free function and the type's own parse must agree on each row.
    EXPECT_EQ(parse_invite_id(c.text).has_value(), c.id_ok);
    EXPECT_EQ(InviteId::parse(c.text).has_value(), c.id_ok);
    EXPECT_EQ(InviteToken::parse(c.text).has_value(), c.token_ok);
  }
  EXPECT_EQ(InviteToken::parse("x").error().message(), "invalid invite token");
  EXPECT_EQ(InviteId::parse("x").error().message(), "invalid invite ID");
  EXPECT_EQ(ZeroMaxClaims{}.message(), "invite max claims must be nonzero");
}

TEST(InviteTexts, TokenKeptAndComparedAsText) {
  // Both texts are 64 valid digits, so the second differs from the first in content only and the
  // inequality below tests the comparison, not the parse.
  const std::string text = repeat("ab", 32);
  auto a = InviteToken::parse(text);
  auto b = InviteToken::parse(text);
  auto other = InviteToken::parse(repeat("ba", 32));
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(invite_token_text(*a), text);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *other);
  // Equal tokens must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<InviteToken>{}(*a), std::hash<InviteToken>{}(*b));
}

TEST(InviteTexts, TokenFromJson) {
  const std::string good = repeat("0f", 32);
  // Runs the token reader through the JSON decoder, so the checks see the error as a caller of
  // decode would.
  auto read = [](std::string json) {
    return platform::json::decode(json, deserialize_invite_token);
  };
  auto ok = read(cat({"\"", good, "\""}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->expose(), good);
  // 63 digits plus F keep the length at 64, so the upper-case letter is the only reason to refuse.
  // The rule's own message must come through the decoder unchanged.
  auto upper = read(cat({"\"", good.substr(1), "F\""}));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "invalid invite token");
  auto number = read("5");
  ASSERT_FALSE(number);
  // A JSON number is not a string at all, so it must fail with some other message than the token
  // rule's; the exact wording is left open.
  EXPECT_NE(number.error().message(), "invalid invite token");
}

TEST(InviteTexts, RandomOnesPassTheirRule) {
  const auto id = InviteId::random();
  const auto token = InviteToken::random();
  // The generated texts are held to the same lengths as parsed ones, 32 digits for an ID and 64
  // for a token.
  EXPECT_TRUE(platform::crypto::is_lower_hex(id.str(), 32));
  EXPECT_TRUE(platform::crypto::is_lower_hex(token.expose(), 64));
  // 32 hex digits carry 128 bits, so two equal draws would point to a repeating source rather than
  // to chance.
  EXPECT_NE(InviteId::random(), id);
}

}  // namespace
}  // namespace vorn::core
