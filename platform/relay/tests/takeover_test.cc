// A host's HTTP front hands upgraded streams, plain or TLS, to the relay's service.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/relay/server.h"
#include "platform/testing/wait.h"
#include "support/harness.h"
#include "support/relay_client.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::testing::IoThreads;
using testing::RecordingPolicy;
using testing::RelayTestClient;

// What the host's front does for one connection: optional TLS, one request answered by the
// relay's service, then the hand-over with the bytes read past the request.
struct Host {
  // Owns the connection for both sides of the hand-over: `serve_one` reads and writes through it,
  // and the relay keeps it alive through the shared pointer in `UpgradedStream`. After the TLS
  // branch has run, `plain` is empty and `tls` holds the socket; without TLS it is the other way
  // round.
  struct Streams {
    explicit Streams(tcp::socket socket) : plain(std::move(socket)) {}
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
  };

  // Port 0 lets the system pick a free port, so the test asks `acceptor.local_endpoint()` where to
  // connect. The certificate is loaded even for a plain host, which then leaves it unused.
  Host(IoThreads& io, std::shared_ptr<HttpService> service, bool use_tls)
      : acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0}),
        context(ssl::context::tls_server),
        service(std::move(service)),
        tls(use_tls) {
    testing::use_self_signed_certificate(context);
  }

  // Accepts a single connection and returns once the relay has the stream, so a second client
  // would need another call.
  asio::awaitable<void> serve_one() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto streams = std::make_shared<Streams>(std::move(socket));
    boost::beast::flat_buffer buffer;
    HttpRequest request;
    if (tls) {
      // The TLS stream takes the socket over first; the reset then empties the optional, which
      // would otherwise still count as engaged and make the pointer choice below offer a
      // moved-from socket.
      streams->tls.emplace(std::move(*streams->plain), context);
      streams->plain.reset();
      co_await streams->tls->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await http::async_read(*streams->tls, buffer, request, asio::use_awaitable);
    } else {
      co_await http::async_read(*streams->plain, buffer, request, asio::use_awaitable);
    }
    // The relay's service decides the answer, but the host writes it; this must finish before the
    // hand-over, since from then on the relay uses the stream.
    auto response = co_await service->serve(request);
    if (tls) {
      co_await http::async_write(*streams->tls, response, asio::use_awaitable);
    } else {
      co_await http::async_write(*streams->plain, response, asio::use_awaitable);
    }
    // The raw pointers point into `streams`, passed along as their owner, and just one of them is
    // non-null. A read may take in more than the request; those extra bytes are no longer in the
    // socket, so they travel as a string.
    UpgradedStream stream{streams, streams->plain ? &*streams->plain : nullptr,
                          streams->tls ? &*streams->tls : nullptr,
                          boost::beast::buffers_to_string(buffer.data())};
    Headers headers{{"x-vorn-internal-connection", "host-key"}};
    // Both callbacks capture `this`, so the host must outlive the connection. The counters are
    // atomic because the test body reads them from outside the coroutine.
    UpgradeCallbacks callbacks{[this] { ++accepted; }, [this] { ++ended; }};
    service->take_over(std::move(stream), std::move(headers), std::move(callbacks));
  }

  tcp::acceptor acceptor;
  ssl::context context;
  std::shared_ptr<HttpService> service;
  bool tls;
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
};

