// Shards: new peers are spread evenly over them; a peer whose address changes keeps its
// connection, steered to its shard or handed over from another's socket; a stream written from a
// thread that is not its shard's arrives intact; a small write costs its connection no timer round
// of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/endpoint/endpoint.h"
#include "support/harness.h"
#include "support/timing.h"
#include "test_access.h"

namespace platform::endpoint {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Harness;
using testing::loopback_options;
using testing::pattern;
using testing::sleep_for;

// Options for a server of four shards on the harness, whatever VORN_TEST_SHARDS says.
Options four_shard_options(Harness& h) {
  auto options = loopback_options();
  options.shards = std::vector<asio::any_io_executor>(4, h.executor());
  return options;
}

// `n` client endpoints on the harness; fewer only when a bind failed, which the test reports.
std::vector<Endpoint> bind_clients(Harness& h, int n) {
  std::vector<Endpoint> clients;
  for (int i = 0; i < n; ++i) {
    auto client = Endpoint::bind(h.executor(), loopback_options());
    EXPECT_TRUE(client) << client.error().message();
    if (!client) break;
    clients.push_back(std::move(*client));
  }
  return clients;
}

int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Forwards between one client and a server like a NAT that can be told to pick a new outside
// port: the server then sees the client's datagrams come from another address.
class RebindingProxy {
 public:
  explicit RebindingProxy(Udp::endpoint server) : server_(server) {
    front_ = loopback_socket();
    back_ = loopback_socket();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = Udp::endpoint(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~RebindingProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  Udp::endpoint address() const { return address_; }
  void rebind() { rebind_ = true; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::optional<Udp::endpoint> client;
    while (!stop_) {
      if (rebind_.exchange(false)) {
        ::close(back_);
        back_ = loopback_socket();
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Udp::endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, from.data(), &len);
        if (n > 0) {
          from.resize(len);
          client = from;
          ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, server_.data(),
                   server_.size());
        }
      }
      if ((fds[1].revents & POLLIN) && client) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) {
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, client->data(),
                   client->size());
        }
      }
    }
  }

  Udp::endpoint server_, address_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false}, rebind_{false};
  std::thread thread_;
};

// Steered, the kernel brings the moved peer's datagrams to its connection's shard itself; without
// steering they land on other shards' sockets and are handed over.
void peer_whose_port_changes_keeps_its_connection(bool steered) {
  Harness h;
  auto server_options = four_shard_options(h);
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(detail::TestAccess::steered(*server));
  if (!steered) detail::TestAccess::stop_steering(*server);
  RebindingProxy proxy(server->bound_sockets().front());
  constexpr int kRounds = 12;
  constexpr std::size_t kChunk = 64 * 1024;
  const auto data = pattern(kRounds * kChunk, 9);

  auto received = h.run(
      [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto serve = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          auto in = co_await server->accept();
          auto conn = co_await in->accept();
          EXPECT_TRUE(conn);
          auto s = co_await conn->accept_bi();
          EXPECT_TRUE(s);
          std::vector<std::uint8_t> got(data.size());
          EXPECT_TRUE(co_await s->recv.read_exact(got));
          const std::uint8_t done[1] = {1};
          EXPECT_TRUE(co_await s->send.write_all(done));
          s->send.finish();
          co_await conn->closed();
          co_return got;
        };
        auto dial = [&]() -> asio::awaitable<void> {
          EndpointAddr addr{server->id(), {proxy.address()}, std::nullopt};
          auto conn = co_await client->connect(addr, "test/1");
          EXPECT_TRUE(conn) << conn.error().message();
          if (!conn) co_return;
          auto s = co_await conn->open_bi();
          EXPECT_TRUE(s);
          // A new outside port before every chunk but the first: with four shards the
          // kernel hands most of them to a socket of another shard.
          for (int i = 0; i < kRounds; ++i) {
            if (i > 0) proxy.rebind();
            co_await sleep_for(std::chrono::milliseconds(20));
            std::span<const std::uint8_t> chunk(data.data() + i * kChunk, kChunk);
            EXPECT_TRUE(co_await s->send.write_all(chunk));
          }
          std::uint8_t done[1] = {0};
          EXPECT_TRUE(co_await s->recv.read_exact(done));
          EXPECT_EQ(done[0], 1);
          conn->close(0, "done");
        };
        co_return co_await (serve() && dial());
      }(),
      std::chrono::seconds(60));
  EXPECT_TRUE(received == data);
  if (steered) {
    // At most the first datagrams, before the client learnt the server's connection id.
    EXPECT_LE(detail::TestAccess::forwarded(*server), 4u);
  } else {
    EXPECT_GT(detail::TestAccess::forwarded(*server), 20u);
  }
}

