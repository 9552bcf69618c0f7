// Sessions through the host over real QUIC on loopback: opening in open and protected mode,
// replacement by the same device, a client that stops reading, and shutdown with its drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "support/host_fixture.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
using Bytes = std::vector<std::uint8_t>;

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// Opens a session and joins the lobby with request 1; false when either step failed.
asio::awaitable<bool> open_in_lobby(TestClient& client, std::string nickname) {
  auto opened = co_await client.open_session(std::move(nickname));
  if (!opened) co_return false;
  if (!co_await client.send(join_room_message(1, lobby_id()))) co_return false;
  auto joined =
      co_await client.wait_for([](const pb::ServerMessage& m) { return is_response(m, 1); });
  co_return joined.has_value();
}

TEST(HostSessions, open_mode_accepts_a_device_and_shows_it_to_the_community) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    auto first = co_await host->client();
    auto opened = co_await first.open_session("first");
    CO_ASSERT_TRUE(opened && is_opened(*opened));
    const auto& session = opened->handshake().opened();
    EXPECT_EQ(session.sequence(), 0u);
    const auto own = first.device_id();
    EXPECT_EQ(session.device_id().value(), std::string(own.bytes().begin(), own.bytes().end()));

    auto second = co_await host->client();
    auto also = co_await second.open_session("second");
    CO_ASSERT_TRUE(also && is_opened(*also));
    EXPECT_EQ(also->handshake().opened().community().sessions_size(), 2);
    // The first session hears of the second as its first event.
    auto started = co_await first.next();
    CO_ASSERT_TRUE(started && is_event(*started));
    EXPECT_EQ(started->session().event().sequence(), 1u);
    EXPECT_TRUE(started->session().event().community().has_session_started());

    // Both devices now count as authenticated.
    auto devices = host->authenticated_devices();
    EXPECT_EQ(devices.borrow()->size(), 2u);
    co_await host->stop();
  });
}

TEST(HostSessions, protected_mode_refuses_an_unknown_device_with_the_rejection_bytes) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto builder = loopback_builder();
    auto store = ephemeral_store(builder, AccessPolicy{AccessMode::Protected, std::nullopt, false});
    auto host = co_await RunningHost::start(community_config(), fast_options(), std::move(store),
                                            std::move(builder));
    CO_ASSERT_TRUE(host.has_value());
    auto client = co_await (*host)->client();
    auto reply = co_await client.open_session("stranger");
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rejection(*reply), pb::SESSION_REJECT_REASON_AUTHENTICATION_REQUIRED);
    EXPECT_EQ(wire_bytes(*reply),
              (Bytes{0x00, 0x00, 0x00, 0x06, 0x0a, 0x04, 0x12, 0x02, 0x08, 0x04}));
    // Nothing follows the rejection but the end of the stream and the close.
    EXPECT_FALSE((co_await client.next(1000ms)).has_value());
    co_await expect_closed_with(client, kSessionEnded);
    co_await (*host)->stop();
  });
}

TEST(HostSessions, a_second_connection_of_the_same_device_replaces_its_session) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    const auto seed = platform::crypto::random_array<32>();
    auto observer = co_await host->client();
    CO_ASSERT_TRUE((co_await observer.open_session("observer")).has_value());

    ClientOptions same_key;
    same_key.seed = seed;
    auto older = co_await host->client(same_key);
    CO_ASSERT_TRUE((co_await older.open_session("device")).has_value());
    auto newer = co_await host->client(same_key);
    auto opened = co_await newer.open_session("device again");
    CO_ASSERT_TRUE(opened && is_opened(*opened));

    auto closed = co_await older.wait_for(
        [](const pb::ServerMessage& m) { return closed_reason(m).has_value(); });
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(wire_bytes(*closed),
              (Bytes{0x00, 0x00, 0x00, 0x06, 0x12, 0x04, 0x1a, 0x02, 0x08, 0x01}));
    co_await expect_closed_with(older, kSessionEnded);

    // The others see the old session end, then the new one start.
    auto ended = co_await observer.wait_for([](const pb::ServerMessage& m) {
      return is_event(m) && m.session().event().community().has_session_ended();
    });
    EXPECT_TRUE(ended.has_value());
    auto started = co_await observer.next();
    CO_ASSERT_TRUE(started && is_event(*started));
    EXPECT_TRUE(started->session().event().community().has_session_started());
    EXPECT_EQ(started->session().event().community().session_started().member().nickname(),
              "device again");
    co_await host->stop();
  });
}

