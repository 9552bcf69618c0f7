/*
 * Checks auditing in two halves: which commands yield an audit record and what it holds, and which
 * log line appears once that record is emitted with the command's result. The table tests compare
 * records built from a command alone. The event tests open a log capture first, emit against
 * made-up results, then read the captured lines back as ordered field lists, so a missing, extra
 * or misplaced member fails the comparison. Management events name the actor "local", while client
 * events name the acting device.
 */
#include "vorn/coordinator/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/log/log.h"

namespace vorn::coordinator {
namespace {

using C = core::ClientCommand;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Takes the id from the public half of a freshly generated key pair, so two calls give different
// devices and a test can tell an actor from a target.
core::DeviceId new_device() {
  return core::DeviceId::from_bytes(platform::crypto::Ed25519KeyPair::generate().public_key());
}

// Builds an expected record. The last member stays empty because no record in the tables below has
// it set when it is derived from a command alone.
AuditRecord rec(std::string action, std::optional<std::string> subject = std::nullopt,
                std::optional<std::string> role = std::nullopt,
                std::optional<std::string> room = std::nullopt) {
  return AuditRecord{std::move(action), std::move(subject), std::move(role), std::move(room),
                     std::nullopt};
}

// The text must be a well-formed invite id, since the parse result is dereferenced at once; the
// callers pass 32 hex digits.
core::InviteId invite_id(const std::string& text) { return *core::InviteId::parse(text); }

// The audit events captured, each as its members in order (timestamp left out).
std::vector<Fields> audit_events(const platform::log::CaptureForTests& capture) {
  std::vector<Fields> out;
  for (const auto& line : capture.lines()) {
    // The ordered variant keeps members as they stand in the line. Plain nlohmann::json would sort
    // them by key, and the tests could no longer check their order.
    auto json = nlohmann::ordered_json::parse(line);
    // A line without a target is skipped too: the lookup then yields null, which is not equal to
    // "audit".
    if (json["target"] != "audit") continue;
    Fields fields;
    for (const auto& [key, value] : json.items()) {
      // The time differs from run to run, so it could not be compared with a fixed expectation.
      if (key == "timestamp") continue;
      // Reading the value as a string throws for any other JSON type, so a number or null in an
      // audit event fails the test instead of being converted.
      fields.emplace_back(key, value.get<std::string>());
    }
    out.push_back(std::move(fields));
  }
  return out;
}

// Wraps the varying members in the ones shared by the events: level and message in front, target
// at the end. With the outcome last in the middle part, it always sits second from the end of the
// whole list.
Fields event(Fields middle) {
  Fields out = {{"level", "INFO"}, {"message", "privileged action"}};
  out.insert(out.end(), middle.begin(), middle.end());
  out.emplace_back("target", "audit");
  return out;
}

// The subject is free text that comes through unchanged, even though the command is refused. One
// record is emitted three times, which also shows that emitting does not use it up.
TEST(AuditEvents, ManagementRefusalCarriesTheSubjectAsTypedAndTheErrorsDebugForm) {
  platform::log::CaptureForTests capture("audit=info");
  const Command command = Command::RevokeDevice{"device as typed"};
  auto record = audit_record_for_command(command);
  ASSERT_TRUE(record);
  emit_management_audit(*record, tl::unexpected(ManagementError(AccessError::OwnerDevice)));
  emit_management_audit(*record, tl::unexpected(ManagementError(AccessError::Storage)));
  emit_management_audit(*record, tl::unexpected(ManagementError::unsupported()));

  const auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], event({{"actor", "local"},
                              {"action", "revoke_device"},
                              {"subject", "device as typed"},
                              {"outcome", "Access(OwnerDevice)"}}));
  // Pins the target as the last field, which is what makes size() - 2 the outcome below. An event
  // with a subject and no role has seven fields, so the outcome is at index 5.
  EXPECT_EQ(events[1].back(), (std::pair<std::string, std::string>{"target", "audit"}));
  // Nested errors are written from the outside in: the management error wraps the access error,
  // which wraps the storage error.
  EXPECT_EQ(events[1][events[1].size() - 2].second, "Access(Storage(StorageError))");
  EXPECT_EQ(events[2][events[2].size() - 2].second, "Unsupported");
}

