// Fan-out through the host's real run loop over QUIC on loopback, with the host's connections
// spread over its endpoint shards (a device lands on the shard whose socket its first datagram
// reached, so a dozen devices cover all four): every member reads the same bytes for an event,
// under a number that continues its own sequence, and a member that stops reading costs the
// others, on its shard and on the others, nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "support/host_fixture.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

TEST(HostFanOut, a_member_that_stops_reading_is_cut_once_and_the_others_get_everything_in_order) {
  platform::log::CaptureForTests capture("warn");
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto options = fast_options();
    options.connection.frame_write = 3000ms;
    // Room messages overflow it while the slow member stands still; members that read keep
    // theirs near empty.
    options.connection.outgoing_budget = 64 * 1024;
    auto host = co_await RunningHost::start_open(community_config(), options);
    auto join = [](TestClient& client) -> asio::awaitable<bool> {
      if (!co_await client.send(join_room_message(1, lobby_id()))) co_return false;
      auto joined =
          co_await client.wait_for([](const pb::ServerMessage& m) { return is_response(m, 1); });
      co_return joined.has_value();
    };

    // Small windows, so the host's writes to it stall as soon as it stops reading.
    ClientOptions small;
    small.limits.stream_receive_window = 4096;
    small.limits.connection_receive_window = 8192;
    auto slow = co_await host->client(small);
    auto opened = co_await slow.open_session("slow");
    CO_ASSERT_TRUE(opened && is_opened(*opened));
    CO_ASSERT_TRUE(co_await join(slow));
    constexpr int kReaders = 8;
    std::vector<TestClient> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(co_await host->client());
      auto reader_opened = co_await readers.back().open_session("reader " + std::to_string(i));
      CO_ASSERT_TRUE(reader_opened && is_opened(*reader_opened));
      CO_ASSERT_TRUE(co_await join(readers.back()));
    }

    slow.pause_reading();
    TestClient& talker = readers.front();
    constexpr int kMessages = 400;
    auto text = [](int i) { return "message " + std::to_string(i) + std::string(400, 'x'); };
    for (int i = 0; i < kMessages; ++i) {
      CO_ASSERT_TRUE(co_await talker.send(set_room_message_message(100 + i, text(i))));
    }
    for (int r = 0; r < kReaders; ++r) {
      SCOPED_TRACE(r);
      // Every event in order; the slow one's end may come between the room messages.
      std::uint64_t last_sequence = 0;
      for (int got = 0; got < kMessages;) {
        auto message = co_await readers[r].next(10000ms);
        CO_ASSERT_TRUE(message.has_value());
        if (!is_event(*message)) continue;
        const std::uint64_t sequence = message->session().event().sequence();
        if (last_sequence != 0) {
          EXPECT_EQ(sequence, last_sequence + 1);
        }
        last_sequence = sequence;
        if (!is_room_message_set(*message)) continue;
        EXPECT_EQ(message->session().event().room().room_message_set().message().text(), text(got));
        ++got;
      }
    }

    co_await expect_closed_with(slow, kSessionEnded, 10000ms);
    const auto lines = capture.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) {
                        return line.find("disconnecting a closed or slow control connection") !=
                               std::string::npos;
                      }),
        1);
    co_await host->stop();
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
