/*
 * Turns server messages into protobuf messages and those into frames, and gives the reason and
 * error enumerations their names and wire numbers. The put overloads each fill one protobuf
 * message and call one another for nested parts. A whole message goes through
 * to_proto_server_message, is encoded, and its protobuf copy is then wiped, whether encoding
 * worked or not. Events have a second path: EncodedEvent serializes the body once, and
 * append_frames writes a small head with the sequence number in front of it on each call. Both
 * paths build the body with put_body, so they carry the same content.
 */
#include "vorn/proto/server_message.h"

#include <array>
#include <string>
#include <type_traits>

#include "platform/crypto/secure.h"
#include "vorn/control/v0/control.pb.h"
#include "vorn/core/overloaded.h"

namespace vorn::proto {

namespace pb = control::v0;

// The Unrecognized case leaves the switch and shares the last return with any value outside the
// enumerators. Without a default, a compiler can warn here when a new reason has no name. The
// other two debug overloads work the same way.
std::string_view debug(SessionEndReason reason) noexcept {
  switch (reason) {
    case SessionEndReason::SessionReplaced:
      return "SessionReplaced";
    case SessionEndReason::ProtocolViolation:
      return "ProtocolViolation";
    case SessionEndReason::ServerShutdown:
      return "ServerShutdown";
    case SessionEndReason::AccessRevoked:
      return "AccessRevoked";
    case SessionEndReason::Unrecognized:
      break;
  }
  return "Unrecognized";
}

std::string_view debug(SessionRejectReason reason) noexcept {
  switch (reason) {
    case SessionRejectReason::InvalidNickname:
      return "InvalidNickname";
    case SessionRejectReason::ServerFull:
      return "ServerFull";
    case SessionRejectReason::ServerUnavailable:
      return "ServerUnavailable";
    case SessionRejectReason::AuthenticationRequired:
      return "AuthenticationRequired";
    case SessionRejectReason::PasswordRequired:
      return "PasswordRequired";
    case SessionRejectReason::InvalidPassword:
      return "InvalidPassword";
    case SessionRejectReason::InvalidInvite:
      return "InvalidInvite";
    case SessionRejectReason::InviteExpired:
      return "InviteExpired";
    case SessionRejectReason::InviteExhausted:
      return "InviteExhausted";
    case SessionRejectReason::RateLimited:
      return "RateLimited";
    case SessionRejectReason::UnsupportedClient:
      return "UnsupportedClient";
    case SessionRejectReason::Unrecognized:
      break;
  }
  return "Unrecognized";
}

std::string_view debug(CommandError error) noexcept {
  switch (error) {
    case CommandError::Unsupported:
      return "Unsupported";
    case CommandError::RoomNotFound:
      return "RoomNotFound";
    case CommandError::AlreadyJoined:
      return "AlreadyJoined";
    case CommandError::NotJoined:
      return "NotJoined";
    case CommandError::RoomFull:
      return "RoomFull";
    case CommandError::InvalidNickname:
      return "InvalidNickname";
    case CommandError::ServerUnavailable:
      return "ServerUnavailable";
    case CommandError::ScreenShareAlreadyActive:
      return "ScreenShareAlreadyActive";
    case CommandError::PermissionDenied:
      return "PermissionDenied";
    case CommandError::InvalidBootstrap:
      return "InvalidBootstrap";
    case CommandError::LastAdmin:
      return "LastAdmin";
    case CommandError::InvalidTarget:
      return "InvalidTarget";
    case CommandError::InvalidRoomName:
      return "InvalidRoomName";
    case CommandError::InvalidRoomMessage:
      return "InvalidRoomMessage";
    case CommandError::TargetUnsupported:
      return "TargetUnsupported";
    case CommandError::Unrecognized:
      break;
  }
  return "Unrecognized";
}

std::ostream& operator<<(std::ostream& out, SessionEndReason reason) {
  return out << debug(reason);
}
std::ostream& operator<<(std::ostream& out, SessionRejectReason reason) {
  return out << debug(reason);
}
std::ostream& operator<<(std::ostream& out, CommandError error) { return out << debug(error); }

namespace {

// Position plus 1; the trailing `Unrecognized` variant is 0.
template <class E>
int position_plus_one(E value) noexcept {
  // The wire number comes from the declaration order: an enumerator with value 3 goes out as 4.
  // Inserting or reordering enumerators renumbers those behind them, so the order has to match the
  // .proto enumeration.
  return value == E::Unrecognized ? 0 : static_cast<int>(value) + 1;
}

}  // namespace

int wire_value(SessionEndReason reason) noexcept { return position_plus_one(reason); }
int wire_value(SessionRejectReason reason) noexcept { return position_plus_one(reason); }
int wire_value(CommandError error) noexcept { return position_plus_one(error); }

std::string_view to_text(AccessMode mode) noexcept {
  return mode == AccessMode::Open ? "open" : "protected";
}

namespace {

using core::Overloaded;

template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& bytes) {
  // The explicit length keeps zero bytes inside an id; building the string from the pointer alone
  // would stop at the first one.
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

// The put overloads write into a message the caller has already obtained. For a nested one, the
// caller's mutable_ or add_ call is what marks it present in the parent, even if nothing is then
// set in it.
void put(pb::RoomId* out, const core::RoomId& id) { out->set_value(raw(id.bytes())); }
void put(pb::ScreenShareInstanceId* out, const core::ScreenShareInstanceId& id) {
  out->set_value(raw(id.bytes()));
}
void put(pb::DeviceId* out, const core::DeviceId& id) { out->set_value(raw(id.bytes())); }
void put(pb::RoleId* out, const core::RoleId& id) { out->set_value(id.str()); }

void put(pb::Member* out, const Member& member) {
  put(out->mutable_device_id(), member.device_id);
  out->set_nickname(member.nickname.str());
}

void put(pb::RoomState* out, const RoomState& room) {
  put(out->mutable_room_id(), room.room_id);
  out->set_name(room.name.str());
  for (const auto& member : room.members) put(out->add_members(), member);
  if (room.max_members) out->set_max_members(*room.max_members);
}

// The enumerations mirrored on the wire, each converted here alone.
pb::AccessMode to_wire(AccessMode mode) {
  switch (mode) {
    case AccessMode::Open:
      return pb::ACCESS_MODE_OPEN;
    case AccessMode::Protected:
      break;
  }
  return pb::ACCESS_MODE_PROTECTED;
}

// An absent admission and NoMatch are different answers: the first goes out as NONE, the second as
// NO_MATCH, which also covers any value outside the enumerators.
pb::InviteAdmission to_wire(std::optional<InviteAdmission> admission) {
  if (!admission) return pb::INVITE_ADMISSION_NONE;
  switch (*admission) {
    case InviteAdmission::Claimed:
      return pb::INVITE_ADMISSION_CLAIMED;
    case InviteAdmission::NoUpgrade:
      return pb::INVITE_ADMISSION_NO_UPGRADE;
    case InviteAdmission::Expired:
      return pb::INVITE_ADMISSION_EXPIRED;
    case InviteAdmission::Exhausted:
      return pb::INVITE_ADMISSION_EXHAUSTED;
    case InviteAdmission::NoMatch:
      break;
  }
  return pb::INVITE_ADMISSION_NO_MATCH;
}

void put(pb::AccessSummary* out, const AccessSummary& access) {
  out->set_mode(to_wire(access.mode));
  out->set_password_enabled(access.password_enabled);
  out->set_invites_enabled(access.invites_enabled);
}

void put(pb::SelfMutedState* out, const SelfMutedState& state) {
  put(out->mutable_device_id(), state.device_id);
  out->set_muted(state.muted);
}

void put(pb::ScreenShare* out, const ScreenShare& share) {
  auto* source = out->mutable_source();
  put(source->mutable_device_id(), share.source.device_id);
  // Called only for its effect: it marks the empty screen submessage present. Without it the
  // source would name a device but no kind of source.
  source->mutable_screen();
  put(out->mutable_instance_id(), share.instance_id);
}

void put(pb::RoomMessageEntry* out, const RoomMessageEntry& entry) {
  put(out->mutable_device_id(), entry.device_id);
  out->set_text(entry.text.str());
}

// Codes are shifted by one on the wire, so code 0 goes out as 1. The values are added as plain
// integers because protobuf stores a repeated enumeration field as int; the template parameter
// stands for that container.
template <class Repeated>
void put_permissions(Repeated* out, const std::vector<core::Permission>& permissions) {
  for (auto permission : permissions) {
    out->Add(static_cast<int>(core::permission_code(permission)) + 1);
  }
}

void put(pb::JoinedRoomState* out, const JoinedRoomState& room) {
  put(out->mutable_room_id(), room.room_id);
  for (const auto& s : room.self_muted) put(out->add_self_muted(), s);
  for (const auto& s : room.screen_shares) put(out->add_screen_shares(), s);
  for (const auto& m : room.messages) put(out->add_messages(), m);
}

void put(pb::CommunitySnapshot* out, const CommunitySnapshot& snapshot) {
  for (const auto& member : snapshot.sessions) put(out->add_sessions(), member);
  for (const auto& room : snapshot.rooms) put(out->add_rooms(), room);
  // The layout is either a catalog kind or the id of one personal room, and the visit writes
  // exactly one of the two. Each branch calls mutable_layout itself, so the submessage is present
  // in both cases.
  std::visit(Overloaded{
                 [&](RoomCatalog catalog) {
                   out->mutable_layout()->set_catalog(catalog == RoomCatalog::Configured
                                                          ? pb::ROOM_CATALOG_CONFIGURED
                                                          : pb::ROOM_CATALOG_MANAGED);
                 },
                 [&](const core::RoomId& room) {
                   put(out->mutable_layout()->mutable_personal_room(), room);
                 },
             },
             snapshot.layout);
  auto* info = out->mutable_info();
  info->set_host_version(snapshot.info.host_version.str());
  if (snapshot.info.name) info->set_name(snapshot.info.name->str());
  for (const auto& assignment : snapshot.roles) {
    auto* role = out->add_roles();
    put(role->mutable_device_id(), assignment.device_id);
    put(role->mutable_role_id(), assignment.role_id);
  }
  out->set_bootstrap_available(snapshot.bootstrap_available);
  for (const auto& descriptor : snapshot.role_definitions) {
    auto* role = out->add_role_definitions();
    put(role->mutable_id(), descriptor.id);
    role->set_name(descriptor.name);
    put_permissions(role->mutable_permissions(), descriptor.permissions);
  }
  put_permissions(out->mutable_permissions(), snapshot.permissions);
  put(out->mutable_access(), snapshot.access);
}

void put(pb::SessionOpened* out, const SessionOpened& opened) {
  out->set_sequence(opened.sequence);
  put(out->mutable_device_id(), opened.device_id);
  put(out->mutable_community(), opened.community);
  // Without a joined room the submessage must stay absent. Calling mutable_joined_room
  // unconditionally would create one with no id, which a receiver would see as a joined room.
  if (opened.joined_room) put(out->mutable_joined_room(), *opened.joined_room);
  for (const auto& feature : opened.features) out->add_features(feature);
  out->set_admission(to_wire(opened.admission));
}

// Every result message has `outcome` { 1 success; 2 error }.
template <class Result, class T, class Success>
void put_outcome(Result* out, const Outcome<T>& outcome, Success&& success) {
  // Exactly one side is written. The callback gets the result message itself, not a field, because
  // the success field differs from one result type to the next. The cast of the error holds only
  // while wire_value and the .proto numbers agree.
  if (outcome) {
    success(out, *outcome);
  } else {
    out->set_error(static_cast<pb::CommandError>(wire_value(outcome.error())));
  }
}

void put_room_id(pb::RoomIdResult* out, const Outcome<core::RoomId>& outcome) {
  put_outcome(out, outcome,
              [](pb::RoomIdResult* r, const core::RoomId& id) { put(r->mutable_room_id(), id); });
}

void put_done(pb::EmptyResult* out, const Outcome<Done>& outcome) {
  // Done carries no data, so mutable_ok is called just to select the success side. Without it a
  // success would arrive as a result with neither outcome set.
  put_outcome(out, outcome, [](pb::EmptyResult* r, const Done&) { r->mutable_ok(); });
}

void put(pb::CommandResult* out, const CommandReply& reply) {
  // Each reply type selects its own field of CommandResult before its outcome is looked at, so an
  // error still tells which command it answers. The visit has no catch-all, so a new reply type
  // does not compile until it has a branch here.
  std::visit(
      Overloaded{
          [&](const reply::CreateRoom& r) { put_room_id(out->mutable_create_room(), r.outcome); },
          [&](const reply::JoinRoom& r) { put_room_id(out->mutable_join_room(), r.outcome); },
          [&](const reply::LeaveRoom& r) { put_room_id(out->mutable_leave_room(), r.outcome); },
          [&](const reply::ChangeNickname& r) {
            put_done(out->mutable_change_nickname(), r.outcome);
          },
          [&](const reply::DeleteRoom& r) { put_room_id(out->mutable_delete_room(), r.outcome); },
          [&](const reply::StartScreenShare& r) {
            put_outcome(out->mutable_start_screen_share(), r.outcome,
                        [](pb::ScreenShareResult* s, const ScreenShare& share) {
                          put(s->mutable_share(), share);
                        });
          },
          [&](const reply::StopScreenShare& r) {
            put_done(out->mutable_stop_screen_share(), r.outcome);
          },
          [&](const reply::ClaimAdmin& r) { put_done(out->mutable_claim_admin(), r.outcome); },
          [&](const reply::SetRole& r) { put_done(out->mutable_set_role(), r.outcome); },
          [&](const reply::RemoveDevice& r) {
            put_outcome(out->mutable_remove_device(), r.outcome,
                        [](pb::DeviceRemovedResult* s, const DeviceRemoved& removed) {
                          auto* value = s->mutable_removed();
                          if (removed.revoked_invite) {
                            value->set_revoked_invite(removed.revoked_invite->str());
                          }
                        });
          },
          [&](const reply::CreateInvite& r) {
            put_outcome(out->mutable_create_invite(), r.outcome,
                        [](pb::InviteCreatedResult* s, const InviteCreated& created) {
                          auto* value = s->mutable_invite();
                          value->set_id(created.id.str());
                          // The token leaves its secret type here and lies in the protobuf message
                          // as an ordinary string. wipe_proto_server_message looks for it in this
                          // one place, so the two must change together.
                          value->set_token(std::string(created.token.expose()));
                        });
          },
          [&](const reply::ListInvites& r) {
            put_outcome(out->mutable_list_invites(), r.outcome,
                        [](pb::InviteListResult* s, const std::vector<Invite>& invites) {
                          // Created before the loop, so an empty list is sent as a success with no
                          // entries and not as a result without an outcome.
                          auto* list = s->mutable_invites();
                          for (const auto& invite : invites) {
                            auto* entry = list->add_invites();
                            entry->set_id(invite.id.str());
                            entry->set_created_at(invite.created_at);
                            if (invite.expires_at) entry->set_expires_at(*invite.expires_at);
                            if (invite.max_claims) entry->set_max_claims(*invite.max_claims);
                            entry->set_claims(invite.claims);
                          }
                        });
          },
          [&](const reply::RevokeInvite& r) { put_done(out->mutable_revoke_invite(), r.outcome); },
          [&](const reply::RevokeAllInvites& r) {
            put_done(out->mutable_revoke_all_invites(), r.outcome);
          },
          [&](const reply::EditRoom& r) { put_room_id(out->mutable_edit_room(), r.outcome); },
          [&](const reply::SetRoomMessage& r) {
            put_done(out->mutable_set_room_message(), r.outcome);
          },
          [&](const reply::ClearRoomMessage& r) {
            put_done(out->mutable_clear_room_message(), r.outcome);
          },
          [&](const reply::MoveMember& r) { put_done(out->mutable_move_member(), r.outcome); },
      },
      reply);
}

void put(pb::CommunityEvent* out, const CommunityEvent& event) {
  std::visit(Overloaded{
                 [&](const event::SessionStarted& e) {
                   put(out->mutable_session_started()->mutable_member(), e.member);
                 },
                 [&](const event::SessionEnded& e) {
                   put(out->mutable_session_ended()->mutable_device_id(), e.device_id);
                 },
                 [&](const event::NicknameChanged& e) {
                   auto* value = out->mutable_nickname_changed();
                   put(value->mutable_device_id(), e.device_id);
                   value->set_nickname(e.nickname.str());
                 },
                 [&](const event::MemberJoined& e) {
                   auto* value = out->mutable_member_joined();
                   put(value->mutable_room_id(), e.room_id);
                   put(value->mutable_member(), e.member);
                 },
                 [&](const event::MemberLeft& e) {
                   auto* value = out->mutable_member_left();
                   put(value->mutable_room_id(), e.room_id);
                   put(value->mutable_device_id(), e.device_id);
                 },
                 [&](const event::RoleChanged& e) {
                   auto* value = out->mutable_role_changed();
                   put(value->mutable_device_id(), e.device_id);
                   // A device that loses its role is reported by an explicit clear marker, so the
                   // receiver can tell that from a change whose role is missing.
                   if (e.role) {
                     put(value->mutable_role(), *e.role);
                   } else {
                     value->mutable_clear();
                   }
                 },
                 [&](const event::AccessChanged& e) {
                   put(out->mutable_access_changed()->mutable_access(), e.access);
                 },
                 [&](const event::RoomCreated& e) {
                   put(out->mutable_room_created()->mutable_room(), e.room);
                 },
                 [&](const event::RoomUpdated& e) {
                   auto* value = out->mutable_room_updated();
                   put(value->mutable_room_id(), e.room_id);
                   value->set_name(e.name.str());
                   if (e.max_members) value->set_max_members(*e.max_members);
                 },
                 [&](const event::RoomDeleted& e) {
                   put(out->mutable_room_deleted()->mutable_room_id(), e.room_id);
                 },
             },
             event);
}

void put(pb::RoomEvent* out, const RoomEvent& event) {
  put(out->mutable_room_id(), event.room_id);
  std::visit(Overloaded{
                 [&](const event::RoomDetails& e) {
                   // Selected before the loops, so a room with three empty lists still yields a
                   // details event.
                   auto* value = out->mutable_details();
                   for (const auto& s : e.self_muted) put(value->add_self_muted(), s);
                   for (const auto& s : e.screen_shares) put(value->add_screen_shares(), s);
                   for (const auto& m : e.messages) put(value->add_messages(), m);
                 },
                 [&](const event::SelfMutedChanged& e) {
                   auto* value = out->mutable_self_muted_changed();
                   put(value->mutable_device_id(), e.device_id);
                   value->set_muted(e.muted);
                 },
                 [&](const event::ScreenShareStarted& e) {
                   put(out->mutable_screen_share_started()->mutable_share(), e.share);
                 },
                 [&](const event::ScreenShareStopped& e) {
                   put(out->mutable_screen_share_stopped()->mutable_share(), e.share);
                 },
                 [&](const event::RoomMessageSet& e) {
                   put(out->mutable_room_message_set()->mutable_message(), e.message);
                 },
                 [&](const event::RoomMessageCleared& e) {
                   put(out->mutable_room_message_cleared()->mutable_device_id(), e.device_id);
                 },
             },
             event.event);
}

// Everything of the event but its sequence number.
void put_body(pb::SessionEvent* out, const SessionEvent& event) {
  // Kept apart from the sequence number so that EncodedEvent can serialize this part once and
  // combine it with a different number on each call. An UnrecognizedEvent writes nothing, which
  // leaves a body of 0 bytes.
  std::visit(Overloaded{
                 [&](const CommunityEvent& e) { put(out->mutable_community(), e); },
                 [&](const RoomEvent& e) { put(out->mutable_room(), e); },
                 [](const UnrecognizedEvent&) {},
             },
             event);
}

void put(pb::SessionEvent* out, std::uint64_t sequence, const SessionEvent& event) {
  out->set_sequence(sequence);
  put_body(out, event);
}

// Protobuf wire types of the keys written by hand around a shared event.
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kLengthDelimited = 2;

// The one-byte key of a field; every field the event path encloses has a small number.
template <int Number>
constexpr std::uint8_t key(std::uint8_t wire_type) {
  // A key must stay below 0x80 to fit in one varint byte: (15 << 3) | 7 is 127, while 16 << 3 is
  // already 128. Field 2 with the length-delimited type gives 0x12.
  static_assert(Number > 0 && Number < 16);
  return static_cast<std::uint8_t>((Number << 3) | wire_type);
}

// Counts the bytes put_varint will write. The two must agree, as the lengths in an event's head
// are computed from this count. 127 takes 1 byte, 128 takes 2, and the largest 64-bit value 10.
std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// 300 is 0x12C: the first byte is 0x2C with the top bit set, 0xAC, and 300 >> 7 = 2 ends the
// number as 0x02. The caller provides the room, and the result points behind the last byte
// written.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

}  // namespace

// Builds a full protobuf copy, including the token of a newly created invite, so whoever holds the
// result has to pass it to wipe_proto_server_message when done. Opened and Rejected go into the
// handshake part, everything else into the session part.
pb::ServerMessage to_proto_server_message(ServerMessage message) {
  pb::ServerMessage out;
  std::visit(Overloaded{
                 [&](const ServerMessage::Opened& m) {
                   put(out.mutable_handshake()->mutable_opened(), m.opened);
                 },
                 [&](const ServerMessage::Rejected& m) {
                   out.mutable_handshake()->mutable_rejected()->set_reason(
                       static_cast<pb::SessionRejectReason>(wire_value(m.reason)));
                 },
                 [&](const ServerMessage::CommandReply& m) {
                   auto* response = out.mutable_session()->mutable_command_response();
                   response->set_request_id(m.request_id);
                   put(response->mutable_result(), m.reply);
                 },
                 [&](const ServerMessage::Event& m) {
                   put(out.mutable_session()->mutable_event(), m.sequence, m.event);
                 },
                 [&](const ServerMessage::Closed& m) {
                   out.mutable_session()->mutable_closed()->set_reason(
                       static_cast<pb::SessionEndReason>(wire_value(m.reason)));
                 },
                 [&](const ServerMessage::Unrecognized&) { out.mutable_session(); },
             },
             message.value);
  return out;
}

void wipe_proto_server_message(pb::ServerMessage& message) {
  // The has_ tests come first because mutable_ functions create what is missing. An invite
  // creation that failed has no invite, so there is no token to wipe.
  if (message.has_session() && message.session().has_command_response()) {
    auto* result = message.mutable_session()->mutable_command_response()->mutable_result();
    if (result->has_create_invite() && result->create_invite().has_invite()) {
      platform::crypto::wipe(*result->mutable_create_invite()->mutable_invite()->mutable_token());
    }
  }
  // Clear releases or empties the fields without overwriting them, so it cannot replace the wipe
  // above and has to come after it.
  message.Clear();
}

tl::expected<FrameList, FrameError> encode_server_message(ServerMessage message) {
  pb::ServerMessage proto = to_proto_server_message(std::move(message));
  auto frames = encode_server_frames(proto);
  // Runs before the result is looked at, so the token is overwritten on failure too. The frames
  // hold their own copy of the encoded bytes and are not affected.
  wipe_proto_server_message(proto);
  return frames;
}

tl::expected<void, FrameError> append_server_message(FrameBatch& batch, ServerMessage message) {
  pb::ServerMessage proto = to_proto_server_message(std::move(message));
  auto appended = batch.append_encoded(proto);
  wipe_proto_server_message(proto);
  return appended;
}

// Serializes the event without its sequence number, so one EncodedEvent can be appended to many
// batches. The body is built from event_, because the parameter has been moved from by then.
EncodedEvent::EncodedEvent(SessionEvent event) : event_(std::move(event)) {
  pb::SessionEvent proto;
  put_body(&proto, event_);
  body_size_ = proto.ByteSizeLong();
  // body_ stays empty here while body_size_ keeps the true size, and the size alone makes
  // append_frames return MessageTooLarge before it would use the body.
  if (body_size_ > MAX_MESSAGE_SIZE) return;  // append_frames refuses it
  body_.resize(body_size_);
  // This writes as many bytes as ByteSizeLong counted and does not check for room, so the resize
  // comes first. It also relies on the sizes which that call cached, so proto must not change in
  // between.
  proto.SerializeWithCachedSizesToArray(body_.data());
}

tl::expected<void, FrameError> EncodedEvent::append_frames(FrameBatch& batch,
                                                           std::uint64_t sequence) const {
  // ServerMessage { session: SessionMessage { event: SessionEvent { sequence, body } } }, each
  // enclosing message written as its key and length in front of the one field it holds.
  const std::uint64_t event_size = 1 + varint_size(sequence) + body_size_;
  // Lengths are worked out from the inside, since each depends on what it encloses. With sequence
  // 300 and a body of 100 bytes, event_size is 1 + 2 + 100 = 103, session_size 1 + 1 + 103 = 105
  // and total 107, of which 7 bytes are head.
  const std::uint64_t session_size = 1 + varint_size(event_size) + event_size;
  const std::uint64_t total = 1 + varint_size(session_size) + session_size;
  // A body within the limit can still fail here, because the head adds its own bytes: a body of
  // exactly 16777216 bytes is serialized by the constructor but gives a larger total. The batch is
  // untouched on this path.
  if (total > MAX_MESSAGE_SIZE) {
    return tl::unexpected(FrameError{FrameError::MessageTooLarge{total, MAX_MESSAGE_SIZE}});
  }
  // Room for the worst case: three keys of 1 byte and three varints of up to 10 bytes, 33 bytes in
  // all.
  std::array<std::uint8_t, 3 * (1 + 10)> head{};
  std::uint8_t* out = head.data();
  *out++ = key<pb::ServerMessage::kSessionFieldNumber>(kLengthDelimited);
  // The bytes go from the outside in, the reverse of the size computation. Each length counts
  // everything after itself, the body included.
  out = put_varint(out, session_size);
  *out++ = key<pb::SessionMessage::kEventFieldNumber>(kLengthDelimited);
  out = put_varint(out, event_size);
  *out++ = key<pb::SessionEvent::kSequenceFieldNumber>(kVarint);
  out = put_varint(out, sequence);
  // head and body together are total bytes, which the test above has kept within what
  // append_message accepts. The body's fields follow the sequence directly as further fields of
  // the same SessionEvent.
  batch.append_message(std::span<const std::uint8_t>(head.data(), out), body_.span());
  return {};
}

}  // namespace vorn::proto
