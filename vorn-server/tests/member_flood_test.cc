// One member floods its room through the coordinator host over real QUIC on loopback: the
// poster is held back at its command rate, the members that read get every message in order,
// and only a member that stops reading is cut.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/host_fixture.h"
#include "vorn/coordinator/connection.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace ct = vorn::coordinator::testing;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr int kMessages = 5000;
constexpr std::uint64_t kFirstRequest = 100;

// 2,000 bytes that say which message they are.
std::string flood_text(int i) {
  std::string text = "flood " + std::to_string(i) + " ";
  text.resize(2000, static_cast<char>('a' + i % 26));
  return text;
}

asio::awaitable<std::shared_ptr<ct::TestClient>> member_in_lobby(ct::RunningHost& host,
                                                                 std::string nickname,
                                                                 ct::ClientOptions options) {
  auto client = std::make_shared<ct::TestClient>(co_await host.client(std::move(options)));
  auto opened = co_await client->open_session(std::move(nickname));
  if (!opened || !ct::is_opened(*opened)) throw std::runtime_error("session not opened");
  if (!co_await client->send(ct::join_room_message(1, ct::lobby_id()))) {
    throw std::runtime_error("join not sent");
  }
  auto joined = co_await client->wait_for(
      [](const ct::pb::ServerMessage& m) { return ct::is_response(m, 1); });
  if (!joined) throw std::runtime_error("join not answered");
  co_return client;
}

// What one reading member saw of the flood.
struct Seen {
  int in_order = 0;  // room messages received, each the next one expected
  bool gap = false;  // a message out of order or a sequence number skipped
  bool closed = false;
};

// Reads like a client that keeps up with a room but not with 10 MB a second: it stops reading
// for a moment after every few messages, so it takes at most 500 a second.
asio::awaitable<void> read_flood(std::shared_ptr<ct::TestClient> reader,
                                 std::shared_ptr<Seen> seen) {
  std::uint64_t last_sequence = 0;
  int since_rest = 0;
  while (seen->in_order < kMessages && !seen->gap) {
    if (++since_rest == 50) {
      since_rest = 0;
      reader->pause_reading();
      co_await rt::sleep_for(100ms);
      reader->resume_reading();
    }
    auto message = co_await reader->next(20s);
    if (!message) break;
    if (ct::closed_reason(*message)) {
      seen->closed = true;
      break;
    }
    if (!ct::is_event(*message)) continue;
    const auto& event = message->session().event();
    if (last_sequence != 0 && event.sequence() != last_sequence + 1) seen->gap = true;
    last_sequence = event.sequence();
    if (!event.room().has_room_message_set()) continue;
    if (event.room().room_message_set().message().text() != flood_text(seen->in_order)) {
      seen->gap = true;
    } else {
      ++seen->in_order;
    }
  }
}

TEST(MemberFlood,
     readers_get_the_whole_flood_in_order_and_only_a_member_that_stops_reading_is_cut) {
  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    auto options = ct::fast_options();
    options.connection.frame_write = 5000ms;
    // Faster than a client needs, so the flood ends within half a minute; still slower than the
    // readers read and far slower than a poster can send.
    options.connection.command_rate.per_second = 250;
    auto host = co_await ct::RunningHost::start_open(ct::community_config(), options);

    // Named arguments: g++ 12 may destroy the temporaries of a co_await expression twice.
    const ct::ClientOptions ample;
    ct::ClientOptions small;
    small.limits.stream_receive_window = 4096;
    small.limits.connection_receive_window = 8192;
    const std::string names[] = {"poster", "first reader", "second reader", "stalled"};
    auto poster = co_await member_in_lobby(*host, names[0], ample);
    auto first = co_await member_in_lobby(*host, names[1], ample);
    auto second = co_await member_in_lobby(*host, names[2], ample);
    auto stalled = co_await member_in_lobby(*host, names[3], small);
    stalled->pause_reading();

    auto executor = co_await asio::this_coro::executor;
    rt::TaskSet<void> readers(executor);
    auto first_seen = std::make_shared<Seen>();
    auto second_seen = std::make_shared<Seen>();
    const auto began = std::chrono::steady_clock::now();
    readers.spawn(read_flood(first, first_seen));
    readers.spawn(read_flood(second, second_seen));

    for (int i = 0; i < kMessages; ++i) {
      CO_ASSERT_TRUE(co_await poster->send(ct::set_room_message_message(
          kFirstRequest + static_cast<std::uint64_t>(i), flood_text(i))));
    }
    while (co_await readers.join_next()) {
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("flood of %d room messages reached both readers in %.2f s\n", kMessages, took);

    for (const auto* seen : {first_seen.get(), second_seen.get()}) {
      EXPECT_EQ(seen->in_order, kMessages);
      EXPECT_FALSE(seen->gap);
      EXPECT_FALSE(seen->closed);
    }
    // The poster was only held back: every command was taken and answered, in order.
    std::uint64_t answered = 0;
    while (answered < kMessages) {
      auto message = co_await poster->next(20s);
      if (!message) break;
      if (!message->has_session() || !message->session().has_command_response()) continue;
      const auto& response = message->session().command_response();
      EXPECT_EQ(response.request_id(), kFirstRequest + answered);
      EXPECT_TRUE(response.result().set_room_message().has_ok()) << response.DebugString();
      if (response.request_id() != kFirstRequest + answered) break;
      ++answered;
    }
    EXPECT_EQ(answered, static_cast<std::uint64_t>(kMessages));

    // The member that stopped reading was cut (its queue full or a write to it stalled,
    // whichever came first), and it alone.
    co_await ct::expect_closed_with(*stalled, coordinator::kSessionEnded, 20000ms);
    EXPECT_EQ(first->stream_end(), ct::StreamEnd::open);
    EXPECT_EQ(second->stream_end(), ct::StreamEnd::open);
    co_await host->stop();
  });
}

}  // namespace
}  // namespace vorn::server
