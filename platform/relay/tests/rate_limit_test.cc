// The per-client receive limit: a fast sender is held to its rate, and nothing it sent is lost.
#include <gtest/gtest.h>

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

TEST(RelayRateLimit, AFastSenderIsHeldToItsRateWithoutLosingADatagram) {
  constexpr std::uint64_t kRate = 2 * 1024 * 1024;
  constexpr std::uint64_t kBurst = 64 * 1024;
  constexpr std::uint32_t kCount = 4000;
  constexpr std::size_t kDatagram = 1000;
  IoThreads io;
  ServerConfig config;
  config.client_rate = RateLimit{kRate, kBurst};
  auto relay = testing::spawn_local(io, config);
  auto alice = crypto::Ed25519KeyPair::generate();
  auto bob = crypto::Ed25519KeyPair::generate();
  std::chrono::duration<double> elapsed{};
  io.run([&]() -> asio::awaitable<void> {
    auto a = co_await RelayTestClient::connect(*relay->http_address());
    auto b = co_await RelayTestClient::connect(*relay->http_address());
    CO_ASSERT_TRUE(a && b);
    auto verdict = co_await (*a)->authenticate(alice);
    CO_ASSERT_TRUE(verdict);
    verdict = co_await (*b)->authenticate(bob);
    CO_ASSERT_TRUE(verdict);
    // Everything in one write: only the relay's reading holds the sender back.
    std::vector<std::uint8_t> all;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::vector<std::uint8_t> datagram(kDatagram, static_cast<std::uint8_t>(i));
      append_frame(all, FrameType::send_packet, bob.public_key(), datagram);
    }
    const auto started = std::chrono::steady_clock::now();
    auto receive = [&]() -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < kCount; ++i) {
        auto frame = co_await (*b)->read(std::chrono::seconds(20));
        CO_ASSERT_TRUE(frame);
        auto packet = parse_keyed_packet(frame->payload);
        CO_ASSERT_TRUE(packet);
        CO_ASSERT_TRUE(packet->datagram.size() == kDatagram);
        CO_ASSERT_TRUE(packet->datagram[0] == static_cast<std::uint8_t>(i));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await ((*a)->send_raw(all) && receive());
    elapsed = std::chrono::steady_clock::now() - started;
  });
  // The bucket starts full, so the least time is what exceeds the burst at the rate. No upper
  // bound beyond the read timeouts: a loaded machine may be slower, never faster.
  const double wire = static_cast<double>(kCount) * (kFrameHeader + kKeyBytes + kDatagram);
  const double least = (wire - static_cast<double>(kBurst)) / static_cast<double>(kRate);
  EXPECT_GE(elapsed.count(), 0.9 * least);
  testing::stop(io, *relay);
}

}  // namespace
}  // namespace platform::relay
