// Rooms and presence through the run loop: which reply each request gets in which state, and
// which events reach the actor, its room mate and a session outside the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// These rooms are part of the catalog the default harness starts with. The tests use room_id(9)
// when they need an id that belongs to no room.
const core::RoomId kLobby = room_id(1);
const core::RoomId kSmall = room_id(2);  // at most two members

// Dereferences the parse result unchecked, so it is meant for text known to be a valid nickname.
// Tests of invalid names pass the raw string in the command instead.
core::Nickname nick(std::string text) { return *core::Nickname::parse(std::move(text)); }

// The actor and its room mate in the lobby, an outsider in no room; every queue drained.
struct Scene {
  // Must stay the first member: members are initialized in the order of declaration, and the three
  // client references below are obtained from it.
  CoordinatorHarness harness;
  Client& actor = harness.open(Opening().named("actor"));
  Client& mate = harness.open(Opening().named("mate"));
  Client& outsider = harness.open(Opening().named("outsider"));

  // Both joins happen before the drain, so the sessions and joins of the setup do not show up in
  // the exact event comparisons of the tests.
  Scene() {
    harness.command(actor, C::JoinRoom{kLobby});
    harness.command(mate, C::JoinRoom{kLobby});
    drain();
  }
  // Called after setup steps. It reads the three fixed clients alone, so a test that opens another
  // client has to empty that queue itself.
  void drain() {
    for (Client* client : {&actor, &mate, &outsider}) client->events();
  }
  proto::Member member(Client& client, std::string nickname) {
    return proto::Member{client.device, nick(std::move(nickname))};
  }
};

// What one command must produce: the reply and the complete event list of each of the three
// clients. The comparisons are exact, so an empty list means that the client must hear nothing.
struct Expected {
  // The lists default to empty, so a refused command is written as its reply alone and thereby
  // demands silence for everyone. The arguments follow the order actor, mate, outsider.
  explicit Expected(proto::CommandReply r, Events a = {}, Events m = {}, Events o = {})
      : reply(std::move(r)), actor(std::move(a)), mate(std::move(m)), outsider(std::move(o)) {}
  proto::CommandReply reply;
  Events actor, mate, outsider;
};

// One row of the table. The steps are functions of the scene because the device ids they need do
// not exist until the row's own scene has opened its clients.
struct PresenceCase {
  // Becomes part of the test name through the generator at the end of the table, so it must be
  // unique there and consist of letters, digits or underscores.
  std::string name;
  // Optional preparation; nullptr leaves the scene as it was built. Its events are drained before
  // the command runs.
  std::function<void(Scene&)> before;
  std::function<C::Variant(Scene&)> command;
  std::function<Expected(Scene&)> expected;
};

class Presence : public ::testing::TestWithParam<PresenceCase> {};

// Runs one row on a fresh scene: preparation, drain, one command from the actor, then the
// comparison of the reply and of all three queues. The expectation is built after the command,
// from ids that the command does not change.
TEST_P(Presence, RepliesAndEventsPerRecipient) {
  Scene scene;
  const auto& param = GetParam();
  if (param.before) {
    param.before(scene);
    scene.drain();
  }
  auto messages = scene.harness.command(scene.actor, param.command(scene));
  Expected expected = param.expected(scene);
  // Needed before back() is called, which is undefined on an empty vector.
  ASSERT_FALSE(messages.empty());
  // The reply has to be the last message, so the events the command causes for the actor itself
  // arrive ahead of its reply and are found in the same list.
  auto* got = std::get_if<proto::ServerMessage::CommandReply>(&messages.back().value);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->reply, expected.reply);
  EXPECT_EQ(events_of(messages), expected.actor) << "events seen by the actor";
  EXPECT_EQ(scene.mate.events(), expected.mate) << "events seen by the room mate";
  EXPECT_EQ(scene.outsider.events(), expected.outsider) << "events seen outside the room";
}

// Serves both as a complete preparation step, passed by name in the table, and as the first part
// of longer preparations.
void leave(Scene& s) { s.harness.command(s.actor, C::LeaveRoom{}); }

