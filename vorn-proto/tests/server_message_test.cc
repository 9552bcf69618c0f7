/*
 * Checks the protobuf form of server messages against bytes put together by hand. The small
 * builders hex, text, cat and field write the expected side without the protobuf library, while
 * bytes_of runs the conversion and serializes its result. Where exact bytes would be unwieldy, the
 * tests read the converted message through its accessors or search the serialized text for short
 * pieces. Enumeration numbers, framing and the wiping of an invite token are checked separately.
 */
#include "vorn/proto/server_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/hex.h"
#include "support/ids.h"
#include "vorn/control/v0/control.pb.h"

namespace vorn::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::hex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field.
Bytes field(std::uint8_t key, const Bytes& body) {
  // The key is a single byte, which covers field numbers up to 15. A higher field, such as the one
  // with key aa 01, has to be spelled out with hex.
  Bytes out{key};
  // The length is written as a varint, low seven bits first, with 0x80 set while more follow: 300
  // becomes ac 02. The test sits at the end of the loop so that an empty body still gets its 00.
  for (std::size_t n = body.size();; n >>= 7) {
    out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    if (n <= 0x7f) break;
  }
  return cat({out, body});
}

// Goes through the same conversion as encode_server_message's callers rely on but adds no frame
// header, so expected bytes begin with the message's own first key.
Bytes bytes_of(ServerMessage message) {
  const std::string s = to_proto_server_message(std::move(message)).SerializeAsString();
  return Bytes(s.begin(), s.end());
}

using test_support::device;
using test_support::room;

core::RoomName room_name(std::string s) { return core::RoomName::parse(std::move(s)).value(); }

// The function shares its name with the namespace reply. Both can be used in one expression
// because a name before :: is looked up only among namespaces and types; the same holds for event
// below.
ServerMessage reply(std::uint64_t id, CommandReply r) {
  return ServerMessage{ServerMessage::CommandReply{id, std::move(r)}};
}

ServerMessage event(std::uint64_t sequence, SessionEvent e) {
  return ServerMessage{ServerMessage::Event{sequence, std::move(e)}};
}

