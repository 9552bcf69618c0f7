// The outgoing side of a relay connection under clients that do not read: what the relay holds
// for them stays within its byte bound, and a writer that makes no progress is ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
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

constexpr std::size_t kBound = 256 * 1024;

std::array<std::uint8_t, kPingBytes> token(std::uint64_t n) {
  std::array<std::uint8_t, kPingBytes> out{};
  for (std::size_t i = 0; i < kPingBytes; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Pings and waits for the Pong: every frame the client sent before it has been handled.
asio::awaitable<bool> sync(RelayTestClient& client, std::uint64_t n) {
  const auto sent = token(n);
  if (!co_await client.send(FrameType::ping, sent)) co_return false;
  for (;;) {
    auto frame = co_await client.read(std::chrono::seconds(10));
    if (!frame) co_return false;
    if (frame->type == FrameType::pong &&
        std::equal(sent.begin(), sent.end(), frame->payload.begin(), frame->payload.end())) {
      co_return true;
    }
  }
}

TEST(RelayQueue, APingSenderThatDoesNotReadGetsOnePongAtATimeForItsNewestPing) {
  IoThreads io;
  ServerConfig config;
  config.client_queue_bytes = kBound;
  auto relay = testing::spawn_local(io, config);
  auto key = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    testing::ClientOptions options;
    options.small_receive_buffer = true;
    auto client = co_await RelayTestClient::join(*relay->http_address(), key, options);
    // 8 MiB of Pings, written without reading a byte.
    constexpr std::uint64_t kPings = 640 * 1024;
    constexpr std::uint64_t kPerWrite = 4096;
    std::vector<std::uint8_t> batch;
    for (std::uint64_t sent = 0; sent < kPings; sent += kPerWrite) {
      batch.clear();
      for (std::uint64_t i = sent; i < sent + kPerWrite; ++i) {
        append_frame(batch, FrameType::ping, token(i));
      }
      CO_ASSERT_TRUE(co_await client->send_raw(batch));
    }
    // The last Ping is answered, however many were skipped on the way.
    std::uint64_t pongs = 0;
    bool last_answered = false;
    while (!last_answered) {
      auto frame = co_await client->read(std::chrono::seconds(10));
      CO_ASSERT_TRUE(frame);
      if (frame->type != FrameType::pong) continue;
      ++pongs;
      const auto last = token(kPings - 1);
      last_answered =
          std::equal(last.begin(), last.end(), frame->payload.begin(), frame->payload.end());
    }
    EXPECT_LT(pongs, kPings / 2);
    // One Pong and at most one Ping of the relay's own at any time.
    const QueueStats stats = relay->queue_stats();
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_LE(stats.peak_bytes, 2 * (kFrameHeader + kPingBytes));
  });
  testing::stop(io, *relay);
}

TEST(RelayQueue, AReceiverThatDoesNotReadHoldsNoMoreThanTheBoundAndIsEndedWhenStalled) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  ServerConfig config;
  config.policy = policy;
  config.client_queue_bytes = kBound;
  config.write_stall_timeout = std::chrono::milliseconds(1000);
  auto relay = testing::spawn_local(io, config);
  auto alice = crypto::Ed25519KeyPair::generate();
  auto bob = crypto::Ed25519KeyPair::generate();
  std::unique_ptr<RelayTestClient> a, b;
  io.run([&]() -> asio::awaitable<void> {
    testing::ClientOptions small;
    small.small_receive_buffer = true;
    b = co_await RelayTestClient::join(*relay->http_address(), bob, small);
    a = co_await RelayTestClient::join(*relay->http_address(), alice);
    // Far more than Bob's queue and every socket buffer on the way can take.
    const std::vector<std::uint8_t> big(kMaxFramePayload - kKeyBytes, 0x5a);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 64; ++i) append_frame(batch, FrameType::send_packet, bob.public_key(), big);
    for (int round = 0; round < 8; ++round) CO_ASSERT_TRUE(co_await a->send_raw(batch));
    CO_ASSERT_TRUE(co_await sync(*a, 1));
  });
  // Bob never reads: his connection goes once its writes have made no progress for a while.
  ASSERT_TRUE(policy->wait_releases(1, std::chrono::seconds(30)));
  const auto releases = policy->releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases.begin()->first.first, bob.public_key());
  const QueueStats stats = relay->queue_stats();
  EXPECT_LE(stats.peak_bytes, kBound);
  // The bound was reached, not just stayed under.
  EXPECT_GT(stats.peak_bytes, kBound - (kFrameHeader + kMaxFramePayload));
  // Alice's connection is unharmed.
  io.run([&]() -> asio::awaitable<void> { CO_ASSERT_TRUE(co_await sync(*a, 2)); });
  testing::stop(io, *relay);
}

TEST(RelayQueue, AQueueBoundTooSmallForTwoFramesIsRefused) {
  IoThreads io;
  ServerConfig config;
  config.http_listener = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.client_queue_bytes = 2 * (kFrameHeader + kMaxFramePayload) - 1;
  EXPECT_FALSE(Server::spawn(io.executor(), config));
  config.client_queue_bytes += 1;
  auto relay = Server::spawn(io.executor(), config);
  ASSERT_TRUE(relay);
  (*relay)->shutdown();
}

}  // namespace
}  // namespace platform::relay
