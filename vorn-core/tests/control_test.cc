/*
 * Feeds hand-built wire messages to into_request and checks the typed request or the
 * ControlFieldError that comes back. The builders below wrap a payload in its outer layers, so a
 * test states only the part it is about. Refusals are listed in one table, while accepted
 * openings, commands and status updates are taken apart field by field. A separate test looks at
 * what remains in a message after a refusal, and the last one exercises the feature-name functions
 * directly.
 */
#include "vorn/core/control.h"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using E = ControlFieldError;
using platform::crypto::SecretString;

// Wraps an opening as alternative 0, the handshake. Alternatives are chosen by position, so
// reordering the message's variant would break this builder and request.
msg::ClientMessage opening(msg::OpenSession open) {
  msg::ClientHandshake handshake;
  handshake.message.emplace(std::move(open));
  msg::ClientMessage message;
  message.message.emplace(std::in_place_index<0>, std::move(handshake));
  return message;
}

// A nickname is supplied by default because its absence is reported ahead of a bad invite, which
// would hide the fault a case is after.
msg::OpenSession open_with_nickname(std::string nickname = "nick") {
  msg::OpenSession open;
  open.nickname = std::move(nickname);
  return open;
}

// Wraps a session request as alternative 1 of the client message.
msg::ClientMessage request(msg::SessionRequest session) {
  msg::ClientMessage message;
  message.message.emplace(std::in_place_index<1>, std::move(session));
  return message;
}

// A variant of nullopt still produces a Command, only with nothing inside it. That leads to the
// error for "command.command", not the one for "command_request.command". The default id 7 is the
// value that CommandsCarryTheirValues expects back.
msg::ClientMessage command(std::optional<msg::CommandVariant> variant,
                           std::optional<std::uint64_t> request_id = 7) {
  msg::CommandRequest command_request;
  command_request.request_id = request_id;
  command_request.command = msg::Command{std::move(variant)};
  msg::SessionRequest session;
  session.request.emplace(std::in_place_index<0>, std::move(command_request));
  return request(std::move(session));
}

// Builds an id of any byte count, right or wrong. id_of<Id>(0) has a value that is present but
// empty, whereas Id{} has no value at all, and the two are refused with different errors.
template <class Id>
Id id_of(std::size_t size) {
  return Id{std::string(size, '\x2a')};
}

