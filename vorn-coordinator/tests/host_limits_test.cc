// What connections may cost a host, seen from devices over real QUIC on loopback: the memory of
// messages being received, and the connections without a session one source may hold.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/host_fixture.h"
#include "vorn/coordinator/connection.h"
#include "vorn/proto/wire.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 4 + 262144;

// Polls `done` every 20 ms until it holds or `within` passed.
template <typename Condition>
asio::awaitable<bool> eventually(Condition done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await rt::sleep_for(20ms);
  }
  co_return true;
}

// A 3 MiB nickname command, framed: twelve full frames and a short one.
Bytes large_command(std::uint64_t request_id) {
  pb::Command command;
  command.mutable_change_nickname()->set_nickname(std::string(3 << 20, 'n'));
  return framed(encode(command_message(request_id, std::move(command))));
}

asio::awaitable<void> send_and_count_answer(std::shared_ptr<TestClient> client,
                                            std::uint64_t request_id,
                                            std::shared_ptr<std::atomic<int>> answered) {
  const Bytes frames = large_command(request_id);
  if (!co_await client->send_raw(frames)) co_return;
  auto reply = co_await client->wait_for(
      [request_id](const pb::ServerMessage& m) { return is_response(m, request_id); }, 30000ms);
  if (reply) answered->fetch_add(1);
}

asio::awaitable<std::shared_ptr<TestClient>> open_client(RunningHost& host, std::string name) {
  auto client = std::make_shared<TestClient>(co_await host.client());
  auto opened = co_await client->open_session(std::move(name));
  if (!opened || !is_opened(*opened)) throw std::runtime_error("session not opened");
  co_return client;
}

TEST(HostLimits, partial_messages_stay_within_the_budget_and_complete_once_it_frees) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto options = fast_options();
    options.reassembly_budget = 20 << 20;
    auto host = co_await RunningHost::start_open(community_config(), options);
    const ReassemblyBudget& budget = host->reassembly_budget();
    EXPECT_EQ(budget.total(), std::size_t{20} << 20);
    const std::size_t partial_pool = budget.total() - budget.total() / 8;  // 17.5 MiB

    auto small = co_await open_client(*host, "small");

    // Eight sessions send the first 2 MiB of a large message and nothing more, leaving less
    // than one whole message's worth of the pool.
    std::vector<std::shared_ptr<TestClient>> stalled;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(co_await open_client(*host, "stalled" + std::to_string(i)));
      const Bytes frames = large_command(100 + i);
      CO_ASSERT_TRUE(co_await stalled.back()->send_raw(std::span(frames).first(8 * kFrame)));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return budget.held() >= (16u << 20); }, 20000ms));

    // Four more send whole 3 MiB messages: none fits in what is left, however they interleave,
    // so they wait for it.
    constexpr int kWhole = 4;
    auto answered = std::make_shared<std::atomic<int>>(0);
    rt::TaskSet<void> senders(co_await asio::this_coro::executor);
    for (int i = 0; i < kWhole; ++i) {
      auto client = co_await open_client(*host, "whole" + std::to_string(i));
      senders.spawn(send_and_count_answer(std::move(client), 200 + i, answered));
    }
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return budget.held() + proto::MAX_FRAME_PAYLOAD > partial_pool; }, 20000ms));
    EXPECT_LE(budget.held(), budget.total());
    EXPECT_EQ(answered->load(), 0);

    // Behind them all, an ordinary command is still answered.
    CO_ASSERT_TRUE(co_await small->send(join_room_message(1, lobby_id())));
    auto joined =
        co_await small->wait_for([](const pb::ServerMessage& m) { return is_response(m, 1); });
    EXPECT_TRUE(joined.has_value()) << "a small session's command waited on the budget";
    EXPECT_LE(budget.held(), budget.total());

    // The stalled sessions leave; what they held lets the others finish their messages.
    for (auto& client : stalled) client->close();
    while (auto done = co_await senders.join_next()) {
    }
    EXPECT_EQ(answered->load(), kWhole);
    EXPECT_TRUE(co_await eventually([&] { return budget.held() == 0; }, 5000ms))
        << budget.held() << " bytes still held";
    co_await host->stop();
  });
}

pb::OpenSession named(std::string nickname) {
  pb::OpenSession opening;
  opening.set_nickname(std::move(nickname));
  return opening;
}

TEST(HostLimits, sources_are_counted_by_ipv4_address_and_ipv6_prefix) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
      {"0:0:0:0:a00:1::", "10.0.0.1", false},  // an IPv6 prefix is never an IPv4 address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(platform::net::source_of(asio::ip::make_address(c.a)) ==
                  platform::net::source_of(asio::ip::make_address(c.b)),
              c.same);
  }

  const auto bound = opening_sources(2);
  const auto one = asio::ip::make_address("2001:db8::1");
  auto first = bound->try_acquire(one);
  auto second = bound->try_acquire(asio::ip::make_address("2001:db8::2"));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(bound->try_acquire(one)) << "the /64 holds its two places";
  EXPECT_TRUE(bound->try_acquire(asio::ip::make_address("2001:db8:0:1::1")));
  first.reset();
  EXPECT_TRUE(bound->try_acquire(one)) << "a released place is free again";
}

TEST(HostLimits, a_source_holding_its_idle_connections_does_not_keep_another_out) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto options = fast_options();
    options.max_opening_connections = 8;
    options.max_openings_per_source = 4;
    // The flood's connections are held for as long as the test runs.
    options.connection.stream_open = 60s;
    // Under this pressure every new peer is asked to retry first.
    auto builder = loopback_builder();
    builder.limits.retry_above_pending = 2;
    auto store = ephemeral_store(builder, AccessPolicy{AccessMode::Open, std::nullopt, false});
    auto started = co_await RunningHost::start(community_config(), options, std::move(store),
                                               std::move(builder));
    CO_ASSERT_TRUE(started.has_value());
    auto& host = *started;

    // One address opens more connections than the whole allowance and never opens a stream.
    std::vector<std::optional<TestClient>> flood;
    for (int i = 0; i < 12; ++i) {
      auto executor = co_await asio::this_coro::executor;
      auto client = co_await TestClient::connect(executor, host->address());
      if (client) flood.emplace_back(std::move(*client));
    }
    CO_ASSERT_TRUE(flood.size() >= 4u);

    // Another connection from the flood's address is refused...
    {
      auto executor = co_await asio::this_coro::executor;
      auto same = co_await TestClient::connect(executor, host->address());
      if (same) {
        auto reply = co_await same->open_session(named("same"), 10000ms);
        EXPECT_FALSE(reply && is_opened(*reply)) << "the flood's address got past its share";
      }
    }
    // ...while a device from elsewhere opens its session at once.
    ClientOptions elsewhere;
    elsewhere.local_address = asio::ip::make_address("127.0.0.2");
    auto device = co_await host->client(std::move(elsewhere));
    auto opened = co_await device.open_session(named("device"), 10000ms);
    EXPECT_TRUE(opened && is_opened(*opened));
    co_await host->stop();
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
