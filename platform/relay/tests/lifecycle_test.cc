// How relay connections end: release exactly once whatever ends them, the registry's close and
// shutdown, silence, and the server's end result.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/relay/server.h"
#include "support/harness.h"
#include "support/relay_client.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using platform::testing::IoThreads;
using testing::RecordingPolicy;
using testing::RelayTestClient;
using Client = std::unique_ptr<RelayTestClient>;

// Ties a server to the policy that records whom it asked about and whom it released. The config is
// taken by value, and a policy set by the caller is replaced by the recording one.
struct Relay {
  explicit Relay(IoThreads& io, ServerConfig config = {})
      : policy(std::make_shared<RecordingPolicy>()) {
    config.policy = policy;
    server = testing::spawn_local(io, std::move(config));
  }
  std::shared_ptr<RecordingPolicy> policy;
  std::shared_ptr<Server> server;
};

// Releases are counted per pair of endpoint and connection number. Equal sizes rule out a release
// for a connection that was never asked about, and the count of 1 rules out a second release.
// Nothing here waits, so call it once the server has ended.
void expect_each_released_once(const RecordingPolicy& policy, std::size_t connections) {
  const auto asked = policy.asked();
  const auto releases = policy.releases();
  EXPECT_EQ(asked.size(), connections);
  EXPECT_EQ(releases.size(), connections);
  for (const auto& client : asked) {
    auto found = releases.find({client.endpoint, client.connection});
    ASSERT_NE(found, releases.end()) << "connection " << client.connection << " not released";
    EXPECT_EQ(found->second, 1) << "connection " << client.connection;
  }
}

// Five connections end in five different ways and two more last until shutdown, which makes the 7
// checked at the end. Six of them share one key, so only the connection number tells them apart.
TEST(RelayLifecycle, EveryAdmittedConnectionIsReleasedOnceWhateverEndsIt) {
  IoThreads io;
  ServerConfig config;
  config.ping_interval = std::chrono::milliseconds(100);
  config.silence_timeout = std::chrono::milliseconds(400);
  config.client_rate = RateLimit{1000, 1000};
  Relay relay(io, config);
  auto key = crypto::Ed25519KeyPair::generate();
  auto peer = crypto::Ed25519KeyPair::generate();
  // Declared outside the coroutine so that these clients stay connected after the first io.run
  // returns.
  std::vector<Client> survivors;
  io.run([&]() -> asio::awaitable<void> {
    // The client closes.
    auto closing = co_await RelayTestClient::join(*relay.server->http_address(), key);
    closing->close();
    // The client resets.
    auto resetting = co_await RelayTestClient::join(*relay.server->http_address(), key);
    resetting->reset();
    // The registry closes it.
    auto closed = co_await RelayTestClient::join(*relay.server->http_address(), key);
    // Clients join one at a time, so the last entry asked about is the one that just joined. Read
    // it before the next join.
    const auto id = relay.policy->asked().back().connection;
    EXPECT_TRUE(relay.server->registry()->close(key.public_key(), id));
    EXPECT_TRUE(co_await closed->wait_closed());
    // It goes silent: it reads nothing, so it answers no Ping.
    auto silent = co_await RelayTestClient::join(*relay.server->http_address(), key);
    EXPECT_TRUE(co_await silent->wait_closed(std::chrono::seconds(10)));
    // Held back by the rate limit, then closed by the registry.
    auto limited = co_await RelayTestClient::join(*relay.server->http_address(), key);
    // Each frame takes 5 header bytes, 32 key bytes and 1200 payload bytes, so 50 of them make
    // 61,850 bytes, far beyond what the rate limit of 1000 lets through at once.
    std::vector<std::uint8_t> flood;
    const std::vector<std::uint8_t> payload(1200, 7);
    for (int i = 0; i < 50; ++i) {
      append_frame(flood, FrameType::send_packet, peer.public_key(), payload);
    }
    CO_ASSERT_TRUE(co_await limited->send_raw(flood));
    // The pause gives the relay time to run into the limit, yet stays well under the 400 ms
    // silence bound, so the connection is still registered when close() looks for it.
    co_await testing::sleep(std::chrono::milliseconds(100));
    EXPECT_TRUE(
        relay.server->registry()->close(key.public_key(), relay.policy->asked().back().connection));
    EXPECT_TRUE(co_await limited->wait_closed());
    // These two stay until the server shuts down.
    survivors.push_back(co_await RelayTestClient::join(*relay.server->http_address(), key));
    survivors.push_back(co_await RelayTestClient::join(*relay.server->http_address(), peer));
  });
  // Releases arrive after the client sees its connection close. Waiting for all five before the
  // shutdown keeps it from being what ends one of them.
  ASSERT_TRUE(relay.policy->wait_releases(5));
  relay.server->shutdown();
  io.run([&]() -> asio::awaitable<void> {
    // Waiting for the end also comes before the final count, which reads the releases without
    // waiting.
    auto ended = co_await relay.server->ended();
    EXPECT_TRUE(ended);
    for (auto& survivor : survivors) EXPECT_TRUE(co_await survivor->wait_closed());
  });
  expect_each_released_once(*relay.policy, 7);
}

