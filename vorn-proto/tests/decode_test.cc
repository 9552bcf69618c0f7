/*
 * Runs decode_client_message on hand-written protobuf wire bytes and checks the ClientMessage it
 * yields or the error it reports. Expected messages come from small builders that fill the nested
 * optional and variant layers, and in_command adds matching envelope bytes around a command body,
 * so both helpers must describe the same nesting. Two tables drive one loop each: accepted inputs
 * are compared as whole messages, refused ones by failure kind alone. The other tests cover the
 * nesting limit at its boundary, the order of the error path and a very large generated input. The
 * tests share no mutable state.
 */
#include "vorn/proto/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace vorn::proto {
namespace {

using namespace core::msg;
using platform::crypto::SecretString;

using test_support::hex;

// The outer variant is filled by index, so alternative 0 of ClientMessage has to stay the
// handshake; reordering the alternatives breaks this builder.
ClientMessage opening(OpenSession open) {
  ClientMessage m;
  ClientHandshake handshake;
  handshake.message.emplace(std::move(open));
  m.message.emplace(std::in_place_index<0>, std::move(handshake));
  return m;
}

// The Command itself is set even when cmd is nullopt, which matches an envelope that carries an
// empty command field ("12 00"). A request_id of nullopt means the field was absent and is
// distinct from 0.
ClientMessage command(std::optional<std::uint64_t> request_id, std::optional<CommandVariant> cmd) {
  CommandRequest request;
  request.request_id = request_id;
  request.command = Command{std::move(cmd)};
  SessionRequest session;
  session.request.emplace(std::in_place_index<0>, std::move(request));
  ClientMessage m;
  m.message.emplace(std::in_place_index<1>, std::move(session));
  return m;
}

// Index 1 is used twice: the session alternative of the message, then the status alternative of
// the request. The optional keeps an explicit false apart from an absent value.
ClientMessage muted(std::optional<bool> value) {
  StatusUpdate update;
  update.update.emplace(SelfMutedStatus{value});
  SessionRequest session;
  session.request.emplace(std::in_place_index<1>, std::move(update));
  ClientMessage m;
  m.message.emplace(std::in_place_index<1>, std::move(session));
  return m;
}

// Wraps a Command's body bytes (hex) into ClientMessage/SessionRequest/CommandRequest.
std::string in_command(std::string_view body) {
  // Decoded only to count bytes, because the text may contain spaces and its length says nothing
  // reliable about the payload.
  const auto bytes = hex(body);
  // Writes a length as one byte, which is a valid varint only up to 127. The outermost length is
  // the body plus 4, so a body may have at most 123 bytes.
  auto len = [](std::size_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02zx", n);
    return std::string(buf);
  };
  const std::size_t cmd = bytes.size();
  std::string out_body(body);
  // Each layer adds a key byte and a length byte. A 9-byte body gives cmd 9, req 11 and sess 13,
  // hence the prefix 12 0d 0a 0b 12 09.
  const std::size_t req = 2 + cmd;
  const std::size_t sess = 2 + req;
  return "12" + len(sess) + "0a" + len(req) + "12" + len(cmd) + out_body;
}

struct Success {
  std::string name;
  std::string input;
  ClientMessage expected;
};

TEST(DecodeClientMessage, DecodesByTheEncodingRules) {
  OpenSession nick_ab;
  nick_ab.nickname = "ab";
  OpenSession second_nick;
  second_nick.nickname = "cd";
  // Present but empty, which must not compare equal to an opening without a nickname.
  OpenSession empty_nick;
  empty_nick.nickname = "";
  OpenSession secrets;
  secrets.password = SecretString("pw");
  secrets.invite = SecretString("");
  secrets.user_agent = "ua";
  // The input lists move-members twice, two empty entries and "xy"; only one copy of the known
  // text is expected to remain.
  OpenSession folded;
  folded.features = {"move-members"};

  // The command arrives twice, first with room id 01 and then with 02 03. The two merge, and the
  // later bytes replace the earlier ones instead of being appended.
  JoinRoomCommand join_merged;
  join_merged.room_id = RoomId{std::string("\x02\x03", 2)};
  // The varint 80 80 80 80 10 is 2^32, whose low 32 bits are 0, so the field is present with value
  // 0.
  CreateRoomCommand create_zero;
  create_zero.max_members = 0;
  // The input sets a role "a" first and the clear case after it, so the later case must win while
  // device_id survives.
  SetRoleCommand clear_role;
  clear_role.device_id = DeviceId{std::string(32, '\x11')};
  clear_role.change = ClearRole{};
  MoveMemberCommand move_to_room;
  move_to_room.destination = RoomId{std::string("\x01", 1)};
  EditRoomCommand edit;
  // The room id message is present with an empty value, so the id is set rather than missing.
  edit.room_id = RoomId{std::string()};
  edit.name = "n";
  edit.max_members = 3;
  InviteLimits limits;
  // Nine ff bytes supply 63 bits and the final 01 supplies bit 63, the largest value a 10-byte
  // varint may carry.
  limits.expires_at = 0xFFFFFFFFFFFFFFFFull;
  CreateInviteCommand invite;
  invite.limits = limits;

  const std::vector<Success> cases = {
      {"empty message", "", ClientMessage{}},
      {"opening with nickname", "0a 06 0a 04 0a 02 61 62", opening(nick_ab)},
      {"self muted", "12 06 12 04 0a 02 08 01", muted(true)},
      {"leave room with request id", "12 08 0a 06 08 05 12 02 1a 00",
       command(5, LeaveRoomCommand{})},
      {"last nickname wins", "0a 0a 0a 08 0a 02 61 62 0a 02 63 64", opening(second_nick)},
      {"empty optional string is present", "0a 04 0a 02 0a 00", opening(empty_nick)},
      {"secrets and user agent", "0a 0c 0a 0a 12 02 70 77 1a 00 22 02 75 61", opening(secrets)},
      {"features fold to known texts once",
       "0a 22 0a 20 2a 0c 6d6f76652d6d656d62657273 2a 00 2a 00 2a 0c 6d6f76652d6d656d62657273 "
       "2a 02 78 79",
       opening(folded)},
      {"feature differing in case is dropped", "0a 10 0a 0e 2a 0c 4d6f76652d4d656d62657273",
       opening(OpenSession{})},
      {"muted varint 2 is true", "12 06 12 04 0a 02 08 02", muted(true)},
      {"muted 0 is present and false", "12 06 12 04 0a 02 08 00", muted(false)},
      {"unused command numbers are skipped", in_command("28 01 32 00 3d 01020304"),
       command(std::nullopt, std::nullopt)},
      {"oneof switch keeps the later case", in_command("12 02 0a 00 0a 00"),
       command(std::nullopt, CreateRoomCommand{})},
      {"same case merges, later bytes win",
       in_command("12 05 0a 03 0a 01 01 12 06 0a 04 0a 02 02 03"),
       command(std::nullopt, join_merged)},
      {"uint32 keeps the low 32 bits", in_command("0a 06 10 80 80 80 80 10"),
       command(std::nullopt, create_zero)},
      {"set role clear, device id any length",
       in_command("62 2b 0a 22 0a 20 " + std::string(64, '1') + " 12 03 0a 01 61 1a 00"),
       command(std::nullopt, clear_role)},
      {"move member to room", in_command("aa01 05 12 03 0a 01 01"),
       command(std::nullopt, move_to_room)},
      {"deepest defined path", in_command("92 01 09 0a 02 0a 00 12 01 6e 18 03"),
       command(std::nullopt, edit)},
      {"uint64 takes the whole 10-byte varint",
       in_command("72 0d 0a 0b 08 ff ff ff ff ff ff ff ff ff 01"), command(std::nullopt, invite)},
      {"unknown fields of every wire type are skipped",
       "18 01 19 0102030405060708 22 01 00 2d 01020304 33 18 01 3b 3c 34 12 06 12 04 0a 02 "
       "08 01",
       muted(true)},
      {"request id 0 is present", "12 06 0a 04 08 00 12 00", command(0, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_client_message(hex(c.input));
    // Must be fatal, since the next line dereferences the result. It also ends the whole table at
    // the first input that is refused.
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == c.expected);
  }
}

// Only the failure kind is compared; the error's message is printed on a mismatch, and its path is
// checked in a separate test.
struct Failure {
  std::string name;
  std::string input;
  DecodeFailure failure;
};

std::string nested_groups(int depth) {
  // Unknown field 15 as groups nested `depth` deep: 7b ... 7c.
  std::string out;
  for (int i = 0; i < depth; ++i) out += "7b";
  for (int i = 0; i < depth; ++i) out += "7c";
  return out;
}

TEST(DecodeClientMessage, RefusesMalformedEncodings) {
  // Several rows sit right beside an accepted form. A tenth varint byte of 02 would need bit 64,
  // while 01 passes in the other table. A missing length byte is TruncatedVarint, but a length
  // larger than the remaining bytes is Truncated. In "0a 01 1b 1c" the end-group lies outside the
  // one-byte message, so the group counts as unterminated.
  const std::vector<Failure> cases = {
      {"wrong wire type for a message field", "08 01", DecodeFailure::WrongWireType},
      {"wrong wire type for a string", "0a 04 0a 02 08 01", DecodeFailure::WrongWireType},
      {"wrong wire type for a bool", "12 06 12 04 0a 02 0a 00", DecodeFailure::WrongWireType},
      {"wrong wire type for uint64", "12 04 0a 02 09 00", DecodeFailure::WrongWireType},
      {"field number 0", "00 00", DecodeFailure::InvalidFieldNumber},
      {"wire type 6", "0e", DecodeFailure::InvalidWireType},
      {"wire type 7", "0f", DecodeFailure::InvalidWireType},
      {"key above 2^32-1", "f8 ff ff ff 1f 00", DecodeFailure::InvalidKey},
      {"overlong varint", "18 80 80 80 80 80 80 80 80 80 80 00", DecodeFailure::VarintOverflow},
      {"varint past 64 bits", "18 ff ff ff ff ff ff ff ff ff 02", DecodeFailure::VarintOverflow},
      {"truncated varint", "18 80", DecodeFailure::TruncatedVarint},
      {"truncated key", "80", DecodeFailure::TruncatedVarint},
      {"length past the end", "0a 05 0a 02 61", DecodeFailure::Truncated},
      {"truncated length", "0a", DecodeFailure::TruncatedVarint},
      {"inner field runs past its message", "0a 03 0a 04 0a 02 61 62", DecodeFailure::Truncated},
      {"truncated fixed64", "19 01 02", DecodeFailure::Truncated},
      {"truncated fixed32", "1d 01", DecodeFailure::Truncated},
      {"invalid UTF-8", "0a 05 0a 03 0a 01 ff", DecodeFailure::InvalidUtf8},
      {"overlong UTF-8", "0a 06 0a 04 0a 02 c0 80", DecodeFailure::InvalidUtf8},
      {"UTF-8 surrogate", "0a 07 0a 05 0a 03 ed a0 80", DecodeFailure::InvalidUtf8},
      {"UTF-8 above U+10FFFF", "0a 08 0a 06 0a 04 f4 90 80 80", DecodeFailure::InvalidUtf8},
      {"truncated UTF-8 sequence", "0a 06 0a 04 0a 02 61 e2", DecodeFailure::InvalidUtf8},
      {"invalid UTF-8 in a feature dropped anyway", "0a 05 0a 03 2a 01 80",
       DecodeFailure::InvalidUtf8},
      {"invalid UTF-8 in a secret", "0a 05 0a 03 12 01 ff", DecodeFailure::InvalidUtf8},
      {"invalid UTF-8 in a role id", in_command("62 07 12 05 0a 03 61 ff 62"),
       DecodeFailure::InvalidUtf8},
      {"stray end-group", "1c", DecodeFailure::UnexpectedEndGroup},
      {"mismatched end-group", "1b 24", DecodeFailure::UnexpectedEndGroup},
      {"unterminated group", "1b 08 01", DecodeFailure::UnterminatedGroup},
      {"group crossing its message's end", "0a 01 1b 1c", DecodeFailure::UnterminatedGroup},
      {"known field as group", "0b 0c", DecodeFailure::WrongWireType},
      {"groups beyond the depth budget", nested_groups(101), DecodeFailure::RecursionLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_client_message(hex(c.input));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().failure, c.failure) << decoded.error().message();
  }
}

TEST(DecodeClientMessage, DepthBudgetCountsEveryLevel) {
  // At top level the full budget of 100 is available to groups. Each of the five messages from
  // SessionRequest down to RoomId uses one level, which leaves 95 there.
  EXPECT_TRUE(decode_client_message(hex(nested_groups(100))));
  EXPECT_FALSE(decode_client_message(hex(nested_groups(101))));
  // Under the deepest defined path (budget 95 inside RoomId) 95 nested groups fit, 96 do not.
  auto in_room_id = [](int depth) {
    const std::string groups = nested_groups(depth);
    // Two hex digits make one byte, so 95 groups give 190 bytes. That exceeds a one-byte length,
    // which is why in_command cannot build this input.
    const std::size_t n = groups.size() / 2;
    // Encodes a varint as hex, low seven bits first, with the high bit set while more follow: 190
    // becomes be 01. The do-while still emits one byte for zero.
    auto h = [](std::size_t v) {
      std::string out;
      do {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02zx", (v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        out += buf;
        v >>= 7;
      } while (v != 0);
      return out;
    };
    // Sizes are built from the inside out because each length covers the headers within it. The 2
    // in cmd is for the two-byte key 92 01. For depth 95 the results are edit 193, cmd 197, req
    // 200 and sess 203.
    const std::size_t edit = 1 + h(n).size() / 2 + n;
    const std::size_t cmd = 2 + h(edit).size() / 2 + edit;
    const std::size_t req = 1 + h(cmd).size() / 2 + cmd;
    const std::size_t sess = 1 + h(req).size() / 2 + req;
    return "12" + h(sess) + "0a" + h(req) + "12" + h(cmd) + "9201" + h(edit) + "0a" + h(n) + groups;
  };
  EXPECT_TRUE(decode_client_message(hex(in_room_id(95))));
  auto deep = decode_client_message(hex(in_room_id(96)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().failure, DecodeFailure::RecursionLimit);
}

TEST(DecodeClientMessage, ErrorNamesTheEnclosingFieldsInnermostFirst) {
  auto decoded = decode_client_message(hex("0a 05 0a 03 0a 01 ff"));
  ASSERT_FALSE(decoded);
  using Level = DecodeError::Level;
  EXPECT_EQ(decoded.error().path, (std::vector<Level>{{"OpenSession", "nickname"},
                                                      {"ClientHandshake", "message"},
                                                      {"ClientMessage", "message"}}));
  // The role id's value announces one byte but its message ends there, while all outer lengths are
  // consistent. The path names the oneof ("change", "command"), not the chosen case.
  auto role = decode_client_message(hex(in_command("62 04 12 02 0a 01")));
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().failure, DecodeFailure::Truncated);
  EXPECT_EQ(role.error().path, (std::vector<Level>{{"RoleId", "value"},
                                                   {"SetRoleCommand", "change"},
                                                   {"Command", "command"},
                                                   {"CommandRequest", "command"},
                                                   {"SessionRequest", "request"},
                                                   {"ClientMessage", "message"}}));
}

TEST(DecodeClientMessage, HostileFeatureListStaysSmall) {
  // A 16 MiB opening made only of empty feature entries.
  std::vector<std::uint8_t> body;
  // Each entry takes two bytes. Holding back 16 entries leaves 32 bytes for the two headers of
  // five bytes each, so the total stays just under 16 MiB.
  const std::size_t entries = (16u << 20) / 2 - 16;
  body.reserve(entries * 2);
  for (std::size_t i = 0; i < entries; ++i) {
    body.push_back(0x2a);
    body.push_back(0x00);
  }
  // Builds a one-byte key followed by the varint length; the inner header must be added before the
  // outer length is measured.
  auto prefix = [](std::uint8_t tag, std::size_t n) {
    std::vector<std::uint8_t> out{tag};
    do {
      out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    return out;
  };
  auto inner = prefix(0x0a, body.size());
  inner.insert(inner.end(), body.begin(), body.end());
  auto outer = prefix(0x0a, inner.size());
  outer.insert(outer.end(), inner.begin(), inner.end());
  auto decoded = decode_client_message(outer);
  ASSERT_TRUE(decoded);
  // The reference points into decoded, which has to outlive it. Empty text is not a known feature,
  // so over eight million entries leave the list empty.
  const auto& open = std::get<0>(*std::get<0>(*decoded->message).message);
  EXPECT_TRUE(open.features.empty());
}

}  // namespace
}  // namespace vorn::proto