// A create command cannot name its subject beforehand, because the id exists only once the command
// has succeeded. The id therefore has to come from the reply.
TEST(AuditEvents, ManagementSuccessTakesTheSubjectFromTheResult) {
  platform::log::CaptureForTests capture("audit=info");
  const std::string id(32, 'a');
  auto invite = audit_record_for_command(Command::CreateInvite{Wire{}, Role::moderator});
  ASSERT_TRUE(invite);
  // The reply also carries a secret. It is absent from the expected event, and since whole events
  // are compared, logging it would fail the test.
  emit_management_audit(*invite, Reply(Reply::Invite{id, platform::crypto::SecretString("t")}));
  // Reuses the record after a success. The refused event must have no subject, so the id from the
  // previous reply must not stick to the record.
  emit_management_audit(*invite, tl::unexpected(ManagementError(AccessError::InvalidSettings)));
  auto room = audit_record_for_command(Command::CreateRoom{RoomSettings{"lobby", std::nullopt}});
  ASSERT_TRUE(room);
  const std::string room_id = core::RoomId::random().to_text();
  emit_management_audit(*room, Reply(Reply::Room{RoomRecord{room_id, "lobby", std::nullopt}}));

  const auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], event({{"actor", "local"},
                              {"action", "create_invite"},
                              {"subject", id},
                              {"role", "moderator"},
                              {"outcome", "ok"}}));
  EXPECT_EQ(events[1], event({{"actor", "local"},
                              {"action", "create_invite"},
                              {"role", "moderator"},
                              {"outcome", "Access(InvalidSettings)"}}));
  // The subject is the id from the reply, not the name "lobby", which appears nowhere in the
  // event.
  EXPECT_EQ(events[2], event({{"actor", "local"},
                              {"action", "create_room"},
                              {"subject", room_id},
                              {"outcome", "ok"}}));
}

// An empty expectation means the command must leave no record, as with the snapshot and the two
// listings. Arguments can change the action as well: UpdatePolicy with true is recorded as
// configure_access, with false as update_access_policy, and SetRole without a role becomes
// clear_role.
TEST(AuditRecords, ManagementCommands) {
  struct Case {
    Command command;
    std::optional<AuditRecord> expected;
  };
  const std::vector<Case> cases = {
      {Command::Snapshot{}, std::nullopt},
      {Command::ListSessions{}, std::nullopt},
      {Command::ListRooms{}, std::nullopt},
      {Command::Configure{}, rec("configure_access")},
      {Command::UpdatePolicy{AccessPolicy{}, true}, rec("configure_access")},
      {Command::UpdatePolicy{AccessPolicy{}, false}, rec("update_access_policy")},
      {Command::CreateInvite{Wire{}, std::nullopt}, rec("create_invite")},
      {Command::CreateInvite{Wire{}, Role::admin}, rec("create_invite", std::nullopt, "admin")},
      {Command::StandingInvite{}, rec("standing_invite")},
      {Command::RevokeInvite{"abc"}, rec("revoke_invite", "abc")},
      {Command::RevokeAllInvites{}, rec("revoke_all_invites")},
      {Command::EnrollDevice{"dev"}, rec("enroll_device", "dev")},
      {Command::RevokeDevice{"dev"}, rec("revoke_device", "dev")},
      {Command::RevokeAllDevices{}, rec("revoke_all_devices")},
      {Command::SetRole{"dev", Role::moderator}, rec("set_role", "dev", "moderator")},
      {Command::SetRole{"dev", std::nullopt}, rec("clear_role", "dev")},
      {Command::CreateRoom{}, rec("create_room")},
      {Command::EditRoom{"ROOM", RoomSettings{}}, rec("edit_room", "ROOM")},
      {Command::DeleteRoom{"ROOM"}, rec("delete_room", "ROOM")},
  };
  for (const Case& c : cases) {
    // Adds the command's name to a failure message, as the expectation is on the same line for all
    // rows.
    SCOPED_TRACE(c.command.name());
    EXPECT_EQ(audit_record_for_command(c.command), c.expected);
  }
}

