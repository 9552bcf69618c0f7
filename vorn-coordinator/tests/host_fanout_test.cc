// Fan-out through the host's real run loop over QUIC on loopback, with the host's connections
// spread over its endpoint shards (a device lands on the shard whose socket its first datagram
// reached, so a dozen devices cover all four): every member reads the same bytes for an event,
// under a number that continues its own sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_fixture.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;

bool is_nickname_changed(const pb::ServerMessage& m) {
  return is_event(m) && m.session().event().community().has_nickname_changed();
}
bool is_room_message_set(const pb::ServerMessage& m) {
  return is_event(m) && m.session().event().room().has_room_message_set();
}

// The event as written to every member, with the member's own number taken out.
std::string shared_bytes(pb::ServerMessage message) {
  message.mutable_session()->mutable_event()->set_sequence(0);
  return message.SerializeAsString();
}

TEST(HostFanOut, a_broadcast_and_a_room_event_reach_members_on_every_shard_alike) {
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    constexpr int kMembers = 12;
    std::vector<TestClient> members;
    for (int i = 0; i < kMembers; ++i) {
      members.push_back(co_await host->client());
      auto opened = co_await members.back().open_session("member " + std::to_string(i));
      CO_ASSERT_TRUE(opened && is_opened(*opened));
    }
    // The joins' events reach each member before anything sent after them.
    for (int i = 0; i < kMembers; ++i) {
      CO_ASSERT_TRUE(co_await members[i].send(join_room_message(1, lobby_id())));
      auto joined = co_await members[i].wait_for(
          [](const pb::ServerMessage& m) { return is_response(m, 1); });
      CO_ASSERT_TRUE(joined.has_value());
    }
    // A broadcast (a nickname change) and a room event (a room message), in that order.
    TestClient& speaker = members[3];
    auto rename = command_message(2, [] {
      pb::Command command;
      command.mutable_change_nickname()->set_nickname("renamed");
      return command;
    }());
    CO_ASSERT_TRUE(co_await speaker.send(rename));
    CO_ASSERT_TRUE(co_await speaker.send(set_room_message_message(3, "hello, room")));

    std::string broadcast_bytes;
    std::string room_bytes;
    for (int i = 0; i < kMembers; ++i) {
      SCOPED_TRACE(i);
      auto renamed = co_await members[i].wait_for(is_nickname_changed);
      CO_ASSERT_TRUE(renamed.has_value());
      // Nothing else is sent to a member between the two: the numbers follow each other.
      auto next =
          co_await members[i].wait_for([](const pb::ServerMessage& m) { return is_event(m); });
      CO_ASSERT_TRUE(next.has_value());
      CO_ASSERT_TRUE(is_room_message_set(*next));
      EXPECT_EQ(next->session().event().sequence(), renamed->session().event().sequence() + 1);
      EXPECT_EQ(next->session().event().room().room_message_set().message().text(), "hello, room");
      if (i == 0) {
        broadcast_bytes = shared_bytes(*renamed);
        room_bytes = shared_bytes(*next);
      }
      EXPECT_EQ(shared_bytes(*renamed), broadcast_bytes);
      EXPECT_EQ(shared_bytes(*next), room_bytes);
    }
    co_await host->stop();
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
