// The typed messages the server sends on a control stream, and their conversion to the
// protobuf ServerMessage. The coordinator and the connection build these values; the
// connection converts each one just before encoding it. Plain values, no threading rules.
//
// Enumerations that reach a client are written as their position plus 1, so 0 always means
// "unspecified or unrecognized"; each one ends with an `Unrecognized` variant written as 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vorn/core/identifier.h"
#include "vorn/core/text.h"
#include "vorn/proto/wire.h"

namespace vorn::control::v0 {
class ServerMessage;
}  // namespace vorn::control::v0

namespace vorn::proto {

// ---- Enumerations ----

enum class SessionEndReason {
  SessionReplaced,
  ProtocolViolation,
  ServerShutdown,
  AccessRevoked,
  Unrecognized,
};

enum class SessionRejectReason {
  InvalidNickname,
  ServerFull,
  ServerUnavailable,
  AuthenticationRequired,
  PasswordRequired,
  InvalidPassword,
  InvalidInvite,
  InviteExpired,
  InviteExhausted,
  RateLimited,
  UnsupportedClient,
  Unrecognized,
};

enum class CommandError {
  Unsupported,
  RoomNotFound,
  AlreadyJoined,
  NotJoined,
  RoomFull,
  InvalidNickname,
  ServerUnavailable,
  ScreenShareAlreadyActive,
  PermissionDenied,
  InvalidBootstrap,
  LastAdmin,
  InvalidTarget,
  InvalidRoomName,
  InvalidRoomMessage,
  TargetUnsupported,
  Unrecognized,
};

// Debug forms: the variant names, as log events show them.
std::string_view debug(SessionEndReason reason) noexcept;
std::string_view debug(SessionRejectReason reason) noexcept;
std::string_view debug(CommandError error) noexcept;
std::ostream& operator<<(std::ostream& out, SessionEndReason reason);
std::ostream& operator<<(std::ostream& out, SessionRejectReason reason);
std::ostream& operator<<(std::ostream& out, CommandError error);

// Wire values: position plus 1, `Unrecognized` as 0.
int wire_value(SessionEndReason reason) noexcept;
int wire_value(SessionRejectReason reason) noexcept;
int wire_value(CommandError error) noexcept;

// The community's access mode, as sessions are shown it and as the state keeps it.
enum class AccessMode { Open, Protected };
std::string_view to_text(AccessMode mode) noexcept;  // "open", "protected"
enum class RoomCatalog { Configured, Managed };
// What happened to the invitation an opening presented.
enum class InviteAdmission { Claimed, NoUpgrade, Expired, Exhausted, NoMatch };

// ---- Records ----

struct Member {
  core::DeviceId device_id;
  core::Nickname nickname;
  friend bool operator==(const Member&, const Member&) = default;
};

struct RoomState {
  core::RoomId room_id;
  core::RoomName name;
  std::vector<Member> members;  // in device order
  std::optional<std::uint32_t> max_members;
  friend bool operator==(const RoomState&, const RoomState&) = default;
};

// The managed or configured catalog, or the one room of the personal layout.
using RoomLayout = std::variant<RoomCatalog, core::RoomId>;

struct CommunityInfo {
  core::RoomName host_version;
  std::optional<core::RoomName> name;
  friend bool operator==(const CommunityInfo&, const CommunityInfo&) = default;
};

struct RoleAssignment {
  core::DeviceId device_id;
  core::RoleId role_id;
  friend bool operator==(const RoleAssignment&, const RoleAssignment&) = default;
};

struct AccessSummary {
  AccessMode mode = AccessMode::Open;
  bool password_enabled = false;
  bool invites_enabled = false;
  friend bool operator==(const AccessSummary&, const AccessSummary&) = default;
};

struct SelfMutedState {
  core::DeviceId device_id;
  bool muted = false;
  friend bool operator==(const SelfMutedState&, const SelfMutedState&) = default;
};

// A share's source is always a device's screen.
struct ScreenShareSource {
  core::DeviceId device_id;
  friend bool operator==(const ScreenShareSource&, const ScreenShareSource&) = default;
};

struct ScreenShare {
  ScreenShareSource source;
  core::ScreenShareInstanceId instance_id;
  friend bool operator==(const ScreenShare&, const ScreenShare&) = default;
};

struct RoomMessageEntry {
  core::DeviceId device_id;
  core::RoomMessage text;
  friend bool operator==(const RoomMessageEntry&, const RoomMessageEntry&) = default;
};

struct JoinedRoomState {
  core::RoomId room_id;
  std::vector<SelfMutedState> self_muted;
  std::vector<ScreenShare> screen_shares;
  std::vector<RoomMessageEntry> messages;
  friend bool operator==(const JoinedRoomState&, const JoinedRoomState&) = default;
};

struct CommunitySnapshot {
  std::vector<Member> sessions;  // in the order the sessions opened
  std::vector<RoomState> rooms;  // in catalog order
  RoomLayout layout;
  CommunityInfo info;
  std::vector<RoleAssignment> roles;  // in device order
  bool bootstrap_available = false;
  std::vector<core::RoleDescriptor> role_definitions;
  std::vector<core::Permission> permissions;  // of the session's own role
  AccessSummary access;
  friend bool operator==(const CommunitySnapshot&, const CommunitySnapshot&) = default;
};

struct SessionOpened {
  std::uint64_t sequence = 0;
  core::DeviceId device_id;
  CommunitySnapshot community;
  std::optional<JoinedRoomState> joined_room;
  std::vector<std::string> features;  // the accepted feature texts
  std::optional<InviteAdmission> admission;
  friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
};

// ---- Command replies ----

template <class T>
using Outcome = tl::expected<T, CommandError>;

// The success of a command that returns nothing.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

struct DeviceRemoved {
  std::optional<core::InviteId> revoked_invite;
  friend bool operator==(const DeviceRemoved&, const DeviceRemoved&) = default;
};

struct InviteCreated {
  core::InviteId id;
  core::InviteToken token;
  friend bool operator==(const InviteCreated&, const InviteCreated&) = default;
};

struct Invite {
  core::InviteId id;
  std::uint64_t created_at = 0;  // Unix seconds
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_claims;
  std::uint32_t claims = 0;
  friend bool operator==(const Invite&, const Invite&) = default;
};

// One reply per client command, in the order of the commands.
namespace reply {
#define VORN_REPLY(Name, Success)                               \
  struct Name {                                                 \
    Outcome<Success> outcome;                                   \
    friend bool operator==(const Name&, const Name&) = default; \
  }
VORN_REPLY(CreateRoom, core::RoomId);
VORN_REPLY(JoinRoom, core::RoomId);
VORN_REPLY(LeaveRoom, core::RoomId);
VORN_REPLY(ChangeNickname, Done);
VORN_REPLY(DeleteRoom, core::RoomId);
VORN_REPLY(StartScreenShare, ScreenShare);
VORN_REPLY(StopScreenShare, Done);
VORN_REPLY(ClaimAdmin, Done);
VORN_REPLY(SetRole, Done);
VORN_REPLY(RemoveDevice, DeviceRemoved);
VORN_REPLY(CreateInvite, InviteCreated);
VORN_REPLY(ListInvites, std::vector<Invite>);
VORN_REPLY(RevokeInvite, Done);
VORN_REPLY(RevokeAllInvites, Done);
VORN_REPLY(EditRoom, core::RoomId);
VORN_REPLY(SetRoomMessage, Done);
VORN_REPLY(ClearRoomMessage, Done);
VORN_REPLY(MoveMember, Done);
#undef VORN_REPLY
}  // namespace reply

using CommandReply =
    std::variant<reply::CreateRoom, reply::JoinRoom, reply::LeaveRoom, reply::ChangeNickname,
                 reply::DeleteRoom, reply::StartScreenShare, reply::StopScreenShare,
                 reply::ClaimAdmin, reply::SetRole, reply::RemoveDevice, reply::CreateInvite,
                 reply::ListInvites, reply::RevokeInvite, reply::RevokeAllInvites, reply::EditRoom,
                 reply::SetRoomMessage, reply::ClearRoomMessage, reply::MoveMember>;

// ---- Events ----

namespace event {
struct SessionStarted {
  Member member;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct SessionEnded {
  core::DeviceId device_id;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct NicknameChanged {
  core::DeviceId device_id;
  core::Nickname nickname;
  friend bool operator==(const NicknameChanged&, const NicknameChanged&) = default;
};
struct MemberJoined {
  core::RoomId room_id;
  Member member;
  friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
};
struct MemberLeft {
  core::RoomId room_id;
  core::DeviceId device_id;
  friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
};
struct RoleChanged {
  core::DeviceId device_id;
  std::optional<core::RoleId> role;  // nothing when the role was cleared
  friend bool operator==(const RoleChanged&, const RoleChanged&) = default;
};
struct AccessChanged {
  AccessSummary access;
  friend bool operator==(const AccessChanged&, const AccessChanged&) = default;
};
struct RoomCreated {
  RoomState room;
  friend bool operator==(const RoomCreated&, const RoomCreated&) = default;
};
struct RoomUpdated {
  core::RoomId room_id;
  core::RoomName name;
  std::optional<std::uint32_t> max_members;
  friend bool operator==(const RoomUpdated&, const RoomUpdated&) = default;
};
struct RoomDeleted {
  core::RoomId room_id;
  friend bool operator==(const RoomDeleted&, const RoomDeleted&) = default;
};

struct RoomDetails {
  std::vector<SelfMutedState> self_muted;
  std::vector<ScreenShare> screen_shares;
  std::vector<RoomMessageEntry> messages;
  friend bool operator==(const RoomDetails&, const RoomDetails&) = default;
};
struct SelfMutedChanged {
  core::DeviceId device_id;
  bool muted = false;
  friend bool operator==(const SelfMutedChanged&, const SelfMutedChanged&) = default;
};
struct ScreenShareStarted {
  ScreenShare share;
  friend bool operator==(const ScreenShareStarted&, const ScreenShareStarted&) = default;
};
struct ScreenShareStopped {
  ScreenShare share;
  friend bool operator==(const ScreenShareStopped&, const ScreenShareStopped&) = default;
};
struct RoomMessageSet {
  RoomMessageEntry message;
  friend bool operator==(const RoomMessageSet&, const RoomMessageSet&) = default;
};
struct RoomMessageCleared {
  core::DeviceId device_id;
  friend bool operator==(const RoomMessageCleared&, const RoomMessageCleared&) = default;
};
}  // namespace event

using CommunityEvent =
    std::variant<event::SessionStarted, event::SessionEnded, event::NicknameChanged,
                 event::MemberJoined, event::MemberLeft, event::RoleChanged, event::AccessChanged,
                 event::RoomCreated, event::RoomUpdated, event::RoomDeleted>;

struct RoomEvent {
  core::RoomId room_id;
  std::variant<event::RoomDetails, event::SelfMutedChanged, event::ScreenShareStarted,
               event::ScreenShareStopped, event::RoomMessageSet, event::RoomMessageCleared>
      event;
  friend bool operator==(const RoomEvent&, const RoomEvent&) = default;
};

struct UnrecognizedEvent {
  friend bool operator==(const UnrecognizedEvent&, const UnrecognizedEvent&) = default;
};

using SessionEvent = std::variant<CommunityEvent, RoomEvent, UnrecognizedEvent>;

// ---- The message ----

struct ServerMessage {
  // Handshake
  struct Opened {
    SessionOpened opened;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  struct Rejected {
    SessionRejectReason reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Session
  struct CommandReply {
    std::uint64_t request_id;
    ::vorn::proto::CommandReply reply;
    friend bool operator==(const CommandReply&, const CommandReply&) = default;
  };
  struct Event {
    std::uint64_t sequence;
    SessionEvent event;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Closed {
    SessionEndReason reason;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Unrecognized {
    friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
  };

  std::variant<Opened, Rejected, CommandReply, Event, Closed, Unrecognized> value;

  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// Total: never fails. Consumes the typed value.
control::v0::ServerMessage to_proto_server_message(ServerMessage message);

// Wipes the secret texts a converted message may hold (an invitation token) and clears it.
void wipe_proto_server_message(control::v0::ServerMessage& message);

// Converts, encodes and frames in one step, wiping every intermediate copy.
tl::expected<FrameList, FrameError> encode_server_message(ServerMessage message);
// The same frames, added to a batch; on an error nothing is added.
tl::expected<void, FrameError> append_server_message(FrameBatch& batch, ServerMessage message);

// One event encoded once for every session it goes to. What differs per session is only the
// sequence number and the lengths and keys that enclose it; `append_frames` writes those
// around the shared bytes, and the result is byte for byte what encode_server_message gives
// for ServerMessage::Event{sequence, event}. Immutable once made, so one instance can sit in
// the queues of many connections on any threads. The typed event stays beside its bytes for
// readers of a queue that want the value (the run loop's tests).
class EncodedEvent {
 public:
  explicit EncodedEvent(SessionEvent event);
  static std::shared_ptr<const EncodedEvent> share(SessionEvent event) {
    return std::make_shared<const EncodedEvent>(std::move(event));
  }

  const SessionEvent& event() const { return event_; }
  // The encoded body's length: about what one recipient's frames of it take.
  std::size_t size() const { return body_size_; }

  // The frames of the event numbered `sequence`; MessageTooLarge (nothing added) when the
  // whole message would exceed MAX_MESSAGE_SIZE.
  tl::expected<void, FrameError> append_frames(FrameBatch& batch, std::uint64_t sequence) const;

 private:
  SessionEvent event_;
  std::size_t body_size_ = 0;  // known even when too large to keep
  // The encoded fields of the event after its sequence number; empty when body_size_ >
  // MAX_MESSAGE_SIZE.
  platform::crypto::SecureBytes body_;
};

}  // namespace vorn::proto