// The reply type is named by the caller and the value type deduced, as in
// ok<reply::LeaveRoom>(kLobby), which stands for a successful leave that reports the room left.
template <class Reply, class Value>
proto::CommandReply ok(Value value) {
  return Reply{std::move(value)};
}
// The counterpart of ok for refusals: the same reply type, holding the error in place of a value.
template <class Reply>
proto::CommandReply failed(CommandError error) {
  return Reply{tl::unexpected(error)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, Presence,
    ::testing::Values(
        PresenceCase{"LeaveTellsEveryone", nullptr, [](Scene&) { return C::LeaveRoom{}; },
                     [](Scene& s) {
                       // Leaving is a community event, so the outsider gets it as well. The actor
                       // receives its own copy next to the reply.
                       auto left = community(event::MemberLeft{kLobby, s.actor.device});
                       return Expected{ok<reply::LeaveRoom>(kLobby), {left}, {left}, {left}};
                     }},
        PresenceCase{
            "LeaveOutsideARoom", leave, [](Scene&) { return C::LeaveRoom{}; },
            [](Scene&) { return Expected{failed<reply::LeaveRoom>(CommandError::NotJoined)}; }},
        PresenceCase{
            "JoinWhileInTheSameRoom", nullptr, [](Scene&) { return C::JoinRoom{kLobby}; },
            [](Scene&) { return Expected{failed<reply::JoinRoom>(CommandError::AlreadyJoined)}; }},
        PresenceCase{
            "JoinAnUnknownRoomWhileJoinedIsAlreadyJoined", nullptr,
            [](Scene&) { return C::JoinRoom{room_id(9)}; },
            [](Scene&) { return Expected{failed<reply::JoinRoom>(CommandError::AlreadyJoined)}; }},
        PresenceCase{
            "JoinAnUnknownRoom", leave, [](Scene&) { return C::JoinRoom{room_id(9)}; },
            [](Scene&) { return Expected{failed<reply::JoinRoom>(CommandError::RoomNotFound)}; }},
        PresenceCase{
            "JoinAFullRoom",
            [](Scene& s) {
              // The actor leaves first because a client that is still in a room gets AlreadyJoined
              // whatever room it asks for. The mate leaves the lobby for the same reason, then
              // fills kSmall together with the outsider: 2 of 2 places.
              leave(s);
              s.harness.command(s.mate, C::LeaveRoom{});
              s.harness.command(s.mate, C::JoinRoom{kSmall});
              s.harness.command(s.outsider, C::JoinRoom{kSmall});
            },
            [](Scene&) { return C::JoinRoom{kSmall}; },
            [](Scene&) { return Expected{failed<reply::JoinRoom>(CommandError::RoomFull)}; }},
        PresenceCase{
            "JoinARoomWithAMutedMember",
            [](Scene& s) {
              // The actor is muted after leaving, while in no room, so the lobby hears of its
              // status when it joins. The mate is muted as a member, and the drain removes the
              // event of that.
              leave(s);
              s.harness.set_muted(s.mate, true);
              s.harness.set_muted(s.actor, true);
            },
            [](Scene&) { return C::JoinRoom{kLobby}; },
            [](Scene& s) {
              auto joined = community(event::MemberJoined{kLobby, s.member(s.actor, "actor")});
              // The details given to the actor list the muted state of both members, the newcomer
              // included.
              std::vector<proto::SelfMutedState> muted{{s.actor.device, true},
                                                       {s.mate.device, true}};
              // The order of the two device ids differs from scene to scene, so the expected list
              // is sorted by id to match the order in the details.
              std::sort(muted.begin(), muted.end(),
                        [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
              // The three views differ: the actor gets the details of the room, the mate gets the
              // newcomer's muted state as a change, and the outsider learns of the join alone. The
              // join comes first in each list.
              return Expected{
                  ok<reply::JoinRoom>(kLobby),
                  {joined, in_room(kLobby, event::RoomDetails{muted, {}, {}})},
                  {joined, in_room(kLobby, event::SelfMutedChanged{s.actor.device, true})},
                  {joined}};
            }},
        PresenceCase{
            "NicknameChangeTellsEveryone", nullptr,
            [](Scene&) { return C::ChangeNickname{"renamed"}; },
            [](Scene& s) {
              // A nickname belongs to the community and not to a room, so the outsider is told
              // too.
              auto changed = community(event::NicknameChanged{s.actor.device, nick("renamed")});
              return Expected{
                  ok<reply::ChangeNickname>(proto::Done{}), {changed}, {changed}, {changed}};
            }},
        PresenceCase{"TheSameNicknameChangesNothing", nullptr,
                     [](Scene&) { return C::ChangeNickname{"actor"}; },
                     [](Scene&) { return Expected{ok<reply::ChangeNickname>(proto::Done{})}; }},
        PresenceCase{"AnInvalidNickname", nullptr,
                     [](Scene&) { return C::ChangeNickname{std::string(33, 'n')}; },
                     [](Scene&) {
                       // The name is made of plain letters, so its length of 33 is what gets it
                       // refused.
                       return Expected{
                           failed<reply::ChangeNickname>(CommandError::InvalidNickname)};
                     }},
        PresenceCase{"RoomMessageGoesToTheRoom", nullptr,
                     [](Scene&) { return C::SetRoomMessage{"back in five"}; },
                     [](Scene& s) {
                       auto set = in_room(
                           kLobby, event::RoomMessageSet{proto::RoomMessageEntry{
                                       s.actor.device, *core::RoomMessage::parse("back in five")}});
                       // The last list is empty because messages are room events: the actor and
                       // the mate get the same event and the outsider gets nothing.
                       return Expected{ok<reply::SetRoomMessage>(proto::Done{}), {set}, {set}, {}};
                     }},
        PresenceCase{"RoomMessageOutsideARoomIsNotJoinedEvenWhenInvalid", leave,
                     [](Scene&) { return C::SetRoomMessage{" "}; },
                     [](Scene&) {
                       // Membership is checked before the text, so the actor outside a room gets
                       // NotJoined and not InvalidRoomMessage.
                       return Expected{failed<reply::SetRoomMessage>(CommandError::NotJoined)};
                     }},
        PresenceCase{
            "AnInvalidRoomMessage", nullptr, [](Scene&) { return C::SetRoomMessage{"bell\a"}; },
            [](Scene&) {
              // The text ends in a control character, and this time the actor is in a room, so the
              // check of the text is reached.
              return Expected{failed<reply::SetRoomMessage>(CommandError::InvalidRoomMessage)};
            }},
        PresenceCase{"ClearingNoMessageSendsNothing", nullptr,
                     [](Scene&) { return C::ClearRoomMessage{}; },
                     [](Scene&) { return Expected{ok<reply::ClearRoomMessage>(proto::Done{})}; }},
        PresenceCase{
            "ClearingAMessageTellsTheRoom",
            [](Scene& s) { s.harness.command(s.actor, C::SetRoomMessage{"note"}); },
            [](Scene&) { return C::ClearRoomMessage{}; },
            [](Scene& s) {
              auto cleared = in_room(kLobby, event::RoomMessageCleared{s.actor.device});
              // Compared with clearing when no message is set, the reply is the same; just the
              // events tell whether something was removed.
              return Expected{ok<reply::ClearRoomMessage>(proto::Done{}), {cleared}, {cleared}, {}};
            }},
        PresenceCase{"ClearingOutsideARoom", leave, [](Scene&) { return C::ClearRoomMessage{}; },
                     [](Scene&) {
                       return Expected{failed<reply::ClearRoomMessage>(CommandError::NotJoined)};
                     }},
        PresenceCase{
            "StoppingAnUnknownShareSucceeds", nullptr,
            [](Scene&) { return C::StopScreenShare{core::ScreenShareInstanceId::random()}; },
            [](Scene&) { return Expected{ok<reply::StopScreenShare>(proto::Done{})}; }},
        PresenceCase{"SharingOutsideARoom", leave, [](Scene&) { return C::StartScreenShare{}; },
                     [](Scene&) {
                       return Expected{failed<reply::StartScreenShare>(CommandError::NotJoined)};
                     }},
        PresenceCase{
            "CatalogCommandsOfAFixedCatalogAreUnsupported", nullptr,
            [](Scene&) {
              return C::CreateRoom{"New", std::nullopt};
            },
            [](Scene&) { return Expected{failed<reply::CreateRoom>(CommandError::Unsupported)}; }}),
    [](const auto& info) { return info.param.name; });

TEST(SelfMuted, OnlyChangesAreSentAndOnlyToTheRoom) {
  Scene scene;
  scene.harness.set_muted(scene.actor, true);
  // Repeats the same status on purpose. The exact lists below hold one event, which shows that the
  // second call sent nothing.
  scene.harness.set_muted(scene.actor, true);
  auto muted = in_room(kLobby, event::SelfMutedChanged{scene.actor.device, true});
  EXPECT_EQ(scene.actor.events(), Events{muted});
  EXPECT_EQ(scene.mate.events(), Events{muted});
  EXPECT_TRUE(scene.outsider.events().empty());
  // Outside a room the status is only kept; it shows in the next room's details.
  scene.harness.set_muted(scene.outsider, true);
  EXPECT_TRUE(scene.outsider.events().empty());
  auto joined = scene.harness.command(scene.outsider, C::JoinRoom{kSmall});
  auto events = events_of(joined);
  // The join itself comes first and the details second. Checking the size first keeps the index
  // below within the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            in_room(kSmall, event::RoomDetails{{{scene.outsider.device, true}}, {}, {}}));
}

// A room event goes to the room's members as they are at that moment, through every kind of
// change between two events: a member leaving, one joining, a member's session ending and a
// new session joining in its place.
TEST(RoomEvents, ReachTheMembersTheRoomHasAtThatMoment) {
  Scene scene;
  // Sends a message as the actor, checks that the actor sees exactly its own event, and returns
  // that event so that the caller can compare it with what other clients received.
  auto set = [&](std::string text) {
    auto replied = scene.harness.command(scene.actor, C::SetRoomMessage{text});
    const auto entry = in_room(
        kLobby, event::RoomMessageSet{{scene.actor.device, *core::RoomMessage::parse(text)}});
    EXPECT_EQ(events_of(replied), Events{entry});
    return entry;
  };
  auto first = set("one");
  EXPECT_EQ(scene.mate.events(), Events{first});
  EXPECT_TRUE(scene.outsider.events().empty());

  // The mate and the outsider swap places, so the second message must reach the former outsider
  // and no longer reach the mate.
  scene.harness.command(scene.mate, C::LeaveRoom{});
  scene.harness.command(scene.outsider, C::JoinRoom{kLobby});
  scene.drain();
  auto second = set("two");
  EXPECT_TRUE(scene.mate.events().empty());
  EXPECT_EQ(scene.outsider.events(), Events{second});

  // Here a member goes away by losing its session instead of leaving, and a client that did not
  // exist before takes its place.
  scene.harness.disconnect(scene.outsider);
  Client& newcomer = scene.harness.open(Opening().named("newcomer"));
  scene.harness.command(newcomer, C::JoinRoom{kLobby});
  scene.drain();
  // The scene's drain does not know this client, so the events of its opening and join are
  // discarded separately.
  newcomer.events();
  auto third = set("three");
  EXPECT_EQ(newcomer.events(), Events{third});
  EXPECT_TRUE(scene.mate.events().empty());
}

TEST(ScreenShare, StartsOnceAndEndsWithItsOwnerLeaving) {
  Scene scene;
  auto started = scene.harness.command(scene.actor, C::StartScreenShare{});
  // value() throws when the start was refused, which fails the test here instead of letting it go
  // on with a share that does not exist.
  auto share = reply_as<reply::StartScreenShare>(started)->outcome.value();
  EXPECT_EQ(share.source.device_id, scene.actor.device);
  EXPECT_EQ(events_of(started), Events{in_room(kLobby, event::ScreenShareStarted{share})});
  EXPECT_EQ(scene.mate.events(), Events{in_room(kLobby, event::ScreenShareStarted{share})});
  EXPECT_TRUE(scene.outsider.events().empty());

  // The share is still running, and a second start is refused instead of replacing it.
  auto again = scene.harness.command(scene.actor, C::StartScreenShare{});
  EXPECT_EQ(reply_as<reply::StartScreenShare>(again)->outcome,
            tl::unexpected(CommandError::ScreenShareAlreadyActive));

  // The share's id in the mate's room details, then leaving with a share and a message.
  scene.harness.command(scene.actor, C::SetRoomMessage{"presenting"});
  scene.drain();
  auto left = scene.harness.command(scene.actor, C::LeaveRoom{});
  auto stopped = in_room(kLobby, event::ScreenShareStopped{share});
  auto member_left = community(event::MemberLeft{kLobby, scene.actor.device});
  // The share stops before its owner leaves, so the room hears of the stop while the owner is
  // still a member. The message set above brings no RoomMessageCleared of its own.
  EXPECT_EQ(events_of(left), (Events{stopped, member_left}));
  EXPECT_EQ(scene.mate.events(), (Events{stopped, member_left}));
  // A share is the room's business, so the outsider hears of the leaving but not of the stop.
  EXPECT_EQ(scene.outsider.events(), Events{member_left});

  scene.harness.command(scene.actor, C::JoinRoom{kLobby});
  auto restarted = scene.harness.command(scene.actor, C::StartScreenShare{});
  // A new share gets a new instance id even with the same owner and room, so a late stop request
  // for the old share does not match the new one.
  EXPECT_NE(reply_as<reply::StartScreenShare>(restarted)->outcome->instance_id, share.instance_id);
}

TEST(ScreenShare, StopNeedsTheRunningInstanceId) {
  Scene scene;
  auto share =
      reply_as<reply::StartScreenShare>(scene.harness.command(scene.actor, C::StartScreenShare{}))
          ->outcome.value();
  scene.drain();
  // Names an instance that does not exist. As the table shows, the reply is still a success, so
  // the silence of the mate is what proves that the share goes on.
  scene.harness.command(scene.actor, C::StopScreenShare{core::ScreenShareInstanceId::random()});
  EXPECT_TRUE(scene.mate.events().empty());
  scene.harness.command(scene.actor, C::StopScreenShare{share.instance_id});
  EXPECT_EQ(scene.mate.events(), Events{in_room(kLobby, event::ScreenShareStopped{share})});
}

TEST(Disconnect, EndsTheShareAndLeavesTheRoomForTheOthers) {
  Scene scene;
  auto share =
      reply_as<reply::StartScreenShare>(scene.harness.command(scene.actor, C::StartScreenShare{}))
          ->outcome.value();
  scene.drain();
  scene.harness.disconnect(scene.actor);
  // Losing the session has the same effects in the same order as LeaveRoom, stop and then leave,
  // followed by the end of the session. The outsider gets the same list without the room event.
  EXPECT_EQ(scene.mate.events(), (Events{in_room(kLobby, event::ScreenShareStopped{share}),
                                         community(event::MemberLeft{kLobby, scene.actor.device}),
                                         community(event::SessionEnded{scene.actor.device})}));
  EXPECT_EQ(scene.outsider.events(),
            (Events{community(event::MemberLeft{kLobby, scene.actor.device}),
                    community(event::SessionEnded{scene.actor.device})}));
}

// Moving members: the mover is a moderator whose client offers "move-members".
struct MoveScene {
  // First for the same reason as in Scene: the client references below are initialized from it.
  CoordinatorHarness harness;
  Client& mover = harness.open(Opening().named("mover").moving_members());
  Client& target = harness.open(Opening().named("target").moving_members());
  // Opens without the feature, so it can be a member like the others but cannot be moved.
  Client& plain = harness.open(Opening().named("plain"));

  // Passing false leaves the mover without a role, for the permission check. The target and plain
  // start in the lobby while the mover stays outside, and the queues are emptied last, so the role
  // change is gone too.
  explicit MoveScene(bool moderator = true) {
    if (moderator) {
      auto set = harness.manage(Command::SetRole{mover.device.to_text(), Role::moderator});
      EXPECT_TRUE(set.has_value());
    }
    harness.command(target, C::JoinRoom{kLobby});
    harness.command(plain, C::JoinRoom{kLobby});
    for (Client* client : {&mover, &target, &plain}) client->events();
  }
  // Sends the request as the mover and returns just the outcome. A destination of nullopt takes
  // the member out of its room without putting it in another.
  proto::Outcome<proto::Done> move(const core::DeviceId& who,
                                   std::optional<core::RoomId> destination) {
    return reply_as<reply::MoveMember>(harness.command(mover, C::MoveMember{who, destination}))
        ->outcome;
  }
};

TEST(MoveMember, RefusalsInTheirOrder) {
  {
    // Here the target and the room would both be acceptable, so the missing role is the one reason
    // to refuse.
    MoveScene scene(false);
    EXPECT_EQ(scene.move(scene.target.device, kSmall),
              tl::unexpected(CommandError::PermissionDenied));
  }
  MoveScene scene;
  // Moving oneself and moving a device without a session are refused with the same error.
  EXPECT_EQ(scene.move(scene.mover.device, kSmall), tl::unexpected(CommandError::InvalidTarget));
  EXPECT_EQ(scene.move(new_device(), kSmall), tl::unexpected(CommandError::InvalidTarget));
  EXPECT_EQ(scene.move(scene.plain.device, kSmall),
            tl::unexpected(CommandError::TargetUnsupported));
  // The target is valid and offers the feature, so the check of the destination is reached.
  EXPECT_EQ(scene.move(scene.target.device, room_id(9)),
            tl::unexpected(CommandError::RoomNotFound));
  // Fills kSmall to its limit of 2 with the mover and plain. Plain has to leave the lobby first,
  // because joining from inside a room is refused.
  scene.harness.command(scene.mover, C::JoinRoom{kSmall});
  scene.harness.command(scene.plain, C::LeaveRoom{});
  scene.harness.command(scene.plain, C::JoinRoom{kSmall});
  EXPECT_EQ(scene.move(scene.target.device, kSmall), tl::unexpected(CommandError::RoomFull));
  // A client in no room cannot be moved, even into a room that exists and has no limit.
  scene.harness.command(scene.target, C::LeaveRoom{});
  EXPECT_EQ(scene.move(scene.target.device, kLobby), tl::unexpected(CommandError::InvalidTarget));
}

TEST(MoveMember, AMoverWithoutTheFeatureIsUnsupportedBeforeAnyPermissionCheck) {
  CoordinatorHarness harness;
  // This mover lacks both the feature and a role, so two refusals are possible; getting
  // Unsupported shows which check comes first.
  Client& mover = harness.open(Opening().named("mover"));
  Client& target = harness.open(Opening().named("target").moving_members());
  harness.command(target, C::JoinRoom{kLobby});
  auto moved = harness.command(mover, C::MoveMember{target.device, kSmall});
  EXPECT_EQ(reply_as<reply::MoveMember>(moved)->outcome, tl::unexpected(CommandError::Unsupported));
}

TEST(MoveMember, TheTargetLeavesAndJoinsAsIfItHadAsked) {
  MoveScene scene;
  // The move succeeds although the target is already there. Its empty queue shows that it was not
  // taken out and put back.
  EXPECT_TRUE(scene.move(scene.target.device, kLobby).has_value());
  EXPECT_TRUE(scene.target.events().empty()) << "moving into the current room changes nothing";

  EXPECT_TRUE(scene.move(scene.target.device, kSmall).has_value());
  auto left = community(event::MemberLeft{kLobby, scene.target.device});
  auto joined =
      community(event::MemberJoined{kSmall, proto::Member{scene.target.device, nick("target")}});
  // The target gets what a leave followed by a join would give it, details included. Its own entry
  // is listed there even though it is not muted.
  EXPECT_EQ(scene.target.events(),
            (Events{left, joined,
                    in_room(kSmall, event::RoomDetails{{{scene.target.device, false}}, {}, {}})}));
  // Plain stays in the lobby: it gets the two community events but not the details, which belong
  // to kSmall.
  EXPECT_EQ(scene.plain.events(), (Events{left, joined}));

  // With no destination there is a leave and no join after it. Plain hears of it from another
  // room, since leaving is a community event.
  EXPECT_TRUE(scene.move(scene.target.device, std::nullopt).has_value());
  EXPECT_EQ(scene.plain.events(),
            Events{community(event::MemberLeft{kSmall, scene.target.device})});
}

TEST(MoveMember, IsUnsupportedInThePersonalLayout) {
  auto owner = new_device();
  CoordinatorConfig config = configured_config();
  config.layout = CoordinatorConfig::Personal{configured_room(1, "Home"), owner};
  auto store = open_store();
  // The owner's device is put into the store before the coordinator starts on it, and the mover
  // then opens with that same identity.
  ASSERT_TRUE(install_owner_device(*store, owner).has_value());
  CoordinatorHarness harness(config, store);
  Client& mover = harness.open(Opening().named("owner").moving_members().of(owner));
  Client& target = harness.open(Opening().named("target").moving_members());
  harness.command(target, C::JoinRoom{room_id(1)});
  // The mover is the owner, both clients offer the feature and the target is in a room, so the
  // refusal is due to the layout.
  auto moved = harness.command(mover, C::MoveMember{target.device, std::nullopt});
  EXPECT_EQ(reply_as<reply::MoveMember>(moved)->outcome, tl::unexpected(CommandError::Unsupported));
}

}  // namespace
}  // namespace vorn::coordinator
