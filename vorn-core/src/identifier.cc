/*
 * Converts fixed-size identifiers to and from base32 text, and defines the built-in roles with the
 * permissions they grant. format_identifier and parse_identifier are inverses that share one
 * alphabet and one padding rule, so a change to either rule must suit both. Role checks run from
 * role_grants through role_permissions to two constant lists, which builtin_roles also copies into
 * its descriptors. There is no mutable shared state.
 */
#include "vorn/core/identifier.h"

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/crypto/short_hash.h"

namespace vorn::core {
namespace {

// The digits and lowercase letters without i, l, o and u. The characters ascend in ASCII, so
// identifiers of equal size sort as text in the same order as their bytes.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Value of an alphabet character, or -1.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Whatever is not in the alphabet stays at -1, uppercase letters included, so parsing is
  // case-sensitive.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

// Pad bits in front of the byte string so that it fills whole 5-bit characters.
constexpr std::size_t pad_bits(std::size_t bytes) { return (5 - (bytes * 8) % 5) % 5; }
// For 16 bytes, 128 bits need 2 pad bits and give 26 characters; for 32 bytes, 256 bits need 4 and
// give 52.
constexpr std::size_t text_length(std::size_t bytes) { return (bytes * 8 + pad_bits(bytes)) / 5; }

// Administrators have no shortcut in role_grants: a new permission reaches them only once it is
// listed here and the array size is raised.
constexpr std::array<Permission, 10> kAdminPermissions = {
    Permission::ManageRoles, Permission::RemoveMembers, Permission::RemovePrivileged,
    Permission::ViewInvites, Permission::CreateInvites, Permission::RevokeInvites,
    Permission::CreateRooms, Permission::EditRooms,     Permission::DeleteRooms,
    Permission::MoveOthers};
constexpr std::array<Permission, 5> kModeratorPermissions = {
    Permission::RemoveMembers, Permission::ViewInvites, Permission::CreateInvites,
    Permission::RevokeInvites, Permission::MoveOthers};

}  // namespace

// The offset in the character message counts bytes from 0.
std::string IdentifierError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidLength>) {
          return fmt::format("identifier must contain exactly {} characters, received {}",
                             e.expected, e.actual);
        } else if constexpr (std::is_same_v<E, InvalidCharacter>) {
          return fmt::format("identifier contains an invalid base32 character at offset {}",
                             e.index);
        } else {
          return "identifier exceeds its fixed-width representation";
        }
      },
      detail);
}

std::string IdentifierError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidLength>) {
          return fmt::format("InvalidLength {{ expected: {}, actual: {} }}", e.expected, e.actual);
        } else if constexpr (std::is_same_v<E, InvalidCharacter>) {
          return fmt::format("InvalidCharacter {{ index: {} }}", e.index);
        } else {
          return "Overflow";
        }
      },
      detail);
}

std::ostream& operator<<(std::ostream& out, const IdentifierError& error) {
  return out << error.debug();
}

namespace detail {

std::size_t hash_identifier_bytes(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::size_t>(platform::crypto::short_hash(bytes));
}

// Treats the bytes as one big-endian number and writes its base32 digits from the right. The
// single byte 0xff gives "7z": the low five bits are 31, 'z', and the remaining three are 7.
std::string format_identifier(std::span<const std::uint8_t> bytes) {
  const std::size_t length = text_length(bytes.size());
  std::string text(length, '0');
  // Fill from the end: the last character holds the lowest five bits.
  std::uint32_t buffer = 0;
  std::size_t bits = 0;
  std::size_t pos = length;
  // The test comes before the decrement, so the loop ends after index 0 without the unsigned
  // counter wrapping into the body.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    buffer |= static_cast<std::uint32_t>(bytes[i]) << bits;
    bits += 8;
    while (bits >= 5) {
      text[--pos] = kAlphabet[buffer & 31];
      buffer >>= 5;
      bits -= 5;
    }
  }
  // Bits left over form the first character, with the pad bits as zeros above them. When the size
  // is a multiple of five bytes, `pos` is already 0 and nothing is left.
  if (pos > 0) text[--pos] = kAlphabet[buffer & 31];
  return text;
}

