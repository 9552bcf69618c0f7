// Loopback figures for the QUIC endpoint: handshakes per second (one at a time and many at
// once) and bulk throughput on one stream. Both endpoints run in this process on one
// io_context driven by as many threads as there are cores.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"

namespace asio = boost::asio;
using namespace platform::endpoint;
using Clock = std::chrono::steady_clock;

namespace {

Options options() {
  Options o;
  o.secret_key = platform::crypto::SecureBytes(platform::crypto::random_array<32>());
  o.alpns = {"bench/1"};
  o.bind_addresses = {Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  o.limits.max_pending_incoming = 4096;
  o.limits.stream_receive_window = 8 << 20;
  o.limits.connection_receive_window = 16 << 20;
  return o;
}

asio::awaitable<void> serve(Endpoint server) {
  while (auto in = co_await server.accept()) {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Incoming in) -> asio::awaitable<void> {
          auto conn = co_await in.accept();
          if (!conn) co_return;
          // Bulk: drain the stream the client opens, if any.
          auto s = co_await conn->accept_bi();
          if (!s) co_return;
          std::vector<std::uint8_t> buf(1 << 20);
          while (co_await s->recv.read_exact(buf)) {
          }
          std::uint8_t done[1] = {1};
          co_await s->send.write_all(done);
          s->send.finish();
          co_await conn->closed();
        }(std::move(*in)),
        asio::detached);
  }
}

asio::awaitable<bool> handshake(Endpoint& client, EndpointAddr addr) {
  auto conn = co_await client.connect(addr, "bench/1");
  if (!conn) co_return false;
  conn->close(0, "bench");
  co_return true;
}

}  // namespace

int main() {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::printf("cores: %u (io threads: %u)\n", std::thread::hardware_concurrency(), cores);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&] { io.run(); });

  auto server = Endpoint::bind(io.get_executor(), options());
  auto client = Endpoint::bind(io.get_executor(), options());
  if (!server || !client) return 1;
  asio::co_spawn(io, serve(*server), asio::detached);
  EndpointAddr addr{server->id(), server->bound_sockets(), std::nullopt};

  auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

  {
    constexpr int n = 500;
    auto start = Clock::now();
    int ok = run([&]() -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < n; ++i) ok += co_await handshake(*client, addr);
      co_return ok;
    }());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sequential handshakes: %d in %.3f s = %.0f /s\n", ok, secs, ok / secs);
  }
  {
    constexpr int n = 2000;
    auto start = Clock::now();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < n; ++i) {
      results.push_back(asio::co_spawn(io, handshake(*client, addr), asio::use_future));
    }
    int ok = 0;
    for (auto& r : results) ok += r.get();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("concurrent handshakes: %d in %.3f s = %.0f /s\n", ok, secs, ok / secs);
  }
  {
    constexpr std::size_t total = 512u << 20;
    auto start = Clock::now();
    bool ok = run([&]() -> asio::awaitable<bool> {
      auto conn = co_await client->connect(addr, "bench/1");
      if (!conn) co_return false;
      auto s = co_await conn->open_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> chunk(4 << 20, 0x42);
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!co_await s->send.write_all(chunk)) co_return false;
      }
      s->send.finish();
      std::uint8_t done[1];
      bool good = static_cast<bool>(co_await s->recv.read_exact(done));
      conn->close(0, "bench");
      co_return good;
    }());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bulk transfer: %s %zu MiB in %.3f s = %.0f MiB/s\n", ok ? "ok" : "FAILED",
                total >> 20, secs, (total >> 20) / secs);
  }
  run(server->close());
  run(client->close());
  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}