// The default gives valid lower-case hex. Cases that need bad digits pass 'A', 'F' or 'g'.
std::string hex(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(ClientRequestValidation, RefusalsNameTheirField) {
  struct Case {
    const char* label;
    msg::ClientMessage message;
    E error;
  };
  std::vector<Case> cases;
  // Takes message and error by value so that both can be moved into the table.
  auto add = [&](const char* label, msg::ClientMessage message, E error) {
    cases.push_back({label, std::move(message), std::move(error)});
  };

  add("empty message", msg::ClientMessage{}, E::missing("ClientMessage.message"));
  {
    msg::ClientMessage m;
    m.message.emplace(std::in_place_index<0>, msg::ClientHandshake{});
    add("handshake without opening", std::move(m), E::missing("ClientHandshake.message"));
  }
  {
    // Two faults at once: no nickname and a malformed invite. The expected error fixes which is
    // reported.
    msg::OpenSession open;
    open.invite = SecretString("BAD");
    add("no nickname wins over bad invite", opening(std::move(open)),
        E::missing("open_session.nickname"));
  }
  // One fault each: upper-case digits, one digit short, one digit too many, and the right length
  // with a letter outside hex.
  for (auto bad : {hex(64, 'A'), hex(63), hex(65), hex(64, 'g')}) {
    auto open = open_with_nickname();
    open.invite = SecretString(bad);
    add("bad invite", opening(std::move(open)), E::invalid("open_session.invite"));
  }
  // In turn: one byte over the 128 that OpeningKeepsWhatWasSent accepts, empty, a control
  // character inside, and a non-ASCII letter.
  for (auto bad : {std::string(129, 'u'), std::string(), std::string("agent\t1"),
                   std::string("caf\xc3\xa9")}) {
    auto open = open_with_nickname();
    open.user_agent = bad;
    add("bad user agent", opening(std::move(open)), E::invalid("open_session.user_agent"));
  }

  add("session request without request", request(msg::SessionRequest{}),
      E::missing("session_request.request"));
  {
    // This CommandRequest lacks both its id and its command, so the expected error shows that the
    // id is looked at first.
    msg::SessionRequest session;
    session.request.emplace(std::in_place_index<0>, msg::CommandRequest{});
    add("request id checked before command", request(std::move(session)),
        E::missing("command_request.request_id"));
  }
  {
    // With the id filled in, the absent command is the next thing reported.
    msg::CommandRequest command_request;
    command_request.request_id = 1;
    msg::SessionRequest session;
    session.request.emplace(std::in_place_index<0>, std::move(command_request));
    add("no command", request(std::move(session)), E::missing("command_request.command"));
  }
  add("empty command", command(std::nullopt), E::missing("command.command"));
  {
    msg::SessionRequest session;
    session.request.emplace(std::in_place_index<1>, msg::StatusUpdate{});
    add("status without update", request(std::move(session)), E::missing("status_update.update"));
  }
  {
    // The update is present but its flag is unset, which must not be taken to mean false.
    msg::StatusUpdate status;
    status.update.emplace(msg::SelfMutedStatus{});
    msg::SessionRequest session;
    session.request.emplace(std::in_place_index<1>, std::move(status));
    add("self muted without muted", request(std::move(session)), E::missing("self_muted.muted"));
  }

  add("create_room no name", command(msg::CreateRoomCommand{std::nullopt, 3}),
      E::missing("create_room.name"));
  // Zero is refused as a limit, while an absent limit is accepted and stays absent, as
  // CommandsCarryTheirValues shows.
  add("create_room zero limit", command(msg::CreateRoomCommand{"r", 0}),
      E::invalid("create_room.max_members"));
  add("join_room no id", command(msg::JoinRoomCommand{}), E::missing("join_room.room_id"));
  // An absent id is named after the command's field, as in the case above, but an id without a
  // value is named after its type.
  add("join_room no value", command(msg::JoinRoomCommand{msg::RoomId{}}),
      E::missing("RoomId.value"));
  // InvalidLength carries the type name, the expected length and the received length: here 16
  // expected and 15 received.
  add("join_room 15 bytes", command(msg::JoinRoomCommand{id_of<msg::RoomId>(15)}),
      E{E::InvalidLength{"RoomId", 16, 15}});
  add("change_nickname absent", command(msg::ChangeNicknameCommand{}),
      E::missing("change_nickname.nickname"));
  add("delete_room no id", command(msg::DeleteRoomCommand{}), E::missing("delete_room.room_id"));
  add("delete_room 17 bytes", command(msg::DeleteRoomCommand{id_of<msg::RoomId>(17)}),
      E{E::InvalidLength{"RoomId", 16, 17}});
  add("stop_screen_share no id", command(msg::StopScreenShareCommand{}),
      E::missing("stop_screen_share.instance_id"));
  add("stop_screen_share no value",
      command(msg::StopScreenShareCommand{msg::ScreenShareInstanceId{}}),
      E::missing("ScreenShareInstanceId.value"));
  // A value that is present but empty is a length error with 0 received, not a missing value.
  add("stop_screen_share empty value",
      command(msg::StopScreenShareCommand{id_of<msg::ScreenShareInstanceId>(0)}),
      E{E::InvalidLength{"ScreenShareInstanceId", 16, 0}});
  add("set_role no device", command(msg::SetRoleCommand{}), E::missing("set_role.device_id"));
  // Sixteen bytes would fit a room id, but a device id needs 32. The change itself is valid, so
  // only the length can cause the refusal.
  add("set_role 16-byte device",
      command(msg::SetRoleCommand{id_of<msg::DeviceId>(16), msg::ClearRole{}}),
      E{E::InvalidLength{"DeviceId", 32, 16}});
  add("set_role no change", command(msg::SetRoleCommand{id_of<msg::DeviceId>(32), std::nullopt}),
      E::missing("set_role.change"));
  add("set_role upper-case role",
      command(msg::SetRoleCommand{id_of<msg::DeviceId>(32), msg::RoleId{"Admin"}}),
      E::invalid("role_id.value"));
  // A role with no text is invalid rather than missing, unlike the ids above.
  add("set_role empty role", command(msg::SetRoleCommand{id_of<msg::DeviceId>(32), msg::RoleId{}}),
      E::invalid("role_id.value"));
  add("remove_device no device", command(msg::RemoveDeviceCommand{}),
      E::missing("remove_device.device_id"));
  add("remove_device no value", command(msg::RemoveDeviceCommand{msg::DeviceId{}}),
      E::missing("DeviceId.value"));
  add("create_invite no limits", command(msg::CreateInviteCommand{}),
      E::missing("create_invite.limits"));
  // The limits are present, but the claim count is zero. Leaving the count out would be accepted.
  add("create_invite zero claims",
      command(msg::CreateInviteCommand{msg::InviteLimits{std::nullopt, 0}}),
      E::invalid("invite_limits.max_claims"));
  // The invite id is left unset here, and that is reported as invalid, not missing.
  add("revoke_invite empty id", command(msg::RevokeInviteCommand{}),
      E::invalid("revoke_invite.id"));
  add("revoke_invite upper case", command(msg::RevokeInviteCommand{hex(32, 'F')}),
      E::invalid("revoke_invite.id"));
  add("edit_room no id", command(msg::EditRoomCommand{}), E::missing("edit_room.room_id"));
  // The name is absent and the limit is zero, so this fixes that the name is checked first.
  add("edit_room no name wins over zero limit",
      command(msg::EditRoomCommand{id_of<msg::RoomId>(16), std::nullopt, 0}),
      E::missing("edit_room.name"));
  add("edit_room zero limit", command(msg::EditRoomCommand{id_of<msg::RoomId>(16), "n", 0}),
      E::invalid("edit_room.max_members"));
  add("set_room_message absent", command(msg::SetRoomMessageCommand{}),
      E::missing("set_room_message.text"));
  add("move_member no device", command(msg::MoveMemberCommand{}),
      E::missing("move_member.device_id"));
  add("move_member no destination",
      command(msg::MoveMemberCommand{id_of<msg::DeviceId>(32), std::nullopt}),
      E::missing("move_member.destination"));
  // The destination's room id goes through the same length rule as the other room ids: 16
  // expected, 1 received.
  add("move_member bad room",
      command(msg::MoveMemberCommand{id_of<msg::DeviceId>(32), id_of<msg::RoomId>(1)}),
      E{E::InvalidLength{"RoomId", 16, 1}});

  // The reference is not const because each message is moved into into_request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = into_request(std::move(c.message));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error();
  }
}