// Reads from the left, the reverse of format_identifier. `out` sets the expected length and must
// not be empty, because the first character is read unconditionally. On failure `out` may already
// be partly written, so its content counts only on success.
tl::expected<void, IdentifierError> parse_identifier(std::string_view text,
                                                     std::span<std::uint8_t> out) {
  const std::size_t length = text_length(out.size());
  const std::size_t pad = pad_bits(out.size());
  if (text.size() != length) {
    return tl::make_unexpected(
        IdentifierError{IdentifierError::InvalidLength{length, text.size()}});
  }
  const int first = kDecode[static_cast<unsigned char>(text[0])];
  if (first < 0) {
    return tl::make_unexpected(IdentifierError{IdentifierError::InvalidCharacter{0}});
  }
  // The pad bits must be zero, which leaves each value a single accepted spelling. For 16 bytes
  // the first character must be 0 to 7, for 32 bytes 0 or 1.
  if ((first >> (5 - pad)) != 0) {
    return tl::make_unexpected(IdentifierError{IdentifierError::Overflow{}});
  }
  std::uint32_t buffer = static_cast<std::uint32_t>(first);
  // Only the real bits of the first character count. With "7z" that is 3 bits; 'z' adds 5, making
  // 8, and the byte 0xff is written.
  std::size_t bits = 5 - pad;
  std::size_t emitted = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const int value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      return tl::make_unexpected(IdentifierError{IdentifierError::InvalidCharacter{i}});
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[emitted++] = static_cast<std::uint8_t>(buffer >> bits);
      // Drops the bits just written, so the buffer holds at most 7 bits before the next character.
      buffer &= (1u << bits) - 1;
    }
  }
  return {};
}

// Sets the two fixed fields of a version 4 UUID: the high half of byte 6 becomes 4 and the top two
// bits of byte 8 become 10. A random 0xff turns into 0x4f and 0xbf there, and 122 bits stay
// random.
std::array<std::uint8_t, 16> random_uuid_v4_bytes() {
  auto bytes = platform::crypto::random_array<16>();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

}  // namespace detail

std::string DeviceId::to_hex() const { return platform::crypto::to_hex(bytes()); }

// Gives nothing unless the text decodes to exactly 32 bytes.
std::optional<DeviceId> DeviceId::from_hex(std::string_view text) {
  auto bytes = platform::crypto::from_hex_exact<32>(text);
  if (!bytes) return std::nullopt;
  return DeviceId(*bytes);
}

// Allows 1 to 64 characters of a-z, 0-9 and hyphen. A hyphen may stand anywhere, even alone, while
// "Admin" fails on its capital.
bool RoleId::is_valid(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<RoleId> RoleId::parse(std::string text) {
  if (!is_valid(text)) return std::nullopt;
  return RoleId(std::move(text));
}

std::optional<Permission> permission_from_code(std::uint8_t code) noexcept {
  // Relies on MoveOthers having the highest code and on no gaps below it. A permission added after
  // it is refused here until this bound moves.
  if (code > permission_code(Permission::MoveOthers)) return std::nullopt;
  return static_cast<Permission>(code);
}

std::string_view permission_name(Permission permission) noexcept {
  switch (permission) {
    case Permission::ManageRoles:
      return "ManageRoles";
    case Permission::RemoveMembers:
      return "RemoveMembers";
    case Permission::RemovePrivileged:
      return "RemovePrivileged";
    case Permission::ViewInvites:
      return "ViewInvites";
    case Permission::CreateInvites:
      return "CreateInvites";
    case Permission::RevokeInvites:
      return "RevokeInvites";
    case Permission::CreateRooms:
      return "CreateRooms";
    case Permission::EditRooms:
      return "EditRooms";
    case Permission::DeleteRooms:
      return "DeleteRooms";
    case Permission::MoveOthers:
      return "MoveOthers";
  }
  return "Unknown";
}

// Copies the same lists that role_permissions reads, so the advertised permissions and the
// enforced ones agree.
std::vector<RoleDescriptor> builtin_roles() {
  return {
      RoleDescriptor{
          RoleId::admin(), "Administrator", {kAdminPermissions.begin(), kAdminPermissions.end()}},
      RoleDescriptor{RoleId::moderator(),
                     "Moderator",
                     {kModeratorPermissions.begin(), kModeratorPermissions.end()}},
  };
}

// No role and a role other than the two built-in ones both yield an empty span, so they grant
// nothing. The spans view constants with static lifetime and do not depend on `role`.
std::span<const Permission> role_permissions(const RoleId* role) noexcept {
  if (role == nullptr) return {};
  if (role->is_admin()) return kAdminPermissions;
  if (role->is_moderator()) return kModeratorPermissions;
  return {};
}

std::span<const Permission> role_permissions(const std::optional<RoleId>& role) noexcept {
  return role_permissions(role ? &*role : nullptr);
}

bool role_grants(const std::optional<RoleId>& role, Permission permission) noexcept {
  auto granted = role_permissions(role);
  return std::find(granted.begin(), granted.end(), permission) != granted.end();
}

}  // namespace vorn::core
