// Typed client requests: the validated form of a decoded client message that the coordinator
// consumes. Validation checks form only (required fields present, identifier sizes, nonzero
// limits, invitation texts); names, nicknames and messages are judged where they are used.
// Validation takes the decoded message by value, so whatever it does not keep is released
// (secrets wiped) when it returns. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"
#include "vorn/core/client_message.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::core {

// Capabilities a client announces when it opens a session.
enum class ClientFeature : std::uint8_t { MoveMembers };
std::string_view feature_name(ClientFeature feature) noexcept;

// A set of features: each at most once, iterated in the order of the enumeration.
class ClientFeatureSet {
 public:
  void insert(ClientFeature feature) noexcept { bits_ |= bit(feature); }
  bool contains(ClientFeature feature) const noexcept { return (bits_ & bit(feature)) != 0; }
  bool empty() const noexcept { return bits_ == 0; }
  std::vector<ClientFeature> to_vector() const;
  friend bool operator==(const ClientFeatureSet&, const ClientFeatureSet&) = default;

 private:
  static constexpr std::uint32_t bit(ClientFeature f) { return 1u << static_cast<unsigned>(f); }
  std::uint32_t bits_ = 0;
};

// Known features among the announced texts (exact bytes); every other text is ignored.
ClientFeatureSet collect_client_features(std::span<const std::string> texts);
// The texts of the features in the set, in set order.
std::vector<std::string> client_feature_names(const ClientFeatureSet& features);

// Why a decoded message is not a valid request. Paths are fixed texts naming the field.
struct ControlFieldError {
  struct MissingField {
    std::string_view path;
    bool operator==(const MissingField&) const = default;
  };
  struct InvalidLength {
    std::string_view type;  // "RoomId", "ScreenShareInstanceId" or "DeviceId"
    std::size_t expected;
    std::size_t received;
    bool operator==(const InvalidLength&) const = default;
  };
  struct InvalidField {
    std::string_view path;
    bool operator==(const InvalidField&) const = default;
  };

  std::variant<MissingField, InvalidLength, InvalidField> detail;

  static ControlFieldError missing(std::string_view path) { return {MissingField{path}}; }
  static ControlFieldError invalid(std::string_view path) { return {InvalidField{path}}; }
  // Names the variant and its data, for logs and tests; not shown to clients.
  std::string debug() const;
  bool operator==(const ControlFieldError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ControlFieldError& error);

// The opening of a session, the first request of a connection.
struct SessionOpening {
  std::string nickname;  // present, possibly empty; judged when the session opens
  std::optional<platform::crypto::SecretString> password;
  std::optional<InviteToken> invite;
  std::optional<std::string> user_agent;  // 1..=128 printable ASCII bytes
  ClientFeatureSet features;
};

// A command a session sends; it gets a reply.
struct ClientCommand {
  struct CreateRoom {
    std::string name;
    std::optional<std::uint32_t> max_members;  // nonzero when set
  };
  struct JoinRoom {
    RoomId room_id;
  };
  struct LeaveRoom {};
  struct ChangeNickname {
    std::string nickname;
  };
  struct DeleteRoom {
    RoomId room_id;
  };
  struct StartScreenShare {};
  struct StopScreenShare {
    ScreenShareInstanceId instance_id;
  };
  struct ClaimAdmin {
    platform::crypto::SecretString secret;
  };
  struct SetRole {
    DeviceId device_id;
    std::optional<RoleId> role;  // none: clear the device's role
  };
  struct RemoveDevice {
    DeviceId device_id;
  };
  struct CreateInvite {
    std::optional<std::uint64_t> expires_at;  // Unix seconds
    std::optional<std::uint32_t> max_claims;  // nonzero when set
  };
  struct ListInvites {};
  struct RevokeInvite {
    InviteId id;
  };
  struct RevokeAllInvites {};
  struct EditRoom {
    RoomId room_id;
    std::string name;
    std::optional<std::uint32_t> max_members;  // nonzero when set; none: no limit
  };
  struct SetRoomMessage {
    std::string text;
  };
  struct ClearRoomMessage {};
  struct MoveMember {
    DeviceId device_id;
    std::optional<RoomId> destination;  // none: out of every room
  };

  using Variant = std::variant<CreateRoom, JoinRoom, LeaveRoom, ChangeNickname, DeleteRoom,
                               StartScreenShare, StopScreenShare, ClaimAdmin, SetRole, RemoveDevice,
                               CreateInvite, ListInvites, RevokeInvite, RevokeAllInvites, EditRoom,
                               SetRoomMessage, ClearRoomMessage, MoveMember>;
  Variant value;

  // The command's protocol field name ("create_room", ...), for logs.
  std::string_view name() const noexcept;
};

// A request of an open session.
struct SessionAction {
  struct Command {
    std::uint64_t request_id;
    ClientCommand command;
  };
  struct SetSelfMuted {
    bool muted;
  };
  std::variant<Command, SetSelfMuted> value;
};

// OpenSession, then Session.
using ClientRequest = std::variant<SessionOpening, SessionAction>;

tl::expected<ClientRequest, ControlFieldError> into_request(ClientMessage message);
tl::expected<SessionOpening, ControlFieldError> validate_open_session(msg::OpenSession open);
tl::expected<SessionAction, ControlFieldError> validate_session_request(
    msg::SessionRequest request);
tl::expected<ClientCommand, ControlFieldError> validate_command(msg::Command command);

// Identifier messages to identifiers: an absent value is MissingField "<Type>.value", a value
// of another size InvalidLength.
tl::expected<RoomId, ControlFieldError> convert_room_id(const msg::RoomId& id);
tl::expected<ScreenShareInstanceId, ControlFieldError> convert_screen_share_instance_id(
    const msg::ScreenShareInstanceId& id);
tl::expected<DeviceId, ControlFieldError> convert_device_id(const msg::DeviceId& id);
// The role-id rule; a refusal is InvalidField "role_id.value".
tl::expected<RoleId, ControlFieldError> validate_role_id(msg::RoleId&& id);

}  // namespace vorn::core