TEST(HostSessions, a_client_that_stops_reading_is_cut_off_and_the_others_go_on) {
  platform::log::CaptureForTests capture("warn");
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto options = fast_options();
    options.connection.frame_write = 3000ms;
    // A queue that the room messages overflow while their reader stands still, but that the
    // talker's replies and events, paced by its own commands, do not.
    options.connection.outgoing_budget = 64 * 1024;
    // The talker's flood passes in a second or two, not at a client's rate.
    options.connection.command_rate.per_second = 1000;
    auto host = co_await RunningHost::start_open(community_config(), options);

    // A small receive window, so the host's writes stall as soon as it stops reading.
    ClientOptions small;
    small.limits.stream_receive_window = 4096;
    small.limits.connection_receive_window = 8192;
    auto slow = co_await host->client(small);
    CO_ASSERT_TRUE(co_await open_in_lobby(slow, "slow"));
    auto talker = co_await host->client();
    CO_ASSERT_TRUE(co_await open_in_lobby(talker, "talker"));

    slow.pause_reading();
    constexpr int kMessages = 600;
    for (int i = 0; i < kMessages; ++i) {
      CO_ASSERT_TRUE(
          co_await talker.send(set_room_message_message(100 + i, std::string(400, 'a' + i % 26))));
    }
    // The talker gets every answer. The slow one's session may end while they arrive, and
    // what a wait passes over is gone, so its end is looked for on the way.
    auto is_session_ended = [](const pb::ServerMessage& m) {
      return is_event(m) && m.session().event().community().has_session_ended();
    };
    bool ended = false;
    for (int i = 0; i < kMessages; ++i) {
      auto answer = co_await talker.wait_for([&, i](const pb::ServerMessage& m) {
        ended = ended || is_session_ended(m);
        return is_response(m, 100 + i);
      });
      CO_ASSERT_TRUE(answer.has_value());
    }

    // The slow client was cut off without a Closed message.
    co_await expect_closed_with(slow, kSessionEnded, 10000ms);
    slow.resume_reading();
    bool saw_closed = false;
    while (auto m = co_await slow.next(500ms)) saw_closed |= closed_reason(*m).has_value();
    EXPECT_FALSE(saw_closed);
    // Every item that finds the queue full is dropped; the cut is logged once.
    EXPECT_EQ(count_lines(capture.lines(), "disconnecting a closed or slow control connection"),
              1u);

    // Its session ends once its connection task has; the talker hears of it.
    if (!ended) ended = (co_await talker.wait_for(is_session_ended)).has_value();
    EXPECT_TRUE(ended);
    co_await host->stop();
  });
}

// Events that queue up behind one another leave together; the member that reads still gets
// each one whole, numbered and in order, whether the batch fits its credit or has to wait.
TEST(HostSessions, a_burst_of_events_reaches_a_reading_member_whole_and_in_order) {
  struct Case {
    std::string name;
    ClientOptions reader;
  };
  ClientOptions small;
  small.limits.stream_receive_window = 4096;
  small.limits.connection_receive_window = 8192;
  const std::vector<Case> cases = {{"ample credit", ClientOptions{}}, {"small windows", small}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_runtime([&]() -> asio::awaitable<void> {
      auto host = co_await RunningHost::start_open();
      auto observer = co_await host->client(c.reader);
      CO_ASSERT_TRUE(co_await open_in_lobby(observer, "observer"));
      auto talker = co_await host->client();
      CO_ASSERT_TRUE(co_await open_in_lobby(talker, "talker"));

      constexpr int kMessages = 48;
      auto text = [](int i) { return "message " + std::to_string(i) + std::string(300, 'x'); };
      for (int i = 0; i < kMessages; ++i) {
        CO_ASSERT_TRUE(co_await talker.send(set_room_message_message(100 + i, text(i))));
      }
      std::uint64_t last_sequence = 0;
      for (int i = 0; i < kMessages; ++i) {
        auto set = co_await observer.wait_for([](const pb::ServerMessage& m) {
          return is_event(m) && m.session().event().room().has_room_message_set();
        });
        CO_ASSERT_TRUE(set.has_value());
        const auto& event = set->session().event();
        EXPECT_EQ(event.room().room_message_set().message().text(), text(i));
        if (last_sequence != 0) {
          EXPECT_EQ(event.sequence(), last_sequence + 1);
        }
        last_sequence = event.sequence();
      }
      co_await host->stop();
    });
  }
}