TEST(ServerMessages, EncodeByteExact) {
  struct Case {
    std::string name;
    ServerMessage message;
    Bytes expected;
  };
  std::vector<Case> cases;
  // Read from the outside in: 12 04 is the session with four bytes, 1a 02 is closed with two, and
  // 08 01 is the reason.
  cases.push_back({"closed, session replaced",
                   ServerMessage{ServerMessage::Closed{SessionEndReason::SessionReplaced}},
                   hex("12 04 1a 02 08 01")});
  cases.push_back({"closed, protocol violation",
                   ServerMessage{ServerMessage::Closed{SessionEndReason::ProtocolViolation}},
                   hex("12 04 1a 02 08 02")});
  // The zero is written out instead of being dropped as a default, so the reason field is present
  // even when its value is not a known one.
  cases.push_back({"closed, unrecognized reason is written as 0",
                   ServerMessage{ServerMessage::Closed{SessionEndReason::Unrecognized}},
                   hex("12 04 1a 02 08 00")});
  cases.push_back({"rejected, rate limited",
                   ServerMessage{ServerMessage::Rejected{SessionRejectReason::RateLimited}},
                   hex("0a 04 12 02 08 0a")});
  cases.push_back({"rejected, invalid nickname",
                   ServerMessage{ServerMessage::Rejected{SessionRejectReason::InvalidNickname}},
                   hex("0a 04 12 02 08 01")});
  // The session is set but holds nothing, which leaves a key and a zero length instead of an empty
  // message.
  cases.push_back(
      {"session unrecognized", ServerMessage{ServerMessage::Unrecognized{}}, hex("12 00")});
  // Request id 0 must appear as 08 00, so a reply to the first command still names it. The success
  // itself is the empty message 0a 00 inside the field of the command, 22.
  cases.push_back({"empty success with request id 0", reply(0, reply::ChangeNickname{Done{}}),
                   hex("12 0a 0a 08 08 00 12 04 22 02 0a 00")});
  // A failure takes the place of the success: 10 09 is the error number in field 2, where a
  // success would have 0a.
  cases.push_back({"permission denied",
                   reply(7, reply::DeleteRoom{tl::unexpected(CommandError::PermissionDenied)}),
                   hex("12 0a 0a 08 08 07 12 04 42 02 10 09")});
  // The command's key takes two bytes, aa 01, so each enclosing length is one more than in the
  // case above: 0b, 09 and 05.
  cases.push_back({"unrecognized command error is written as 0",
                   reply(7, reply::MoveMember{tl::unexpected(CommandError::Unrecognized)}),
                   hex("12 0b 0a 09 08 07 12 05 aa 01 02 10 00")});
  // An empty list is still a success, so 0a 00 has to be there; without it the result would name
  // neither success nor error.
  cases.push_back({"empty invite list", reply(1, reply::ListInvites{std::vector<Invite>{}}),
                   hex("12 0a 0a 08 08 01 12 04 7a 02 0a 00")});
  // The lengths build up from the 32-byte identifier, two bytes of key and length for each level:
  // 34, 36, 38, then 40 plus two for the sequence gives 42, and 44 for the session's contents.
  cases.push_back({"session ended event",
                   event(1, CommunityEvent{event::SessionEnded{device(0xab)}}),
                   cat({hex("12 2c 12 2a 08 01 12 26 12 24 0a 22 0a 20"), Bytes(32, 0xab)})});
  // An absent limit leaves its field out entirely, so no zero is written that could be read as a
  // limit.
  cases.push_back(
      {"room without a limit has no max_members",
       event(2, CommunityEvent{event::RoomCreated{RoomState{room(1), room_name("a"), {}, {}}}}),
       field(0x12,
             field(0x12,
                   cat({hex("08 02"),
                        field(0x12,
                              field(0x42, field(0x0a, cat({field(0x0a, field(0x0a, Bytes(16, 1))),
                                                           field(0x12, text("a"))}))))})))});
  // The counterpart of the case above: a limit that is set adds its own field, 18 01.
  cases.push_back(
      {"room limit of 1 is written",
       event(2, CommunityEvent{event::RoomUpdated{room(1), room_name("a"), 1}}),
       field(0x12,
             field(0x12,
                   cat({hex("08 02"),
                        field(0x12, field(0x4a, cat({field(0x0a, field(0x0a, Bytes(16, 1))),
                                                     field(0x12, text("a")), hex("18 01")})))})))});
  // The cleared role is an explicit empty message, 1a 00, after the device, so the change is told
  // apart from one where the role field is simply missing.
  cases.push_back(
      {"cleared role", event(3, CommunityEvent{event::RoleChanged{device(2), std::nullopt}}),
       field(0x12,
             field(0x12, cat({hex("08 03"),
                              field(0x12, field(0x32, cat({field(0x0a, field(0x0a, Bytes(32, 2))),
                                                           hex("1a 00")})))})))});
  // Holds the device and the empty marker 12 00 in one nested message, followed by the instance
  // identifier. The marker has no contents, so only its presence carries the meaning.
  const Bytes share = cat({field(0x0a, cat({field(0x0a, field(0x0a, Bytes(32, 3))), hex("12 00")})),
                           field(0x12, field(0x0a, Bytes(16, 4)))});
  core::ScreenShareInstanceId::Bytes instance;
  instance.fill(4);
  cases.push_back(
      {"screen share carries its screen marker",
       event(4, RoomEvent{room(5), event::ScreenShareStarted{ScreenShare{
                                       {device(3)}, core::ScreenShareInstanceId(instance)}}}),
       field(0x12, field(0x12, cat({hex("08 04"),
                                    field(0x1a, cat({field(0x0a, field(0x0a, Bytes(16, 5))),
                                                     field(0x22, field(0x0a, share))}))})))});
  // False is the default for a bool, yet it must be written as 10 00 so that unmuting is stated
  // and not left to be inferred.
  cases.push_back(
      {"muted false is present",
       event(5, RoomEvent{room(5), event::SelfMutedChanged{device(3), false}}),
       field(0x12,
             field(0x12,
                   cat({hex("08 05"),
                        field(0x1a, cat({field(0x0a, field(0x0a, Bytes(16, 5))),
                                         field(0x1a, cat({field(0x0a, field(0x0a, Bytes(32, 3))),
                                                          hex("10 00")}))}))})))});
  // Only the number is left in the event, so the sequence has no gap where an event could not be
  // expressed.
  cases.push_back({"unrecognized event keeps its sequence", event(9, UnrecognizedEvent{}),
                   hex("12 04 12 02 08 09")});

  // The elements are taken by non-const reference so that each message can be moved into bytes_of;
  // a case is therefore good for one use.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(std::move(c.message)), c.expected);
  }
}

