// Reflexive addresses: the endpoint asks a relay's address discovery port from its own socket
// and publishes the answer. A forwarder in front of the relay stands in for a NAT, so the
// relay sees another address than the endpoint's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "platform/endpoint/endpoint.h"
#include "platform/log/log.h"
#include "platform/relay/qad.h"
#include "support/harness.h"
#include "support/lossy_proxy.h"
#include "support/pki.h"
#include "support/timing.h"

namespace platform::endpoint {
namespace {

using testing::Harness;
using testing::loopback_options;
using testing::LossyProxy;
using testing::wait_until;

class ReflexiveAddress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new relay::testing::TrustedCa("vorn test authority"); }
  static void TearDownTestSuite() { delete ca_; }

  // An address discovery server on loopback that counts its handshakes.
  std::unique_ptr<relay::QadServer> start_relay(asio::any_io_executor ex, std::uint16_t port = 0) {
    auto pem =
        std::make_shared<const relay::CertifiedKeyPem>(relay::testing::localhost_certificate(*ca_));
    auto server = relay::QadServer::bind(
        ex, relay::QadConfig{Udp::endpoint(asio::ip::address_v4::loopback(), port), [this, pem] {
                               ++handshakes_;
                               return pem;
                             }});
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }

  static Options asking(std::uint16_t quic_port) {
    auto o = loopback_options();
    o.relays = {RelayEntry{"https://localhost/", quic_port}};
    o.limits.address_discovery_interval = std::chrono::milliseconds(100);
    return o;
  }

  static relay::testing::TrustedCa* ca_;
  std::atomic<int> handshakes_{0};
};

relay::testing::TrustedCa* ReflexiveAddress::ca_ = nullptr;

TEST_F(ReflexiveAddress, the_address_the_relay_saw_follows_the_direct_addresses) {
  Harness h;
  auto relay = start_relay(h.executor());
  LossyProxy nat(relay->local_endpoint(), 0, 0);
  auto endpoint = Endpoint::bind(h.executor(), asking(nat.address().port()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  const auto own = endpoint->bound_sockets().front();

  auto record = h.run([&]() -> asio::awaitable<AddressRecord> {
    auto watch = endpoint->watch_addresses();
    auto current = watch.current();
    while (current.addresses.size() < 2) {
      auto next = co_await watch.changed();
      if (!next) break;
      current = *next;
    }
    co_return current;
  }());
  const std::vector<TransportAddr> expected = {own, nat.address()};
  EXPECT_EQ(record.addresses, expected);

  // Later rounds find the same address: the record stays as it is.
  const int seen = handshakes_.load();
  EXPECT_TRUE(wait_until([&] { return handshakes_.load() >= seen + 2; }));
  EXPECT_EQ(endpoint->address_record().addresses, expected);
  h.run(endpoint->close());
}

TEST_F(ReflexiveAddress, an_answer_equal_to_a_direct_address_is_not_repeated) {
  Harness h;
  auto relay = start_relay(h.executor());
  auto endpoint = Endpoint::bind(h.executor(), asking(relay->local_endpoint().port()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  const auto before = endpoint->address_record();
  EXPECT_TRUE(wait_until([&] { return handshakes_.load() >= 2; }));
  EXPECT_EQ(endpoint->address_record(), before);
  h.run(endpoint->close());
}

TEST_F(ReflexiveAddress, a_relay_that_could_not_be_asked_is_asked_again_later) {
  Harness h;
  std::uint16_t port = 0;
  {
    Udp::socket reserve(h.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = reserve.local_endpoint().port();
  }
  // Nothing listens there yet: the first query fails, and the relay starts only after it did.
  platform::log::CaptureForTests log("platform::endpoint=debug");
  auto endpoint = Endpoint::bind(h.executor(), asking(port));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_TRUE(wait_until([&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("address discovery failed") != std::string::npos;
    });
  }));
  auto relay = start_relay(h.executor(), port);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(wait_until([&] { return handshakes_.load() > 0; }));
  h.run(endpoint->close());
}

TEST_F(ReflexiveAddress, closing_the_endpoint_ends_a_query_in_progress) {
  // Nothing answers on this port, so a query waits for its whole timeout unless cancelled.
  asio::io_context io;
  Udp::socket silent(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto options = asking(silent.local_endpoint().port());
  options.shards.clear();
  auto endpoint = Endpoint::bind(io.get_executor(), std::move(options));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  asio::co_spawn(
      io,
      [](Endpoint e, Udp::socket& silent) -> asio::awaitable<void> {
        // The query is in progress once its first datagram reaches the port.
        std::array<std::uint8_t, 2048> buf;
        Udp::endpoint from;
        co_await silent.async_receive_from(asio::buffer(buf), from,
                                           asio::as_tuple(asio::use_awaitable));
        co_await e.close();
      }(std::move(*endpoint), silent),
      asio::detached);
  auto ran = std::async(std::launch::async, [&] {
    io.run();
    silent.close();
  });
  // The query's own timeout is 5 s; the endpoint's close must not wait for it.
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(4)), std::future_status::ready);
}

}  // namespace
}  // namespace platform::endpoint
