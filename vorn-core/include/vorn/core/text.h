// Validated user-visible texts (room names, nicknames, room messages) and the two texts of
// an invitation (its identifier and its secret token). Each value can only be built through
// its check and never changes afterwards; nothing is trimmed or folded on the way in.
// Plain values: safe to share across threads once built.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"

namespace platform::json {
class Value;
struct Error;
}  // namespace platform::json

namespace vorn::core {

// The C0/C1 control characters; used by the checks below and by anyone who applies the
// room-name rule to other texts (White_Space is platform::text::is_unicode_whitespace).
bool is_control_character(char32_t c) noexcept;

enum class RoomNameError { Length, Whitespace, Control };
std::string_view message(RoomNameError error) noexcept;
std::ostream& operator<<(std::ostream& out, RoomNameError error);

enum class NicknameError { Length, Whitespace, Control };
std::string_view debug(NicknameError error) noexcept;
std::ostream& operator<<(std::ostream& out, NicknameError error);

enum class RoomMessageError { Empty, TooLong, Whitespace, Control };
std::string_view debug(RoomMessageError error) noexcept;
std::ostream& operator<<(std::ostream& out, RoomMessageError error);

// A room name: 1 to 64 characters, no white space at either end, no control character.
// The same rule serves the community name and the host version text.
class RoomName {
 public:
  static constexpr std::size_t kMaxCharacters = 64;

  static tl::expected<RoomName, RoomNameError> parse(std::string text);
  // The check alone, for texts that are kept elsewhere.
  static std::optional<RoomNameError> check(std::string_view text) noexcept;

  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const RoomName&, const RoomName&) = default;
  friend auto operator<=>(const RoomName& a, const RoomName& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const RoomName& v) { return out << v.text_; }

 private:
  explicit RoomName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A session's nickname: 1 to 32 characters, no white space at either end, no control
// character.
class Nickname {
 public:
  static constexpr std::size_t kMaxCharacters = 32;

  static tl::expected<Nickname, NicknameError> parse(std::string text);

  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const Nickname&, const Nickname&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Nickname& v) { return out << v.text_; }

 private:
  explicit Nickname(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text a member pins to its room: 1 to 2048 bytes, no white space at either end, no
// control character other than tab and line feed.
class RoomMessage {
 public:
  static constexpr std::size_t kMaxBytes = 2048;

  static tl::expected<RoomMessage, RoomMessageError> parse(std::string text);

  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const RoomMessage&, const RoomMessage&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RoomMessage& v) {
    return out << v.text_;
  }

 private:
  explicit RoomMessage(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Value errors of the invitation readers; each displays exactly its text.
struct InvalidInviteToken {
  static constexpr std::string_view message() noexcept { return "invalid invite token"; }
  static constexpr std::string_view debug() noexcept { return "InvalidInviteToken"; }
  bool operator==(const InvalidInviteToken&) const = default;
};
struct InvalidInviteId {
  static constexpr std::string_view message() noexcept { return "invalid invite ID"; }
  static constexpr std::string_view debug() noexcept { return "InvalidInviteId"; }
  bool operator==(const InvalidInviteId&) const = default;
};
struct ZeroMaxClaims {
  static constexpr std::string_view message() noexcept {
    return "invite max claims must be nonzero";
  }
  static constexpr std::string_view debug() noexcept { return "ZeroMaxClaims"; }
  bool operator==(const ZeroMaxClaims&) const = default;
};

// An invitation's identifier: 32 lowercase hexadecimal characters, stored and compared as
// that text.
class InviteId {
 public:
  static constexpr std::size_t kLength = 32;

  static tl::expected<InviteId, InvalidInviteId> parse(std::string text);
  // A fresh identifier from 16 random bytes.
  static InviteId random();

  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const InviteId&, const InviteId&) = default;
  friend auto operator<=>(const InviteId& a, const InviteId& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const InviteId& v) { return out << v.text_; }

 private:
  explicit InviteId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Keeps the text as an invitation id when it is one, else nothing.
std::optional<InviteId> parse_invite_id(std::string_view text);

// An invitation's secret: 64 lowercase hexadecimal characters. Held, compared (in constant
// time) and hashed as that text, never decoded; wiped when released. It has no stream or
// format operator, so it cannot reach a log line by accident.
class InviteToken {
 public:
  static constexpr std::size_t kLength = 64;

  // The text passed in is wiped whether or not it is accepted.
  static tl::expected<InviteToken, InvalidInviteToken> parse(std::string text);
  static tl::expected<InviteToken, InvalidInviteToken> parse(platform::crypto::SecretString text);
  // A fresh token from 32 random bytes.
  static InviteToken random();

  std::string_view expose() const noexcept { return text_.expose(); }

  friend bool operator==(const InviteToken& a, const InviteToken& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  explicit InviteToken(platform::crypto::SecretString text) : text_(std::move(text)) {}
  platform::crypto::SecretString text_;
};

// JSON reading of a token: a string of exactly 64 characters of 0-9 and a-f, else the custom
// error "invalid invite token" (a value of another kind gets the usual type error).
tl::expected<InviteToken, platform::json::Error> deserialize_invite_token(
    const platform::json::Value& value);

// The 64 characters of a validated token; a token that is not valid text is a broken
// invariant (throws "validated invite token").
std::string_view invite_token_text(const InviteToken& token);

}  // namespace vorn::core

template <>
struct std::hash<vorn::core::InviteId> {
  std::size_t operator()(const vorn::core::InviteId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

template <>
struct std::hash<vorn::core::InviteToken> {
  std::size_t operator()(const vorn::core::InviteToken& token) const noexcept {
    return std::hash<std::string_view>{}(token.expose());
  }
};

#define VORN_CORE_TEXT_FORMATTER(Type)                               \
  template <>                                                        \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {   \
    template <class Context>                                         \
    auto format(const Type& v, Context& ctx) const {                 \
      return fmt::formatter<std::string_view>::format(v.str(), ctx); \
    }                                                                \
  };
VORN_CORE_TEXT_FORMATTER(vorn::core::RoomName)
VORN_CORE_TEXT_FORMATTER(vorn::core::Nickname)
VORN_CORE_TEXT_FORMATTER(vorn::core::RoomMessage)
VORN_CORE_TEXT_FORMATTER(vorn::core::InviteId)
#undef VORN_CORE_TEXT_FORMATTER

// Formats the display text.
template <>
struct fmt::formatter<vorn::core::RoomNameError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(vorn::core::RoomNameError error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::core::message(error), ctx);
  }
};