TEST(ClientRequestValidation, OpeningKeepsWhatWasSent) {
  // The nickname is empty on purpose: into_request requires it to be present but does not judge
  // its content, which Nickname::parse would refuse.
  auto open = open_with_nickname("");
  open.password = SecretString("hunter2");
  open.invite = SecretString(hex(64, 'b'));
  // 128 bytes is the longest accepted user agent, and '~' is the last printable ASCII character.
  open.user_agent = std::string(128, '~');
  // Feature names match by exact case, repeats collapse and unknown names are dropped, so four
  // entries leave a single feature.
  open.features = {"move-members", "Move-Members", "move-members", "other"};
  auto result = into_request(opening(std::move(open)));
  ASSERT_TRUE(result) << result.error();
  auto& opened = std::get<SessionOpening>(*result);
  EXPECT_EQ(opened.nickname, "");
  ASSERT_TRUE(opened.password);
  EXPECT_EQ(opened.password->expose(), "hunter2");
  ASSERT_TRUE(opened.invite);
  EXPECT_EQ(invite_token_text(*opened.invite), hex(64, 'b'));
  EXPECT_EQ(opened.user_agent, std::string(128, '~'));
  EXPECT_EQ(client_feature_names(opened.features), std::vector<std::string>{"move-members"});

  // Optional fields that were not sent must come out unset rather than as empty values.
  auto bare = into_request(opening(open_with_nickname()));
  ASSERT_TRUE(bare);
  const auto& plain = std::get<SessionOpening>(*bare);
  EXPECT_FALSE(plain.password || plain.invite || plain.user_agent);
  EXPECT_TRUE(plain.features.empty());
}

TEST(ClientRequestValidation, RefusedOpeningLeavesNoSecretBehind) {
  auto open = open_with_nickname();
  // The password itself is acceptable, so this shows that a refusal over the invite clears the
  // password too.
  open.password = SecretString("hunter2");
  open.invite = SecretString("not a token");
  auto message = opening(std::move(open));
  ASSERT_FALSE(into_request(std::move(message)));
  // The caller's copy was moved into validation; nothing of the secret stays with it.
  const auto& kept = std::get<msg::OpenSession>(*std::get<0>(*message.message).message);
  // Either state will do, because a moved-from optional stays engaged and holds a moved-from
  // value.
  EXPECT_TRUE(!kept.password || kept.password->empty());
  EXPECT_TRUE(!kept.invite || kept.invite->empty());
}

