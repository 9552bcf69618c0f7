// Test harness: an io_context run by several threads, loopback endpoints of several shards
// (VORN_TEST_SHARDS, 3 unless set) and ways to run a coroutine or a function to completion
// from a test body, also on a connection's own shard.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"

namespace platform::endpoint::testing {

namespace asio = boost::asio;

class Harness {
 public:
  explicit Harness(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    current() = this;
  }
  ~Harness() {
    current() = nullptr;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the io_context and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return run_on(io_.get_executor(), std::move(task), limit);
  }

  // Runs `task` on `executor` (a connection's shard, say) and waits for its result.
  template <typename T>
  T run_on(asio::any_io_executor executor, asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return future.get();
  }

  // Calls `fn` on `executor` and waits for its result.
  template <typename F>
  auto on(asio::any_io_executor executor, F fn) {
    auto task = [](F f) -> asio::awaitable<decltype(fn())> { co_return f(); };
    return run_on(std::move(executor), task(std::move(fn)));
  }

  // The shards a test endpoint runs on: VORN_TEST_SHARDS of them over this io_context.
  std::vector<asio::any_io_executor> shards() {
    const char* text = std::getenv("VORN_TEST_SHARDS");
    const int n = text != nullptr ? std::max(1, std::atoi(text)) : 3;
    return std::vector<asio::any_io_executor>(static_cast<std::size_t>(n), executor());
  }

  static Harness*& current() {
    static Harness* live = nullptr;
    return live;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline Options loopback_options(std::vector<std::string> alpns = {"test/1"}) {
  Options o;
  auto seed = platform::crypto::random_array<32>();
  o.secret_key = platform::crypto::SecureBytes(seed);
  o.alpns = std::move(alpns);
  o.bind_addresses = {Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  if (Harness* h = Harness::current()) o.shards = h->shards();
  return o;
}

inline EndpointAddr addr_of(const Endpoint& e) {
  return EndpointAddr{e.id(), e.bound_sockets(), std::nullopt};
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Sends `data` and finishes the stream; whether every byte was taken.
inline asio::awaitable<bool> send_all(SendStream s, const std::vector<std::uint8_t>& data) {
  auto r = co_await s.write_all(data);
  s.finish();
  co_return r.has_value();
}

// Exactly `n` bytes; empty when the stream ends or fails first.
inline asio::awaitable<std::vector<std::uint8_t>> read_n(RecvStream s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto r = co_await s.read_exact(out);
  if (!r) out.clear();
  co_return out;
}

// `size` bytes each way at once between the two ends `a` and `b` of one stream, checked.
inline void expect_intact_both_ways(Harness& h, const BiStream& a, const BiStream& b,
                                    std::size_t size, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto up = pattern(size, 1);
  const auto down = pattern(size, 2);
  auto [sent_up, sent_down, got_up, got_down] = h.run(
      [&]() -> asio::awaitable<
                std::tuple<bool, bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
        auto [w, x, y, z] = co_await (send_all(a.send, up) && send_all(b.send, down) &&
                                      read_n(b.recv, up.size()) && read_n(a.recv, down.size()));
        co_return std::make_tuple(w, x, std::move(y), std::move(z));
      }(),
      limit);
  EXPECT_TRUE(sent_up);
  EXPECT_TRUE(sent_down);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// A server and a client endpoint with one connection between them.
struct Pair {
  Endpoint server;
  Endpoint client;
  Connection server_conn;
  Connection client_conn;
};

// `client` dials `server`, which accepts: the pair of them with that connection.
inline Pair connect_endpoints(Harness& h, Endpoint server, Endpoint client) {
  Pair p;
  p.server = std::move(server);
  p.client = std::move(client);
  h.run([&]() -> asio::awaitable<void> {
    auto conn = co_await p.client.connect(addr_of(p.server), "test/1");
    EXPECT_TRUE(conn) << conn.error().message();
    auto incoming = co_await p.server.accept();
    EXPECT_TRUE(incoming);
    auto accepted = co_await incoming->accept();
    EXPECT_TRUE(accepted) << accepted.error().message();
    if (conn) p.client_conn = *conn;
    if (accepted) p.server_conn = *accepted;
  }());
  return p;
}

inline Pair connect_pair(Harness& h, Options server_options = loopback_options(),
                         Options client_options = loopback_options()) {
  auto server = Endpoint::bind(h.executor(), std::move(server_options));
  auto client = Endpoint::bind(h.executor(), std::move(client_options));
  EXPECT_TRUE(server && client);
  return connect_endpoints(h, *server, *client);
}

// A stream opened by the client and accepted by the server. The peer only learns of a
// stream from its first byte, so the client sends one marker byte that the server reads.
struct StreamPair {
  BiStream client;
  BiStream server;
};

inline StreamPair open_streams(Harness& h, Pair& p) {
  return h.run([&]() -> asio::awaitable<StreamPair> {
    StreamPair s;
    auto opened = co_await p.client_conn.open_bi();
    EXPECT_TRUE(opened);
    s.client = *opened;
    const std::uint8_t marker[1] = {0x5a};
    EXPECT_TRUE(co_await s.client.send.write_all(marker));
    auto accepted = co_await p.server_conn.accept_bi();
    EXPECT_TRUE(accepted);
    s.server = *accepted;
    std::uint8_t got[1] = {0};
    EXPECT_TRUE(co_await s.server.recv.read_exact(got));
    EXPECT_EQ(got[0], 0x5a);
    co_return s;
  }());
}

}  // namespace platform::endpoint::testing