// Alice comes in through the host and Bob through the relay's own listener, so packets between
// them cross both kinds of connection. The whole exchange runs once plain and once over TLS.
TEST(RelayTakeOver, AStreamHandedOverIsServedLikeAnyOther) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    IoThreads io;
    auto policy = std::make_shared<RecordingPolicy>();
    ServerConfig config;
    config.http_listener = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    config.policy = policy;
    // The name the host's front is reached under, as a deployment's origin would be.
    config.served_urls = {"https://front.example/"};
    auto relay = *Server::spawn(io.executor(), config);
    Host host(io, relay->http_service(), tls);
    auto alice = crypto::Ed25519KeyPair::generate();
    auto bob = crypto::Ed25519KeyPair::generate();
    io.run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Started before the client connects: `connect` waits for the upgrade response, which
      // `serve_one` has to write.
      asio::co_spawn(executor, host.serve_one(), asio::detached);
      testing::ClientOptions options;
      options.tls = tls;
      // Must match `served_urls`; by default the proof would name the loopback address the client
      // connects to.
      options.dialled = "https://front.example/";
      auto through_host =
          co_await RelayTestClient::connect(host.acceptor.local_endpoint(), options);
      CO_ASSERT_TRUE(through_host);
      auto a = std::move(*through_host);
      auto verdict = co_await a->authenticate(alice);
      CO_ASSERT_TRUE(verdict);
      auto direct = co_await RelayTestClient::connect(*relay->http_address());
      CO_ASSERT_TRUE(direct);
      auto b = std::move(*direct);
      verdict = co_await b->authenticate(bob);
      CO_ASSERT_TRUE(verdict);
      // The relay tells the host once its acceptance went out: the client may hear it first.
      EXPECT_TRUE(
          co_await platform::testing::co_wait_until([&] { return host.accepted.load() == 1; }));

      // Both ways, with datagrams as large as a frame allows.
      const std::vector<std::uint8_t> large(kMaxFramePayload - kKeyBytes, 0x5A);
      // The delivered payload is a key followed by the datagram, so `kMaxFramePayload - kKeyBytes`
      // bytes arrive as a payload of exactly `kMaxFramePayload`.
      CO_ASSERT_TRUE(co_await a->send_packet(bob.public_key(), large));
      auto at_b = co_await b->read();
      CO_ASSERT_TRUE(at_b);
      EXPECT_EQ(at_b->payload.size(), kMaxFramePayload);
      const std::vector<std::uint8_t> small{1, 2, 3};
      CO_ASSERT_TRUE(co_await b->send_packet(alice.public_key(), small));
      auto at_a = co_await a->read();
      CO_ASSERT_TRUE(at_a);
      auto packet = parse_keyed_packet(at_a->payload);
      CO_ASSERT_TRUE(packet);
      // `send_packet` names the recipient, while the delivered packet carries the sender's key.
      EXPECT_EQ(packet->key, bob.public_key());
      EXPECT_TRUE(
          std::equal(small.begin(), small.end(), packet->datagram.begin(), packet->datagram.end()));
      a->close();
    });
    ASSERT_TRUE(policy->wait_releases(1));
    // Polls for up to 100 × 20 ms, about two seconds, because the end callback may run later than
    // the policy's release.
    for (int i = 0; i < 100 && host.ended.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(host.ended.load(), 1);
    EXPECT_EQ(host.accepted.load(), 1);
    // Alice authenticated first, so the front entry is hers. Its headers are the ones the host
    // gave `take_over`.
    ASSERT_FALSE(policy->asked().empty());
    EXPECT_EQ(policy->asked().front().headers,
              (Headers{{"x-vorn-internal-connection", "host-key"}}));
    testing::stop(io, *relay);
  }
}

// The default config opens no HTTP listener, yet `http_service()` can still be handed a stream.
// Waiting for `ended()` first makes sure that the hand-over comes after the shutdown is complete.
TEST(RelayTakeOver, AStreamHandedOverAfterShutdownIsEndedAtOnce) {
  IoThreads io;
  auto relay = *Server::spawn(io.executor(), ServerConfig{});
  EXPECT_FALSE(relay->http_address());
  relay->shutdown();
  io.run([&]() -> asio::awaitable<void> {
    auto ended = co_await relay->ended();
    EXPECT_TRUE(ended);
    // Never opened or connected: the test needs only a stream object to hand over, not traffic.
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};
    UpgradeCallbacks callbacks{[&] { ++accepted; }, [&] { ++finished; }};
    relay->http_service()->take_over(UpgradedStream{socket, socket.get(), nullptr, {}}, {},
                                     std::move(callbacks));
    // Up to 100 × 10 ms, about one second. The awaited sleep suspends the coroutine instead of
    // blocking its thread, leaving that free to run the callback.
    for (int i = 0; i < 100 && finished.load() == 0; ++i) {
      co_await testing::sleep(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(finished.load(), 1);
    // A refused stream reports its end without ever having been reported as accepted.
    EXPECT_EQ(accepted.load(), 0);
  });
}

}  // namespace
}  // namespace platform::relay