// The client runs for one second, more than three times the 300 ms silence bound, and does nothing
// but answer Pings.
TEST(RelayLifecycle, AClientThatAnswersPingsOutlivesTheSilenceBound) {
  IoThreads io;
  ServerConfig config;
  config.ping_interval = std::chrono::milliseconds(50);
  config.silence_timeout = std::chrono::milliseconds(300);
  Relay relay(io, config);
  auto key = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::join(*relay.server->http_address(), key);
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      auto frame = co_await client->read(std::chrono::seconds(1), true);
      CO_ASSERT_TRUE(frame);
      CO_ASSERT_TRUE(frame->type == FrameType::ping);
      CO_ASSERT_TRUE(frame->payload.size() == kPingBytes);
      ++pings;
      // The Pong carries the Ping's own payload back.
      CO_ASSERT_TRUE(co_await client->send(FrameType::pong, frame->payload));
    }
    // At one Ping every 50 ms about twenty fit into the second, so asking for three leaves room
    // for a slow machine.
    EXPECT_GE(pings, 3);
    EXPECT_TRUE(relay.policy->releases().empty());
  });
  testing::stop(io, *relay.server);
}

TEST(RelayLifecycle, RegistryCloseSaysWhetherItFoundTheConnection) {
  IoThreads io;
  Relay relay(io);
  auto key = crypto::Ed25519KeyPair::generate();
  auto other = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::join(*relay.server->http_address(), key);
    const auto id = relay.policy->asked().back().connection;
    auto registry = relay.server->registry();
    // The lookup needs both halves to match: first a wrong key with the right number, then the
    // right key with a number not in use, and only then the real pair.
    EXPECT_FALSE(registry->close(other.public_key(), id));
    EXPECT_FALSE(registry->close(key.public_key(), id + 1000));
    EXPECT_TRUE(registry->close(key.public_key(), id));
    EXPECT_TRUE(co_await client->wait_closed());
  });
  // The client can see its socket close before the relay has finished with the connection, so the
  // second lookup waits for the release.
  ASSERT_TRUE(relay.policy->wait_releases(1));
  // Gone from the registry once it has ended.
  EXPECT_FALSE(
      relay.server->registry()->close(key.public_key(), relay.policy->asked().back().connection));
  testing::stop(io, *relay.server);
}

TEST(RelayLifecycle, ShutdownEndsEverythingOnceAndEndedAnswersEveryWaiter) {
  IoThreads io;
  Relay relay(io);
  auto key = crypto::Ed25519KeyPair::generate();
  // Copied before the shutdown, because the last step dials the same address after the listener
  // has gone.
  const auto address = *relay.server->http_address();
  io.run([&]() -> asio::awaitable<void> {
    auto admitted = co_await RelayTestClient::join(*relay.server->http_address(), key);
    // One still in the handshake, one on the HTTP side.
    auto unproved = co_await RelayTestClient::connect(address);
    CO_ASSERT_TRUE(unproved);
    asio::ip::tcp::socket idle(co_await asio::this_coro::executor);
    co_await idle.async_connect(address, asio::use_awaitable);

    // Registry and server are each shut down twice to show that a repeated call does no harm.
    relay.server->registry()->shutdown();
    relay.server->registry()->shutdown();
    relay.server->shutdown();
    relay.server->shutdown();
    auto first = co_await relay.server->ended();
    // The result is already there by now, and a late waiter must still receive it.
    auto second = co_await relay.server->ended();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(co_await admitted->wait_closed());
    EXPECT_TRUE(co_await (*unproved)->wait_closed());
    char byte = 0;
    auto [ec, n] =
        co_await idle.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
    // The listener is gone.
    auto late = co_await RelayTestClient::connect(address);
    EXPECT_FALSE(late);
  });
  // Only the admitted client counts. The one still in its handshake was never put to the policy,
  // so it has no release either.
  expect_each_released_once(*relay.policy, 1);
}

}  // namespace
}  // namespace platform::relay
