// The live rooms: lookups and catalog order, the room limit, and the membership changes that
// must move a member's room message and screen share with it.
#include "vorn/coordinator/live_rooms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"
#include "vorn/coordinator/coordinator.h"

namespace vorn::coordinator {
namespace {

using testing::new_device;
using testing::room_id;

// The number sets both name and id, so live_room(3) is "Room 3" under room_id(3) and a test can
// tell rooms apart by either. The three trailing collections start empty; tests fill them
// afterwards.
LiveRoom live_room(std::uint8_t n, std::optional<std::uint32_t> max_members = std::nullopt) {
  return LiveRoom{
      *core::RoomName::parse("Room " + std::to_string(n)), room_id(n), max_members, {}, {}, {}};
}

// Callers must pass text that RoomMessage::parse accepts, because the result is dereferenced
// straight away.
core::RoomMessage message(std::string text) {
  return *core::RoomMessage::parse(std::move(text));
}

// Collects the ids in iteration order, so comparing against a vector checks the order of the rooms
// as well as which ones are there.
std::vector<core::RoomId> ids(const LiveRooms& rooms) {
  std::vector<core::RoomId> out;
  for (const LiveRoom& room : rooms) out.push_back(room.room_id);
  return out;
}

TEST(LiveRooms, KeepCatalogOrderThroughAddingAndRemoving) {
  // The starting ids are deliberately out of numeric order. The expected 3, 1, 2 after adding room
  // 2 would fail if the rooms were sorted by id or if a new one went anywhere but the end.
  LiveRooms rooms(LiveRooms::Rooms{live_room(3), live_room(1)});
  rooms.add(live_room(2));
  EXPECT_EQ(ids(rooms), (std::vector{room_id(3), room_id(1), room_id(2)}));
  ASSERT_NE(rooms.find(room_id(1)), nullptr);
  EXPECT_EQ(rooms.find(room_id(1))->name.str(), "Room 1");
  EXPECT_EQ(rooms.find(room_id(9)), nullptr);
  // A lookup that may miss goes through find, which answers null; joined treats a missing room as
  // a broken invariant and throws.
  EXPECT_THROW((void)rooms.joined(room_id(9)), InvariantError);

  // A removed room comes out whole, so the caller can tell its members' sessions.
  const auto member = new_device();
  rooms.add_member(room_id(1), member);
  const LiveRoom removed = rooms.remove(room_id(1));
  EXPECT_EQ(removed.members, std::set{member});
  EXPECT_EQ(ids(rooms), (std::vector{room_id(3), room_id(2)}));
  EXPECT_EQ(rooms.find(room_id(1)), nullptr);
  // Removing twice is an error and not a no-op: the second call no longer finds the room and
  // throws.
  EXPECT_THROW((void)rooms.remove(room_id(1)), InvariantError);
}

TEST(LiveRoom, IsFullAtItsLimitAndAboveIt) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t members;
    bool full;
  };
  // Above the limit: a limit lowered by an edit keeps the members already in.
  const std::vector<Case> cases{
      {std::nullopt, 0, false},
      {std::nullopt, 50, false},
      {1, 0, false},
      {1, 1, true},
      {2, 1, false},
      {2, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit.value_or(0) << ", " << c.members);
    LiveRoom room = live_room(1, c.limit);
    // Members go straight into the set instead of through add_member, which lets a case hold 3
    // members against a limit of 2.
    for (std::size_t i = 0; i < c.members; ++i) room.members.insert(new_device());
    EXPECT_EQ(room.is_full(), c.full);
  }
}

TEST(LiveRooms, AMemberThatMovesLeavesNoMessageOrShareBehind) {
  LiveRooms rooms(LiveRooms::Rooms{live_room(1), live_room(2)});
  const auto moving = new_device();
  const auto staying = new_device();
  // Both devices get the same message and share in room 1. The one that stays is the control: a
  // removal that cleared the whole room would pass the checks on the mover and fail on this one.
  for (const auto& device : {moving, staying}) {
    rooms.add_member(room_id(1), device);
    LiveRoom& room = rooms.joined(room_id(1));
    room.messages.insert_or_assign(device, message("here"));
    room.screen_shares.emplace(device,
                               ActiveScreenShare{device, core::ScreenShareInstanceId::random()});
  }

  // A move is a removal followed by an add. The removal must take the message and the share out
  // along with the membership, and the add brings only the membership into room 2.
  rooms.remove_member(room_id(1), moving);
  rooms.add_member(room_id(2), moving);

  const LiveRoom& left = rooms.joined(room_id(1));
  EXPECT_EQ(left.members, std::set{staying});
  EXPECT_FALSE(left.messages.contains(moving));
  EXPECT_FALSE(left.screen_shares.contains(moving));
  EXPECT_TRUE(left.messages.contains(staying));
  EXPECT_TRUE(left.screen_shares.contains(staying));
  const LiveRoom& entered = rooms.joined(room_id(2));
  EXPECT_EQ(entered.members, std::set{moving});
  EXPECT_TRUE(entered.messages.empty());
  EXPECT_TRUE(entered.screen_shares.empty());

  EXPECT_THROW(rooms.add_member(room_id(9), moving), InvariantError);
}

TEST(LiveRooms, StopsAShareOnlyWhenTheInstanceMatches) {
  const auto sharer = new_device();
  const auto share = core::ScreenShareInstanceId::random();
  struct Case {
    std::string what;
    std::optional<core::ScreenShareInstanceId> instance;
    bool stopped;
  };
  // No instance means whichever share is running. The last case uses another random id, as a late
  // stop for a share since replaced would, and must leave the running one alone.
  const std::vector<Case> cases{
      {"any instance", std::nullopt, true},
      {"its instance", share, true},
      {"an older instance", core::ScreenShareInstanceId::random(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since a successful stop erases the share that the next case needs.
    LiveRooms rooms(LiveRooms::Rooms{live_room(1)});
    rooms.add_member(room_id(1), sharer);
    rooms.joined(room_id(1)).screen_shares.emplace(sharer, ActiveScreenShare{sharer, share});

    const auto result = rooms.stop_share(room_id(1), sharer, c.instance);
    EXPECT_EQ(result.has_value(), c.stopped);
    if (result) {
      EXPECT_EQ(result->instance_id, share);
    }
    // The returned value and the stored state must agree: a refused stop returns nothing and keeps
    // the share in the room.
    EXPECT_EQ(rooms.joined(room_id(1)).screen_shares.contains(sharer), !c.stopped);
    // A member without a share has nothing to stop.
    EXPECT_FALSE(rooms.stop_share(room_id(1), new_device(), std::nullopt).has_value());
  }
}

}  // namespace
}  // namespace vorn::coordinator
