// Datagrams between registered clients, PeerGone, and which connection of a key receives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/relay/server.h"
#include "support/harness.h"
#include "support/relay_client.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using platform::testing::IoThreads;
using testing::RelayTestClient;
using Client = std::unique_ptr<RelayTestClient>;

// Datagram `i`: its number in the first four bytes, then a pattern, 1 to 1500 bytes long.
std::vector<std::uint8_t> datagram(std::uint32_t i) {
  std::vector<std::uint8_t> bytes(4 + (i * 7919) % 1497);
  for (int b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  for (std::size_t b = 4; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(i + b);
  return bytes;
}

asio::awaitable<void> send_many(RelayTestClient& from, Key to, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto bytes = datagram(i);
    if (!co_await from.send_packet(to, bytes)) throw std::runtime_error("send failed");
  }
}

// Receives `count` datagrams from `source`, each exactly as sent and in order.
asio::awaitable<void> receive_many(RelayTestClient& at, Key source, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto frame = co_await at.read(std::chrono::seconds(10));
    CO_ASSERT_TRUE(frame);
    CO_ASSERT_TRUE(frame->type == FrameType::recv_packet);
    auto packet = parse_keyed_packet(frame->payload);
    CO_ASSERT_TRUE(packet);
    EXPECT_EQ(packet->key, source);
    const auto expected = datagram(i);
    CO_ASSERT_TRUE(std::equal(expected.begin(), expected.end(), packet->datagram.begin(),
                              packet->datagram.end()));
  }
}

TEST(RelayForwarding, TwoClientsExchangeManyDatagramsInOrderAndIntact) {
  IoThreads io(3);
  ServerConfig config;
  config.client_queue_bytes = std::size_t{64} << 20;  // large enough that nothing is dropped here
  auto relay = testing::spawn_local(io, config);
  auto alice = crypto::Ed25519KeyPair::generate();
  auto bob = crypto::Ed25519KeyPair::generate();
  constexpr std::uint32_t kCount = 5000;
  Client a, b;
  io.run([&]() -> asio::awaitable<void> {
    a = co_await RelayTestClient::join(*relay->http_address(), alice);
    b = co_await RelayTestClient::join(*relay->http_address(), bob);
  });
  // Each client sends and receives at once on a strand of its own.
  auto both = [&](RelayTestClient& client, Key to, Key from) {
    using namespace asio::experimental::awaitable_operators;
    io.run([&]() -> asio::awaitable<void> {
      co_await (send_many(client, to, kCount) && receive_many(client, from, kCount));
    });
  };
  auto at_a = std::async(std::launch::async, [&] { both(*a, bob.public_key(), bob.public_key()); });
  both(*b, alice.public_key(), alice.public_key());
  at_a.get();
  testing::stop(io, *relay);
}

TEST(RelayForwarding, AnAbsentKeyIsReportedAtMostOnceASecond) {
  IoThreads io;
  auto relay = testing::spawn_local(io);
  auto alice = crypto::Ed25519KeyPair::generate();
  const Key nobody = crypto::Ed25519KeyPair::generate().public_key();
  io.run([&]() -> asio::awaitable<void> {
    auto a = co_await RelayTestClient::join(*relay->http_address(), alice);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) CO_ASSERT_TRUE(co_await a->send_packet(nobody, bytes));
    auto gone = co_await a->read();
    CO_ASSERT_TRUE(gone);
    EXPECT_EQ(gone->type, FrameType::peer_gone);
    EXPECT_TRUE(
        std::equal(nobody.begin(), nobody.end(), gone->payload.begin(), gone->payload.end()));
    // The rest of the burst is paced away, however long the sends took.
    auto more = co_await a->read(std::chrono::milliseconds(300));
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900)) {
      EXPECT_FALSE(more);
    }
    // A second later the key is reported again.
    co_await testing::sleep(std::chrono::seconds(1));
    CO_ASSERT_TRUE(co_await a->send_packet(nobody, bytes));
    auto again = co_await a->read();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->type, FrameType::peer_gone);
  });
  testing::stop(io, *relay);
}

