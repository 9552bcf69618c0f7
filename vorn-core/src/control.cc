/*
 * Turns decoded client messages into checked request values and refuses a message at its first bad
 * field. Control starts in into_request, which separates the session handshake from a session
 * request; a request carrying a command goes on through validate_session_request and
 * validate_command to the validate overload for that command type. Messages travel down this path
 * by value or as rvalues, so accepted texts are moved into the result. A refusal comes back up
 * unchanged as a ControlFieldError, and nothing is kept between calls.
 */
#include "vorn/core/control.h"

#include <fmt/format.h>

namespace vorn::core {
namespace {

using Error = ControlFieldError;

tl::unexpected<Error> missing(std::string_view path) {
  return tl::make_unexpected(Error::missing(path));
}
tl::unexpected<Error> invalid(std::string_view path) {
  return tl::make_unexpected(Error::invalid(path));
}

// Shared by the three convert functions below. An unset value is reported as missing at
// `value_path`, while a value that is set but empty goes on to from_slice.
template <class Id, class Message>
tl::expected<Id, Error> convert_identifier(const Message& message, std::string_view type,
                                           std::string_view value_path) {
  if (!message.value) return missing(value_path);
  const auto& bytes = *message.value;
  // The bytes are viewed in place as uint8_t, so `bytes` must outlive only this call.
  auto id =
      Id::from_slice(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // A refusal by from_slice is reported as a length error carrying the size wanted and the size
  // received.
  if (!id) {
    return tl::make_unexpected(Error{Error::InvalidLength{type, Id::kSize, bytes.size()}});
  }
  return *id;
}

// A present nested identifier message, or MissingField at `path`.
template <class Id, class Message, class Convert>
tl::expected<Id, Error> required_identifier(const std::optional<Message>& message,
                                            std::string_view path, Convert convert) {
  // Two paths tell an absent message from a hollow one: join_room without room_id gives
  // "join_room.room_id", whereas a room_id whose value is unset gives "RoomId.value" from
  // `convert`.
  if (!message) return missing(path);
  return convert(*message);
}

// Accepts 1 to 128 bytes of printable ASCII, space (0x20) through tilde (0x7e). Tabs, line breaks
// and the bytes of non-ASCII UTF-8 characters are refused.
bool valid_user_agent(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // The cast makes the range test independent of whether char is signed: byte 0xc3 compares as
    // 195.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

using CC = ClientCommand;

tl::expected<CC, Error> command(CC::Variant value) { return CC{std::move(value)}; }

// The name is tested here only for presence. A limit of zero is refused, and any other max_members
// is carried on unchanged.
tl::expected<CC, Error> validate(msg::CreateRoomCommand&& c) {
  if (!c.name) return missing("create_room.name");
  if (c.max_members == 0u) return invalid("create_room.max_members");
  return command(CC::CreateRoom{std::move(*c.name), c.max_members});
}

tl::expected<CC, Error> validate(msg::JoinRoomCommand&& c) {
  auto id = required_identifier<RoomId>(c.room_id, "join_room.room_id", convert_room_id);
  if (!id) return tl::make_unexpected(id.error());
  return command(CC::JoinRoom{*id});
}

tl::expected<CC, Error> validate(msg::LeaveRoomCommand&&) { return command(CC::LeaveRoom{}); }

tl::expected<CC, Error> validate(msg::ChangeNicknameCommand&& c) {
  if (!c.nickname) return missing("change_nickname.nickname");
  return command(CC::ChangeNickname{std::move(*c.nickname)});
}

tl::expected<CC, Error> validate(msg::DeleteRoomCommand&& c) {
  auto id = required_identifier<RoomId>(c.room_id, "delete_room.room_id", convert_room_id);
  if (!id) return tl::make_unexpected(id.error());
  return command(CC::DeleteRoom{*id});
}

tl::expected<CC, Error> validate(msg::StartScreenShareCommand&&) {
  return command(CC::StartScreenShare{});
}

tl::expected<CC, Error> validate(msg::StopScreenShareCommand&& c) {
  auto id = required_identifier<ScreenShareInstanceId>(
      c.instance_id, "stop_screen_share.instance_id", convert_screen_share_instance_id);
  if (!id) return tl::make_unexpected(id.error());
  return command(CC::StopScreenShare{*id});
}

// This step cannot refuse: the secret is handed on as it came, for the receiver of the command to
// judge.
tl::expected<CC, Error> validate(msg::ClaimAdminCommand&& c) {
  return command(CC::ClaimAdmin{std::move(c.secret)});
}

tl::expected<CC, Error> validate(msg::SetRoleCommand&& c) {
  auto device = required_identifier<DeviceId>(c.device_id, "set_role.device_id", convert_device_id);
  if (!device) return tl::make_unexpected(device.error());
  // An absent change must be refused before the alternatives are looked at, because an empty
  // `role` below is itself a meaningful result.
  if (!c.change) return missing("set_role.change");
  std::optional<RoleId> role;
  // Only the RoleId alternative fills `role`. Another alternative leaves it empty, so SetRole then
  // carries the device with no role.
  if (auto* given = std::get_if<msg::RoleId>(&*c.change)) {
    auto parsed = validate_role_id(std::move(*given));
    if (!parsed) return tl::make_unexpected(parsed.error());
    role = std::move(*parsed);
  }
  return command(CC::SetRole{*device, std::move(role)});
}

tl::expected<CC, Error> validate(msg::RemoveDeviceCommand&& c) {
  auto device =
      required_identifier<DeviceId>(c.device_id, "remove_device.device_id", convert_device_id);
  if (!device) return tl::make_unexpected(device.error());
  return command(CC::RemoveDevice{*device});
}

tl::expected<CC, Error> validate(msg::CreateInviteCommand&& c) {
  if (!c.limits) return missing("create_invite.limits");
  // The path names the nested limits message, not the command: zero claims gives
  // "invite_limits.max_claims", while absent limits give "create_invite.limits".
  if (c.limits->max_claims == 0u) return invalid("invite_limits.max_claims");
  return command(CC::CreateInvite{c.limits->expires_at, c.limits->max_claims});
}

tl::expected<CC, Error> validate(msg::ListInvitesCommand&&) { return command(CC::ListInvites{}); }

tl::expected<CC, Error> validate(msg::RevokeInviteCommand&& c) {
  // There is no separate presence check. An empty id fails the 32-character rule in parse and is
  // therefore reported as invalid, not as missing.
  auto id = InviteId::parse(std::move(c.id));
  if (!id) return invalid("revoke_invite.id");
  return command(CC::RevokeInvite{std::move(*id)});
}

tl::expected<CC, Error> validate(msg::RevokeAllInvitesCommand&&) {
  return command(CC::RevokeAllInvites{});
}

// Fields are checked in the order room_id, name, max_members, so a command with several faults
// reports just the first of them.
tl::expected<CC, Error> validate(msg::EditRoomCommand&& c) {
  auto id = required_identifier<RoomId>(c.room_id, "edit_room.room_id", convert_room_id);
  if (!id) return tl::make_unexpected(id.error());
  if (!c.name) return missing("edit_room.name");
  if (c.max_members == 0u) return invalid("edit_room.max_members");
  return command(CC::EditRoom{*id, std::move(*c.name), c.max_members});
}

tl::expected<CC, Error> validate(msg::SetRoomMessageCommand&& c) {
  if (!c.text) return missing("set_room_message.text");
  return command(CC::SetRoomMessage{std::move(*c.text)});
}

tl::expected<CC, Error> validate(msg::ClearRoomMessageCommand&&) {
  return command(CC::ClearRoomMessage{});
}

tl::expected<CC, Error> validate(msg::MoveMemberCommand&& c) {
  auto device =
      required_identifier<DeviceId>(c.device_id, "move_member.device_id", convert_device_id);
  if (!device) return tl::make_unexpected(device.error());
  // As with set_role, absence is an error of its own, since a command with an empty destination is
  // accepted below.
  if (!c.destination) return missing("move_member.destination");
  std::optional<RoomId> destination;
  // A RoomId alternative must convert, or the whole command is refused. Another alternative leaves
  // `destination` empty, which MoveMember carries as no target room.
  if (auto* room = std::get_if<msg::RoomId>(&*c.destination)) {
    auto id = convert_room_id(*room);
    if (!id) return tl::make_unexpected(id.error());
    destination = *id;
  }
  return command(CC::MoveMember{*device, destination});
}

}  // namespace

// These texts are what collect_client_features compares against, so changing one changes which
// client texts are recognised. The switch has no default, which lets a compiler warn about an
// enumerator without a name.
std::string_view feature_name(ClientFeature feature) noexcept {
  switch (feature) {
    case ClientFeature::MoveMembers:
      return "move-members";
  }
  return "unknown";
}

// Each feature needs its own line here; one that is left out also vanishes from
// client_feature_names. The order of the lines fixes the order of the result.
std::vector<ClientFeature> ClientFeatureSet::to_vector() const {
  std::vector<ClientFeature> out;
  if (contains(ClientFeature::MoveMembers)) out.push_back(ClientFeature::MoveMembers);
  return out;
}

// Texts that match no feature name are skipped, not refused, so a client may announce features
// this code does not know. The match is exact: "Move-Members" is ignored.
ClientFeatureSet collect_client_features(std::span<const std::string> texts) {
  ClientFeatureSet set;
  for (const auto& text : texts) {
    if (text == feature_name(ClientFeature::MoveMembers)) set.insert(ClientFeature::MoveMembers);
  }
  return set;
}

std::vector<std::string> client_feature_names(const ClientFeatureSet& features) {
  std::vector<std::string> names;
  for (auto feature : features.to_vector()) names.emplace_back(feature_name(feature));
  return names;
}

// Doubled braces are fmt's escape for literal ones. A device id of 5 bytes reads as InvalidLength
// { type: "DeviceId", expected: 32, received: 5 }. The last branch reads type, expected and
// received, so a new alternative lacking those members stops the build.
std::string ControlFieldError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MissingField>) {
          return fmt::format("MissingField(\"{}\")", e.path);
        } else if constexpr (std::is_same_v<E, InvalidField>) {
          return fmt::format("InvalidField(\"{}\")", e.path);
        } else {
          return fmt::format("InvalidLength {{ type: \"{}\", expected: {}, received: {} }}", e.type,
                             e.expected, e.received);
        }
      },
      detail);
}

