/*
 * Fixes the text form, byte layout, ordering and length checks of the identifiers, along with the
 * role rules built on RoleId. A base32 character carries five bits, so 16 bytes take 26 characters
 * with two pad bits in front, and 32 bytes take 52 characters with four. Many expected values
 * below follow from that sum. Hand-computed vectors come first, then refusals and round trips, and
 * the role tests close the file.
 */
#include "vorn/core/identifier.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

namespace vorn::core {
namespace {

using Err = IdentifierError;

// Joins pieces; avoids g++ 12's false -Wrestrict on `"x" + std::string(...)`.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// Produces repeatable bytes that differ by seed, with the cast keeping the low eight bits. For
// seed 1 the first byte is 37 + 240 = 277, stored as 21, and the second is 21 + 91 = 112.
std::array<std::uint8_t, 32> platform_bytes32(int seed) {
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(seed * 37 + i * 91 + (seed & 1 ? 0xf0 : 0));
  }
  return out;
}

TEST(IdentifierText, FixedVectors) {
  std::array<std::uint8_t, 16> ones16;
  ones16.fill(0xff);
  std::array<std::uint8_t, 32> ones32;
  ones32.fill(0xff);
  EXPECT_EQ(RoomId().to_text(), std::string(26, '0'));
  // The pad leaves three data bits in the first character, so all ones give 7 there and z, which
  // is 31, in the other 25 places.
  EXPECT_EQ(RoomId(ones16).to_text(), cat({"7", std::string(25, 'z')}));
  EXPECT_EQ(ScreenShareInstanceId(ones16).to_text(), cat({"7", std::string(25, 'z')}));
  EXPECT_EQ(DeviceId().to_text(), std::string(52, '0'));
  // With four pad bits only one data bit is left in the first character, so its largest value is
  // 1.
  EXPECT_EQ(DeviceId(ones32).to_text(), cat({"1", std::string(51, 'z')}));

  // Bit layout: the value 1 in the last byte is the last character; 0x80 in the first byte
  // sits right after the two pad bits, i.e. value 4 in the first character.
  std::array<std::uint8_t, 16> low{};
  low[15] = 1;
  EXPECT_EQ(RoomId(low).to_text(), cat({std::string(25, '0'), "1"}));
  std::array<std::uint8_t, 16> high{};
  high[0] = 0x80;
  EXPECT_EQ(RoomId(high).to_text(), cat({"4", std::string(25, '0')}));
  // The same top bit falls behind four pad bits here, so it is worth 1 in the first character
  // instead of 4.
  std::array<std::uint8_t, 32> dev_high{};
  dev_high[0] = 0x80;
  EXPECT_EQ(DeviceId(dev_high).to_text(), cat({"1", std::string(51, '0')}));
}

TEST(IdentifierText, ParseErrorsInCheckOrder) {
  struct Case {
    const char* label;
    std::string text;
    bool device;
    Err expected;
    std::string message;
  };
  const std::string zeros25(25, '0');
  // The expected errors fix the order of the checks: length in bytes, then whether the first
  // character is in the alphabet, then whether it fits the pad, then the remaining characters. So
  // a leading 'u' is an invalid character, while '8' followed by bad letters is an overflow.
  // Offsets count from 0, and a two-byte character adds 2 to the length, as in 24 + 2 + 1 = 27.
  const std::vector<Case> cases = {
      {"short", zeros25, false, Err{Err::InvalidLength{26, 25}},
       "identifier must contain exactly 26 characters, received 25"},
      {"long with bad chars", cat({"!", zeros25, "!"}), false, Err{Err::InvalidLength{26, 27}},
       "identifier must contain exactly 26 characters, received 27"},
      {"multibyte counted in bytes", cat({std::string(24, '0'), "\xc3\xa9", "0"}), false,
       Err{Err::InvalidLength{26, 27}},
       "identifier must contain exactly 26 characters, received 27"},
      {"empty device", "", true, Err{Err::InvalidLength{52, 0}},
       "identifier must contain exactly 52 characters, received 0"},
      {"upper case at end", cat({zeros25, "A"}), false, Err{Err::InvalidCharacter{25}},
       "identifier contains an invalid base32 character at offset 25"},
      {"bad first char", cat({"u", zeros25}), false, Err{Err::InvalidCharacter{0}},
       "identifier contains an invalid base32 character at offset 0"},
      {"excluded letters", cat({"0i", std::string(24, '0')}), false, Err{Err::InvalidCharacter{1}},
       "identifier contains an invalid base32 character at offset 1"},
      {"high byte", cat({"00\x80", std::string(23, '0')}), false, Err{Err::InvalidCharacter{2}},
       "identifier contains an invalid base32 character at offset 2"},
      {"overflow before bad chars", cat({"8", std::string(25, 'L')}), false, Err{Err::Overflow{}},
       "identifier exceeds its fixed-width representation"},
      {"overflow room", cat({"8", std::string(25, 'z')}), false, Err{Err::Overflow{}},
       "identifier exceeds its fixed-width representation"},
      {"overflow device", cat({"2", std::string(51, '0')}), true, Err{Err::Overflow{}},
       "identifier exceeds its fixed-width representation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // error() is read without testing for success, so only texts that are refused belong in the
    // table.
    auto error = c.device ? DeviceId::parse(c.text).error() : RoomId::parse(c.text).error();
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(error.message(), c.message);
  }
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((Err{Err::InvalidLength{26, 27}}.debug()),
            "InvalidLength { expected: 26, actual: 27 }");
  EXPECT_EQ(Err{Err::InvalidCharacter{3}}.debug(), "InvalidCharacter { index: 3 }");
  EXPECT_EQ(Err{Err::Overflow{}}.debug(), "Overflow");
  EXPECT_EQ(fmt::format("{}", Err{Err::Overflow{}}),
            "identifier exceeds its fixed-width representation");
}

TEST(IdentifierText, UpperCaseIsRefusedNotFolded) {
  ASSERT_TRUE(RoomId::parse("0123456789abcdefghjkmnpqrs"));
  // The ten digits are the same in both texts, so the first refused character is the 'A' at offset
  // 10.
  auto upper = RoomId::parse("0123456789ABCDEFGHJKMNPQRS");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), Err{Err::InvalidCharacter{10}});
}

