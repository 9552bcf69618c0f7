// The endpoint under a bad network and under load: loss and reordering, cancelled waits,
// many concurrent connections, and a stranger flooding the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>

#include "platform/endpoint/endpoint.h"
#include "support/harness.h"
#include "support/lossy_proxy.h"
#include "support/timing.h"
#include "test_access.h"

namespace platform::endpoint {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::addr_of;
using testing::connect_pair;
using testing::Harness;
using testing::loopback_options;
using testing::LossyProxy;
using testing::open_streams;
using testing::pattern;
using testing::read_n;
using testing::sleep_for;

// True when `op` was still waiting after `d` and ended once cancelled. An operation that
// ignored cancellation would keep the `||` (and the test) waiting.
template <typename T>
asio::awaitable<bool> cancelled_after(asio::awaitable<T> op, std::chrono::milliseconds d) {
  auto r = co_await (std::move(op) || sleep_for(d));
  co_return r.index() == 1;
}

// Writes of `piece` bytes at a time (0: the whole buffer in one write; else 1 to `piece` in
// turn, so that small writes share send-buffer chunks that keep growing after ngtcp2 was
// pointed into them: what it retransmits from them must still be the bytes first sent).
asio::awaitable<bool> write_in_pieces(SendStream& send, const std::vector<std::uint8_t>& data,
                                      std::size_t piece) {
  if (piece == 0) co_return co_await send.write_all(data);
  std::size_t off = 0, step = 1;
  while (off < data.size()) {
    const auto n = std::min(step, data.size() - off);
    if (!co_await send.write_all(std::span(data).subspan(off, n))) co_return false;
    off += n;
    step = step % piece + 1;
  }
  co_return true;
}

TEST(Network, transfers_complete_intact_through_loss_and_reordering) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t piece;
  };
  for (const Case& c : {Case{"large writes", 2 << 20, 0}, Case{"small writes", 300000, 97}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto server = Endpoint::bind(h.executor(), loopback_options());
    auto client = Endpoint::bind(h.executor(), loopback_options());
    ASSERT_TRUE(server && client);
    LossyProxy proxy(server->bound_sockets().front(), 0.10, 0.10);
    const auto up = pattern(c.bytes, 5);
    const auto down = pattern(c.bytes, 6);
    std::atomic<bool> server_done{false};
    auto [got_up, got_down] = h.run(
        [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
          auto serve = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto in = co_await server->accept();
            auto conn = co_await in->accept();
            EXPECT_TRUE(conn) << conn.error().message();
            auto s = co_await conn->accept_bi();
            EXPECT_TRUE(s);
            auto [got, sent] =
                co_await (read_n(s->recv, up.size()) && write_in_pieces(s->send, down, c.piece));
            EXPECT_TRUE(sent);
            s->send.finish();
            EXPECT_TRUE(co_await s->send.stopped());
            server_done = true;
            co_return got;
          };
          auto dial = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            EndpointAddr addr{server->id(), {proxy.address()}, std::nullopt};
            auto conn = co_await client->connect(addr, "test/1");
            EXPECT_TRUE(conn) << conn.error().message();
            auto s = co_await conn->open_bi();
            auto [sent, got] =
                co_await (write_in_pieces(s->send, up, c.piece) && read_n(s->recv, down.size()));
            EXPECT_TRUE(sent);
            // Stay connected until the server knows its data and FIN arrived.
            EXPECT_TRUE(co_await testing::co_wait_until([&] { return server_done.load(); }));
            co_return got;
          };
          auto [a, b] = co_await (serve() && dial());
          co_return std::make_pair(std::move(a), std::move(b));
        }(),
        std::chrono::seconds(60));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    EXPECT_GT(proxy.dropped(), 0u);
    EXPECT_GT(proxy.reordered(), 0u);
  }
}