std::ostream& operator<<(std::ostream& out, const ControlFieldError& error) {
  return out << error.debug();
}

std::string_view ClientCommand::name() const noexcept {
  // Indexed by the alternative held, so the names must stand in the same order as the alternatives
  // of Variant. The assertion below compares only the counts; two swapped names would still
  // compile.
  static constexpr std::string_view kNames[] = {
      "create_room",        "join_room",          "leave_room",        "change_nickname",
      "delete_room",        "start_screen_share", "stop_screen_share", "claim_admin",
      "set_role",           "remove_device",      "create_invite",     "list_invites",
      "revoke_invite",      "revoke_all_invites", "edit_room",         "set_room_message",
      "clear_room_message", "move_member"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value.index()];
}

// The path passed here names the message type, so the same "RoomId.value" is reported whichever
// command held the id.
tl::expected<RoomId, ControlFieldError> convert_room_id(const msg::RoomId& id) {
  return convert_identifier<RoomId>(id, "RoomId", "RoomId.value");
}

tl::expected<ScreenShareInstanceId, ControlFieldError> convert_screen_share_instance_id(
    const msg::ScreenShareInstanceId& id) {
  return convert_identifier<ScreenShareInstanceId>(id, "ScreenShareInstanceId",
                                                   "ScreenShareInstanceId.value");
}

