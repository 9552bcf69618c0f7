/*
 * Turns untrusted text into checked value types, and turns a refusal into an error value instead
 * of an exception. Names, nicknames and messages are scanned once by summarise, and their parse
 * functions then apply their limits to that Summary in a fixed order, which decides the error
 * reported when several rules are broken. Invite ids and tokens are instead fixed-length
 * lower-case hex, either parsed or made from random bytes. Token text stays inside a SecretString
 * from the start of parsing.
 */
#include "vorn/core/text.h"

#include <stdexcept>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace vorn::core {
namespace {

// Stands for a byte that does not start a well-formed UTF-8 sequence. It counts as one
// character and as a control character, so malformed text is always refused.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// Decodes the scalar value at `pos` and advances past it.
char32_t next_scalar(std::string_view text, std::size_t& pos) noexcept {
  // Left unset because it is read only when decode_utf8 reports a nonzero length.
  char32_t value;
  const std::size_t length = platform::text::decode_utf8(text, pos, value);
  if (length == 0) {
    // Moving on by one byte guarantees that the loop in summarise ends, and lets decoding resume
    // at the very next byte.
    ++pos;
    return kMalformed;
  }
  pos += length;
  return value;
}

// What the checks need of a text, gathered in one pass without allocating.
struct Summary {
  // Counts scalar values, not bytes, so "caf\xc3\xa9" has five bytes but four characters.
  std::size_t characters = 0;
  char32_t first = 0;
  char32_t last = 0;
  bool control = false;             // any control character (or malformed byte)
  bool control_but_tab_lf = false;  // any other than tab and line feed
};

bool is_control_or_malformed(char32_t c) noexcept {
  return c == kMalformed || is_control_character(c);
}

Summary summarise(std::string_view text) noexcept {
  Summary summary;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (summary.characters++ == 0) summary.first = c;
    summary.last = c;
    if (is_control_or_malformed(c)) {
      summary.control = true;
      // kMalformed is neither tab nor line feed, so a broken byte sets both flags and is refused
      // even where tabs and line feeds are allowed.
      if (c != U'\t' && c != U'\n') summary.control_but_tab_lf = true;
    }
  }
  return summary;
}

// Looks at the two ends only, so whitespace inside the text is accepted. The count guards against
// empty text, where first and last hold no real character.
bool has_edge_whitespace(const Summary& s) noexcept {
  return s.characters > 0 && (platform::text::is_unicode_whitespace(s.first) ||
                              platform::text::is_unicode_whitespace(s.last));
}

// Gives two hex digits per byte, which is why callers pass kLength / 2. The raw bytes are wiped
// before returning, and the text is then the caller's to protect.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  platform::crypto::random_bytes(raw);
  std::string text = platform::crypto::to_hex(raw);
  platform::crypto::wipe(raw.data(), raw.size());
  return text;
}

}  // namespace