TEST(IdentifierText, RoundTripsAndHasOneTextPerIdentifier) {
  for (int i = 0; i < 64; ++i) {
    const auto room = RoomId::random();
    auto parsed = RoomId::parse(room.to_text());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, room);

    // Device ids come from the seeded bytes, so a failing one can be reproduced from i. The room
    // ids above are random.
    const auto device = DeviceId::from_bytes(platform_bytes32(i));
    auto device_parsed = DeviceId::parse(device.to_text());
    ASSERT_TRUE(device_parsed.has_value());
    EXPECT_EQ(*device_parsed, device);
    EXPECT_EQ(DeviceId::from_hex(device.to_hex()), device);
  }
  // Any text of alphabet characters whose first one fits the pad parses and formats back to
  // itself: one text per identifier.
  const std::string alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  // A fixed seed makes all 500 texts the same on every run.
  std::uint32_t seed = 12345;
  // The multiplication wraps modulo 2^32 by design. The upper 16 bits are used because the low
  // bits of such a generator repeat quickly, and the small remainders below would expose that.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 500; ++i) {
    // Three data bits allow eight first characters for a room. Drawing from all 32 would produce
    // texts that overflow.
    std::string room(1, alphabet[next() % 8]);
    while (room.size() < 26) room.push_back(alphabet[next() % 32]);
    // One data bit allows only '0' or '1' at the start of a device id.
    std::string device(1, alphabet[next() % 2]);
    while (device.size() < 52) device.push_back(alphabet[next() % 32]);
    ASSERT_EQ(RoomId::parse(room).value().to_text(), room);
    ASSERT_EQ(DeviceId::parse(device).value().to_text(), device);
  }
  // Every first character 0..7 is accepted and re-formats identically.
  for (char first : std::string("01234567")) {
    const std::string text = cat({std::string(1, first), "0123456789abcdefghjkmnpqr"});
    auto parsed = RoomId::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_text(), text);
  }
}