TEST(Shard, a_peer_whose_port_changes_keeps_its_connection_and_stream) {
  peer_whose_port_changes_keeps_its_connection(true);
  peer_whose_port_changes_keeps_its_connection(false);
}

// However the kernel spreads new peers over the sockets, their connections end up spread evenly
// over the shards, each one working, also when every peer first has to come back with a Retry;
// the shards' counts go back to zero as they end.
TEST(Shard, new_peers_are_spread_evenly_over_the_shards) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with Retry" : "without Retry");
    Harness h;
    auto server_options = four_shard_options(h);
    if (retry) server_options.limits.retry_above_pending = 0;
    auto server = Endpoint::bind(h.executor(), std::move(server_options));
    ASSERT_TRUE(server);
    constexpr int kPeers = 32;
    auto clients = bind_clients(h, kPeers);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kPeers));
    std::vector<Connection> dialled, accepted;
    h.run(
        [&]() -> asio::awaitable<void> {
          // One at a time, so that each placement sees the counts of the ones before.
          for (auto& client : clients) {
            auto conn = co_await client.connect(testing::addr_of(*server), "test/1");
            EXPECT_TRUE(conn) << conn.error().message();
            if (!conn) co_return;
            auto incoming = co_await server->accept();
            EXPECT_TRUE(incoming);
            if (!incoming) co_return;
            auto in = co_await incoming->accept();
            EXPECT_TRUE(in);
            if (!in) co_return;
            // Both ends kept: a connection whose last handle goes is closed.
            dialled.push_back(*conn);
            accepted.push_back(*in);
            // Data both ways on the placed connection.
            auto s = co_await conn->open_bi();
            EXPECT_TRUE(s);
            if (!s) co_return;
            const std::uint8_t ping[3] = {1, 2, 3};
            EXPECT_TRUE(co_await s->send.write_all(ping));
            auto t = co_await in->accept_bi();
            EXPECT_TRUE(t);
            if (!t) co_return;
            std::uint8_t got[3] = {};
            EXPECT_TRUE(co_await t->recv.read_exact(got));
            EXPECT_TRUE(co_await t->send.write_all(got));
            std::uint8_t back[3] = {};
            EXPECT_TRUE(co_await s->recv.read_exact(back));
            EXPECT_EQ(back[2], 3);
          }
        }(),
        std::chrono::seconds(60));
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kPeers));
    const auto hosted = detail::TestAccess::hosted(*server);
    const auto [fewest, most] = std::minmax_element(hosted.begin(), hosted.end());
    EXPECT_LE(*most - *fewest, 2u) << ::testing::PrintToString(hosted);
    dialled.clear();
    accepted.clear();
    const std::vector<std::size_t> none(4, 0);
    h.run([&]() -> asio::awaitable<void> {
      for (auto& client : clients) co_await client.close();
      // The server's side lingers a few round trips after the peer's close.
      for (int i = 0; i < 500 && detail::TestAccess::hosted(*server) != none; ++i) {
        co_await sleep_for(std::chrono::milliseconds(10));
      }
    }());
    EXPECT_EQ(detail::TestAccess::hosted(*server), none)
        << ::testing::PrintToString(detail::TestAccess::hosted(*server));
  }
}

// A burst of new peers landing on the shards at once, many of them placed on another shard:
// each takes its place among the pending connections under the check that admits it, so no
// more than the cap get in, however many shards admit at once or are on their way between them.
TEST(Shard, peers_placed_on_other_shards_count_against_the_pending_cap_at_once) {
  Harness h;
  auto server_options = four_shard_options(h);
  constexpr std::size_t kCap = 3;
  server_options.limits.max_pending_incoming = kCap;
  server_options.limits.retry_above_pending = 1000;
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  ASSERT_TRUE(server);
  ASSERT_TRUE(detail::TestAccess::steered(*server));
  constexpr int kPeers = 64;
  auto clients = bind_clients(h, kPeers);
  ASSERT_EQ(clients.size(), static_cast<std::size_t>(kPeers));
  // Nobody accepts: every handshake that completes holds its place while its peer keeps it.
  std::mutex mu;
  std::vector<Connection> connected;  // guarded by mu: the harness runs several threads
  h.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto& client : clients) {
      asio::co_spawn(
          ex,
          [&client, &server, &mu, &connected]() -> asio::awaitable<void> {
            auto attempt = co_await (client.connect(testing::addr_of(*server), "test/1") ||
                                     sleep_for(std::chrono::milliseconds(800)));
            if (attempt.index() == 0 && std::get<0>(attempt)) {
              std::lock_guard lock(mu);
              connected.push_back(*std::get<0>(attempt));
            }
          },
          asio::detached);
    }
    co_await sleep_for(std::chrono::milliseconds(1000));
  }());
  std::lock_guard lock(mu);
  EXPECT_GE(connected.size(), 1u);
  EXPECT_LE(connected.size(), kCap);
  const auto hosted = detail::TestAccess::hosted(*server);
  EXPECT_LE(std::accumulate(hosted.begin(), hosted.end(), std::size_t{0}), kCap)
      << ::testing::PrintToString(hosted);
}

