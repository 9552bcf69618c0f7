// Operator commands through CoordinatorHandle::manage: listings from the live state, catalog
// changes, access changes and what the connected sessions see of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"

namespace vorn::coordinator {
namespace {

using namespace testing;
using proto::SessionEndReason;
namespace event = proto::event;
namespace reply = proto::reply;
using C = core::ClientCommand;
using Events = std::vector<proto::SessionEvent>;

// Leaves the remaining fields of the policy at their defaults. In particular no password is set
// here; a test that needs one assigns it to the returned value.
AccessPolicy policy(AccessMode mode, bool invites = false) {
  AccessPolicy p;
  p.mode = mode;
  p.invites_enabled = invites;
  return p;
}

// The middle flag reports a password, and it is false because policies from policy() carry none.
// UpdatePolicyWithoutPasswordChangeKeepsThePassword spells out its own summary with that flag
// true.
proto::AccessSummary summary(proto::AccessMode mode, bool invites = false) {
  return proto::AccessSummary{mode, false, invites};
}

TEST(Listings, SessionsAreSortedByDeviceTextAndRoomsKeepTheirOrder) {
  CoordinatorHarness harness;
  // With no client connected the reply is an empty listing, not an error.
  EXPECT_EQ(harness.manage(Command::ListSessions{}), Reply(Reply::Sessions{}));
  Client& a = harness.open(Opening().named("a"));
  Client& b = harness.open(Opening().named("b"));
  Client& c = harness.open(Opening().named("c"));
  harness.command(b, C::JoinRoom{room_id(2)});

  // Built from the opened clients because their device ids are not known beforehand. The room
  // column holds the id as text for b, which joined, and nullopt for the two clients outside a
  // room.
  std::vector<SessionRecord> expected{{a.device.to_text(), "a", std::nullopt},
                                      {b.device.to_text(), "b", room_id(2).to_text()},
                                      {c.device.to_text(), "c", std::nullopt}};
  // The opening order a, b, c says nothing about the order of the ids, so the expectation is
  // sorted by the same key the listing has to use: the device id compared as text.
  std::sort(expected.begin(), expected.end(),
            [](const auto& x, const auto& y) { return x.device_id < y.device_id; });
  EXPECT_EQ(harness.manage(Command::ListSessions{}), Reply(Reply::Sessions{expected}));
  // The last field is the member limit, not the occupancy: Small shows 2 although b is its one
  // member, and Lobby has no limit.
  EXPECT_EQ(harness.manage(Command::ListRooms{}),
            Reply(Reply::Rooms{{{room_id(1).to_text(), "Lobby", std::nullopt},
                                {room_id(2).to_text(), "Small", 2}}}));
}

TEST(RoomCommands, AreUnsupportedUnlessTheCatalogIsManaged) {
  {
    CoordinatorHarness configured;
    // Room 1 exists in this catalog, as the listing test shows, so the edit and the delete name a
    // real room. Their refusal therefore comes from the kind of catalog and not from a failed
    // lookup.
    for (Command command : {Command(Command::CreateRoom{RoomSettings{"New", std::nullopt}}),
                            Command(Command::EditRoom{room_id(1).to_text(), {"Lobby", 3}}),
                            Command(Command::DeleteRoom{room_id(1).to_text()})}) {
      EXPECT_EQ(configured.manage(command), tl::unexpected(ManagementError::unsupported()));
    }
  }
  // Starts from the managed configuration and replaces just its layout, which shows that the
  // personal layout is enough to make room creation unsupported.
  auto owner = new_device();
  CoordinatorConfig personal = managed_config();
  personal.layout = CoordinatorConfig::Personal{configured_room(1, "Home"), owner};
  CoordinatorHarness home(personal);
  EXPECT_EQ(home.manage(Command::CreateRoom{RoomSettings{"New", std::nullopt}}),
            tl::unexpected(ManagementError::unsupported()));
}

TEST(RoomCommands, ChangeTheLiveRoomsOfAManagedCatalog) {
  // Declared ahead of the harness so that it covers the whole test. The later count of one audit
  // entry thus also shows that opening three plain sessions wrote no privileged action.
  platform::log::CaptureForTests capture("audit=info");
  CoordinatorHarness harness(managed_config());
  Client& a = harness.open(Opening().named("a"));
  Client& b = harness.open(Opening().named("b"));
  Client& c = harness.open(Opening().named("c"));
  // Earlier clients have been told about the sessions opened after them. Reading the queues here
  // discards that, so the exact comparisons below see just the effects of the room commands.
  for (Client* client : {&a, &b, &c}) client->events();

  auto created = harness.manage(Command::CreateRoom{RoomSettings{"Hall", std::nullopt}});
  ASSERT_TRUE(created.has_value());
  // The coordinator picks the id of a new room, so the test takes it from the reply and parses it
  // back for use in client commands and expected events.
  const RoomRecord record = std::get<Reply::Room>(created->value).room;
  const auto hall = *core::RoomId::parse(record.room_id);
  EXPECT_EQ(record.name, "Hall");
  // The client c is in no room, yet it receives the event, because changes to the catalog are sent
  // to the community and not to a room.
  EXPECT_EQ(c.events(), Events{community(event::RoomCreated{
                            proto::RoomState{hall, *core::RoomName::parse("Hall"), {}, {}}})});
  auto audit = logged(capture, "privileged action");
  ASSERT_EQ(audit.size(), 1u);
  // Commands given through manage are recorded with the actor "local". A role claimed with an
  // invitation is recorded under the claiming device instead, as AccessScene checks.
  EXPECT_EQ(audit[0]["actor"], "local");
  EXPECT_EQ(audit[0]["subject"], record.room_id);

  // Two members go in so that the limit of 1 set below is already exceeded when it takes effect.
  harness.command(a, C::JoinRoom{hall});
  harness.command(b, C::JoinRoom{hall});
  c.events();
  // An edit that changes nothing sends nothing; a lower limit keeps the members.
  EXPECT_EQ(harness.manage(Command::EditRoom{record.room_id, {"Hall", std::nullopt}}),
            Reply(Reply::Room{record}));
  EXPECT_TRUE(c.events().empty());
  ASSERT_TRUE(harness.manage(Command::EditRoom{record.room_id, {"Hall", 1}}));
  EXPECT_EQ(c.events(),
            Events{community(event::RoomUpdated{hall, *core::RoomName::parse("Hall"), 1})});
  // The event carries just the new limit, so the live room is looked up directly to prove that
  // both members are still inside.
  const LiveRoom* live = harness.coordinator().rooms().find(hall);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->members.size(), 2u);
  // With 2 members against a limit of 1 the room counts as full. The lowered limit keeps newcomers
  // out even though it removes nobody.
  auto refused = harness.command(c, C::JoinRoom{hall});
  EXPECT_EQ(reply_as<reply::JoinRoom>(refused)->outcome,
            tl::unexpected(proto::CommandError::RoomFull));