TEST(Network, cancelled_waits_end_and_leave_the_endpoint_usable) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.stream_receive_window = 16 * 1024;
  server_options.limits.connection_receive_window = 32 * 1024;
  server_options.limits.max_remote_bidi_streams = 4;
  auto p = connect_pair(h, std::move(server_options));
  auto s = open_streams(h, p);
  const auto ms = std::chrono::milliseconds(50);
  std::uint8_t buf[4];

  EXPECT_TRUE(h.run(cancelled_after(p.server.accept(), ms)));
  EXPECT_TRUE(h.run(cancelled_after(p.server_conn.accept_bi(), ms)));
  EXPECT_TRUE(h.run(cancelled_after(s.server.recv.read_exact(buf), ms)));
  const auto big = pattern(1 << 20, 8);
  EXPECT_TRUE(h.run(cancelled_after(s.client.send.write_all(big), ms)));
  // Nothing answers at this address: the handshake can only wait.
  asio::ip::udp::socket silent(h.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EndpointAddr nowhere{p.server.id(), {silent.local_endpoint()}, std::nullopt};
  EXPECT_TRUE(h.run(cancelled_after(p.client.connect(nowhere, "test/1"), ms)));

  // Everything still works: the stream (a cancelled write keeps what it queued), new
  // streams, new connections.
  const auto tail = pattern(10, 9);
  auto got = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto [ok, data] =
        co_await (s.client.send.write_all(tail) && read_n(s.server.recv, big.size() + 10));
    EXPECT_TRUE(ok);
    co_return data;
  }());
  ASSERT_EQ(got.size(), big.size() + 10);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + big.size()));
  open_streams(h, p);
  auto q = connect_pair(h);
  EXPECT_TRUE(q.client_conn && q.server_conn);
}

TEST(Network, peers_beyond_the_pending_cap_wait_until_the_application_accepts) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.max_pending_incoming = 1;
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  auto first = Endpoint::bind(h.executor(), loopback_options());
  auto second = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && first && second);
  // The first peer completes its handshake but is not taken by the application yet.
  auto a = h.run(first->connect(addr_of(*server), "test/1"));
  ASSERT_TRUE(a);
  // The second is ignored while the first holds the only place.
  EXPECT_TRUE(h.run(cancelled_after(second->connect(addr_of(*server), "test/1"),
                                    std::chrono::milliseconds(300))));
  auto taken = h.run([&]() -> asio::awaitable<tl::expected<Connection, Error>> {
    auto in = co_await server->accept();
    co_return co_await in->accept();
  }());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->remote_id(), first->id());
  // With the place free, the second gets in.
  auto b = h.run([&]() -> asio::awaitable<tl::expected<Connection, Error>> {
    auto conn = co_await second->connect(addr_of(*server), "test/1");
    for (;;) {  // skip what is left of the abandoned attempt
      auto in = co_await server->accept();
      auto accepted = co_await in->accept();
      if (accepted) break;
    }
    co_return conn;
  }());
  EXPECT_TRUE(b) << b.error().message();
}

TEST(Network, peers_asked_to_retry_under_pressure_complete_their_handshakes) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.retry_above_pending = 1;
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  // The first peer is not taken by the application: it keeps the endpoint at its threshold.
  auto held = h.run(client->connect(addr_of(*server), "test/1"));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(detail::TestAccess::retries(*server), 0u);

  // Every later peer proves its address first, then connects and exchanges data.
  constexpr int kPeers = 8;
  for (int i = 0; i < kPeers; ++i) {
    auto served = h.run([&]() -> asio::awaitable<bool> {
      auto conn = co_await client->connect(addr_of(*server), "test/1");
      if (!conn) co_return false;
      auto stream = co_await conn->open_bi();
      if (!stream || !co_await stream->send.write_all(pattern(64))) co_return false;
      conn->close(0, "done");
      co_return true;
    }());
    EXPECT_TRUE(served) << "peer " << i;
  }
  EXPECT_GE(detail::TestAccess::retries(*server), std::uint64_t{kPeers});
  auto first = h.run([&]() -> asio::awaitable<tl::expected<Connection, Error>> {
    auto in = co_await server->accept();
    co_return co_await in->accept();
  }());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->remote_id(), client->id());
  h.run(server->close());
}