// Covers C0 (0x00 to 0x1F), DEL (0x7F) and C1 (0x80 to 0x9F). Tab and line feed are included, so a
// rule that allows them has to exempt them itself.
bool is_control_character(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view message(RoomNameError error) noexcept {
  switch (error) {
    case RoomNameError::Length:
      return "room name must contain 1 through 64 Unicode scalar values";
    case RoomNameError::Whitespace:
      return "room name must not have leading or trailing whitespace";
    case RoomNameError::Control:
      return "room name must not contain control characters";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets the compiler
  // warn when a new enumerator has no case.
  return "invalid room name";
}

std::ostream& operator<<(std::ostream& out, RoomNameError error) { return out << message(error); }

// Nickname and room message refusals have no display text: a client hears them as
// InvalidNickname or InvalidRoomMessage, so only these debug forms exist.
std::string_view debug(NicknameError error) noexcept {
  switch (error) {
    case NicknameError::Length:
      return "Length";
    case NicknameError::Whitespace:
      return "Whitespace";
    case NicknameError::Control:
      return "Control";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, NicknameError error) { return out << debug(error); }

std::string_view debug(RoomMessageError error) noexcept {
  switch (error) {
    case RoomMessageError::Empty:
      return "Empty";
    case RoomMessageError::TooLong:
      return "TooLong";
    case RoomMessageError::Whitespace:
      return "Whitespace";
    case RoomMessageError::Control:
      return "Control";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, RoomMessageError error) { return out << debug(error); }

// The order decides the error: a leading tab is Unicode whitespace as well as a control character,
// so "\tname" gives Whitespace, while "na\tme" gives Control.
std::optional<RoomNameError> RoomName::check(std::string_view text) noexcept {
  const auto summary = summarise(text);
  if (summary.characters == 0 || summary.characters > kMaxCharacters) return RoomNameError::Length;
  if (has_edge_whitespace(summary)) return RoomNameError::Whitespace;
  if (summary.control) return RoomNameError::Control;
  return std::nullopt;
}

tl::expected<RoomName, RoomNameError> RoomName::parse(std::string text) {
  // check only views the text, so it must finish before the string is moved into the result.
  if (auto error = check(text)) return tl::make_unexpected(*error);
  return RoomName(std::move(text));
}

// Applies the rules in the same order as RoomName::check, but reports them as NicknameError.
tl::expected<Nickname, NicknameError> Nickname::parse(std::string text) {
  const auto summary = summarise(text);
  if (summary.characters == 0 || summary.characters > kMaxCharacters) {
    return tl::make_unexpected(NicknameError::Length);
  }
  if (has_edge_whitespace(summary)) return tl::make_unexpected(NicknameError::Whitespace);
  if (summary.control) return tl::make_unexpected(NicknameError::Control);
  return Nickname(std::move(text));
}

tl::expected<RoomMessage, RoomMessageError> RoomMessage::parse(std::string text) {
  if (text.empty()) return tl::make_unexpected(RoomMessageError::Empty);
  // This limit is in bytes, unlike the character limits of names, and it is tested before the scan
  // so that oversized text is never decoded.
  if (text.size() > kMaxBytes) return tl::make_unexpected(RoomMessageError::TooLong);
  const auto summary = summarise(text);
  if (has_edge_whitespace(summary)) return tl::make_unexpected(RoomMessageError::Whitespace);
  // "a\nb" passes here, but "a\n" has already been refused above because its line feed is at the
  // edge.
  if (summary.control_but_tab_lf) return tl::make_unexpected(RoomMessageError::Control);
  return RoomMessage(std::move(text));
}

tl::expected<InviteId, InvalidInviteId> InviteId::parse(std::string text) {
  if (!platform::crypto::is_lower_hex(text, kLength)) return tl::make_unexpected(InvalidInviteId{});
  return InviteId(std::move(text));
}

// Skips parse, so random_hex must produce exactly the form that parse accepts: kLength lower-case
// hex digits.
InviteId InviteId::random() { return InviteId(random_hex(kLength / 2)); }

std::optional<InviteId> parse_invite_id(std::string_view text) {
  auto id = InviteId::parse(std::string(text));
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Wraps the text before checking it, so a refused token is held in a SecretString too.
tl::expected<InviteToken, InvalidInviteToken> InviteToken::parse(std::string text) {
  return parse(platform::crypto::SecretString(std::move(text)));
}

tl::expected<InviteToken, InvalidInviteToken> InviteToken::parse(
    platform::crypto::SecretString secret) {
  if (!platform::crypto::is_lower_hex(secret.expose(), kLength))
    return tl::make_unexpected(InvalidInviteToken{});
  return InviteToken(std::move(secret));
}

InviteToken InviteToken::random() {
  return InviteToken(platform::crypto::SecretString(random_hex(kLength / 2)));
}

// A value that is not a string keeps the JSON reader's own error. A string of the wrong form
// becomes a custom JSON error carrying the message of InvalidInviteToken.
platform::json::Result<InviteToken> deserialize_invite_token(const platform::json::Value& value) {
  auto text = platform::json::read_string(value);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  auto token = InviteToken::parse(std::move(*text));
  if (!token)
    return tl::make_unexpected(platform::json::custom(std::string(token.error().message())));
  return std::move(*token);
}

// The result is a view into the token, so the token must outlive it. The form is tested again, and
// a mismatch throws because it means a broken invariant rather than bad input.
std::string_view invite_token_text(const InviteToken& token) {
  if (!platform::crypto::is_lower_hex(token.expose(), InviteToken::kLength)) {
    throw std::logic_error("validated invite token");
  }
  return token.expose();
}

}  // namespace vorn::core
