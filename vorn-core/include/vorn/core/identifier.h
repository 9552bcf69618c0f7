// Fixed-width identifiers of rooms, screen shares and devices, their canonical base32 text
// form, role identifiers, the built-in roles and the permissions they grant.
// All types here are plain immutable values: copy them freely, share them across threads.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorn::core {

// Why a text is not the canonical form of an identifier.
struct IdentifierError {
  struct InvalidLength {
    std::size_t expected;
    std::size_t actual;  // in bytes
    bool operator==(const InvalidLength&) const = default;
  };
  struct InvalidCharacter {
    std::size_t index;  // byte offset of the first bad character
    bool operator==(const InvalidCharacter&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  std::variant<InvalidLength, InvalidCharacter, Overflow> detail;

  // The display text.
  std::string message() const;
  // Names the variant and its fields, e.g. "InvalidLength { expected: 26, actual: 27 }".
  std::string debug() const;
  bool operator==(const IdentifierError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const IdentifierError& error);

namespace detail {

// Keyed (per process) hash of identifier bytes: device keys are chosen by peers, so an
// unkeyed hash would let them aim for one bucket.
std::size_t hash_identifier_bytes(std::span<const std::uint8_t> bytes) noexcept;

std::string format_identifier(std::span<const std::uint8_t> bytes);
// Parses into `out` (16 or 32 bytes).
tl::expected<void, IdentifierError> parse_identifier(std::string_view text,
                                                     std::span<std::uint8_t> out);
std::array<std::uint8_t, 16> random_uuid_v4_bytes();

// Shared representation of the fixed-width identifiers; each identifier type derives from
// it so that the types stay distinct (a RoomId never compares with a DeviceId).
template <class Derived, std::size_t N>
class FixedIdentifier {
 public:
  static constexpr std::size_t kSize = N;
  using Bytes = std::array<std::uint8_t, N>;

  // The all-zero identifier.
  constexpr FixedIdentifier() = default;
  constexpr explicit FixedIdentifier(const Bytes& bytes) : bytes_(bytes) {}

  static Derived from_bytes(const Bytes& bytes) { return Derived(bytes); }
  // Nothing when the slice does not hold exactly N bytes.
  static std::optional<Derived> from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != N) return std::nullopt;
    Bytes out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return Derived(out);
  }
  static tl::expected<Derived, IdentifierError> parse(std::string_view text) {
    Bytes out{};
    if (auto parsed = parse_identifier(text, out); !parsed) {
      return tl::make_unexpected(parsed.error());
    }
    return Derived(out);
  }

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string to_text() const { return format_identifier(bytes_); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.bytes_ == b.bytes_;
  }
  // Byte by byte from the first byte, so ordered maps iterate in that order.
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) noexcept {
    return a.bytes_ <=> b.bytes_;
  }
  friend std::ostream& operator<<(std::ostream& out, const Derived& id) {
    return out << id.to_text();
  }

 private:
  Bytes bytes_{};
};

}  // namespace detail

// A room. New ones are random with the UUID version 4 bits.
class RoomId : public detail::FixedIdentifier<RoomId, 16> {
 public:
  using FixedIdentifier::FixedIdentifier;
  // From the cryptographic random source; its failure is fatal, never weaker randomness.
  static RoomId random() { return RoomId(detail::random_uuid_v4_bytes()); }
};

// One screen share; a new one for each share started.
class ScreenShareInstanceId : public detail::FixedIdentifier<ScreenShareInstanceId, 16> {
 public:
  using FixedIdentifier::FixedIdentifier;
  static ScreenShareInstanceId random() {
    return ScreenShareInstanceId(detail::random_uuid_v4_bytes());
  }
};

// A device: the Ed25519 public key of its endpoint. Never generated; its identifier text is
// the 52-character base32 form, and the same key is also written as 64 lowercase hex
// characters where it names an endpoint (the coordinator key).
class DeviceId : public detail::FixedIdentifier<DeviceId, 32> {
 public:
  using FixedIdentifier::FixedIdentifier;

  std::string to_hex() const;
  // Exactly 64 lowercase hexadecimal characters, else nothing.
  static std::optional<DeviceId> from_hex(std::string_view text);
};

// A role identifier: 1 to 64 bytes, each a-z, 0-9 or '-'.
class RoleId {
 public:
  static std::optional<RoleId> parse(std::string text);
  static bool is_valid(std::string_view text) noexcept;

  static RoleId admin() { return RoleId("admin"); }
  static RoleId moderator() { return RoleId("moderator"); }

  const std::string& str() const noexcept { return text_; }
  bool is_admin() const noexcept { return text_ == "admin"; }
  bool is_moderator() const noexcept { return text_ == "moderator"; }

  friend bool operator==(const RoleId&, const RoleId&) = default;
  friend std::strong_ordering operator<=>(const RoleId& a, const RoleId& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const RoleId& id) { return out << id.text_; }

 private:
  explicit RoleId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Permission codes; each guards one kind of privileged change.
enum class Permission : std::uint8_t {
  ManageRoles = 0,
  RemoveMembers = 1,
  RemovePrivileged = 2,
  ViewInvites = 3,
  CreateInvites = 4,
  RevokeInvites = 5,
  CreateRooms = 6,
  EditRooms = 7,
  DeleteRooms = 8,
  MoveOthers = 9,
};

constexpr std::uint8_t permission_code(Permission permission) noexcept {
  return static_cast<std::uint8_t>(permission);
}
// Nothing for a code outside 0..=9.
std::optional<Permission> permission_from_code(std::uint8_t code) noexcept;
std::string_view permission_name(Permission permission) noexcept;

// A role as sessions are shown it.
struct RoleDescriptor {
  RoleId id;
  std::string name;
  std::vector<Permission> permissions;  // ascending
  bool operator==(const RoleDescriptor&) const = default;
};

// The built-in roles, "admin" then "moderator": the only roles that grant anything.
std::vector<RoleDescriptor> builtin_roles();

// The permissions a role grants (ascending); empty for no role or any other role id.
std::span<const Permission> role_permissions(const RoleId* role) noexcept;
std::span<const Permission> role_permissions(const std::optional<RoleId>& role) noexcept;
bool role_grants(const std::optional<RoleId>& role, Permission permission) noexcept;

}  // namespace vorn::core

#define VORN_CORE_IDENTIFIER_TRAITS(Type)                                 \
  template <>                                                             \
  struct std::hash<Type> {                                                \
    std::size_t operator()(const Type& id) const noexcept {               \
      return vorn::core::detail::hash_identifier_bytes(id.bytes());       \
    }                                                                     \
  };                                                                      \
  template <>                                                             \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {        \
    template <class Context>                                              \
    auto format(const Type& id, Context& ctx) const {                     \
      return fmt::formatter<std::string_view>::format(id.to_text(), ctx); \
    }                                                                     \
  };

VORN_CORE_IDENTIFIER_TRAITS(vorn::core::RoomId)
VORN_CORE_IDENTIFIER_TRAITS(vorn::core::ScreenShareInstanceId)
VORN_CORE_IDENTIFIER_TRAITS(vorn::core::DeviceId)
#undef VORN_CORE_IDENTIFIER_TRAITS

template <>
struct std::hash<vorn::core::RoleId> {
  std::size_t operator()(const vorn::core::RoleId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

template <>
struct fmt::formatter<vorn::core::RoleId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vorn::core::RoleId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};

// Formats the display text.
template <>
struct fmt::formatter<vorn::core::IdentifierError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vorn::core::IdentifierError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