TEST(Shard, data_and_fin_written_from_another_thread_arrive_in_order) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  // A thread of its own, outside the endpoint's shards.
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread writer_thread([&] { other.run(); });

  constexpr int kWrites = 500;
  const auto data = pattern(kWrites * 1000, 3);
  auto received = h.run(
      [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto serve = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          auto in = co_await server->accept();
          auto conn = co_await in->accept();
          auto s = co_await conn->accept_bi();
          EXPECT_TRUE(s);
          std::vector<std::uint8_t> got(data.size());
          EXPECT_TRUE(co_await s->recv.read_exact(got));
          std::uint8_t past[1];
          auto end = co_await s->recv.read_exact(past);
          EXPECT_FALSE(end);
          if (!end) {
            EXPECT_EQ(std::get<FinishedEarly>(end.error()).bytes_read, 0u);
          }
          co_return got;
        };
        auto dial = [&]() -> asio::awaitable<void> {
          auto conn = co_await client->connect(testing::addr_of(*server), "test/1");
          EXPECT_TRUE(conn);
          auto s = co_await conn->open_bi();
          EXPECT_TRUE(s);
          SendStream send = s->send;
          auto write = [&data, send]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kWrites; ++i) {
              std::span<const std::uint8_t> piece(data.data() + i * 1000, 1000);
              if (!send.try_write(piece)) {
                auto written = co_await send.write_all(piece);
                EXPECT_TRUE(written);
              }
            }
            send.finish();
          };
          co_await asio::co_spawn(other, write(), asio::use_awaitable);
          co_await send.stopped();
        };
        co_return co_await (serve() && dial());
      }(),
      std::chrono::seconds(60));
  EXPECT_TRUE(received == data);
  work.reset();
  writer_thread.join();
}

// Each packet written leaves ngtcp2 a pacing delay of a few nanoseconds; were that delay a
// deadline, every message would cost a timer round that sends nothing.
TEST(Shard, small_messages_back_and_forth_cost_no_timer_round_each) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  constexpr int kMessages = 200;
  const int echoed = h.run(
      [&]() -> asio::awaitable<int> {
        auto serve = [&]() -> asio::awaitable<void> {
          auto in = co_await server->accept();
          auto conn = co_await in->accept();
          auto s = co_await conn->accept_bi();
          EXPECT_TRUE(s);
          std::array<std::uint8_t, 8> message{};
          for (int i = 0; i < kMessages; ++i) {
            if (!co_await s->recv.read_exact(message)) break;
            if (!co_await s->send.write_all(message)) break;
          }
          co_await conn->closed();
        };
        auto dial = [&]() -> asio::awaitable<int> {
          auto conn = co_await client->connect(testing::addr_of(*server), "test/1");
          EXPECT_TRUE(conn);
          auto s = co_await conn->open_bi();
          EXPECT_TRUE(s);
          int echoes = 0;
          std::array<std::uint8_t, 8> message{};
          for (int i = 0; i < kMessages; ++i) {
            message[0] = static_cast<std::uint8_t>(i);
            if (!co_await s->send.write_all(message)) break;
            std::array<std::uint8_t, 8> back{};
            if (!co_await s->recv.read_exact(back) || back != message) break;
            ++echoes;
          }
          conn->close(0, "done");
          co_return echoes;
        };
        co_return co_await (serve() && dial());
      }(),
      std::chrono::seconds(60));
  ASSERT_EQ(echoed, kMessages);
  // Each side wrote one packet per message; the handshake's timers and the closing ones
  // account for a handful of rounds.
  EXPECT_LT(detail::TestAccess::deadlines_expired(*server), kMessages / 4);
  EXPECT_LT(detail::TestAccess::deadlines_expired(*client), kMessages / 4);
}

}  // namespace
}  // namespace platform::endpoint