TEST(RelayForwarding, TheNewestConnectionOfAKeyReceivesAndTheOlderTakesOverWhenItEnds) {
  IoThreads io;
  auto relay = testing::spawn_local(io);
  auto alice = crypto::Ed25519KeyPair::generate();
  auto bob = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto a = co_await RelayTestClient::join(*relay->http_address(), alice);
    auto old_b = co_await RelayTestClient::join(*relay->http_address(), bob);
    auto new_b = co_await RelayTestClient::join(*relay->http_address(), bob);
    const std::vector<std::uint8_t> first{1};
    CO_ASSERT_TRUE(co_await a->send_packet(bob.public_key(), first));
    auto got = co_await new_b->read();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->type, FrameType::recv_packet);
    EXPECT_FALSE(co_await old_b->read(std::chrono::milliseconds(200)));

    new_b->close();
    // Once the relay has seen the newest one go, the older one receives again.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::vector<std::uint8_t> probe{2};
      CO_ASSERT_TRUE(co_await a->send_packet(bob.public_key(), probe));
      auto frame = co_await old_b->read(std::chrono::milliseconds(50));
      if (frame) {
        EXPECT_EQ(frame->type, FrameType::recv_packet);
        co_return;
      }
    }
    ADD_FAILURE() << "the older connection never received";
  });
  testing::stop(io, *relay);
}

TEST(RelayForwarding, AFullQueueDropsTheNewestDatagrams) {
  IoThreads io;
  ServerConfig config;
  config.client_queue_bytes = 2 * (kFrameHeader + kMaxFramePayload);
  auto relay = testing::spawn_local(io, config);
  auto alice = crypto::Ed25519KeyPair::generate();
  auto bob = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto a = co_await RelayTestClient::join(*relay->http_address(), alice);
    testing::ClientOptions small;
    small.small_receive_buffer = true;
    auto b = co_await RelayTestClient::join(*relay->http_address(), bob, small);
    // Bob does not read while far more than fits his queue and his socket arrives.
    constexpr std::uint32_t kCount = 40000;
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      append_frame(batch, FrameType::send_packet, bob.public_key(), datagram(i));
    }
    CO_ASSERT_TRUE(co_await a->send_raw(batch));
    // Alice's Pong comes after the relay has handled everything she sent before it.
    const std::array<std::uint8_t, kPingBytes> token{1, 2, 3};
    CO_ASSERT_TRUE(co_await a->send(FrameType::ping, token));
    for (;;) {
      auto frame = co_await a->read(std::chrono::seconds(10));
      CO_ASSERT_TRUE(frame);
      if (frame->type == FrameType::pong) break;
    }
    EXPECT_LE(relay->queue_stats().peak_bytes, config.client_queue_bytes);
    // What Bob gets comes in order, with gaps; the datagram sent after he drained his queue
    // comes through, so nothing is wrong with the connection itself.
    const std::vector<std::uint8_t> after{9};
    std::uint32_t received = 0;
    std::uint32_t last = 0;
    bool ordered = true;
    bool sent_after = false;
    for (;;) {
      auto frame = co_await b->read(std::chrono::seconds(10));
      CO_ASSERT_TRUE(frame);
      auto packet = parse_keyed_packet(frame->payload);
      CO_ASSERT_TRUE(packet);
      if (packet->datagram.size() == 1) break;
      std::uint32_t number = 0;
      for (int k = 0; k < 4; ++k) number |= std::uint32_t{packet->datagram[k]} << (8 * k);
      if (received > 0 && number <= last) ordered = false;
      last = number;
      ++received;
      // Bob has room again once the relay's socket took his queue: send the last one then.
      if (!sent_after && relay->queue_stats().held_bytes == 0) {
        sent_after = true;
        CO_ASSERT_TRUE(co_await a->send_packet(bob.public_key(), after));
      }
    }
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, kCount);
    EXPECT_TRUE(ordered);
  });
  testing::stop(io, *relay);
}

}  // namespace
}  // namespace platform::relay