tl::expected<DeviceId, ControlFieldError> convert_device_id(const msg::DeviceId& id) {
  return convert_identifier<DeviceId>(id, "DeviceId", "DeviceId.value");
}

// Takes over the text of `id`. The refusal path is "role_id.value" for an empty, overlong or badly
// spelled role alike.
tl::expected<RoleId, ControlFieldError> validate_role_id(msg::RoleId&& id) {
  auto role = RoleId::parse(std::move(id.value));
  if (!role) return invalid("role_id.value");
  return std::move(*role);
}

tl::expected<ClientCommand, ControlFieldError> validate_command(msg::Command command) {
  if (!command.command) return missing("command.command");
  // The visit selects a validate overload by the type of the alternative. A command type added to
  // the message without a matching overload above therefore fails to compile.
  return std::visit([](auto&& c) { return validate(std::move(c)); }, std::move(*command.command));
}

// Only the nickname is required. An absent invite or user agent stays unset, but one that is
// present and malformed refuses the whole opening. The password is passed on without a check, and
// unrecognised features do not cause a refusal.
tl::expected<SessionOpening, ControlFieldError> validate_open_session(msg::OpenSession open) {
  if (!open.nickname) return missing("open_session.nickname");
  std::optional<InviteToken> invite;
  if (open.invite) {
    auto token = InviteToken::parse(std::move(*open.invite));
    if (!token) return invalid("open_session.invite");
    invite = std::move(*token);
  }
  if (open.user_agent && !valid_user_agent(*open.user_agent)) {
    return invalid("open_session.user_agent");
  }
  SessionOpening opening;
  opening.nickname = std::move(*open.nickname);
  opening.password = std::move(open.password);
  opening.invite = std::move(invite);
  opening.user_agent = std::move(open.user_agent);
  opening.features = collect_client_features(open.features);
  return opening;
}