TEST(ClientRequestValidation, CommandsCarryTheirValues) {
  const auto room_bytes = std::string(16, '\x01');
  // Unwraps the request down to its command and checks the id on the way. EXPECT is used because
  // gtest's ASSERT macros need a function that returns void.
  auto check = [](msg::ClientMessage message, std::uint64_t request_id) {
    auto result = into_request(std::move(message));
    EXPECT_TRUE(result) << (result ? "" : result.error().debug());
    auto& action = std::get<SessionAction>(*result);
    auto& cmd = std::get<SessionAction::Command>(action.value);
    EXPECT_EQ(cmd.request_id, request_id);
    return std::move(cmd.command);
  };

  // An empty room name and request id 0 both pass, since what counts here is that they are
  // present.
  auto create = check(command(msg::CreateRoomCommand{"", std::nullopt}, 0), 0);
  ASSERT_TRUE(std::holds_alternative<ClientCommand::CreateRoom>(create.value));
  EXPECT_EQ(std::get<ClientCommand::CreateRoom>(create.value).max_members, std::nullopt);
  EXPECT_EQ(create.name(), "create_room");

  auto join = check(command(msg::JoinRoomCommand{msg::RoomId{room_bytes}}), 7);
  EXPECT_EQ(std::get<ClientCommand::JoinRoom>(join.value).room_id.bytes()[0], 1);

  // ClearRole turns into an unset role, which is different from leaving the change out: that is
  // refused in the table above.
  auto clear = check(command(msg::SetRoleCommand{id_of<msg::DeviceId>(32), msg::ClearRole{}}), 7);
  EXPECT_EQ(std::get<ClientCommand::SetRole>(clear.value).role, std::nullopt);
  auto grant =
      check(command(msg::SetRoleCommand{id_of<msg::DeviceId>(32), msg::RoleId{"admin"}}), 7);
  EXPECT_EQ(std::get<ClientCommand::SetRole>(grant.value).role, RoleId::admin());

  // The limits object has to be sent, but both of its fields may stay unset, which leaves the
  // invite unlimited in the result.
  auto invite = check(command(msg::CreateInviteCommand{msg::InviteLimits{}}), 7);
  const auto& limits = std::get<ClientCommand::CreateInvite>(invite.value);
  EXPECT_FALSE(limits.expires_at || limits.max_claims);

  // NoRoom is an explicit choice and becomes an unset destination, while a message without a
  // destination is refused.
  auto out = check(command(msg::MoveMemberCommand{id_of<msg::DeviceId>(32), msg::NoRoom{}}), 7);
  EXPECT_EQ(std::get<ClientCommand::MoveMember>(out.value).destination, std::nullopt);
  auto to =
      check(command(msg::MoveMemberCommand{id_of<msg::DeviceId>(32), msg::RoomId{room_bytes}}), 7);
  EXPECT_TRUE(std::get<ClientCommand::MoveMember>(to.value).destination.has_value());

  auto revoke = check(command(msg::RevokeInviteCommand{hex(32, 'c')}), 7);
  EXPECT_EQ(std::get<ClientCommand::RevokeInvite>(revoke.value).id.str(), hex(32, 'c'));

  auto claim = check(command(msg::ClaimAdminCommand{}), 7);
  EXPECT_EQ(std::get<ClientCommand::ClaimAdmin>(claim.value).secret.expose(), "");

  auto edit = check(command(msg::EditRoomCommand{msg::RoomId{room_bytes}, "Hall", 5}), 7);
  EXPECT_EQ(std::get<ClientCommand::EditRoom>(edit.value).max_members, 5u);
  EXPECT_EQ(std::get<ClientCommand::EditRoom>(edit.value).name, "Hall");

  for (auto variant : std::vector<msg::CommandVariant>{
           msg::LeaveRoomCommand{}, msg::StartScreenShareCommand{}, msg::ListInvitesCommand{},
           msg::RevokeAllInvitesCommand{}, msg::ClearRoomMessageCommand{}}) {
    // Read before the move. Comparing indexes means that these commands must hold the same
    // position in the wire variant and in ClientCommand's variant.
    const auto index = variant.index();
    auto typed = check(command(std::move(variant)), 7);
    EXPECT_EQ(typed.value.index(), index);
  }

  msg::StatusUpdate status;
  // An explicit false has to survive and not be mistaken for an absent flag.
  status.update.emplace(msg::SelfMutedStatus{false});
  msg::SessionRequest session;
  session.request.emplace(std::in_place_index<1>, std::move(status));
  auto muted = into_request(request(std::move(session)));
  ASSERT_TRUE(muted);
  EXPECT_FALSE(std::get<SessionAction::SetSelfMuted>(std::get<SessionAction>(*muted).value).muted);
}

TEST(ClientFeatures, CollectAndName) {
  // Differing case, a trailing space and empty text each fail to match, since names are neither
  // folded nor trimmed.
  std::vector<std::string> none = {"Move-Members", "move-members ", ""};
  EXPECT_TRUE(collect_client_features(none).empty());
  std::vector<std::string> twice = {"move-members", "x", "move-members"};
  auto set = collect_client_features(twice);
  EXPECT_TRUE(set.contains(ClientFeature::MoveMembers));
  EXPECT_EQ(client_feature_names(set), std::vector<std::string>{"move-members"});
  EXPECT_TRUE(client_feature_names(ClientFeatureSet{}).empty());
}

}  // namespace
}  // namespace vorn::core
