// Privileged client commands through the run loop: with and without the permission, the
// reply, what the other sessions see, and the audit event each one leaves.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"

namespace vorn::coordinator {
namespace {

using namespace testing;
using proto::CommandError;
namespace event = proto::event;
namespace reply = proto::reply;
using C = core::ClientCommand;
using Events = std::vector<proto::SessionEvent>;

// Sends privileged client commands to a coordinator and compares the reply, the events that reach
// other sessions and the audit record with what is expected. A table of cases runs through one
// parameterised test, which builds a fresh scene for a case, lets the case make its command from
// that scene, and takes the last message to the actor as the reply. Tests after the table cover
// what needs several steps, such as removing a device or deleting an occupied room. Event lists
// and audit counts are compared exactly, so pending events are drained, and the log capture
// started, after the setup.
std::shared_ptr<StateStore> store_with_invites() {
  auto store = open_store();
  AccessPolicy policy;
  policy.invites_enabled = true;
  EXPECT_TRUE(configure_access(*store, policy).has_value());
  return store;
}

// An administrator, a plain member and a bystander on a managed catalog with one room.
struct Scene {
  // Must stay the first member: members are initialised in the order of their declaration, and the
  // three references below come from calls on this harness.
  CoordinatorHarness harness{managed_config(), store_with_invites()};
  Client& admin = harness.open(Opening().named("admin"));
  Client& member = harness.open(Opening().named("member"));
  Client& bystander = harness.open(Opening().named("bystander"));
  // Not known until the constructor has created the room; the coordinator picks the id.
  core::RoomId room;