TEST(IdentifierRandom, HasUuidV4BitsAndDiffers) {
  std::set<RoomId> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = RoomId::random();
    // A version 4 UUID has 4 in the upper half of byte 6 and the bits 10 at the top of byte 8,
    // which leaves 122 random bits.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    seen.insert(id);
    const auto share = ScreenShareInstanceId::random();
    EXPECT_EQ(share.bytes()[6] >> 4, 4);
    EXPECT_EQ(share.bytes()[8] >> 6, 2);
  }
  // With that many random bits, a repeat among 200 ids points to a broken generator rather than to
  // chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdentifierOrder, BytewiseFromFirstByte) {
  std::array<std::uint8_t, 16> a{}, b{};
  a[0] = 1;
  // b has the larger last byte, but a has the larger first byte. b must still sort first, which
  // rules out comparing from the end.
  b[15] = 0xff;
  std::map<RoomId, int> m{{RoomId(a), 1}, {RoomId(b), 2}};
  EXPECT_EQ(m.begin()->second, 2);
  EXPECT_LT(RoomId(b), RoomId(a));
  // Two equal ids have to collapse into one entry, which needs the hash and equality to agree.
  std::unordered_set<DeviceId> devices{DeviceId(), DeviceId()};
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(fmt::format("{}", RoomId()), std::string(26, '0'));
}

TEST(IdentifierBytes, FromSliceChecksLength) {
  // The parentheses matter: sixteen holds 16 bytes of value 7, whereas braces would make a vector
  // of two elements.
  std::vector<std::uint8_t> fifteen(15), sixteen(16, 7);
  EXPECT_FALSE(RoomId::from_slice(fifteen).has_value());
  ASSERT_TRUE(RoomId::from_slice(sixteen).has_value());
  EXPECT_EQ(RoomId::from_slice(sixteen)->bytes()[0], 7);
  // The same 16 bytes that suit a room id are too short for a device id.
  EXPECT_FALSE(DeviceId::from_slice(sixteen).has_value());
  // The first text has the right length but upper-case digits, and the second is one digit short.
  EXPECT_FALSE(DeviceId::from_hex(std::string(64, 'A')).has_value());
  EXPECT_FALSE(DeviceId::from_hex(std::string(63, 'a')).has_value());
}

TEST(RoleIdRule, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A role id has 1 to 64 characters from lower-case letters, digits and hyphens, and a hyphen may
  // stand anywhere, even alone. The first two rows sit on either side of the upper limit.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-", true},
      {"123", true},
      {"-mod-", true},
      {"Admin", false},
      {"role_x", false},
      {"r le", false},
      {"r\xc3\xa9", false},
      {"admin", true},
      {"moderator", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RoleId::parse(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(RoleId::admin().str(), "admin");
  EXPECT_EQ(RoleId::moderator().str(), "moderator");
}

TEST(BuiltinRoles, NamesAndPermissionCodes) {
  const auto roles = builtin_roles();
  ASSERT_EQ(roles.size(), 2u);
  // Keeps the order in which a role lists its permissions, so the comparisons below check order as
  // well as content.
  auto codes = [](const RoleDescriptor& role) {
    std::vector<int> out;
    for (auto p : role.permissions) out.push_back(permission_code(p));
    return out;
  };
  EXPECT_EQ(roles[0].id, RoleId::admin());
  EXPECT_EQ(roles[0].name, "Administrator");
  EXPECT_EQ(codes(roles[0]), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(roles[1].id, RoleId::moderator());
  EXPECT_EQ(roles[1].name, "Moderator");
  // Codes 0, 2, 6, 7 and 8 are held by the administrator alone.
  EXPECT_EQ(codes(roles[1]), (std::vector<int>{1, 3, 4, 5, 9}));
}

TEST(BuiltinRoles, OnlyBuiltinRolesGrant) {
  const std::optional<RoleId> moderator = RoleId::moderator();
  EXPECT_TRUE(role_grants(moderator, Permission::RemoveMembers));
  EXPECT_FALSE(role_grants(moderator, Permission::RemovePrivileged));
  EXPECT_FALSE(role_grants(moderator, Permission::ManageRoles));
  EXPECT_TRUE(role_grants(RoleId::admin(), Permission::ManageRoles));
  // "owner" is a well-formed role id but not a built-in one, so it grants nothing, just like
  // having no role.
  EXPECT_FALSE(role_grants(RoleId::parse("owner"), Permission::ViewInvites));
  EXPECT_FALSE(role_grants(std::nullopt, Permission::ViewInvites));
  // Codes run from 0 to 9, so 9 is the last one that maps back and 10 yields no permission.
  EXPECT_EQ(permission_from_code(9), Permission::MoveOthers);
  EXPECT_FALSE(permission_from_code(10).has_value());
}

}  // namespace
}  // namespace vorn::core