// A stranger floods the server's port with datagrams that are no packet of any connection of
// it: short ones, ones with a long header naming ids nobody issued, ones larger than a read
// slot. A connection made before the flood and one dialled during it both carry their data
// intact while it goes on.
TEST(Network, a_flood_of_stray_datagrams_leaves_connections_working) {
  Harness h;
  auto p = connect_pair(h);
  auto streams = open_streams(h, p);
  const auto server_port = p.server.bound_sockets().front();
  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread stranger([&] {
    asio::io_context io;
    Udp::socket socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<std::uint8_t> datagram(3000);
    std::uint64_t n = 0;
    while (flooding.load() && n < 2000000) {
      const std::size_t size = n % 3 == 0 ? 7 : n % 3 == 1 ? 1200 : datagram.size();
      for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(n * 31 + i);
      if (n % 3 == 1) datagram[0] = 0xc3;  // a long header, version 1, for an id nobody issued
      boost::system::error_code ec;
      socket.send_to(asio::buffer(datagram.data(), size), server_port, 0, ec);
      ++n;
    }
    sent = n;
  });
  expect_intact_both_ways(h, streams.client, streams.server, 1 << 20, std::chrono::seconds(60));
  // A second client dials the flooded server while the flood goes on.
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(client);
  auto later = testing::connect_endpoints(h, p.server, *client);
  auto later_streams = open_streams(h, later);
  expect_intact_both_ways(h, later_streams.client, later_streams.server, 256 << 10,
                          std::chrono::seconds(60));
  const bool flood_outlasted_the_transfers = flooding.load();
  flooding = false;
  stranger.join();
  EXPECT_TRUE(flood_outlasted_the_transfers) << "the flood ended early: " << sent.load();
  h.run(p.server.close());
}

TEST(Network, a_thousand_concurrent_connections_each_exchange_a_message) {
  constexpr int kConnections = 1000;
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.max_pending_incoming = 2 * kConnections;
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  std::atomic<int> served{0}, done{0};

  auto serve_one = [&](Incoming in) -> asio::awaitable<void> {
    auto conn = co_await in.accept();
    if (!conn) co_return;
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::uint8_t msg[8];
    if (!co_await s->recv.read_exact(msg)) co_return;
    if (co_await s->send.write_all(msg)) ++served;
    s->send.finish();
    co_await conn->closed();
  };
  auto accept_loop = [&]() -> asio::awaitable<void> {
    while (auto in = co_await server->accept()) {
      asio::co_spawn(co_await asio::this_coro::executor, serve_one(std::move(*in)), asio::detached);
    }
  };
  auto dial_one = [&](std::uint64_t n) -> asio::awaitable<bool> {
    auto conn = co_await client->connect(addr_of(*server), "test/1");
    if (!conn) co_return false;
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    std::uint8_t msg[8], back[8];
    std::memcpy(msg, &n, 8);
    if (!co_await s->send.write_all(msg)) co_return false;
    if (!co_await s->recv.read_exact(back)) co_return false;
    conn->close(0, "done");
    co_return std::memcmp(msg, back, 8) == 0;
  };
  asio::co_spawn(h.io(), accept_loop(), asio::detached);
  h.run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < kConnections; ++i) {
          results.push_back(asio::co_spawn(ex, dial_one(i), asio::use_future));
        }
        // One deadline for them all: a thousand handshakes progress together, and under a
        // sanitizer on a loaded machine the first may finish no sooner than the last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (auto& r : results) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          const bool ready = co_await testing::co_wait_until(
              [&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              std::max(left, std::chrono::milliseconds(0)));
          if (!ready) break;  // the count below says how many did not
          if (r.get()) ++done;
        }
        // A server's write completes on its own thread, possibly after its client read the
        // reply and finished.
        co_await testing::co_wait_until([&] { return served.load() >= done.load(); });
      }(),
      std::chrono::seconds(150));
  EXPECT_EQ(done.load(), kConnections);
  EXPECT_EQ(served.load(), kConnections);
  h.run(server->close());
}

}  // namespace
}  // namespace platform::endpoint