  // The id is well formed but belongs to no room, which is a separate case from the malformed
  // spellings tried next.
  EXPECT_EQ(harness.manage(Command::EditRoom{room_id(9).to_text(), {"Gone", std::nullopt}}),
            tl::unexpected(ManagementError(RoomError::NotFound)));
  // Another spelling of an existing room's id names no room, whatever the new name.
  std::string upper = record.room_id;
  // The inner cast matters because toupper is undefined for negative values other than EOF, which
  // a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Covers the id in upper case, the id with one extra character and the empty text. The edit also
  // carries an empty name, so NotFound shows that the room lookup is decided before the name is
  // judged.
  for (const std::string& text : {upper, record.room_id + "0", std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(harness.manage(Command::EditRoom{text, {"", std::nullopt}}),
              tl::unexpected(ManagementError(RoomError::NotFound)));
    EXPECT_EQ(harness.manage(Command::DeleteRoom{text}),
              tl::unexpected(ManagementError(RoomError::NotFound)));
  }
  // The room is deleted while a and b are still in it. The next comparison is exact, so c is told
  // of the deletion alone and gets no separate MemberLeft for the two.
  EXPECT_EQ(harness.manage(Command::DeleteRoom{record.room_id}),
            Reply(Reply::RoomId{record.room_id}));
  EXPECT_EQ(c.events(), Events{community(event::RoomDeleted{hall})});
  // The managed catalog held no room before Hall was created, so deleting Hall leaves it empty.
  EXPECT_EQ(harness.manage(Command::ListRooms{}), Reply(Reply::Rooms{}));
}

TEST(AccessCommands, RevokeDeviceEndsItsSessionAndClearsItsRole) {
  CoordinatorHarness harness;
  Client& target = harness.open(Opening().named("target"));
  Client& other = harness.open(Opening().named("other"));
  // The role gives the revocation something to clear; without one no RoleChanged would be expected
  // below.
  ASSERT_TRUE(harness.manage(Command::SetRole{target.device.to_text(), Role::moderator}));
  // Looks at the latest event alone, since other may hold earlier ones. The call also empties the
  // queue, which the exact comparison after the revocation depends on.
  EXPECT_EQ(other.events().back(),
            community(event::RoleChanged{target.device, core::RoleId::moderator()}));

  EXPECT_EQ(harness.manage(Command::RevokeDevice{target.device.to_text()}), Reply(Reply::Done{}));
  EXPECT_EQ(target.terminal_reason(), SessionEndReason::AccessRevoked);
  // The order is part of the check: the others learn that the role is gone before they learn that
  // the session has ended.
  EXPECT_EQ(other.events(), (Events{community(event::RoleChanged{target.device, std::nullopt}),
                                    community(event::SessionEnded{target.device})}));
  // The comparison is with the complete set, so a key of the revoked device left behind would fail
  // it just as a missing key of other would.
  EXPECT_EQ(*harness.devices().borrow(), DeviceKeySet{other.device.bytes()});
}

TEST(AccessCommands, EnrollNeedsACurvePointWhileRevokeAcceptsAnyDeviceText) {
  CoordinatorHarness harness;
  // A well-formed identifier whose bytes do not decode to a curve point.
  core::DeviceId::Bytes bytes;
  // Sets all bits except the highest bit of the last byte.
  bytes.fill(0xff);
  bytes[31] = 0x7f;
  // Building the identifier and its text succeeds, so the device id type itself does not test for
  // a curve point. That test belongs to enrollment.
  const std::string text = core::DeviceId::from_bytes(bytes).to_text();
  EXPECT_EQ(harness.manage(Command::EnrollDevice{text}),
            tl::unexpected(ManagementError(AccessError::InvalidDevice)));
  // Revoking succeeds for a device that was not enrolled and has no session, so an operator can
  // revoke an id that enrollment would refuse.
  EXPECT_EQ(harness.manage(Command::RevokeDevice{text}), Reply(Reply::Done{}));
  // A text that is no device id at all is refused by every device command alike.
  EXPECT_EQ(harness.manage(Command::RevokeDevice{"not a device"}),
            tl::unexpected(ManagementError(AccessError::InvalidDevice)));
  EXPECT_EQ(harness.manage(Command::EnrollDevice{"not a device"}),
            tl::unexpected(ManagementError(AccessError::InvalidDevice)));
  EXPECT_EQ(harness.manage(Command::SetRole{"not a device", std::nullopt}),
            tl::unexpected(ManagementError(AccessError::InvalidDevice)));
  // Without a role there is nothing to clear, and nothing is broadcast.
  Client& watcher = harness.open();
  EXPECT_EQ(harness.manage(Command::SetRole{new_device().to_text(), std::nullopt}),
            Reply(Reply::Done{}));
  EXPECT_TRUE(watcher.events().empty());
}

// An administrator that holds its role through an invitation claimed in open mode, and so
// has no device record.
struct AccessScene {
  // Opened and configured before the harness exists and then shared with it, so the coordinator
  // starts on a store that already holds the policy and the invitation.
  std::shared_ptr<StateStore> store = open_store();
  std::unique_ptr<CoordinatorHarness> harness;
  // The four pointers refer to clients handed out by the harness. They are not owned here and must
  // not be used after the harness is gone.
  Client* admin = nullptr;
  Client* moderator = nullptr;
  Client* enrolled = nullptr;
  Client* visitor = nullptr;

