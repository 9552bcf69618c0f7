// Sessions through the run loop: openings and their refusals, replacement, event numbering,
// slow connections, settings updates, the device set and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"

namespace vorn::coordinator {
namespace {

using namespace testing;
using proto::SessionEndReason;
using proto::SessionRejectReason;
namespace event = proto::event;
using C = core::ClientCommand;

// Exercises the life of a session: how an opening is accepted or refused, how a session is
// replaced, cut off or ended, and what the other clients hear of it. Most tests open clients
// through a harness, send requests and then compare queues, terminal reasons and log records.
// Events are compared as exact lists, so a test first drains what its setup produced. The refusal
// table shares one test clock between its cases, and two tests use a clock that can throw or block
// to reach the loop in the middle of an opening.
void protect(StateStore& store, std::optional<std::string> password, bool invites) {
  AccessPolicy policy;
  policy.mode = AccessMode::Protected;
  // Without a password the policy is left with none, which makes refusals differ: a missing
  // password is PasswordRequired in one case and AuthenticationRequired in the other.
  if (password) policy.password = platform::crypto::SecretString(*password);
  policy.invites_enabled = invites;
  // A failing ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(configure_access(store, policy).has_value());
}

// Makes an invitation through management and returns its token in the typed form an opening takes.
// Of the limits, the first is the end time and the second the number of uses: Wire{now + 60,
// nullopt} expires, Wire{nullopt, 1} admits once, and Wire{} does neither.
core::InviteToken create_invite(CoordinatorHarness& harness, Wire limits) {
  auto created = harness.manage(Command::CreateInvite{limits, std::nullopt});
  EXPECT_TRUE(created.has_value());
  const auto& invite = std::get<Reply::Invite>(created->value);
  return *core::InviteToken::parse(std::string(invite.token.expose()));
}

// A wall clock that can be made to fail once or to hold the reading job until released, so a
// test can fail the opening's blocking job or keep the loop busy inside it.
struct StallableClock {
  enum class Mode { normal, fail_once, stall };
  // Atomic because the test sets it on its own thread while the opening's job reads it on another.
  std::atomic<Mode> mode{Mode::normal};
  // Fulfilled once the job is inside the clock. Both promises work a single time, so one object
  // can stall only once; a second stall would throw from set_value().
  std::promise<void> entered;
  std::promise<void> release;