  Scene() {
    // The first admin role is given through the management side, because no client in the scene
    // holds a permission yet. The member is enrolled but gets no role, and the bystander gets
    // neither.
    EXPECT_TRUE(harness.manage(Command::SetRole{admin.device.to_text(), Role::admin}));
    EXPECT_TRUE(harness.manage(Command::EnrollDevice{member.device.to_text()}));
    auto created = harness.manage(Command::CreateRoom{RoomSettings{"Hall", std::nullopt}});
    // The management reply carries the id as text, so it is parsed back into the typed id that
    // client commands take.
    room = *core::RoomId::parse(std::get<Reply::Room>(created->value).room.room_id);
    // Drops what the setup itself sent, such as started sessions, the role and the new room, so
    // that a test sees just the events of its own command.
    for (Client* client : {&admin, &member, &bystander}) client->events();
  }
};

using Fields = std::map<std::string, std::string>;

// The one audit event of the last command, as field texts (absent fields left out).
Fields audit_fields(const platform::log::CaptureForTests& capture) {
  auto events = logged(capture, "privileged action");
  // EXPECT and not ASSERT, because the function returns a value. The early return on the next line
  // then keeps back() from being called on an empty vector.
  EXPECT_EQ(events.size(), 1u);
  if (events.empty()) return {};
  Fields fields;
  for (const char* name :
       {"actor", "action", "subject", "role", "room", "revoked_invite", "outcome"}) {
    // Looking up only the fields that are present keeps "absent" distinct from "empty". A field of
    // this list that appears unexpectedly makes the map comparison fail just as a missing one
    // does; fields outside the list are not compared.
    if (events.back().contains(name)) fields[name] = events.back()[name].get<std::string>();
  }
  EXPECT_EQ(events.back()["level"], "INFO");
  EXPECT_EQ(events.back()["target"], "audit");
  return fields;
}

// One row of the table. Its parts are functions and not values because the rows are made before
// any scene exists, while commands and expectations need the device and room ids of the running
// scene.
struct PrivilegedCase {
  std::string name;
  // Chooses the sender: the scene's admin when true, the plain member when false.
  bool as_admin;
  std::function<C::Variant(Scene&)> command;
  // Gets the reply as well as the scene, since ids made by the command, such as that of a new
  // room, are known only from the reply.
  std::function<void(Scene&, const proto::CommandReply&)> check_reply;
  std::function<Fields(Scene&, const proto::CommandReply&)> audit;  // null: not audited
};

class Privileged : public ::testing::TestWithParam<PrivilegedCase> {};

TEST_P(Privileged, RepliesAndAudits) {
  Scene scene;
  const auto& param = GetParam();
  Client& actor = param.as_admin ? scene.admin : scene.member;
  // Started after the scene is built, so the management commands of the setup cannot add to the
  // single audit event that audit_fields expects.
  platform::log::CaptureForTests capture("audit=info");
  auto messages = scene.harness.command(actor, param.command(scene));
  ASSERT_FALSE(messages.empty());
  // The sender can receive events of its own command ahead of the answer, so the last message is
  // the one read as the reply.
  auto* got = std::get_if<proto::ServerMessage::CommandReply>(&messages.back().value);
  ASSERT_NE(got, nullptr);
  param.check_reply(scene, got->reply);
  // A row that passes nullptr holds an empty std::function, which tests false here and so requires
  // that no audit event was written.
  if (param.audit) {
    Fields expected = param.audit(scene, got->reply);
    // Rows leave the actor out, since it follows from as_admin. A refusal built from action,
    // outcome and subject therefore ends up as four fields.
    expected["actor"] = actor.device.to_text();
    EXPECT_EQ(audit_fields(capture), expected);
  } else {
    EXPECT_TRUE(logged(capture, "privileged action").empty());
  }
}

// Builds the reply check for a command that must fail with the given error. Reply is the expected
// alternative of the reply variant, so an answer of another command's type fails as well.
template <class Reply>
std::function<void(Scene&, const proto::CommandReply&)> refused(CommandError error) {
  // The error is captured by value because the function outlives this call inside the table row. A
  // failing ASSERT leaves only this lambda, and the audit check of the test still runs.
  return [error](Scene& scene, const proto::CommandReply& got) {
    ASSERT_TRUE(std::holds_alternative<Reply>(got));
    EXPECT_EQ(std::get<Reply>(got).outcome.error(), error);
    // A refusal changes nothing anyone can see.
    EXPECT_TRUE(scene.bystander.events().empty());
  };
}

// The audit fields of a refused command. Without a subject the key is left out altogether, which
// matches how audit_fields treats an absent field; a refused create_room, for example, has no room
// to name.
Fields refusal(std::string action, std::string outcome, std::optional<std::string> subject = {}) {
  Fields fields{{"action", std::move(action)}, {"outcome", std::move(outcome)}};
  if (subject) fields["subject"] = *subject;
  return fields;
}

// Rows differ in sender, command and expectation only. For refusals, the sender and the arguments
// are picked so that the expected error shows which rule was applied.
INSTANTIATE_TEST_SUITE_P(
    Table, Privileged,
    ::testing::Values(
        PrivilegedCase{
            "CreateRoom", true,
            [](Scene&) {
              return C::CreateRoom{"Annex", 4};
            },
            [](Scene& s, const proto::CommandReply& got) {
              // The new id cannot be foreseen, so it is taken from the reply and used to build the
              // expected event. This also proves that reply and event name the same room.
              auto id = std::get<reply::CreateRoom>(got).outcome.value();
              EXPECT_EQ(s.bystander.events(), Events{community(event::RoomCreated{proto::RoomState{
                                                  id, *core::RoomName::parse("Annex"), {}, 4}})});
            },
            [](Scene&, const proto::CommandReply& got) {
              // For a creation the audit subject is the id that was handed out, compared here with
              // the one in the reply.
              return Fields{{"action", "create_room"},
                            {"subject", std::get<reply::CreateRoom>(got).outcome->to_text()},
                            {"outcome", "ok"}};
            }},
        PrivilegedCase{
            "CreateRoomWithoutPermission", false,
            [](Scene&) {
              // The same name is accepted from the admin in the row above, so what is missing here
              // is the permission and not a valid name.
              return C::CreateRoom{"Annex", std::nullopt};
            },
            refused<reply::CreateRoom>(CommandError::PermissionDenied),
            [](Scene&, const auto&) { return refusal("create_room", "PermissionDenied"); }},
        PrivilegedCase{
            "CreateRoomWithAnInvalidName", true,
            [](Scene&) {
              // The leading space makes the name invalid. It is sent by the admin, so the
              // permission cannot be the reason for the refusal.
              return C::CreateRoom{" Annex", std::nullopt};
            },
            refused<reply::CreateRoom>(CommandError::InvalidRoomName),
            [](Scene&, const auto&) { return refusal("create_room", "InvalidRoomName"); }},
        PrivilegedCase{"EditAnUnknownRoom", true,
                       [](Scene&) {
                         // The scene has a single room, and this id is not its id.
                         return C::EditRoom{room_id(9), "Renamed", std::nullopt};
                       },
                       refused<reply::EditRoom>(CommandError::RoomNotFound),
                       [](Scene&, const auto&) {
                         // The audit records the id that was asked for, even though no such room
                         // exists.
                         return refusal("edit_room", "RoomNotFound", room_id(9).to_text());
                       }},
        PrivilegedCase{
            "EditRoom", true,
            [](Scene& s) {
              return C::EditRoom{s.room, "Renamed", 2};
            },
            [](Scene& s, const proto::CommandReply& got) {
              EXPECT_EQ(std::get<reply::EditRoom>(got).outcome, s.room);
              // One update event carries both the new name and the new limit, so the two changes
              // are not announced separately.
              EXPECT_EQ(s.bystander.events(), Events{community(event::RoomUpdated{
                                                  s.room, *core::RoomName::parse("Renamed"), 2})});
            },
            [](Scene& s, const auto&) {
              return Fields{
                  {"action", "edit_room"}, {"subject", s.room.to_text()}, {"outcome", "ok"}};
            }},
        PrivilegedCase{"DeleteRoomWithoutPermission", false,
                       [](Scene& s) { return C::DeleteRoom{s.room}; },
                       refused<reply::DeleteRoom>(CommandError::PermissionDenied),
                       [](Scene& s, const auto&) {
                         // The target is recorded although the command was refused for the missing
                         // permission, so the audit shows what the member tried to delete.
                         return refusal("delete_room", "PermissionDenied", s.room.to_text());
                       }},
        PrivilegedCase{"SetRole", true,
                       [](Scene& s) {
                         return C::SetRole{s.member.device, core::RoleId::moderator()};
                       },
                       [](Scene& s, const proto::CommandReply& got) {
                         EXPECT_TRUE(std::get<reply::SetRole>(got).outcome.has_value());
                         // The bystander has no role itself and still hears of the change.
                         EXPECT_EQ(s.bystander.events(),
                                   Events{community(event::RoleChanged{
                                       s.member.device, core::RoleId::moderator()})});
                       },
                       [](Scene& s, const auto&) {
                         // The role field is expected only when a role is given. Taking a role
                         // away is audited under another action, clear_role, without this field.
                         return Fields{{"action", "set_role"},
                                       {"subject", s.member.device.to_text()},
                                       {"role", "moderator"},
                                       {"outcome", "ok"}};
                       }},
        PrivilegedCase{"SetRoleWithoutPermission", false,
                       [](Scene& s) {
                         // An empty role means clearing it. The target is the scene's only admin,
                         // yet the expected error is PermissionDenied and not LastAdmin, so the
                         // permission is checked first.
                         return C::SetRole{s.admin.device, std::nullopt};
                       },
                       refused<reply::SetRole>(CommandError::PermissionDenied),
                       [](Scene& s, const auto&) {
                         return refusal("clear_role", "PermissionDenied", s.admin.device.to_text());
                       }},
        PrivilegedCase{"DemotingTheLastAdmin", true,
                       [](Scene& s) {
                         // The same command as in the row above, now from a sender who has the
                         // permission, so the rule that an admin must remain is what stops it.
                         return C::SetRole{s.admin.device, std::nullopt};
                       },
                       refused<reply::SetRole>(CommandError::LastAdmin),
                       [](Scene& s, const auto&) {
                         return refusal("clear_role", "LastAdmin", s.admin.device.to_text());
                       }},
        PrivilegedCase{
            "ClaimAdminWithAWrongSecret", false,
            [](Scene&) { return C::ClaimAdmin{platform::crypto::SecretString("guess")}; },
            refused<reply::ClaimAdmin>(CommandError::InvalidBootstrap),
            [](Scene&, const auto&) { return refusal("claim_admin", "InvalidBootstrap"); }},
        PrivilegedCase{
            "CreateInviteWithoutPermission", false,
            [](Scene&) {
              // The scene's store has invitations enabled, so the refusal comes from the member's
              // missing permission.
              return C::CreateInvite{std::nullopt, std::nullopt};
            },
            refused<reply::CreateInvite>(CommandError::PermissionDenied),
            [](Scene&, const auto&) { return refusal("create_invite", "PermissionDenied"); }},
        PrivilegedCase{"CreateInvite", true,
                       [](Scene&) {
                         return C::CreateInvite{std::nullopt, 3};
                       },
                       [](Scene&, const proto::CommandReply& got) {
                         const auto& created = std::get<reply::CreateInvite>(got).outcome.value();
                         // Both lengths are counted in characters of the text form.
                         EXPECT_EQ(created.id.str().size(), 32u);
                         EXPECT_EQ(created.token.expose().size(), 64u);
                       },
                       [](Scene&, const proto::CommandReply& got) {
                         // The subject is the invitation's id. The token, which is what a device
                         // presents to get in, is not what the audit names it by.
                         return Fields{
                             {"action", "create_invite"},
                             {"subject", std::get<reply::CreateInvite>(got).outcome->id.str()},
                             {"outcome", "ok"}};
                       }},
        PrivilegedCase{"ListInvitesIsNotAudited", true, [](Scene&) { return C::ListInvites{}; },
                       [](Scene&, const proto::CommandReply& got) {
                         // Just success is checked, as the scene has made no invitation. The null
                         // audit function then requires silence in the audit log; the refused
                         // listing in the next row is held to the same.
                         EXPECT_TRUE(std::get<reply::ListInvites>(got).outcome.has_value());
                       },
                       nullptr},
        PrivilegedCase{"ListInvitesWithoutPermission", false,
                       [](Scene&) { return C::ListInvites{}; },
                       refused<reply::ListInvites>(CommandError::PermissionDenied), nullptr},
        PrivilegedCase{
            "RevokeAllInvitesWithoutPermission", false,
            [](Scene&) { return C::RevokeAllInvites{}; },
            refused<reply::RevokeAllInvites>(CommandError::PermissionDenied),
            [](Scene&, const auto&) { return refusal("revoke_all_invites", "PermissionDenied"); }},
        PrivilegedCase{
            "RemovingOneself", true, [](Scene& s) { return C::RemoveDevice{s.admin.device}; },
            refused<reply::RemoveDevice>(CommandError::PermissionDenied),
            [](Scene& s, const auto&) {
              // Actor and subject are the same device here. The admin may remove others, so
              // PermissionDenied in this case is about the target and not about a missing role.
              return refusal("remove_device", "PermissionDenied", s.admin.device.to_text());
            }}),
    [](const auto& info) { return info.param.name; });

TEST(RemoveDevice, ClearsTheRoleForEveryoneAndEndsTheTargetsSession) {
  Scene scene;
  ASSERT_TRUE(
      scene.harness.manage(Command::SetRole{scene.member.device.to_text(), Role::moderator}));
  // Setting the role above was announced to the open sessions; left undrained, that event would
  // show up in the exact comparisons below.
  scene.bystander.events();
  scene.admin.events();
  scene.member.events();

  auto messages = scene.harness.command(scene.admin, C::RemoveDevice{scene.member.device});
  auto removed = reply_as<reply::RemoveDevice>(messages);
  ASSERT_TRUE(removed && removed->outcome.has_value());
  // Clearing a role is an ordinary RoleChanged event with no role in it.
  auto cleared = community(event::RoleChanged{scene.member.device, std::nullopt});
  // The role is cleared before the session ends, so its end follows for the others.
  EXPECT_EQ(events_of(messages),
            (Events{cleared, community(event::SessionEnded{scene.member.device})}));
  // The bystander gets the same two events in the same order as the admin who gave the command.
  EXPECT_EQ(scene.bystander.events(),
            (Events{cleared, community(event::SessionEnded{scene.member.device})}));
  // The removed client learns the reason through its terminal reason, apart from the events the
  // others receive.
  EXPECT_EQ(scene.member.terminal_reason(), proto::SessionEndReason::AccessRevoked);
  EXPECT_FALSE(scene.harness.coordinator().roles().contains(scene.member.device));

  // A device that is not connected: the role-clear event still goes out.
  auto absent = new_device();
  // Management can give a role to a device that has never opened a session, which is what makes
  // this case possible.
  ASSERT_TRUE(scene.harness.manage(Command::SetRole{absent.to_text(), Role::moderator}));
  scene.bystander.events();
  scene.harness.command(scene.admin, C::RemoveDevice{absent});
  // Exactly one event: with no session to end, SessionEnded must not appear.
  EXPECT_EQ(scene.bystander.events(), Events{community(event::RoleChanged{absent, std::nullopt})});
}

TEST(RemoveDevice, ReportsTheInvitationRevokedWithTheDevice) {
  Scene scene;
  // An empty Wire sets no limits, so the invitation cannot expire or run out before it is used.
  auto created = scene.harness.manage(Command::CreateInvite{Wire{}, std::nullopt});
  const auto& invite = std::get<Reply::Invite>(created->value);
  auto token = *core::InviteToken::parse(std::string(invite.token.expose()));
  // Only a device that is not admitted otherwise enrols through the invitation.
  ASSERT_TRUE(update_policy(scene.harness.store(), AccessMode::Protected, true));
  Client& invited = scene.harness.open(Opening().named("invited").with_invite(token));
  ASSERT_TRUE(invited.opened);

  // Started after the invitation was made and used, so that the removal is the single audit event
  // counted by audit_fields.
  platform::log::CaptureForTests capture("audit=info");
  auto messages = scene.harness.command(scene.admin, C::RemoveDevice{invited.device});
  auto removed = reply_as<reply::RemoveDevice>(messages);
  ASSERT_TRUE(removed && removed->outcome.has_value());
  ASSERT_TRUE(removed->outcome->revoked_invite);
  // The reply and the audit must both name the invitation through which the device came in.
  EXPECT_EQ(removed->outcome->revoked_invite->str(), invite.id);
  EXPECT_EQ(audit_fields(capture)["revoked_invite"], invite.id);
}

TEST(SetRole, TheSameRoleAgainStillBroadcasts) {
  Scene scene;
  // The second round sets a role the member already holds. Reading the events in each round
  // empties the queue, so every round must bring its own event.
  for (int i = 0; i < 2; ++i) {
    scene.harness.command(scene.admin, C::SetRole{scene.member.device, core::RoleId::moderator()});
    EXPECT_EQ(
        scene.bystander.events(),
        Events{community(event::RoleChanged{scene.member.device, core::RoleId::moderator()})});
  }
}

TEST(DeleteRoom, MembersAreLeftInNoRoomWithOnlyTheDeletionSent) {
  Scene scene;
  scene.harness.command(scene.member, C::JoinRoom{scene.room});
  // The member's own messages about the join were handed back by command(), so only the bystander
  // still has them waiting.
  scene.bystander.events();
  auto messages = scene.harness.command(scene.admin, C::DeleteRoom{scene.room});
  EXPECT_EQ(reply_as<reply::DeleteRoom>(messages)->outcome, scene.room);
  EXPECT_EQ(scene.bystander.events(), Events{community(event::RoomDeleted{scene.room})});
  // No MemberLeft precedes the deletion: a client has to take its own membership as ended when the
  // room is deleted.
  EXPECT_EQ(scene.member.events(), Events{community(event::RoomDeleted{scene.room})});
  // In no room: it may join another at once.
  auto other = scene.harness.manage(Command::CreateRoom{RoomSettings{"Other", std::nullopt}});
  auto other_id = *core::RoomId::parse(std::get<Reply::Room>(other->value).room.room_id);
  auto joined = scene.harness.command(scene.member, C::JoinRoom{other_id});
  EXPECT_EQ(reply_as<reply::JoinRoom>(joined)->outcome, other_id);
}

TEST(PersonalLayout, RoleCommandsAreUnsupportedAndStillAudited) {
  auto owner = new_device();
  CoordinatorConfig config = managed_config();
  config.layout = CoordinatorConfig::Personal{configured_room(1, "Home"), owner};
  auto store = open_store();
  // The owner and the guest are put into the store before the harness is built on it, so both
  // devices are known when they open.
  ASSERT_TRUE(install_owner_device(*store, owner).has_value());
  const auto guest_device = new_device();
  ASSERT_TRUE(enroll_device(*store, guest_device).has_value());
  CoordinatorHarness harness(config, store);
  // of() opens with a given device id, which is needed here for the client to be the configured
  // owner.
  Client& client = harness.open(Opening().named("owner").of(owner));
  Client& guest = harness.open(Opening().named("guest").of(guest_device));
  ASSERT_TRUE(client.opened && guest.opened);

  platform::log::CaptureForTests capture("audit=info");
  auto claimed = harness.command(guest, C::ClaimAdmin{platform::crypto::SecretString("secret")});
  EXPECT_EQ(reply_as<reply::ClaimAdmin>(claimed)->outcome.error(), CommandError::Unsupported);
  EXPECT_EQ(audit_fields(capture)["outcome"], "Unsupported");
  // audit_fields demands exactly one event, so the record of the first command has to go before
  // the second is sent.
  capture.clear();
  // Sent by the owner, so even the owner of a personal layout cannot hand out roles.
  auto set = harness.command(client, C::SetRole{guest.device, core::RoleId::moderator()});
  EXPECT_EQ(reply_as<reply::SetRole>(set)->outcome.error(), CommandError::Unsupported);
  EXPECT_EQ(audit_fields(capture)["outcome"], "Unsupported");
  auto created = harness.command(client, C::CreateRoom{"Extra", std::nullopt});
  EXPECT_EQ(reply_as<reply::CreateRoom>(created)->outcome.error(), CommandError::Unsupported);
  EXPECT_TRUE(client.opened->community.layout ==
              proto::RoomLayout(configured_room(1, "Home").room_id));
}

// Shares its name with the table's fixture without clashing: the table's tests are registered
// under the suite name Table/Privileged.
TEST(Privileged, WithoutAStoreTheServerIsUnavailable) {
  CoordinatorHarness harness(managed_config(), nullptr);
  // No store: the opening itself cannot be checked.
  EXPECT_EQ(harness.open().rejected, proto::SessionRejectReason::ServerUnavailable);
}

}  // namespace
}  // namespace vorn::coordinator