  // Uses EXPECT throughout because the ASSERT macros return from the enclosing function, which a
  // constructor does not allow. A failed step is therefore reported and the setup goes on.
  AccessScene() {
    EXPECT_TRUE(configure_access(*store, policy(AccessMode::Protected, true)));
    auto invite = create_invite(*store, Wire{}, Role::admin);
    EXPECT_TRUE(invite.has_value());
    // Runs after the invitation is created and before the harness starts. The invitation switch
    // stays on while the mode becomes open, so the admin's claim takes place in open mode.
    EXPECT_TRUE(update_policy(*store, AccessMode::Open, true));
    harness = std::make_unique<CoordinatorHarness>(configured_config(), store);
    // Opens without any proof, which open mode accepts. This is the device that loses its
    // admission once the mode becomes protected.
    visitor = &harness->open(Opening().named("visitor"));
    // Starts right before the admin opens, so the single entry expected below can come from the
    // claim alone. It ends with the constructor and does not overlap a capture in a test body.
    platform::log::CaptureForTests capture("audit=info");
    admin = &harness->open(Opening().named("admin").with_invite(invite->token));
    EXPECT_EQ(admin->opened->admission, proto::InviteAdmission::Claimed);
    auto claimed = logged(capture, "privileged action");
    EXPECT_EQ(claimed.size(), 1u);
    // A failed EXPECT_EQ does not stop execution, so this guard keeps the indexing off an empty
    // list.
    if (!claimed.empty()) {
      EXPECT_EQ(claimed[0]["action"], "claim_invite");
      EXPECT_EQ(claimed[0]["role"], "admin");
      EXPECT_EQ(claimed[0]["actor"], admin->device.to_text());
    }
    moderator = &harness->open(Opening().named("moderator"));
    EXPECT_TRUE(harness->manage(Command::SetRole{moderator->device.to_text(), Role::moderator}));
    enrolled = &harness->open(Opening().named("enrolled"));
    EXPECT_TRUE(harness->manage(Command::EnrollDevice{enrolled->device.to_text()}));
    for (Client* client : {admin, moderator, enrolled, visitor}) client->events();
  }
};

TEST(AccessCommands, ARoleClaimedAtOpeningIsAnnouncedBeforeTheSession) {
  auto store = open_store();
  ASSERT_TRUE(configure_access(*store, policy(AccessMode::Protected, true)));
  auto invite = create_invite(*store, Wire{}, Role::moderator);
  ASSERT_TRUE(invite.has_value());
  CoordinatorHarness harness(configured_config(), store);
  // In protected mode without a password the watcher needs an invitation as well. Its invitation
  // carries no role, so admitting the watcher brings no RoleChanged of its own.
  Client& watcher = harness.open(Opening().named("watcher").with_invite(
      *create_invite(*store, Wire{}, std::nullopt).map([](auto c) { return c.token; })));
  ASSERT_TRUE(watcher.opened);
  Client& claimant = harness.open(Opening().named("claimant").with_invite(invite->token));
  ASSERT_TRUE(claimant.opened);
  EXPECT_EQ(watcher.events(),
            (Events{community(event::RoleChanged{claimant.device, core::RoleId::moderator()}),
                    community(event::SessionStarted{
                        proto::Member{claimant.device, *core::Nickname::parse("claimant")}})}));
  // Both sides are vectors, so the order of the permissions counts as well as their presence. The
  // claimed role must already be in effect in the claimant's opening reply.
  EXPECT_EQ(claimant.opened->community.permissions,
            std::vector<core::Permission>(
                core::role_permissions(std::optional(core::RoleId::moderator())).begin(),
                core::role_permissions(std::optional(core::RoleId::moderator())).end()));
}

TEST(AccessCommands, RevokeAllDevicesKeepsAdministratorsEvenWithoutADeviceRecord) {
  AccessScene scene;
  EXPECT_EQ(scene.harness->manage(Command::RevokeAllDevices{}), Reply(Reply::Done{}));
  EXPECT_EQ(scene.admin->terminal_reason(), std::nullopt);
  // In open mode too, every other device's session ends.
  for (Client* client : {scene.moderator, scene.enrolled, scene.visitor}) {
    EXPECT_EQ(client->terminal_reason(), SessionEndReason::AccessRevoked);
  }
  auto events = scene.admin->events();
  ASSERT_FALSE(events.empty());
  // The queues were emptied by the scene, so this is the first consequence the admin sees: the
  // moderator's role is cleared.
  EXPECT_EQ(events.front(), community(event::RoleChanged{scene.moderator->device, std::nullopt}));
  auto sessions = scene.harness->manage(Command::ListSessions{});
  // Cross-checks the terminal reasons against the live state: of four sessions, the admin's is the
  // one left.
  EXPECT_EQ(std::get<Reply::Sessions>(sessions->value).sessions.size(), 1u);
}

TEST(AccessCommands, ConfigureToProtectedRevokesOnlyUnadmittedDevicesOnce) {
  AccessScene scene;
  auto& harness = *scene.harness;
  // The scene runs in open mode with invitations on, so the mode is the setting that changes here.
  ASSERT_TRUE(harness.manage(Command::Configure{policy(AccessMode::Protected, true)}));
  EXPECT_EQ(scene.visitor->terminal_reason(), SessionEndReason::AccessRevoked);
  // Enrolled, or holding a role (a record or not): admitted, so connected.
  for (Client* client : {scene.admin, scene.moderator, scene.enrolled}) {
    EXPECT_EQ(client->terminal_reason(), std::nullopt);
  }
  // The new access settings are announced before the session they end, and the visitor's is the
  // one SessionEnded in the list.
  EXPECT_EQ(scene.enrolled->events(),
            (Events{community(event::AccessChanged{summary(proto::AccessMode::Protected, true)}),
                    community(event::SessionEnded{scene.visitor->device})}));

  // The same settings again: nothing to announce, nobody to end.
  ASSERT_TRUE(harness.manage(Command::Configure{policy(AccessMode::Protected, true)}));
  EXPECT_TRUE(scene.enrolled->events().empty());
  EXPECT_EQ(harness.coordinator().sessions().size(), 3u);
  // A newcomer without proof is refused from now on.
  EXPECT_EQ(harness.open().rejected, proto::SessionRejectReason::AuthenticationRequired);
}

TEST(AccessCommands, UpdatePolicyWithoutPasswordChangeKeepsThePassword) {
  auto store = open_store();
  AccessPolicy with_password = policy(AccessMode::Protected);
  with_password.password = platform::crypto::SecretString("secret");
  ASSERT_TRUE(configure_access(*store, with_password));
  CoordinatorHarness harness(configured_config(), store);
  Client& member = harness.open(Opening().with_password("secret"));
  ASSERT_TRUE(member.opened);
  // The new policy holds no password. The false flag says that the password is not being changed,
  // so its absence must not be taken as a removal.
  ASSERT_TRUE(harness.manage(Command::UpdatePolicy{policy(AccessMode::Protected, true), false}));
  EXPECT_EQ(member.events(), Events{community(event::AccessChanged{
                                 proto::AccessSummary{proto::AccessMode::Protected, true, true}})});
  // Asks the coordinator separately from the event, so a correct announcement over a lost password
  // would not pass.
  auto snapshot = harness.manage(Command::Snapshot{});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(std::get<Reply::Snapshot>(snapshot->value).snapshot.password_enabled);
}

TEST(AccessCommands, StandingInviteIsStableForTheSameKey) {
  auto store = open_store();
  ASSERT_TRUE(configure_access(*store, policy(AccessMode::Protected, true)));
  CoordinatorHarness harness(configured_config(), store);
  std::array<std::uint8_t, 32> key{};
  key[3] = 9;
  auto first = harness.manage(Command::StandingInvite(key));
  auto second = harness.manage(Command::StandingInvite(key));
  // Two identical errors would also compare equal. Requiring success of the first makes the
  // equality below prove success of the second too.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
}

TEST(AccessCommands, RefusalsChangeNothingAndAreAudited) {
  platform::log::CaptureForTests capture("audit=info");
  CoordinatorHarness harness;
  // Connected so that a refused command which still broadcast something would be noticed.
  Client& watcher = harness.open();
  // Invitations need the invitation switch.
  EXPECT_EQ(harness.manage(Command::CreateInvite{Wire{}, std::nullopt}),
            tl::unexpected(ManagementError(AccessError::InvalidSettings)));
  EXPECT_TRUE(watcher.events().empty());
  // A refused command is recorded like a successful one, with the error spelled out as its
  // outcome.
  auto audit = logged(capture, "privileged action");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "create_invite");
  EXPECT_EQ(audit[0]["outcome"], "Access(InvalidSettings)");
  // Listings and snapshots are not audited.
  capture.clear();
  // The replies are of no interest here; the commands run just to show that reading leaves no
  // audit entry. Clearing the capture first removes the entry of the refused invitation.
  harness.manage(Command::Snapshot{});
  harness.manage(Command::ListRooms{});
  EXPECT_TRUE(logged(capture, "privileged action").empty());
}

TEST(AccessCommands, WithoutAStoreTheyAreUnavailable) {
  {
    CoordinatorHarness harness(configured_config(), nullptr);
    EXPECT_EQ(harness.manage(Command::Snapshot{}), tl::unexpected(ManagementError::unavailable()));
  }
  // A managed catalog supports room creation, so the error is unavailable and not unsupported: the
  // command is allowed, but there is no store to work with.
  CoordinatorHarness managed(managed_config(), nullptr);
  EXPECT_EQ(managed.manage(Command::CreateRoom{RoomSettings{"Hall", std::nullopt}}),
            tl::unexpected(ManagementError::unavailable()));
}

}  // namespace
}  // namespace vorn::coordinator