// The four header bytes hold the payload length with the highest byte first, here 6, and the rest
// is the same message as in the unframed rejection case.
TEST(ServerMessages, FramedRejectionIsOneFrame) {
  auto frames = encode_server_message(
      ServerMessage{ServerMessage::Rejected{SessionRejectReason::RateLimited}});
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(Bytes((*frames)[0].data(), (*frames)[0].data() + (*frames)[0].size()),
            hex("00 00 00 06 0a 04 12 02 08 0a"));
}

// The begin and end of the permissions come from two separate calls, so role_permissions must
// refer to the same lasting storage each time. The empty lists and false flags are chosen so that
// the exact-byte test can show what is left out.
CommunitySnapshot moderator_snapshot() {
  return CommunitySnapshot{
      .sessions = {},
      .rooms = {},
      .layout = RoomCatalog::Managed,
      .info = CommunityInfo{room_name("2026.2"), std::nullopt},
      .roles = {},
      .bootstrap_available = false,
      .role_definitions = core::builtin_roles(),
      .permissions =
          std::vector<core::Permission>(core::role_permissions(core::RoleId::moderator()).begin(),
                                        core::role_permissions(core::RoleId::moderator()).end()),
      .access = AccessSummary{AccessMode::Open, false, false},
  };
}

TEST(ServerMessages, SessionOpenedWithSnapshot) {
  SessionOpened opened{0, device(0x5a), moderator_snapshot(), std::nullopt, {}, std::nullopt};
  const Bytes admin =
      cat({field(0x0a, field(0x0a, text("admin"))), field(0x12, text("Administrator")),
           field(0x1a, hex("01 02 03 04 05 06 07 08 09 0a"))});
  const Bytes moderator = cat({field(0x0a, field(0x0a, text("moderator"))),
                               field(0x12, text("Moderator")), field(0x1a, hex("02 04 05 06 0a"))});
  // Checks the field builder against lengths worked out by hand before the larger expectation
  // leans on it: 9 bytes of id, 15 of name and 12 of permissions make 36, or 24 in hex.
  ASSERT_EQ(field(0x3a, admin),
            cat({hex("3a 24 0a 07 0a 05"), text("admin"), hex("12 0d"), text("Administrator"),
                 hex("1a 0a 01 02 03 04 05 06 07 08 09 0a")}));
  // Only filled parts appear: empty sessions, rooms and roles, the false bootstrap flag and both
  // false access switches add no bytes. The permissions are packed into one field, 42 05, with one
  // byte for each.
  const Bytes community =
      cat({hex("1a 02 08 02"), hex("22 08 0a 06"), text("2026.2"), field(0x3a, admin),
           field(0x3a, moderator), hex("42 05 02 04 05 06 0a"), hex("4a 02 08 01")});
  // The leading 0 is written as 08 00, while the joined room, the features and the admission, all
  // unset, leave nothing behind.
  const Bytes inner =
      cat({hex("08 00"), field(0x12, field(0x0a, Bytes(32, 0x5a))), field(0x1a, community)});
  const Bytes expected = field(0x0a, field(0x0a, inner));
  const Bytes actual = bytes_of(ServerMessage{ServerMessage::Opened{opened}});
  EXPECT_EQ(actual, expected);
  // The head as clients see it first.
  EXPECT_EQ(Bytes(actual.begin() + 6, actual.begin() + 12), hex("08 00 12 22 0a 20"));

  // Features, an admission, a configured catalog, protected access with both switches.
  opened.features = {"move-members"};
  // The same object is changed and converted again, so only the fields set here differ from the
  // message checked above.
  opened.admission = InviteAdmission::Claimed;
  opened.community.layout = RoomCatalog::Configured;
  opened.community.permissions.clear();
  opened.community.bootstrap_available = true;
  opened.community.access = AccessSummary{AccessMode::Protected, true, true};
  auto proto = to_proto_server_message(ServerMessage{ServerMessage::Opened{opened}});
  const auto& o = proto.handshake().opened();
  EXPECT_FALSE(o.has_joined_room());
  EXPECT_EQ(o.admission(), control::v0::INVITE_ADMISSION_CLAIMED);
  EXPECT_EQ(o.community().layout().catalog(), control::v0::ROOM_CATALOG_CONFIGURED);
  EXPECT_EQ(o.community().permissions_size(), 0);
  const std::string wire = proto.SerializeAsString();
  // Each piece is a whole field with key and length, so a match shows the value in its encoded
  // form. In the last one 0c is the length, 12, and the hex escape ends there because m is not a
  // hex digit.
  for (std::string_view piece :
       {std::string_view("\x1a\x02\x08\x01", 4), std::string_view("\x30\x01", 2),
        std::string_view("\x4a\x06\x08\x02\x10\x01\x18\x01", 8),
        std::string_view("\x2a\x0cmove-members", 14)}) {
    EXPECT_NE(wire.find(piece), std::string::npos);
  }
}