// A session over its rate is read no further, yet what the coordinator sends it still goes out
// at once: events from others, and its end.
TEST(HostSessions, a_session_held_at_its_rate_still_gets_its_events_and_its_end) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto options = fast_options();
    // No burst, and a join holds its sender for an hour.
    options.connection.command_rate = CommandRate{1, 0, 3600};
    auto host = co_await RunningHost::start_open(community_config(), options);
    ClientOptions same_key;
    same_key.seed = platform::crypto::random_array<32>();
    auto held = co_await host->client(same_key);
    CO_ASSERT_TRUE(co_await open_in_lobby(held, "held"));
    CO_ASSERT_TRUE(co_await held.send(set_room_message_message(2, "not yet")));

    // Someone joins after that command was sent; the held session hears of it before any
    // answer to its command.
    auto other = co_await host->client();
    CO_ASSERT_TRUE(co_await open_in_lobby(other, "other"));
    bool answered = false;
    auto joined = co_await held.wait_for([&answered](const pb::ServerMessage& m) {
      answered |= is_response(m, 2);
      return is_event(m) && m.session().event().community().has_member_joined() &&
             m.session().event().community().member_joined().member().nickname() == "other";
    });
    EXPECT_TRUE(joined.has_value());
    EXPECT_FALSE(answered) << "a session past its rate was read on";

    // The same device comes back: the held session is ended now, not when its hour is over.
    auto again = co_await host->client(same_key);
    auto opened = co_await again.open_session("again");
    CO_ASSERT_TRUE(opened && is_opened(*opened));
    auto closed = co_await held.wait_for(
        [](const pb::ServerMessage& m) { return closed_reason(m).has_value(); });
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed_reason(*closed), pb::SESSION_END_REASON_SESSION_REPLACED);
    co_await expect_closed_with(held, kSessionEnded);
    co_await host->stop();
  });
}

TEST(HostShutdown, every_session_gets_server_shutdown_then_the_close) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    std::vector<TestClient> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(co_await host->client());
      CO_ASSERT_TRUE(
          (co_await clients.back().open_session("member " + std::to_string(i))).has_value());
    }
    co_await host->stop();
    const Bytes shutdown = {0x00, 0x00, 0x00, 0x06, 0x12, 0x04, 0x1a, 0x02, 0x08, 0x03};
    for (auto& client : clients) {
      auto closed = co_await client.wait_for(
          [](const pb::ServerMessage& m) { return closed_reason(m).has_value(); });
      CO_ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(wire_bytes(*closed), shutdown);
      // No session-ended events at shutdown: Closed is the last message.
      EXPECT_FALSE((co_await client.next(200ms)).has_value());
      co_await expect_closed_with(client, kSessionEnded);
    }
  });
}

TEST(HostShutdown, a_connection_that_does_not_go_away_is_cut_after_the_drain_bound) {
  platform::log::CaptureForTests capture("warn");
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto options = fast_options();
    options.connection.frame_write = 20000ms;  // the stalled write outlives the drain
    options.drain = 800ms;
    auto host = co_await RunningHost::start_open(community_config(), options);

    ClientOptions small;
    small.limits.stream_receive_window = 2048;
    small.limits.connection_receive_window = 4096;
    auto stuck = co_await host->client(small);
    CO_ASSERT_TRUE((co_await stuck.open_session("stuck")).has_value());
    CO_ASSERT_TRUE(co_await stuck.send(join_room_message(1, lobby_id())));
    CO_ASSERT_TRUE((co_await stuck.wait_for([](const pb::ServerMessage& m) {
                     return is_response(m, 1);
                   })).has_value());
    auto talker = co_await host->client();
    CO_ASSERT_TRUE((co_await talker.open_session("talker")).has_value());
    CO_ASSERT_TRUE(co_await talker.send(join_room_message(1, lobby_id())));
    stuck.pause_reading();
    // Enough to fill the stuck client's window, well short of its queue's 64 items.
    for (int i = 0; i < 12; ++i) {
      CO_ASSERT_TRUE(
          co_await talker.send(set_room_message_message(10 + i, std::string(1000, 'x'))));
    }
    CO_ASSERT_TRUE((co_await talker.wait_for([](const pb::ServerMessage& m) {
                     return is_response(m, 21);
                   })).has_value());
    // The stuck client's connection task runs on its own shard: give it time to take its
    // queued events and stall on the full window, or the shutdown's Closed overtakes them.
    co_await platform::runtime::sleep_for(300ms);

    const auto started = std::chrono::steady_clock::now();
    co_await host->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 10000ms);
    EXPECT_EQ(count_lines(capture.lines(), "timeout draining coordinator connections"), 1u);
    // The talker drained in time and was told.
    auto closed = co_await talker.wait_for(
        [](const pb::ServerMessage& m) { return closed_reason(m).has_value(); });
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed_reason(*closed), pb::SESSION_END_REASON_SERVER_SHUTDOWN);
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