tl::expected<SessionAction, ControlFieldError> validate_session_request(
    msg::SessionRequest request) {
  if (!request.request) return missing("session_request.request");
  if (auto* command_request = std::get_if<msg::CommandRequest>(&*request.request)) {
    // Both parts must be present before the command is examined, so a missing request_id is
    // reported ahead of any fault inside the command.
    if (!command_request->request_id) return missing("command_request.request_id");
    if (!command_request->command) return missing("command_request.command");
    auto command = validate_command(std::move(*command_request->command));
    if (!command) return tl::make_unexpected(command.error());
    // Only the command member was moved from above, so request_id can still be read here.
    return SessionAction{SessionAction::Command{*command_request->request_id, std::move(*command)}};
  }
  // std::get throws when another alternative is held. A further kind of session request would need
  // its own branch before this line, and a further status kind one before the next std::get.
  auto& status = std::get<msg::StatusUpdate>(*request.request);
  if (!status.update) return missing("status_update.update");
  const auto& self_muted = std::get<msg::SelfMutedStatus>(*status.update);
  // Presence is tested apart from the value, so an unset flag is refused and not taken for false.
  if (!self_muted.muted) return missing("self_muted.muted");
  return SessionAction{SessionAction::SetSelfMuted{*self_muted.muted}};
}

// The position in ClientRequest tells the two results apart: 0 holds a SessionOpening and 1 a
// SessionAction. Reordering the alternatives of ClientRequest would break both returns.
tl::expected<ClientRequest, ControlFieldError> into_request(ClientMessage message) {
  if (!message.message) return missing("ClientMessage.message");
  if (auto* handshake = std::get_if<msg::ClientHandshake>(&*message.message)) {
    if (!handshake->message) return missing("ClientHandshake.message");
    // std::get on the moved variant yields an rvalue, so the opening's texts move into
    // validate_open_session.
    auto opening =
        validate_open_session(std::get<msg::OpenSession>(std::move(*handshake->message)));
    if (!opening) return tl::make_unexpected(opening.error());
    return ClientRequest{std::in_place_index<0>, std::move(*opening)};
  }
  auto action =
      validate_session_request(std::get<msg::SessionRequest>(std::move(*message.message)));
  if (!action) return tl::make_unexpected(action.error());
  return ClientRequest{std::in_place_index<1>, std::move(*action)};
}

}  // namespace vorn::core
