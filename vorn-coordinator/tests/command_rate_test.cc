// The token bucket on a session's requests, driven by hand-given times.
#include "vorn/coordinator/command_rate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::coordinator {
namespace {

using namespace std::chrono_literals;
using Clock = CommandPacer::Clock;
using C = core::ClientCommand;

core::SessionAction command(C::Variant value) {
  return core::SessionAction{core::SessionAction::Command{1, C{std::move(value)}}};
}

// Charges `count` requests of `cost` at `now`; how many went by before the bucket ran dry
// (the one that overdraws it is taken too) and when reading may go on.
struct Run {
  int taken = 0;
  std::optional<Clock::time_point> paced_until;
};
Run charge_until_paced(CommandPacer& pacer, std::uint32_t cost, Clock::time_point now, int count) {
  Run run;
  while (run.taken < count) {
    ++run.taken;
    run.paced_until = pacer.charge(cost, now);
    if (run.paced_until) break;
  }
  return run;
}

TEST(CommandPacer, the_default_lets_a_burst_through_then_holds_to_the_sustained_rate) {
  const CommandRate rate;
  CommandPacer pacer(rate);
  const Clock::time_point t0 = Clock::now();

  // A full bucket takes its burst at once; the request that overdraws it is still taken.
  auto burst = charge_until_paced(pacer, 1, t0, 10000);
  EXPECT_EQ(burst.taken, static_cast<int>(rate.burst) + 1);
  ASSERT_TRUE(burst.paced_until);
  EXPECT_EQ(*burst.paced_until, t0 + 50ms);  // one token at 20 a second

  // From then on one request per token gained, however long the sender has waited to send.
  Clock::time_point now = *burst.paced_until;
  for (int i = 0; i < 100; ++i) {
    auto next = pacer.charge(1, now);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, now + 50ms);
    now = *next;
  }
  // Idle time refills the bucket, up to its burst and no further.
  auto after_rest = charge_until_paced(pacer, 1, now + 1h, 10000);
  EXPECT_EQ(after_rest.taken, static_cast<int>(rate.burst) + 1);
}

TEST(CommandPacer, a_request_that_reaches_every_session_costs_more_than_a_room_local_one) {
  const CommandRate rate;
  struct Case {
    std::string name;
    core::SessionAction action;
    std::uint32_t cost;
  };
  const auto room = core::RoomId::random();
  const auto device = core::DeviceId(std::array<std::uint8_t, 32>{});
  const std::vector<Case> cases = {
      {"join", command(C::JoinRoom{room}), rate.community_cost},
      {"leave", command(C::LeaveRoom{}), rate.community_cost},
      {"nickname", command(C::ChangeNickname{"n"}), rate.community_cost},
      {"create room", command(C::CreateRoom{"r", std::nullopt}), rate.community_cost},
      {"edit room", command(C::EditRoom{room, "r", std::nullopt}), rate.community_cost},
      {"delete room", command(C::DeleteRoom{room}), rate.community_cost},
      {"move member", command(C::MoveMember{device, std::nullopt}), rate.community_cost},
      {"set role", command(C::SetRole{device, std::nullopt}), rate.community_cost},
      {"remove device", command(C::RemoveDevice{device}), rate.community_cost},
      {"claim admin", command(C::ClaimAdmin{platform::crypto::SecretString("s")}),
       rate.community_cost},
      {"room message", command(C::SetRoomMessage{"hello"}), 1},
      {"clear room message", command(C::ClearRoomMessage{}), 1},
      {"screen share", command(C::StartScreenShare{}), 1},
      {"list invites", command(C::ListInvites{}), 1},
      {"self muted", core::SessionAction{core::SessionAction::SetSelfMuted{true}}, 1},
  };
  EXPECT_GT(rate.community_cost, 1u);
  CommandPacer pacer(rate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pacer.cost(c.action), c.cost);
  }

  // Joins drain the bucket that many times faster, and their debt takes that long to repay.
  const Clock::time_point t0 = Clock::now();
  auto joins = charge_until_paced(pacer, rate.community_cost, t0, 10000);
  EXPECT_EQ(joins.taken, static_cast<int>(rate.burst / rate.community_cost) + 1);
  ASSERT_TRUE(joins.paced_until);
  EXPECT_EQ(*joins.paced_until, t0 + 500ms);
}

TEST(CommandPacer, odd_settings_still_pace) {
  const Clock::time_point t0 = Clock::now();
  {
    SCOPED_TRACE("no burst: every request waits for its own token");
    CommandPacer pacer(CommandRate{10, 0, 10});
    EXPECT_EQ(pacer.charge(1, t0), t0 + 100ms);
    EXPECT_EQ(pacer.charge(1, t0 + 100ms), t0 + 200ms);
  }
  {
    SCOPED_TRACE("a zero rate is taken as one a second, never as a bucket that stays empty");
    CommandPacer pacer(CommandRate{0, 1, 1});
    EXPECT_FALSE(pacer.charge(1, t0));
    EXPECT_EQ(pacer.charge(1, t0), t0 + 1s);
  }
  {
    SCOPED_TRACE("a request dearer than the whole bucket is taken, then repaid");
    CommandPacer pacer(CommandRate{20, 5, 10});
    EXPECT_EQ(pacer.charge(pacer.cost(command(C::LeaveRoom{})), t0), t0 + 250ms);
  }
}

}  // namespace
}  // namespace vorn::coordinator
