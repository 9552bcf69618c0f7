// Our decoder and our server-message conversion against libprotobuf's generated classes on
// the same bytes, over many randomly filled messages (fixed seed).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vorn/control/v0/control.pb.h"
#include "vorn/proto/decode.h"
#include "vorn/proto/server_message.h"

namespace vorn::proto {
namespace {

namespace pb = control::v0;
namespace msg = core::msg;
using platform::crypto::SecretString;

// Source of all random choices in both tests. One engine serves each test, so a seed fixes the
// whole run, and adding, removing or reordering a draw changes the messages after it. The standard
// does not fix the algorithms of its distributions, so the same seed can give other messages with
// another standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps and would open the whole 64-bit
  // range.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
  }
  std::uint64_t u64() {
    // Small and large values alike.
    switch (below(3)) {
      case 0:
        return below(200);
      case 1:
        return engine_();
      default:
        // One set bit at a random place, so varints of one to ten bytes all turn up; a uniform
        // 64-bit draw nearly always needs nine or ten.
        return std::uint64_t{1} << below(64);
    }
  }
  // Keeps the low half, so a single bit at place 32 or above becomes 0. About one draw in six is
  // zero that way, which exercises fields that are present but hold their default.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  // Length 0 to `max` inclusive, with arbitrary byte values. The result is seldom valid UTF-8, so
  // it suits bytes fields and not text fields.
  std::string bytes(std::size_t max) {
    std::string out(below(max + 1), '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }
  // Valid UTF-8 with one- to four-byte characters.
  std::string text(std::size_t max_chars) {
    // Tab, DEL and NUL are here because a decoder that filters control characters or stops at a
    // terminator would lose them.
    static const char* const pieces[] = {"a",
                                         "Z",
                                         "0",
                                         " ",
                                         "-",
                                         "\t",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         "\xe3\x80\x80",
                                         "\x7f",
                                         "\0"};
    std::string out;
    const std::size_t n = below(max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const char* piece = pieces[below(std::size(pieces))];
      // strlen sees the NUL piece as empty, so its length of 1 is given by hand; otherwise that
      // character would silently never appear.
      out.append(piece, *piece == '\0' ? 1 : std::strlen(piece));
    }
    return out;
  }
  // Length `min` to `max` inclusive, drawn from `alphabet`, which callers also use for digits and
  // hyphens. The alphabet must not be empty and `max` must not be below `min`.
  std::string lower(std::size_t min, std::size_t max, std::string_view alphabet) {
    std::string out(min + below(max - min + 1), 'a');
    for (auto& c : out) c = alphabet[below(alphabet.size())];
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

// ---- Client messages: libprotobuf encodes, we decode ----

void fill(Random& r, pb::RoomId* m) {
  // One time in five the id is present without a value, which must decode differently from an id
  // holding zero bytes. Lengths from 0 to 20 are not kept to a valid id size, because decoding is
  // expected to hand the bytes on as they came.
  if (r.chance(0.8)) m->set_value(r.bytes(20));
}
void fill(Random& r, pb::ScreenShareInstanceId* m) {
  if (r.chance(0.8)) m->set_value(r.bytes(20));
}
void fill(Random& r, pb::DeviceId* m) {
  if (r.chance(0.8)) m->set_value(r.bytes(36));
}

// Picks one of 18 commands, or leaves the command unset on the last draw. Calling a mutable_
// accessor is enough to select a command, even if none of its fields are then set. A new command
// needs a case here, a larger bound and a case in expected_command.
void fill(Random& r, pb::Command* c) {
  switch (r.below(19)) {
    case 0: {
      auto* m = c->mutable_create_room();
      if (r.chance(0.5)) m->set_name(r.text(8));
      if (r.chance(0.5)) m->set_max_members(r.u32());
      break;
    }
    case 1:
      // Together with the id's own fill this gives three shapes: no room id, an id without a
      // value, and an id with one.
      if (r.chance(0.7)) {
        fill(r, c->mutable_join_room()->mutable_room_id());
      } else {
        c->mutable_join_room();
      }
      break;
    case 2:
      c->mutable_leave_room();
      break;
    case 3:
      if (r.chance(0.7)) {
        c->mutable_change_nickname()->set_nickname(r.text(8));
      } else {
        c->mutable_change_nickname();
      }
      break;
    case 4:
      fill(r, c->mutable_delete_room()->mutable_room_id());
      break;
    case 5:
      c->mutable_start_screen_share();
      break;
    case 6:
      fill(r, c->mutable_stop_screen_share()->mutable_instance_id());
      break;
    case 7:
      c->mutable_claim_admin()->set_secret(r.text(10));
      break;
    case 8: {
      auto* m = c->mutable_set_role();
      if (r.chance(0.7)) fill(r, m->mutable_device_id());
      if (r.chance(0.4)) m->mutable_role()->set_value(r.text(6));
      // Both draws succeed 16 times in 100, and expected_command then ends with the clear. Neither
      // succeeds 36 times in 100, which leaves the change unset.
      if (r.chance(0.4)) m->mutable_clear();
      break;
    }
    case 9:
      fill(r, c->mutable_remove_device()->mutable_device_id());
      break;
    case 10: {
      auto* m = c->mutable_create_invite();
      if (r.chance(0.7)) {
        // Touching the limits makes them present even if neither field is then set, a case the
        // decoder must tell from no limits at all.
        auto* limits = m->mutable_limits();
        if (r.chance(0.5)) limits->set_expires_at(r.u64());
        if (r.chance(0.5)) limits->set_max_claims(r.u32());
      }
      break;
    }
    case 11:
      c->mutable_list_invites();
      break;
    case 12:
      c->mutable_revoke_invite()->set_id(r.text(6));
      break;
    case 13:
      c->mutable_revoke_all_invites();
      break;
    case 14: {
      auto* m = c->mutable_edit_room();
      if (r.chance(0.7)) fill(r, m->mutable_room_id());
      if (r.chance(0.5)) m->set_name(r.text(8));
      if (r.chance(0.5)) m->set_max_members(r.u32());
      break;
    }
    case 15:
      if (r.chance(0.7)) {
        c->mutable_set_room_message()->set_text(r.text(20));
      } else {
        c->mutable_set_room_message();
      }
      break;
    case 16:
      c->mutable_clear_room_message();
      break;
    case 17: {
      auto* m = c->mutable_move_member();
      if (r.chance(0.7)) fill(r, m->mutable_device_id());
      if (r.chance(0.4)) fill(r, m->mutable_room());
      // As with roles, both or neither destination may be drawn; after both, the expected
      // destination is no room.
      if (r.chance(0.4)) m->mutable_no_room();
      break;
    }
    default:
      break;  // no command
  }
}

// Draws a handshake, a session request or a message with neither. Each level below may also be
// left empty, so the decoder meets presence without content at different depths.
pb::ClientMessage random_client_message(Random& r) {
  pb::ClientMessage m;
  switch (r.below(3)) {
    case 0: {
      auto* handshake = m.mutable_handshake();
      // Leaves the switch with the handshake present but holding no session opening.
      if (!r.chance(0.9)) break;
      auto* open = handshake->mutable_open_session();
      if (r.chance(0.7)) open->set_nickname(r.text(10));
      if (r.chance(0.3)) open->set_password(r.text(10));
      if (r.chance(0.3)) open->set_invite(r.text(10));
      if (r.chance(0.5)) open->set_user_agent(r.text(10));
      for (std::uint64_t i = r.below(5); i > 0; --i) {
        // The known name comes up often enough to repeat within one list and to stand beside
        // unknown ones, which the filter in expected_client_message has to handle.
        open->add_features(r.chance(0.4) ? "move-members" : r.text(3));
      }
      break;
    }
    case 1: {
      auto* session = m.mutable_session_request();
      if (r.chance(0.7)) {
        auto* request = session->mutable_command_request();
        if (r.chance(0.8)) request->set_request_id(r.u64());
        if (r.chance(0.9)) fill(r, request->mutable_command());
      } else if (r.chance(0.9)) {
        auto* status = session->mutable_status_update();
        if (r.chance(0.9)) {
          auto* muted = status->mutable_self_muted();
          // Leaving the flag out is not the same as sending false, so both occur.
          if (r.chance(0.8)) muted->set_muted(r.chance(0.5));
        }
      }
      break;
    }
    default:
      break;
  }
  return m;
}

// Keeps presence apart from content. The libprotobuf getter returns an empty string for an absent
// field too, so the value alone cannot tell the two cases.
std::optional<std::string> opt(bool has, const std::string& value) {
  if (!has) return std::nullopt;
  return value;
}

template <class Out, class In>
std::optional<Out> id(bool has, const In& in) {
  // Two levels of presence: no id message gives nullopt, while an id message without a value gives
  // an id whose own `value` is empty. `Out` has to be named by the caller, as it appears only in
  // the return type.
  if (!has) return std::nullopt;
  Out out;
  out.value = opt(in.has_value(), in.value());
  return out;
}

// Builds what our decoder should return, using only libprotobuf's view of the command, so a
// decoding mistake cannot slip into both sides of the comparison. The caller must check first that
// a command is set.
msg::CommandVariant expected_command(const pb::Command& c) {
  using C = pb::Command;
  switch (c.command_case()) {
    case C::kCreateRoom: {
      msg::CreateRoomCommand m;
      m.name = opt(c.create_room().has_name(), c.create_room().name());
      if (c.create_room().has_max_members()) m.max_members = c.create_room().max_members();
      return m;
    }
    case C::kJoinRoom:
      return msg::JoinRoomCommand{
          id<msg::RoomId>(c.join_room().has_room_id(), c.join_room().room_id())};
    case C::kLeaveRoom:
      return msg::LeaveRoomCommand{};
    case C::kChangeNickname:
      return msg::ChangeNicknameCommand{
          opt(c.change_nickname().has_nickname(), c.change_nickname().nickname())};
    case C::kDeleteRoom:
      return msg::DeleteRoomCommand{
          id<msg::RoomId>(c.delete_room().has_room_id(), c.delete_room().room_id())};
    case C::kStartScreenShare:
      return msg::StartScreenShareCommand{};
    case C::kStopScreenShare:
      return msg::StopScreenShareCommand{id<msg::ScreenShareInstanceId>(
          c.stop_screen_share().has_instance_id(), c.stop_screen_share().instance_id())};
    case C::kClaimAdmin:
      return msg::ClaimAdminCommand{SecretString(c.claim_admin().secret())};
    case C::kSetRole: {
      msg::SetRoleCommand m;
      m.device_id = id<msg::DeviceId>(c.set_role().has_device_id(), c.set_role().device_id());
      // Reads the value without asking whether it is present, so a role with no value and a role
      // with an empty one are both expected as an empty RoleId.
      if (c.set_role().has_role()) m.change = msg::RoleId{c.set_role().role().value()};
      // Comes after the role so that the clear wins if both are reported.
      if (c.set_role().has_clear()) m.change = msg::ClearRole{};
      return m;
    }
    case C::kRemoveDevice:
      return msg::RemoveDeviceCommand{
          id<msg::DeviceId>(c.remove_device().has_device_id(), c.remove_device().device_id())};
    case C::kCreateInvite: {
      msg::CreateInviteCommand m;
      if (c.create_invite().has_limits()) {
        const auto& l = c.create_invite().limits();
        // Limits that were sent empty must show up as present with both fields unset, so the
        // optional is filled before the fields are looked at.
        m.limits.emplace();
        if (l.has_expires_at()) m.limits->expires_at = l.expires_at();
        if (l.has_max_claims()) m.limits->max_claims = l.max_claims();
      }
      return m;
    }
    case C::kListInvites:
      return msg::ListInvitesCommand{};
    case C::kRevokeInvite:
      return msg::RevokeInviteCommand{c.revoke_invite().id()};
    case C::kRevokeAllInvites:
      return msg::RevokeAllInvitesCommand{};
    case C::kEditRoom: {
      msg::EditRoomCommand m;
      const auto& e = c.edit_room();
      m.room_id = id<msg::RoomId>(e.has_room_id(), e.room_id());
      m.name = opt(e.has_name(), e.name());
      if (e.has_max_members()) m.max_members = e.max_members();
      return m;
    }
    case C::kSetRoomMessage:
      return msg::SetRoomMessageCommand{
          opt(c.set_room_message().has_text(), c.set_room_message().text())};
    case C::kClearRoomMessage:
      return msg::ClearRoomMessageCommand{};
    case C::kMoveMember: {
      msg::MoveMemberCommand m;
      const auto& mv = c.move_member();
      m.device_id = id<msg::DeviceId>(mv.has_device_id(), mv.device_id());
      // The dereference holds because passing true makes id() return a filled optional.
      if (mv.has_room()) m.destination = *id<msg::RoomId>(true, mv.room());
      if (mv.has_no_room()) m.destination = msg::NoRoom{};
      return m;
    }
    // There is no default label, so a compiler that checks enum switches can point at a command
    // added to the schema but not handled here.
    case C::COMMAND_NOT_SET:
      break;
  }
  // Records the failure without leaving the function; the value returned next only satisfies the
  // return type.
  ADD_FAILURE() << "unexpected command case";
  return msg::LeaveRoomCommand{};
}

// Mirrors the message level by level and fills an optional just where libprotobuf reports
// presence. A message with neither a handshake nor a session request leaves `out.message` at its
// default.
msg::ClientMessage expected_client_message(const pb::ClientMessage& m) {
  msg::ClientMessage out;
  if (m.has_handshake()) {
    msg::ClientHandshake handshake;
    if (m.handshake().has_open_session()) {
      const auto& o = m.handshake().open_session();
      msg::OpenSession open;
      open.nickname = opt(o.has_nickname(), o.nickname());
      if (o.has_password()) open.password = SecretString(o.password());
      if (o.has_invite()) open.invite = SecretString(o.invite());
      open.user_agent = opt(o.has_user_agent(), o.user_agent());
      for (const auto& f : o.features()) {
        // The decoder is expected to drop unknown features and repeats: "x", "move-members",
        // "move-members" leaves a single entry.
        if (f == "move-members" && open.features.empty()) open.features.push_back(f);
      }
      handshake.message = std::move(open);
    }
    out.message = std::move(handshake);
  } else if (m.has_session_request()) {
    msg::SessionRequest session;
    const auto& s = m.session_request();
    if (s.has_command_request()) {
      msg::CommandRequest request;
      if (s.command_request().has_request_id()) {
        request.request_id = s.command_request().request_id();
      }
      if (s.command_request().has_command()) {
        // A command that is present with nothing chosen must differ from no command, so the outer
        // optional is filled either way. The check below keeps the unset case away from
        // expected_command, which counts it as a failure.
        request.command.emplace();
        if (s.command_request().command().command_case() != pb::Command::COMMAND_NOT_SET) {
          request.command->command = expected_command(s.command_request().command());
        }
      }
      session.request = std::move(request);
    } else if (s.has_status_update()) {
      msg::StatusUpdate status;
      if (s.status_update().has_self_muted()) {
        msg::SelfMutedStatus muted;
        if (s.status_update().self_muted().has_muted()) {
          muted.muted = s.status_update().self_muted().muted();
        }
        status.update = muted;
      }
      session.request = std::move(status);
    }
    out.message = std::move(session);
  }
  return out;
}

TEST(CrossCheck, DecoderAgreesWithLibprotobufOnRandomClientMessages) {
  Random r(0x766f726e);
  for (int i = 0; i < 4000; ++i) {
    // Adds the iteration to failure output; with the fixed seed, that number finds the same
    // message again on the same standard library.
    SCOPED_TRACE(i);
    const pb::ClientMessage source = random_client_message(r);
    std::string wire = source.SerializeAsString();
    // Every third case appends a second message: parsing the concatenation merges.
    if (i % 3 == 0) wire += random_client_message(r).SerializeAsString();
    // The expected value comes from this parse and not from `source`, because the bytes may hold
    // two messages. On a merge later scalars win, submessages combine and repeated fields grow, so
    // `source` alone would be wrong for those cases.
    pb::ClientMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    auto decoded = decode_client_message(
        std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    // Has to stop the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_TRUE(*decoded == expected_client_message(parsed)) << parsed.DebugString();
  }
}

// ---- Server messages: we convert and libprotobuf parses ----

core::DeviceId random_device(Random& r) {
  // The loop takes its length from the id's own byte type, so unlike the client ids above these
  // have the right size, with any byte value possible.
  core::DeviceId::Bytes b;
  for (auto& x : b) x = static_cast<std::uint8_t>(r.below(256));
  return core::DeviceId(b);
}
core::RoomId random_room(Random& r) {
  core::RoomId::Bytes b;
  for (auto& x : b) x = static_cast<std::uint8_t>(r.below(256));
  return core::RoomId(b);
}
core::ScreenShareInstanceId random_instance(Random& r) {
  core::ScreenShareInstanceId::Bytes b;
  for (auto& x : b) x = static_cast<std::uint8_t>(r.below(256));
  return core::ScreenShareInstanceId(b);
}
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
core::Nickname random_nickname(Random& r) {
  // Length and alphabet must stay within what parse accepts, as value() has nothing to give for a
  // refused string. The same holds for the other generators here that parse their draw.
  return core::Nickname::parse(r.lower(1, 32, kLetters)).value();
}
core::RoomName random_room_name(Random& r) {
  return core::RoomName::parse(r.lower(1, 64, kLetters)).value();
}
core::RoleId random_role(Random& r) {
  return core::RoleId::parse(r.lower(1, 64, "abcdefghijklmnopqrstuvwxyz0123456789-")).value();
}
core::InviteId random_invite_id(Random& r) {
  return core::InviteId::parse(r.lower(32, 32, "0123456789abcdef")).value();
}
std::optional<std::uint32_t> maybe_u32(Random& r) {
  if (r.chance(0.5)) return r.u32();
  return std::nullopt;
}
// Braced initializers are evaluated left to right, so the draws inside one have a fixed order.
// Plain function arguments do not promise that, and the sequence could then differ between
// compilers.
Member random_member(Random& r) { return Member{random_device(r), random_nickname(r)}; }
AccessSummary random_access(Random& r) {
  return AccessSummary{r.chance(0.5) ? AccessMode::Open : AccessMode::Protected, r.chance(0.5),
                       r.chance(0.5)};
}
ScreenShare random_share(Random& r) { return ScreenShare{{random_device(r)}, random_instance(r)}; }
RoomMessageEntry random_entry(Random& r) {
  return RoomMessageEntry{random_device(r),
                          core::RoomMessage::parse(r.lower(1, 100, kLetters)).value()};
}
RoomState random_room_state(Random& r) {
  RoomState room{random_room(r), random_room_name(r), {}, maybe_u32(r)};
  // Adds up to two members to a room that starts with none, so empty rooms are covered as well.
  for (auto n = r.below(3); n > 0; --n) room.members.push_back(random_member(r));
  return room;
}
template <class F>
auto some(Random& r, F make) {
  // Makes zero to two values, with the element type taken from what `make` returns. The server
  // test requires a message to fit in one frame, so raising this bound means looking at that check
  // too.
  std::vector<decltype(make(r))> out;
  for (auto n = r.below(3); n > 0; --n) out.push_back(make(r));
  return out;
}
std::vector<core::Permission> random_permissions(Random& r) {
  std::vector<core::Permission> out;
  // Walks the codes upward, so the result has no repeats and is in code order. All ten codes must
  // be known to permission_from_code, whose result is dereferenced unchecked.
  for (std::uint8_t code = 0; code < 10; ++code) {
    if (r.chance(0.4)) out.push_back(*core::permission_from_code(code));
  }
  return out;
}
// Casts 0 to count - 1 straight to the enum, so its enumerators must run without gaps from 0 and
// `count` must follow when one is added that should be tested.
template <class E>
E random_enum(Random& r, int count) {
  return static_cast<E>(r.below(count));
}
template <class T>
Outcome<T> outcome(Random& r, T value) {
  // Replaces the value with an error three times in ten. The value was drawn before the call, so
  // its draws are used up either way.
  if (r.chance(0.3)) return tl::unexpected(random_enum<CommandError>(r, 16));
  return value;
}

// Covers 18 reply kinds, the default label being the last of them. A new kind needs a larger bound
// as well as a case, or it would never be drawn.
CommandReply random_reply(Random& r) {
  switch (r.below(18)) {
    case 0:
      return reply::CreateRoom{outcome(r, random_room(r))};
    case 1:
      return reply::JoinRoom{outcome(r, random_room(r))};
    case 2:
      return reply::LeaveRoom{outcome(r, random_room(r))};
    case 3:
      return reply::ChangeNickname{outcome(r, Done{})};
    case 4:
      return reply::DeleteRoom{outcome(r, random_room(r))};
    case 5:
      return reply::StartScreenShare{outcome(r, random_share(r))};
    case 6:
      return reply::StopScreenShare{outcome(r, Done{})};
    case 7:
      return reply::ClaimAdmin{outcome(r, Done{})};
    case 8:
      return reply::SetRole{outcome(r, Done{})};
    case 9: {
      DeviceRemoved removed;
      // Half the removals name no invite, so the reader must keep a missing invite apart from a
      // present one.
      if (r.chance(0.5)) removed.revoked_invite = random_invite_id(r);
      return reply::RemoveDevice{outcome(r, std::move(removed))};
    }
    case 10:
      return reply::CreateInvite{outcome(
          r, InviteCreated{random_invite_id(r),
                           core::InviteToken::parse(r.lower(64, 64, "0123456789abcdef")).value()})};
    case 11:
      return reply::ListInvites{
          outcome(r, some(r, [](Random& r) {
                    // The two optional fields start empty and are filled below when drawn, which
                    // gives invites with either limit, both or none.
                    Invite invite{random_invite_id(r), r.u64(), {}, {}, r.u32()};
                    if (r.chance(0.5)) invite.expires_at = r.u64();
                    invite.max_claims = maybe_u32(r);
                    return invite;
                  }))};
    case 12:
      return reply::RevokeInvite{outcome(r, Done{})};
    case 13:
      return reply::RevokeAllInvites{outcome(r, Done{})};
    case 14:
      return reply::EditRoom{outcome(r, random_room(r))};
    case 15:
      return reply::SetRoomMessage{outcome(r, Done{})};
    case 16:
      return reply::ClearRoomMessage{outcome(r, Done{})};
    default:
      return reply::MoveMember{outcome(r, Done{})};
  }
}

// Draws 0 to 9 give events for the whole community and 10 to 15 events tied to a room. The last
// gives an unrecognized event, which from_event expects to find on the wire with neither kind set.
SessionEvent random_event(Random& r) {
  switch (r.below(17)) {
    case 0:
      return CommunityEvent{event::SessionStarted{random_member(r)}};
    case 1:
      return CommunityEvent{event::SessionEnded{random_device(r)}};
    case 2:
      return CommunityEvent{event::NicknameChanged{random_device(r), random_nickname(r)}};
    case 3:
      return CommunityEvent{event::MemberJoined{random_room(r), random_member(r)}};
    case 4:
      return CommunityEvent{event::MemberLeft{random_room(r), random_device(r)}};
    case 5: {
      event::RoleChanged changed{random_device(r), std::nullopt};
      // Without a role the event reports a cleared one. That still has to be written as an
      // explicit change, which from_event checks.
      if (r.chance(0.5)) changed.role = random_role(r);
      return CommunityEvent{changed};
    }
    case 6:
      return CommunityEvent{event::AccessChanged{random_access(r)}};
    case 7:
      return CommunityEvent{event::RoomCreated{random_room_state(r)}};
    case 8:
      return CommunityEvent{event::RoomUpdated{random_room(r), random_room_name(r), maybe_u32(r)}};
    case 9:
      return CommunityEvent{event::RoomDeleted{random_room(r)}};
    case 10:
      return RoomEvent{
          random_room(r),
          event::RoomDetails{some(r,
                                  [](Random& r) {
                                    return SelfMutedState{random_device(r), r.chance(0.5)};
                                  }),
                             some(r, random_share), some(r, random_entry)}};
    case 11:
      return RoomEvent{random_room(r), event::SelfMutedChanged{random_device(r), r.chance(0.5)}};
    case 12:
      return RoomEvent{random_room(r), event::ScreenShareStarted{random_share(r)}};
    case 13:
      return RoomEvent{random_room(r), event::ScreenShareStopped{random_share(r)}};
    case 14:
      return RoomEvent{random_room(r), event::RoomMessageSet{random_entry(r)}};
    case 15:
      return RoomEvent{random_room(r), event::RoomMessageCleared{random_device(r)}};
    default:
      return UnrecognizedEvent{};
  }
}

// Builds the largest message of the test: a snapshot of the community, then the optional parts one
// by one. The initializers are positional, so a member added to either struct shifts the values
// after it.
SessionOpened random_opened(Random& r) {
  CommunitySnapshot snapshot{
      some(r, random_member),
      some(r, random_room_state),
      r.chance(0.5) ? RoomLayout{random_enum<RoomCatalog>(r, 2)} : RoomLayout{random_room(r)},
      CommunityInfo{random_room_name(r), std::nullopt},
      some(r,
           [](Random& r) {
             return RoleAssignment{random_device(r), random_role(r)};
           }),
      r.chance(0.5),
      core::builtin_roles(),
      random_permissions(r),
      random_access(r),
  };
  // The host version in the same struct is set for each snapshot, while the community name is left
  // out half the time.
  if (r.chance(0.5)) snapshot.info.name = random_room_name(r);
  SessionOpened opened{r.u64(), random_device(r), std::move(snapshot), std::nullopt, {}, {}};
  // A session may open outside any room, so the joined-room state is missing in about seven
  // messages of ten.
  if (r.chance(0.3)) {
    opened.joined_room =
        JoinedRoomState{random_room(r),
                        some(r,
                             [](Random& r) {
                               return SelfMutedState{random_device(r), r.chance(0.5)};
                             }),
                        some(r, random_share), some(r, random_entry)};
  }
  if (r.chance(0.5)) opened.features.push_back("move-members");
  // Without an admission the field is expected to arrive as INVITE_ADMISSION_NONE, which
  // from_opened turns back into an empty optional.
  if (r.chance(0.5)) opened.admission = random_enum<InviteAdmission>(r, 5);
  return opened;
}

// Picks evenly among six kinds, including the unrecognized one, so replies and events each get
// about 500 of the 3000 iterations, spread over their own many cases.
ServerMessage random_server_message(Random& r) {
  switch (r.below(6)) {
    case 0:
      return ServerMessage{ServerMessage::Opened{random_opened(r)}};
    case 1:
      return ServerMessage{ServerMessage::Rejected{random_enum<SessionRejectReason>(r, 12)}};
    case 2:
      return ServerMessage{ServerMessage::CommandReply{r.u64(), random_reply(r)}};
    case 3:
      return ServerMessage{ServerMessage::Event{r.u64(), random_event(r)}};
    case 4:
      return ServerMessage{ServerMessage::Closed{random_enum<SessionEndReason>(r, 5)}};
    default:
      return ServerMessage{ServerMessage::Unrecognized{}};
  }
}

// ---- libprotobuf's parse back into typed values ----

template <class Id, class P>
Id from(const P& p) {
  // These checks record a failure and carry on, so a missing or refused id still needs a result.
  // The default id returned then lets the rest of the message be read.
  EXPECT_TRUE(p.has_value());
  const auto* data = reinterpret_cast<const std::uint8_t*>(p.value().data());
  auto id = Id::from_slice(std::span(data, p.value().size()));
  EXPECT_TRUE(id);
  return id.value_or(Id{});
}
// Undoes the shift between the enums and the wire, where 0 stands for the unrecognized value and
// enumerator k travels as k + 1: wire 3 gives enumerator 2.
template <class E>
E enum_from(int wire, E unrecognized) {
  return wire == 0 ? unrecognized : static_cast<E>(wire - 1);
}
Member from_member(const pb::Member& m) {
  // An absent nickname reads as an empty string, so presence is checked by itself to name the real
  // cause.
  EXPECT_TRUE(m.has_nickname());
  return Member{from<core::DeviceId>(m.device_id()),
                core::Nickname::parse(m.nickname()).value()};
}
AccessSummary from_access(const pb::AccessSummary& a) {
  // Any mode but open is read as protected below, so without this check an unset mode would pass
  // for a protected one.
  EXPECT_NE(a.mode(), pb::ACCESS_MODE_UNSPECIFIED);
  return AccessSummary{a.mode() == pb::ACCESS_MODE_OPEN ? AccessMode::Open : AccessMode::Protected,
                       a.password_enabled(), a.invites_enabled()};
}
ScreenShare from_share(const pb::ScreenShare& s) {
  // The typed share does not record what kind of source it has, so the final comparison could not
  // notice a missing one.
  EXPECT_TRUE(s.source().has_screen());
  return ScreenShare{{from<core::DeviceId>(s.source().device_id())},
                     from<core::ScreenShareInstanceId>(s.instance_id())};
}
RoomMessageEntry from_entry(const pb::RoomMessageEntry& e) {
  EXPECT_TRUE(e.has_text());
  return RoomMessageEntry{from<core::DeviceId>(e.device_id()),
                          core::RoomMessage::parse(e.text()).value()};
}
SelfMutedState from_muted(const pb::SelfMutedState& s) {
  // A missing flag reads as false and would compare equal to a real false, so only this check
  // shows that the field was written.
  EXPECT_TRUE(s.has_muted());
  return SelfMutedState{from<core::DeviceId>(s.device_id()), s.muted()};
}
RoomState from_room(const pb::RoomState& r) {
  RoomState out{from<core::RoomId>(r.room_id()), core::RoomName::parse(r.name()).value(), {}, {}};
  for (const auto& m : r.members()) out.members.push_back(from_member(m));
  // Copied only if present, so that a limit of 0 stays different from no limit.
  if (r.has_max_members()) out.max_members = r.max_members();
  return out;
}
// Keeps the wire order, and the final comparison is by position, so the conversion must not
// reorder lists. `T` is named by the caller because it cannot be deduced from the arguments.
template <class T, class P, class F>
std::vector<T> list(const P& repeated, F f) {
  std::vector<T> out;
  for (const auto& item : repeated) out.push_back(f(item));
  return out;
}
std::vector<core::Permission> from_permissions(const google::protobuf::RepeatedField<int>& codes) {
  std::vector<core::Permission> out;
  // Wire values are one above the permission codes: wire 1 is code 0. A wire value of 0 would wrap
  // to 255 in the cast, so the sender must write none.
  for (int code : codes)
    out.push_back(*core::permission_from_code(static_cast<std::uint8_t>(code - 1)));
  return out;
}
// Shared reader for results that hold either an error or a success. `success` gets the whole
// result and picks out its own field, which lets one function serve result types with different
// contents.
template <class Result, class T, class F>
Outcome<T> from_outcome(const Result& result, F success) {
  if (result.outcome_case() == Result::kError) {
    return tl::unexpected(enum_from(result.error(), CommandError::Unrecognized));
  }
  // A result with neither side set is reported here, then read as a success made of default
  // values.
  EXPECT_NE(result.outcome_case(), Result::OUTCOME_NOT_SET);
  return success(result);
}

// Turns a parsed result back into the typed reply. Which field is set decides the reply type, so a
// conversion that wrote to the wrong field yields another type and fails the comparison.
CommandReply from_reply(const pb::CommandResult& c) {
  // Serves the replies whose success is just a room id; `done` below serves those whose success
  // carries nothing.
  auto room = [](const pb::RoomIdResult& r) {
    return from_outcome<pb::RoomIdResult, core::RoomId>(
        r, [](const auto& s) { return from<core::RoomId>(s.room_id()); });
  };
  auto done = [](const pb::EmptyResult& r) {
    return from_outcome<pb::EmptyResult, Done>(r, [](const auto& s) {
      // Done holds no data, so this is the only place where a wrongly written success would show.
      EXPECT_TRUE(s.has_ok());
      return Done{};
    });
  };
  using C = pb::CommandResult;
  switch (c.result_case()) {
    case C::kCreateRoom:
      return reply::CreateRoom{room(c.create_room())};
    case C::kJoinRoom:
      return reply::JoinRoom{room(c.join_room())};
    case C::kLeaveRoom:
      return reply::LeaveRoom{room(c.leave_room())};
    case C::kChangeNickname:
      return reply::ChangeNickname{done(c.change_nickname())};
    case C::kDeleteRoom:
      return reply::DeleteRoom{room(c.delete_room())};
    case C::kStartScreenShare:
      return reply::StartScreenShare{from_outcome<pb::ScreenShareResult, ScreenShare>(
          c.start_screen_share(), [](const auto& s) { return from_share(s.share()); })};
    case C::kStopScreenShare:
      return reply::StopScreenShare{done(c.stop_screen_share())};
    case C::kClaimAdmin:
      return reply::ClaimAdmin{done(c.claim_admin())};
    case C::kSetRole:
      return reply::SetRole{done(c.set_role())};
    case C::kRemoveDevice:
      return reply::RemoveDevice{from_outcome<pb::DeviceRemovedResult, DeviceRemoved>(
          c.remove_device(), [](const auto& s) {
            DeviceRemoved removed;
            // An absent invite reads as an empty string, which must not go to parse, so presence
            // decides.
            if (s.removed().has_revoked_invite()) {
              removed.revoked_invite = core::InviteId::parse(s.removed().revoked_invite()).value();
            }
            return removed;
          })};
    case C::kCreateInvite:
      return reply::CreateInvite{from_outcome<pb::InviteCreatedResult, InviteCreated>(
          c.create_invite(), [](const auto& s) {
            return InviteCreated{core::InviteId::parse(s.invite().id()).value(),
                                 core::InviteToken::parse(s.invite().token()).value()};
          })};
    case C::kListInvites:
      return reply::ListInvites{from_outcome<
          pb::InviteListResult, std::vector<Invite>>(c.list_invites(), [](const auto& s) {
        // A missing list and an empty one look the same once read, so the wrapper's presence is
        // checked apart from its contents.
        EXPECT_TRUE(s.has_invites());
        return list<Invite>(s.invites().invites(), [](const pb::Invite& i) {
          Invite invite{core::InviteId::parse(i.id()).value(), i.created_at(), {}, {}, i.claims()};
          if (i.has_expires_at()) invite.expires_at = i.expires_at();
          if (i.has_max_claims()) invite.max_claims = i.max_claims();
          return invite;
        });
      })};
    case C::kRevokeInvite:
      return reply::RevokeInvite{done(c.revoke_invite())};
    case C::kRevokeAllInvites:
      return reply::RevokeAllInvites{done(c.revoke_all_invites())};
    case C::kEditRoom:
      return reply::EditRoom{room(c.edit_room())};
    case C::kSetRoomMessage:
      return reply::SetRoomMessage{done(c.set_room_message())};
    case C::kClearRoomMessage:
      return reply::ClearRoomMessage{done(c.clear_room_message())};
    case C::kMoveMember:
      return reply::MoveMember{done(c.move_member())};
    case C::RESULT_NOT_SET:
      break;
  }
  // Reached if no result was set. The reply returned next only satisfies the return type, as the
  // test has already been marked as failed.
  ADD_FAILURE() << "reply without a result";
  return reply::MoveMember{Done{}};
}

// An event is read as a community event first, then as a room event. One with neither is the
// expected form of an unrecognized event, so it is not reported as a failure.
SessionEvent from_event(const pb::SessionEvent& e) {
  if (e.has_community()) {
    const auto& c = e.community();
    using C = pb::CommunityEvent;
    switch (c.event_case()) {
      case C::kSessionStarted:
        return CommunityEvent{event::SessionStarted{from_member(c.session_started().member())}};
      case C::kSessionEnded:
        return CommunityEvent{
            event::SessionEnded{from<core::DeviceId>(c.session_ended().device_id())}};
      case C::kNicknameChanged:
        EXPECT_TRUE(c.nickname_changed().has_nickname());
        return CommunityEvent{event::NicknameChanged{
            from<core::DeviceId>(c.nickname_changed().device_id()),
            core::Nickname::parse(c.nickname_changed().nickname()).value()}};
      case C::kMemberJoined:
        return CommunityEvent{event::MemberJoined{from<core::RoomId>(c.member_joined().room_id()),
                                                  from_member(c.member_joined().member())}};
      case C::kMemberLeft:
        return CommunityEvent{event::MemberLeft{from<core::RoomId>(c.member_left().room_id()),
                                                from<core::DeviceId>(c.member_left().device_id())}};
      case C::kRoleChanged: {
        const auto& rc = c.role_changed();
        // A cleared role becomes nullopt, and so would an event that forgot to say what changed;
        // this check separates the two.
        EXPECT_NE(rc.change_case(), pb::RoleChangedEvent::CHANGE_NOT_SET);
        event::RoleChanged changed{from<core::DeviceId>(rc.device_id()), std::nullopt};
        if (rc.has_role()) changed.role = core::RoleId::parse(rc.role().value()).value();
        return CommunityEvent{changed};
      }
      case C::kAccessChanged:
        return CommunityEvent{event::AccessChanged{from_access(c.access_changed().access())}};
      case C::kRoomCreated:
        return CommunityEvent{event::RoomCreated{from_room(c.room_created().room())}};
      case C::kRoomUpdated: {
        const auto& u = c.room_updated();
        EXPECT_TRUE(u.has_name());
        event::RoomUpdated updated{from<core::RoomId>(u.room_id()),
                                   core::RoomName::parse(u.name()).value(), std::nullopt};
        // Half the updates are drawn without a member limit, and that absence has to survive the
        // trip.
        if (u.has_max_members()) updated.max_members = u.max_members();
        return CommunityEvent{updated};
      }
      case C::kRoomDeleted:
        return CommunityEvent{event::RoomDeleted{from<core::RoomId>(c.room_deleted().room_id())}};
      case C::EVENT_NOT_SET:
        break;
    }
    // Does not leave the function: reading goes on to the room check below, so the failure is
    // recorded even if a value comes out in the end.
    ADD_FAILURE() << "community event without a case";
  }
  if (e.has_room()) {
    const auto& re = e.room();
    // The cleared-message event is only a starting value. Each case below replaces it, except the
    // one without an event, which reports a failure.
    RoomEvent out{from<core::RoomId>(re.room_id()), event::RoomMessageCleared{}};
    using R = pb::RoomEvent;
    switch (re.event_case()) {
      case R::kDetails:
        out.event = event::RoomDetails{list<SelfMutedState>(re.details().self_muted(), from_muted),
                                       list<ScreenShare>(re.details().screen_shares(), from_share),
                                       list<RoomMessageEntry>(re.details().messages(), from_entry)};
        break;
      case R::kSelfMutedChanged:
        // An unmuted state is false, the same as an unset field reads, so presence needs its own
        // check.
        EXPECT_TRUE(re.self_muted_changed().has_muted());
        out.event =
            event::SelfMutedChanged{from<core::DeviceId>(re.self_muted_changed().device_id()),
                                    re.self_muted_changed().muted()};
        break;
      case R::kScreenShareStarted:
        out.event = event::ScreenShareStarted{from_share(re.screen_share_started().share())};
        break;
      case R::kScreenShareStopped:
        out.event = event::ScreenShareStopped{from_share(re.screen_share_stopped().share())};
        break;
      case R::kRoomMessageSet:
        out.event = event::RoomMessageSet{from_entry(re.room_message_set().message())};
        break;
      case R::kRoomMessageCleared:
        out.event =
            event::RoomMessageCleared{from<core::DeviceId>(re.room_message_cleared().device_id())};
        break;
      case R::EVENT_NOT_SET:
        ADD_FAILURE() << "room event without a case";
    }
    return out;
  }
  return UnrecognizedEvent{};
}

SessionOpened from_opened(const pb::SessionOpened& o) {
  // The sequence can be drawn as 0, which a missing field also reads as.
  EXPECT_TRUE(o.has_sequence());
  const auto& c = o.community();
  EXPECT_TRUE(c.has_layout() && c.has_info() && c.has_access());
  // The layout is either a personal room or a catalog value. Catalog values are shifted by one on
  // the wire, so wire 1 becomes enumerator 0.
  RoomLayout layout = c.layout().has_personal_room()
                          ? RoomLayout{from<core::RoomId>(c.layout().personal_room())}
                          : RoomLayout{static_cast<RoomCatalog>(c.layout().catalog() - 1)};
  // The generator draws the host version as a room name, so it can be parsed as one here.
  CommunityInfo info{core::RoomName::parse(c.info().host_version()).value(), std::nullopt};
  if (c.info().has_name()) info.name = core::RoomName::parse(c.info().name()).value();
  CommunitySnapshot snapshot{
      list<Member>(c.sessions(), from_member),
      list<RoomState>(c.rooms(), from_room),
      layout,
      info,
      list<RoleAssignment>(c.roles(),
                           [](const pb::RoleAssignment& a) {
                             return RoleAssignment{
                                 from<core::DeviceId>(a.device_id()),
                                 core::RoleId::parse(a.role_id().value()).value()};
                           }),
      c.bootstrap_available(),
      list<core::RoleDescriptor>(c.role_definitions(),
                                 [](const pb::RoleDescriptor& d) {
                                   // The generator takes these from the built-in roles, so id,
                                   // name and the order of permissions must all come back as they
                                   // are defined there.
                                   return core::RoleDescriptor{
                                       core::RoleId::parse(d.id().value()).value(), d.name(),
                                       from_permissions(d.permissions())};
                                 }),
      from_permissions(c.permissions()),
      from_access(c.access()),
  };
  SessionOpened out{
      o.sequence(), from<core::DeviceId>(o.device_id()), std::move(snapshot), {}, {}, {}};
  if (o.has_joined_room()) {
    const auto& j = o.joined_room();
    out.joined_room = JoinedRoomState{from<core::RoomId>(j.room_id()),
                                      list<SelfMutedState>(j.self_muted(), from_muted),
                                      list<ScreenShare>(j.screen_shares(), from_share),
                                      list<RoomMessageEntry>(j.messages(), from_entry)};
  }
  for (const auto& f : o.features()) out.features.push_back(f);
  // NONE means that no admission was given and leaves the optional empty; the other values are
  // shifted down by one.
  if (o.admission() != pb::INVITE_ADMISSION_NONE) {
    out.admission = static_cast<InviteAdmission>(o.admission() - 1);
  }
  return out;
}

// Picks the message kind from what is present, handshake before session. The typed original is not
// consulted, so a message sent as the wrong kind comes back as another type and fails the
// comparison.
ServerMessage from_server_message(const pb::ServerMessage& m) {
  if (m.has_handshake()) {
    if (m.handshake().has_opened())
      return ServerMessage{ServerMessage::Opened{from_opened(m.handshake().opened())}};
    // Also catches a handshake with neither outcome, as the default rejection has no reason.
    EXPECT_TRUE(m.handshake().rejected().has_reason());
    return ServerMessage{ServerMessage::Rejected{
        enum_from(m.handshake().rejected().reason(), SessionRejectReason::Unrecognized)}};
  }
  // Holds for an unrecognized message as well: it must arrive as a session in which no response,
  // event or closing is set, and falls through to the last return.
  EXPECT_TRUE(m.has_session());
  const auto& s = m.session();
  if (s.has_command_response()) {
    EXPECT_TRUE(s.command_response().has_request_id());
    return ServerMessage{ServerMessage::CommandReply{s.command_response().request_id(),
                                                     from_reply(s.command_response().result())}};
  }
  if (s.has_event()) {
    // Checked here since from_event does not look at the sequence.
    EXPECT_TRUE(s.event().has_sequence());
    return ServerMessage{ServerMessage::Event{s.event().sequence(), from_event(s.event())}};
  }
  if (s.has_closed()) {
    EXPECT_TRUE(s.closed().has_reason());
    return ServerMessage{
        ServerMessage::Closed{enum_from(s.closed().reason(), SessionEndReason::Unrecognized)}};
  }
  return ServerMessage{ServerMessage::Unrecognized{}};
}

TEST(CrossCheck, LibprotobufReadsBackRandomServerMessages) {
  Random r(0x73657276);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    const ServerMessage original = random_server_message(r);
    // Serialized straight from the converted message, as a reference that does not pass through
    // the framing code.
    const std::string wire = to_proto_server_message(original).SerializeAsString();
    // The framed encoding carries exactly these bytes.
    auto frames = encode_server_message(original);
    ASSERT_TRUE(frames);
    // The generators must keep messages small enough for one frame, since the comparison below
    // looks at the first frame only.
    ASSERT_EQ(frames->size(), 1u);
    // Skips the four header bytes, so only the payload is compared; what the header says is not
    // checked here.
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>((*frames)[0].data()) + 4,
                               (*frames)[0].size() - 4),
              wire);
    pb::ServerMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    // Closes the round trip: typed value to wire bytes by our conversion, then back by libprotobuf
    // and the readers above. The parsed message is printed on a mismatch.
    ASSERT_TRUE(from_server_message(parsed) == original) << parsed.DebugString();
  }
}

}  // namespace
}  // namespace vorn::proto