  // The clock function keeps a pointer to this object, so the object must outlive the harness that
  // uses the store. Tests ensure this by declaring the clock first.
  std::shared_ptr<StateStore> store() {
    auto opened = open_store();
    Clocks clocks = Clocks::system();
    clocks.unix_secs = [this]() -> std::uint64_t {
      // The exchange takes the mode and resets it in one step, so an armed mode affects a single
      // reading and the next one is normal again.
      const Mode now = mode.exchange(Mode::normal);
      if (now == Mode::fail_once) throw std::runtime_error("clock failed");
      if (now == Mode::stall) {
        // Announce first, then block: the test waits for the announcement to know that the loop is
        // held before it queues anything else.
        entered.set_value();
        release.get_future().wait();
      }
      // A fixed time, so nothing in these tests depends on the real clock.
      return 1'000'000;
    };
    opened->set_clocks(std::move(clocks));
    return opened;
  }
};

struct RejectionCase {
  std::string name;
  // Brings the harness into the state the case needs and returns the opening that must be refused.
  // It may itself open sessions or create invitations.
  std::function<Opening(CoordinatorHarness&)> arrange;
  SessionRejectReason expected;
};

class OpeningRejection : public ::testing::TestWithParam<RejectionCase> {};

// At namespace scope so that the case functions, which capture nothing, can reach it. The expiry
// case moves it forward and nothing moves it back, so a case has to read the time and not assume
// it.
std::shared_ptr<std::atomic<std::uint64_t>> rejection_clock = test_clock();

TEST_P(OpeningRejection, RefusesWithTheMatchingReasonAndOpensNothing) {
  auto store = open_store(rejection_clock);
  protect(*store, "right password", true);
  CoordinatorHarness harness(configured_config(), store);
  // The watcher is a session that would hear of a newcomer, and its enrolment counts as one
  // attempt for the rate limit case.
  Client& watcher = harness.open(Opening().with_password("right password"));
  ASSERT_TRUE(watcher.opened);
  Opening opening = GetParam().arrange(harness);
  // Drained after arrange(), since a case may have opened a session of its own that the watcher
  // heard about.
  watcher.events();
  // Also taken after arrange(), so any difference found later can only come from the refused
  // opening.
  auto before = harness.manage(Command::ListSessions{});

  Client& client = harness.open(opening);
  EXPECT_EQ(client.rejected, GetParam().expected);
  EXPECT_FALSE(client.opened);
  EXPECT_TRUE(watcher.events().empty()) << "others must not see a refused opening";
  EXPECT_EQ(harness.manage(Command::ListSessions{}), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpeningRejection,
    ::testing::Values(
        RejectionCase{"InvalidNickname",
                      [](CoordinatorHarness&) { return Opening().named("  padded  "); },
                      SessionRejectReason::InvalidNickname},
        RejectionCase{"PasswordRequired", [](CoordinatorHarness&) { return Opening{}; },
                      SessionRejectReason::PasswordRequired},
        RejectionCase{"InvalidPassword",
                      [](CoordinatorHarness&) { return Opening().with_password("wrong"); },
                      SessionRejectReason::InvalidPassword},
        RejectionCase{"PasswordAndInvitationTogether",
                      [](CoordinatorHarness& h) {
                        // Either of the two would be accepted alone. Giving both is refused, and
                        // the reason names the invitation.
                        return Opening()
                            .with_password("right password")
                            .with_invite(create_invite(h, Wire{}));
                      },
                      SessionRejectReason::InvalidInvite},
        RejectionCase{
            "UnknownInvitation",
            [](CoordinatorHarness&) { return Opening().with_invite(core::InviteToken::random()); },
            SessionRejectReason::InvalidInvite},
        RejectionCase{"ExpiredInvitation",
                      [](CoordinatorHarness& h) {
                        // If the clock reads 1000, the invitation ends at 1060 and the clock is
                        // then set to 1061, one second too late for the opening.
                        const std::uint64_t now = rejection_clock->load();
                        auto token = create_invite(h, Wire{now + 60, std::nullopt});
                        rejection_clock->store(now + 61);
                        return Opening().with_invite(std::move(token));
                      },
                      SessionRejectReason::InviteExpired},
        RejectionCase{"ExhaustedInvitation",
                      [](CoordinatorHarness& h) {
                        auto token = create_invite(h, Wire{std::nullopt, 1});
                        // Uses up the single admission. The second opening comes from another
                        // device, so it needs an admission of its own.
                        EXPECT_TRUE(h.open(Opening().with_invite(token)).opened);
                        return Opening().with_invite(token);
                      },
                      SessionRejectReason::InviteExhausted},
        RejectionCase{"RateLimited",
                      [](CoordinatorHarness& h) {
                        // The watcher's own enrolment used one attempt of the window.
                        for (int i = 0; i < 7; ++i) {
                          // These seven wrong passwords and the watcher's enrolment make eight
                          // attempts.
                          EXPECT_EQ(h.open(Opening().with_password("wrong")).rejected,
                                    SessionRejectReason::InvalidPassword);
                        }
                        // The ninth attempt carries the right password and is still refused, so
                        // the limit is checked before the password.
                        return Opening().with_password("right password");
                      },
                      SessionRejectReason::RateLimited}),
    [](const auto& info) { return info.param.name; });

TEST(Opening, WithoutPasswordOrInvitationAuthenticationIsRequired) {
  auto store = open_store();
  // Protected, with no password set and invitations off: there is nothing a client could present,
  // hence the more general reason.
  protect(*store, std::nullopt, false);
  CoordinatorHarness harness(configured_config(), store);
  EXPECT_EQ(harness.open().rejected, SessionRejectReason::AuthenticationRequired);
}

TEST(Opening, FullIsDecidedBeforeAccessAndNicknameBeforeFull) {
  auto store = open_store();
  protect(*store, "right password", false);
  auto config = configured_config();
  config.max_connected_devices = 1;
  CoordinatorHarness harness(config, store);
  // Takes the one place there is, so the openings that follow meet a full server.
  Client& first = harness.open(Opening().with_password("right password"));
  ASSERT_TRUE(first.opened);

  platform::log::CaptureForTests capture;
  EXPECT_EQ(harness.open(Opening().with_password("wrong")).rejected,
            SessionRejectReason::ServerFull);
  // The server is still full here, but the empty nickname is reported, so the nickname is checked
  // earlier.
  EXPECT_EQ(harness.open(Opening().named("")).rejected, SessionRejectReason::InvalidNickname);
  // Refusals as full spend no attempt of the enrolment window.
  for (int i = 0; i < 10; ++i) harness.open(Opening().with_password("wrong"));
  // Ten refusals are more than the eight attempts that exhaust the window in the table above. With
  // a place free again, the wrong password is judged as such and not as RateLimited, so none of
  // the ten was counted.
  harness.disconnect(first);
  EXPECT_EQ(harness.open(Opening().with_password("wrong")).rejected,
            SessionRejectReason::InvalidPassword);

  auto rejected = logged(capture, "session rejected");
  ASSERT_FALSE(rejected.empty());
  // The capture began after the successful opening, so the first record belongs to the first
  // refusal.
  EXPECT_EQ(rejected.front()["reason"], "ServerFull");
  EXPECT_EQ(rejected.front()["level"], "INFO");
}

TEST(Opening, SessionOpenedDescribesTheCommunity) {
  platform::log::CaptureForTests capture;
  CoordinatorHarness harness;
  Client& first = harness.open(Opening().named("first"));
  // Done before the second client opens, because the test wants to find this membership in the
  // description that client receives.
  harness.command(first, C::JoinRoom{room_id(2)});
  Client& second =
      harness.open(Opening().named("second").with_user_agent("client/1.0").moving_members());
  ASSERT_TRUE(second.opened);
  const proto::SessionOpened& opened = *second.opened;

  // The opening itself has number 0, and the first event after it has number 1.
  EXPECT_EQ(opened.sequence, 0u);
  EXPECT_EQ(opened.device_id, second.device);
  // The description includes the new session itself, listed after the one that was there before.
  ASSERT_EQ(opened.community.sessions.size(), 2u);
  EXPECT_EQ(opened.community.sessions[0].device_id, first.device);
  EXPECT_EQ(opened.community.sessions[1].device_id, second.device);
  EXPECT_EQ(opened.community.sessions[1].nickname.str(), "second");
  ASSERT_EQ(opened.community.rooms.size(), 2u);
  EXPECT_EQ(opened.community.rooms[0].name.str(), "Lobby");
  EXPECT_EQ(opened.community.rooms[0].max_members, std::nullopt);
  EXPECT_TRUE(opened.community.rooms[0].members.empty());
  EXPECT_EQ(opened.community.rooms[1].max_members, 2u);
  ASSERT_EQ(opened.community.rooms[1].members.size(), 1u);
  EXPECT_EQ(opened.community.rooms[1].members[0].device_id, first.device);
  EXPECT_EQ(opened.community.layout, proto::RoomLayout(proto::RoomCatalog::Configured));
  EXPECT_EQ(opened.community.info.host_version.str(), "2026.2");
  EXPECT_EQ(opened.community.info.name->str(), "Test community");
  EXPECT_EQ(opened.community.role_definitions, core::builtin_roles());
  EXPECT_TRUE(opened.community.permissions.empty());
  EXPECT_EQ(opened.community.access.mode, proto::AccessMode::Open);
  // Follows from moving_members() in the second client's opening.
  EXPECT_EQ(opened.features, std::vector<std::string>{"move-members"});
  EXPECT_EQ(opened.joined_room, std::nullopt);
  EXPECT_EQ(opened.admission, std::nullopt);
  // Session ids grow, so a later session can be told from an earlier one.
  EXPECT_GT(second.session_id, first.session_id);

  auto logs = logged(capture, "session opened");
  ASSERT_EQ(logs.size(), 2u);
  // The first client named no user agent, and the log says "unknown" in place of leaving the field
  // out.
  EXPECT_EQ(logs[0]["user_agent"], "unknown");
  EXPECT_EQ(logs[1]["user_agent"], "client/1.0");
  // The session id is carried by the surrounding span and not by the record's own fields.
  EXPECT_EQ(logs[1]["span"]["session_id"], second.session_id);
}

TEST(Opening, EventsAreNumberedPerSession) {
  CoordinatorHarness harness;
  Client& a = harness.open(Opening().named("a"));
  Client& b = harness.open(Opening().named("b"));
  harness.command(b, C::ChangeNickname{"bee"});
  harness.disconnect(b);
  // SessionStarted, NicknameChanged, SessionEnded: 1, 2, 3.
  auto events = a.events();
  ASSERT_EQ(events.size(), 3u);
  // Tracks the number of the last event read, so it is checked after events() has been called.
  EXPECT_EQ(a.seen_sequence, 3u);
  EXPECT_EQ(events[2], community(event::SessionEnded{b.device}));
  // A newer session starts again at 1.
  Client& c = harness.open(Opening().named("c"));
  harness.command(a, C::ChangeNickname{"ay"});
  EXPECT_EQ(c.events().size(), 1u);
  // The first session has already counted to 3 by now, while the new one is at 1: the numbers
  // belong to the session and not to the community.
  EXPECT_EQ(c.seen_sequence, 1u);
}

TEST(Opening, AFailedAccessJobRejectsAsUnavailableAndTheLoopGoesOn) {
  StallableClock clock;
  CoordinatorHarness harness(configured_config(), clock.store());
  // Armed after the harness is built, so that no reading during the setup can use up the one
  // failure.
  clock.mode = StallableClock::Mode::fail_once;
  Client& failed = harness.open();
  EXPECT_EQ(failed.rejected, SessionRejectReason::ServerUnavailable);
  EXPECT_FALSE(failed.opened.has_value());

  Client& next = harness.open();
  EXPECT_TRUE(next.opened.has_value());
  // The failed opening left no device behind; the one entry is the second client's.
  EXPECT_EQ(harness.devices().borrow()->size(), 1u);
}

TEST(Opening, TheSameDeviceReplacesItsSessionWithoutConsultingTheLimit) {
  auto config = configured_config();
  // Both places are taken by the watcher and the old session, so a third device would be refused.
  // The replacement gets in because it brings no additional device.
  config.max_connected_devices = 2;
  CoordinatorHarness harness(config);
  Client& watcher = harness.open(Opening().named("watcher"));
  Client& old = harness.open(Opening().named("old"));
  harness.command(watcher, C::JoinRoom{room_id(1)});
  harness.command(old, C::JoinRoom{room_id(1)});
  // The running share gives the replacement something more to clean up than a membership.
  auto started = harness.command(old, C::StartScreenShare{});
  auto share = reply_as<proto::reply::StartScreenShare>(started)->outcome.value();
  watcher.events();

  Client& fresh = harness.open(Opening().named("new").of(old.device));
  ASSERT_TRUE(fresh.opened);
  EXPECT_EQ(old.terminal_reason(), SessionEndReason::SessionReplaced);
  // The order matters to clients: the share stops before its owner leaves the room, and the old
  // session ends before the new one starts, so the same device is never shown twice.
  EXPECT_EQ(watcher.events(), (std::vector<proto::SessionEvent>{
                                  in_room(room_id(1), event::ScreenShareStopped{share}),
                                  community(event::MemberLeft{room_id(1), old.device}),
                                  community(event::SessionEnded{old.device}),
                                  community(event::SessionStarted{proto::Member{
                                      old.device, *core::Nickname::parse("new")}})}));
  // The new session is not in the room, and the old connection's requests go nowhere.
  ASSERT_EQ(fresh.opened->community.rooms[0].members.size(), 1u);
  EXPECT_EQ(fresh.opened->community.rooms[0].members[0].device_id, watcher.device);
  // The old connection still exists but its session is gone, so the rename gets no answer and
  // nobody hears of it.
  harness.command(old, C::ChangeNickname{"ghost"});
  EXPECT_TRUE(old.take().empty());
  EXPECT_TRUE(watcher.events().empty());
}

TEST(Opening, ASecondOpeningOnAConnectionEndsItsSession) {
  CoordinatorHarness harness;
  Client& watcher = harness.open();
  Client& first = harness.open();
  watcher.events();
  // Same device, but on the same connection. Unlike an opening from a new connection, this does
  // not replace the session but ends it.
  Client& again = harness.open_on(first.connection_id, Opening().of(first.device));
  EXPECT_FALSE(again.opened);
  // The second opening gets no answer at all; the connection learns its fate from the terminal
  // reason.
  EXPECT_TRUE(again.take().empty());
  EXPECT_EQ(first.terminal_reason(), SessionEndReason::ProtocolViolation);
  EXPECT_EQ(watcher.events(),
            std::vector<proto::SessionEvent>{community(event::SessionEnded{first.device})});
}

TEST(Session, ViolationsAndDisconnectsOfUnknownConnectionsChangeNothing) {
  CoordinatorHarness harness;
  Client& a = harness.open();
  // No connection has opened with these numbers, so both calls have nothing to act on.
  harness.run(harness.handle().disconnected(99));
  harness.run(harness.handle().protocol_violation(98));
  // A request naming a session id its connection does not hold is dropped.
  harness.run(harness.handle().session_action(
      a.connection_id, a.session_id + 1,
      core::SessionAction{core::SessionAction::Command{1, core::ClientCommand{C::LeaveRoom{}}}}));
  // None of these requests is answered, so the test waits for the loop to get through them.
  // Looking earlier would find nothing even if they had an effect.
  harness.sync();
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(a.terminal_reason(), std::nullopt);

  // The same call that did nothing for an unknown connection ends a session when the connection is
  // known.
  harness.run(harness.handle().protocol_violation(a.connection_id));
  harness.sync();
  EXPECT_EQ(a.terminal_reason(), SessionEndReason::ProtocolViolation);
}

// A queue small enough for a test to fill with a few dozen events.
constexpr std::size_t kSmallBudget = 4096;

// Also with the connections on three shards, where the cut is made by the slow one's shard:
// `neighbour` shares that shard, `other` and `actor` have shards of their own.
TEST(Session, AFullOutgoingQueueCutsOffOnlyThatConnection) {
  for (const int shards : {0, 3}) {
    SCOPED_TRACE("shards: " + std::to_string(shards));
    CoordinatorHarness harness;
    // Four connections on three shards means that at least two share one. The spread and the
    // budget are set before the first client opens, so they hold for all four.
    harness.spread_over_shards(shards);
    harness.set_outgoing_budget(kSmallBudget);
    Client& slow = harness.open(Opening().named("slow"));
    Client& actor = harness.open(Opening().named("actor"));
    Client& other = harness.open(Opening().named("other"));
    Client& neighbour = harness.open(Opening().named("neighbour"));
    // Empties what the openings sent, as the loop below expects exactly one event per rename. The
    // slow client is left unread on purpose.
    other.events();
    neighbour.events();
    // The slow client holds SessionStarted of the three others, then every rename until its
    // queue holds its budget.
    platform::log::CaptureForTests capture;
    // 200 events fill 4096 as soon as they weigh about 21 each on average, so the count leaves
    // plenty of margin.
    for (int i = 0; i < 200; ++i) {
      // The reply is read in each round, which also keeps the actor's own queue from filling.
      auto messages = harness.command(actor, C::ChangeNickname{"actor " + std::to_string(i)});
      ASSERT_TRUE(reply_as<proto::reply::ChangeNickname>(messages)->outcome.has_value());
      // Each in order: events() checks that the numbers continue the session's sequence.
      ASSERT_EQ(other.events().size(), 1u);
      ASSERT_EQ(neighbour.events().size(), 1u);
    }
    EXPECT_TRUE(slow.cut_off());
    EXPECT_FALSE(actor.cut_off());
    EXPECT_FALSE(other.cut_off());
    EXPECT_FALSE(neighbour.cut_off());
    // Full: within its budget, with no room for one more event.
    EXPECT_LE(slow.outgoing.weight(), kSmallBudget);
    // Together the two checks put the weight between 3841 and 4096: at 3840 the sum would be
    // exactly 4096 and the check would fail.
    EXPECT_GT(slow.outgoing.weight() + 256, kSmallBudget);
    // Every put that finds the queue full is dropped, but the cut is logged once, and only the
    // slow one's.
    auto warnings = logged(capture, "disconnecting a closed or slow control connection");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["span"]["connection_id"], slow.connection_id);

    // Cut off, the session stays until its connection ends, but runs no more commands.
    while (slow.outgoing.try_recv()) {
    }
    capture.clear();
    // The queue was emptied first, so a missing reply cannot be put down to lack of room. The
    // invitation is chosen because running it, even to a refusal, would leave an audit event.
    harness.command(slow, C::CreateInvite{std::nullopt, std::nullopt});
    harness.command(slow, C::JoinRoom{room_id(1)});
    EXPECT_TRUE(slow.take().empty());
    EXPECT_TRUE(logged(capture, "privileged action").empty());
    auto sessions = harness.manage(Command::ListSessions{});
    // Still four: being cut off does not remove the session from the list.
    EXPECT_EQ(std::get<Reply::Sessions>(sessions->value).sessions.size(), 4u);
    // Only now do the others hear that the session has ended.
    harness.disconnect(slow);
    EXPECT_EQ(other.events(),
              std::vector<proto::SessionEvent>{community(event::SessionEnded{slow.device})});
  }
}

// However many events go to a connection already cut, the cut is one warning, per connection,
// whether its queue is full or closed.
TEST(Session, ACutIsLoggedOncePerConnection) {
  struct Case {
    std::string name;
    // Applied to each client before the renames begin. The first case does nothing, because simply
    // never reading is what fills the queue.
    std::function<void(Client&)> cut;
  };
  const std::vector<Case> cases = {
      {"the client stops reading", [](Client&) {}},
      {"the connection's queue is closed", [](Client& client) { client.outgoing.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness harness;
    harness.set_outgoing_budget(kSmallBudget);
    Client& first = harness.open(Opening().named("first"));
    Client& second = harness.open(Opening().named("second"));
    Client& actor = harness.open(Opening().named("actor"));
    // Two clients are cut in the same run, which shows that the warning is limited per connection
    // and not once for the whole coordinator.
    c.cut(first);
    c.cut(second);
    platform::log::CaptureForTests capture;
    for (int i = 0; i < 200; ++i) {
      harness.command(actor, C::ChangeNickname{"actor " + std::to_string(i)});
    }
    EXPECT_TRUE(first.cut_off());
    EXPECT_TRUE(second.cut_off());
    EXPECT_FALSE(actor.cut_off());
    std::vector<std::uint64_t> warned;
    for (const auto& warning :
         logged(capture, "disconnecting a closed or slow control connection")) {
      warned.push_back(warning["span"]["connection_id"].get<std::uint64_t>());
    }
    // Comparing the whole list checks the count and the order at once: a repeated warning would
    // add a third entry.
    EXPECT_EQ(warned, (std::vector<std::uint64_t>{first.connection_id, second.connection_id}));
  }
}

TEST(Session, TheDeviceSetFollowsLiveSessions) {
  CoordinatorHarness harness;
  EXPECT_TRUE(harness.devices().borrow()->empty());
  Client& a = harness.open();
  Client& b = harness.open();
  EXPECT_EQ(*harness.devices().borrow(), (DeviceKeySet{a.device.bytes(), b.device.bytes()}));
  // Marks the present set as seen, so that has_changed() below reports only what happens from here
  // on.
  harness.devices().borrow_and_update();
  // A request that changes no session does not wake readers.
  harness.command(a, C::ChangeNickname{"other"});
  EXPECT_FALSE(harness.devices().has_changed());
  harness.disconnect(a);
  EXPECT_TRUE(harness.devices().has_changed());
  // The set holds the raw bytes of the device ids, and the device goes as soon as its session
  // ends.
  EXPECT_EQ(*harness.devices().borrow(), DeviceKeySet{b.device.bytes()});
}

TEST(Settings, UpdatesApplyToLaterOpeningsOnly) {
  CoordinatorHarness harness;
  Client& a = harness.open();
  Client& b = harness.open();
  // Each row is refused for one fault: spaces around the name, a name of 65 characters, and a
  // limit of zero with a valid name.
  for (auto [name, limit] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>>{
           {" spaced ", std::nullopt}, {std::string(65, 'n'), std::nullopt}, {"ok", 0}}) {
    auto refused = harness.run(harness.handle().update_settings(name, limit));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ManagementError(AccessError::InvalidSettings));
  }
  // Two sessions are open when the limit drops to 1. Neither is ended, as the limit is looked at
  // when a new device opens.
  ASSERT_TRUE(harness.run(harness.handle().update_settings(std::nullopt, 1)).has_value());
  EXPECT_EQ(a.terminal_reason(), std::nullopt);
  EXPECT_EQ(b.terminal_reason(), std::nullopt);
  EXPECT_EQ(harness.open().rejected, SessionRejectReason::ServerFull);
  // The same device may still come back; the community name is gone.
  Client& again = harness.open(Opening().of(a.device));
  ASSERT_TRUE(again.opened);
  // An update replaces both settings, so passing no name removes the old one.
  EXPECT_EQ(again.opened->community.info.name, std::nullopt);

  // Passing no limit lifts the earlier one, which is why a third device gets in next.
  ASSERT_TRUE(harness.run(harness.handle().update_settings("Renamed", std::nullopt)).has_value());
  Client& third = harness.open();
  ASSERT_TRUE(third.opened);
  EXPECT_EQ(third.opened->community.info.name->str(), "Renamed");
}

TEST(Shutdown, EverySessionEndsWithServerShutdownAndNothingIsBroadcast) {
  platform::log::CaptureForTests capture;
  CoordinatorHarness harness;
  Client& a = harness.open();
  Client& b = harness.open();
  // Puts a member in a room, so a shutdown that announced departures would have something to send.
  harness.command(a, C::JoinRoom{room_id(1)});
  a.take();
  b.take();
  harness.stop();

  // The reason arrives apart from the queue, so a client can have its terminal reason while the
  // queue, checked next, stays empty.
  EXPECT_EQ(a.terminal_reason(), SessionEndReason::ServerShutdown);
  EXPECT_EQ(b.terminal_reason(), SessionEndReason::ServerShutdown);
  EXPECT_TRUE(a.take().empty());
  EXPECT_TRUE(b.take().empty());
  EXPECT_TRUE(harness.devices().borrow()->empty());
  auto ended = logged(capture, "session ended");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0]["reason"], "ServerShutdown");
  // The sessions are ended in the order in which they were opened.
  EXPECT_EQ(ended[0]["span"]["session_id"], a.session_id);
  EXPECT_EQ(ended[1]["span"]["session_id"], b.session_id);
}

// Runs detached, so it takes its own copy of the handle. The promise is only pointed to and must
// live until the result is set.
boost::asio::awaitable<void> list_sessions(CoordinatorHandle handle,
                                           std::promise<ManagementResult>* listed) {
  listed->set_value(co_await handle.manage(Command::ListSessions{}));
}

TEST(Shutdown, ACancelledTokenWinsOverQueuedRequests) {
  StallableClock clock;
  CoordinatorHarness harness(configured_config(), clock.store());
  Client& member = harness.open();
  ASSERT_TRUE(member.opened.has_value());
  const auto handle = harness.handle();

  // A test connection whose opening the loop is to take or leave.
  auto link_for = [](std::uint64_t connection_id, const core::DeviceId& device) {
    // Queue and terminal reason are wired by hand here, because these openings must be sent
    // without waiting for an answer the held loop cannot give.
    auto [outgoing, queue] = make_outgoing_queue();
    auto [terminal, reason] = rt::make_watch<TerminalReason>(std::nullopt);
    ConnectionLink link{platform::log::Span("connection", {{"connection_id", connection_id}}),
                        std::move(outgoing), std::move(terminal), rt::CancellationToken()};
    return std::make_unique<Client>(connection_id, device, std::move(link), std::move(queue),
                                    std::move(reason));
  };
  auto opening = [] {
    core::SessionOpening request;
    request.nickname = "late";
    return request;
  };

  // The loop is held inside the first opening's job while more requests queue up behind it.
  clock.mode = StallableClock::Mode::stall;
  auto busy = link_for(10, new_device());
  // Returns once the request is handed over, not when the opening is decided.
  ASSERT_TRUE(harness.run(handle.open_session(opening(), 10, busy->device, busy->link)));
  // Until this returns, the loop may not have reached the job yet, and the requests below would
  // not be sure to queue behind it.
  clock.entered.get_future().wait();
  auto queued = link_for(11, new_device());
  ASSERT_TRUE(harness.run(handle.open_session(opening(), 11, queued->device, queued->link)));
  harness.run(handle.session_action(member.connection_id, member.session_id,
                                    core::SessionAction{core::SessionAction::Command{
                                        1, core::ClientCommand{C::JoinRoom{room_id(1)}}}}));
  std::promise<ManagementResult> listed;
  auto listing = listed.get_future();
  // Spawned and not run to completion, since waiting for the result here would block before the
  // loop is released.
  boost::asio::co_spawn(harness.executor(), list_sessions(handle, &listed), boost::asio::detached);

  // Cancelled before the release. The other way round, the loop could take the next request from
  // the queue before it saw the cancellation.
  harness.cancel_shutdown();
  clock.release.set_value();
  harness.stop();

  // The request in hand is carried out to its end; nothing queued behind it is.
  auto busy_items = busy->take();
  ASSERT_EQ(busy_items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OutboundItem::OpenedReply>(busy_items[0].value));
  // The opening was completed and its session then ended like any other, so this client gets both
  // a reply and a reason.
  EXPECT_EQ(busy->terminal_reason(), SessionEndReason::ServerShutdown);
  EXPECT_TRUE(queued->take().empty());
  // No session was made for this connection, so there is none to end and no reason is set.
  EXPECT_EQ(queued->terminal_reason(), std::nullopt);
  // The member heard of the opening carried out, but its queued command got no answer.
  for (const auto& message : member.messages()) {
    // A reply to the queued join would be a message of another kind and fail here.
    EXPECT_TRUE(std::holds_alternative<ServerMessage::Event>(message.value));
  }
  EXPECT_EQ(member.terminal_reason(), SessionEndReason::ServerShutdown);
  // The waiting caller is not left hanging: it gets an error although its request was never
  // carried out.
  EXPECT_EQ(listing.get().error(), ManagementError::unavailable());
}

TEST(Shutdown, CallersOfAStoppedCoordinatorGetUnavailable) {
  CoordinatorHarness harness;
  // Taken before the stop and used after it, as a caller elsewhere in a program would do.
  auto handle = harness.handle();
  harness.stop();
  EXPECT_EQ(harness.run(handle.manage(Command::Snapshot{})).error(),
            ManagementError::unavailable());
  EXPECT_EQ(harness.run(handle.update_settings(std::nullopt, std::nullopt)).error(),
            ManagementError::unavailable());
  EXPECT_TRUE(handle.is_closed());
}

}  // namespace
}  // namespace vorn::coordinator