// Ids arrive typed here and are recorded in their text form. Creating a room has no subject yet,
// and claiming admin records the action without the secret.
TEST(AuditRecords, ClientCommands) {
  const core::DeviceId device = new_device();
  const core::RoomId room = core::RoomId::random();
  const core::InviteId id = invite_id("0123456789abcdef0123456789abcdef");
  struct Case {
    std::string name;
    C command;
    std::optional<AuditRecord> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"create room", C{C::CreateRoom{"x", std::nullopt}}, rec("create_room")});
  cases.push_back(
      {"edit room", C{C::EditRoom{room, "x", std::nullopt}}, rec("edit_room", room.to_text())});
  cases.push_back({"delete room", C{C::DeleteRoom{room}}, rec("delete_room", room.to_text())});
  cases.push_back(
      {"claim admin", C{C::ClaimAdmin{platform::crypto::SecretString("s")}}, rec("claim_admin")});
  cases.push_back({"set role", C{C::SetRole{device, core::RoleId::parse("custom")}},
                   rec("set_role", device.to_text(), "custom")});
  cases.push_back(
      {"clear role", C{C::SetRole{device, std::nullopt}}, rec("clear_role", device.to_text())});
  cases.push_back(
      {"remove device", C{C::RemoveDevice{device}}, rec("remove_device", device.to_text())});
  cases.push_back({"create invite", C{C::CreateInvite{}}, rec("create_invite")});
  cases.push_back({"revoke invite", C{C::RevokeInvite{id}}, rec("revoke_invite", id.str())});
  cases.push_back({"revoke all", C{C::RevokeAllInvites{}}, rec("revoke_all_invites")});
  // The only command in this table that fills the room member: the device is the subject and the
  // room is the destination. Without a destination the action stays move_member and the room is
  // left empty, unlike SetRole, whose action changes to clear_role.
  cases.push_back({"move member", C{C::MoveMember{device, room}},
                   rec("move_member", device.to_text(), std::nullopt, room.to_text())});
  cases.push_back(
      {"move out", C{C::MoveMember{device, std::nullopt}}, rec("move_member", device.to_text())});
  // From here on the commands must give no record: listing invites, joining a room, and changing
  // one's own nickname or the room message.
  cases.push_back({"list invites", C{C::ListInvites{}}, std::nullopt});
  cases.push_back({"join room", C{C::JoinRoom{room}}, std::nullopt});
  cases.push_back({"nickname", C{C::ChangeNickname{"n"}}, std::nullopt});
  cases.push_back({"room message", C{C::SetRoomMessage{"m"}}, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_record_for_control_command(c.command), c.expected);
  }
}

// Covers how a reply completes a record: it can add a revoked invitation, supply the subject, or
// add nothing but the outcome.
TEST(AuditEvents, ClientActionsTakeSubjectAndRevokedInvitationFromTheReply) {
  platform::log::CaptureForTests capture("audit=info");
  const core::DeviceId actor = new_device();
  const core::DeviceId target = new_device();
  const core::InviteId revoked = invite_id("00000000000000000000000000000001");

  auto remove = audit_record_for_control_command(C{C::RemoveDevice{target}});
  ASSERT_TRUE(remove);
  emit_control_audit(*remove, actor, proto::reply::RemoveDevice{proto::DeviceRemoved{revoked}});
  // Same record, but this reply names no invitation. The revoked_invite member must then be left
  // out entirely, not written empty or carried over from the event before.
  emit_control_audit(*remove, actor, proto::reply::RemoveDevice{proto::DeviceRemoved{}});

  auto create = audit_record_for_control_command(C{C::CreateRoom{"x", std::nullopt}});
  ASSERT_TRUE(create);
  const core::RoomId room = core::RoomId::random();
  // A refusal brings no room id, so the event has no subject and its outcome is the bare error
  // name, without the Access(...) wrapping of management errors.
  emit_control_audit(
      *create, actor,
      proto::reply::CreateRoom{tl::unexpected(proto::CommandError::PermissionDenied)});
  emit_control_audit(*create, actor, proto::reply::CreateRoom{room});

  auto move = audit_record_for_control_command(C{C::MoveMember{target, std::nullopt}});
  ASSERT_TRUE(move);
  // This reply carries no data, so the subject has to come from the command itself.
  emit_control_audit(*move, actor, proto::reply::MoveMember{proto::Done{}});

  const auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], event({{"actor", actor.to_text()},
                              {"action", "remove_device"},
                              {"subject", target.to_text()},
                              {"revoked_invite", revoked.str()},
                              {"outcome", "ok"}}));
  EXPECT_EQ(events[1], event({{"actor", actor.to_text()},
                              {"action", "remove_device"},
                              {"subject", target.to_text()},
                              {"outcome", "ok"}}));
  EXPECT_EQ(events[2], event({{"actor", actor.to_text()},
                              {"action", "create_room"},
                              {"outcome", "PermissionDenied"}}));
  EXPECT_EQ(events[3], event({{"actor", actor.to_text()},
                              {"action", "create_room"},
                              {"subject", room.to_text()},
                              {"outcome", "ok"}}));
  EXPECT_EQ(events[4], event({{"actor", actor.to_text()},
                              {"action", "move_member"},
                              {"subject", target.to_text()},
                              {"outcome", "ok"}}));
}

// A claim is logged in a single call, with no record built from a command first. The claiming
// device is the actor, the invitation is the subject, and the role comes from the claimed
// invitation.
TEST(AuditEvents, InvitationClaimAtOpening) {
  platform::log::CaptureForTests capture("audit=info");
  const core::DeviceId device = new_device();
  const std::string id(32, 'c');
  audit_claim_invite(device, ClaimedInvite{id, Role::admin});
  const auto events = audit_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event({{"actor", device.to_text()},
                              {"action", "claim_invite"},
                              {"subject", id},
                              {"role", "admin"},
                              {"outcome", "ok"}}));
}

}  // namespace
}  // namespace vorn::coordinator
