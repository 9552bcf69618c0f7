// What connections may cost a host, seen from devices over real QUIC on loopback: the memory of
// messages being received.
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

    // Six sessions send the first 2 MiB of a large message and nothing more.
    std::vector<std::shared_ptr<TestClient>> stalled;
    for (int i = 0; i < 6; ++i) {
      stalled.push_back(co_await open_client(*host, "stalled" + std::to_string(i)));
      const Bytes frames = large_command(100 + i);
      CO_ASSERT_TRUE(co_await stalled.back()->send_raw(std::span(frames).first(8 * kFrame)));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return budget.held() >= (12u << 20); }, 20000ms));

    // Four more send whole 3 MiB messages: more than what is left, so they wait for it.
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
    auto joined = co_await small->wait_for([](const pb::ServerMessage& m) { return is_response(m, 1); });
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

}  // namespace
}  // namespace vorn::coordinator::testing