// Every admission and access mode reaches the wire as its own value, absence as NONE.
TEST(ServerMessages, AdmissionsAndAccessModesOnTheWire) {
  namespace pb = control::v0;
  const std::vector<std::pair<std::optional<InviteAdmission>, pb::InviteAdmission>> admissions = {
      {std::nullopt, pb::INVITE_ADMISSION_NONE},
      {InviteAdmission::Claimed, pb::INVITE_ADMISSION_CLAIMED},
      {InviteAdmission::NoUpgrade, pb::INVITE_ADMISSION_NO_UPGRADE},
      {InviteAdmission::Expired, pb::INVITE_ADMISSION_EXPIRED},
      {InviteAdmission::Exhausted, pb::INVITE_ADMISSION_EXHAUSTED},
      {InviteAdmission::NoMatch, pb::INVITE_ADMISSION_NO_MATCH},
  };
  for (const auto& [admission, wire] : admissions) {
    SessionOpened opened{0, device(1), moderator_snapshot(), std::nullopt, {}, admission};
    auto message = to_proto_server_message(ServerMessage{ServerMessage::Opened{opened}});
    // The accessor gives the default for a field that is not set, so this holds for the absent
    // admission although the message carries no bytes for it.
    EXPECT_EQ(message.handshake().opened().admission(), wire) << pb::InviteAdmission_Name(wire);
  }
  const std::vector<std::pair<AccessMode, pb::AccessMode>> modes = {
      {AccessMode::Open, pb::ACCESS_MODE_OPEN}, {AccessMode::Protected, pb::ACCESS_MODE_PROTECTED}};
  for (const auto& [mode, wire] : modes) {
    SessionOpened opened{0, device(1), moderator_snapshot(), std::nullopt, {}, std::nullopt};
    // Only the mode changes and the snapshot is built anew for each round, so nothing carries over
    // from one mode to the next.
    opened.community.access.mode = mode;
    auto message = to_proto_server_message(ServerMessage{ServerMessage::Opened{opened}});
    EXPECT_EQ(message.handshake().opened().community().access().mode(), wire)
        << pb::AccessMode_Name(wire);
  }
}

// Zero is kept for Unrecognized, which is why the known values begin at 1. These numbers are what
// the other side reads, so moving an enumerator must not change them.
TEST(ServerMessages, EnumerationWireValuesArePositionPlusOne) {
  EXPECT_EQ(wire_value(SessionEndReason::SessionReplaced), 1);
  EXPECT_EQ(wire_value(SessionEndReason::AccessRevoked), 4);
  EXPECT_EQ(wire_value(SessionRejectReason::UnsupportedClient), 11);
  EXPECT_EQ(wire_value(CommandError::Unsupported), 1);
  EXPECT_EQ(wire_value(CommandError::TargetUnsupported), 15);
  EXPECT_EQ(wire_value(CommandError::Unrecognized), 0);
  EXPECT_EQ(debug(SessionRejectReason::RateLimited), "RateLimited");
  EXPECT_EQ(debug(CommandError::Unrecognized), "Unrecognized");
}

TEST(ServerMessages, InviteTokenIsWipedFromTheConvertedMessage) {
  auto token = core::InviteToken::parse(std::string(64, 'a')).value();
  auto id = core::InviteId::parse(std::string(32, 'b')).value();
  auto proto =
      to_proto_server_message(reply(3, reply::CreateInvite{InviteCreated{id, std::move(token)}}));
  // Shows that the token did reach the message first; otherwise the check after the wipe would
  // prove nothing about it.
  ASSERT_EQ(proto.session().command_response().result().create_invite().invite().token(),
            std::string(64, 'a'));
  // The wipe works on the message in place and leaves the whole session unset, not just the token
  // blanked, so the message cannot be encoded afterwards.
  wipe_proto_server_message(proto);
  EXPECT_FALSE(proto.has_session());
}

}  // namespace
}  // namespace vorn::proto
