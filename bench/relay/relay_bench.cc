// Loopback figures for relay paths: endpoints that reach each other only through one relay,
// everything in this process on one io_context run by one thread per core.
//   - Round-trip latency of BENCH_RELAY_TRIPS (1,000) small messages, direct and relayed (the
//   difference is what the
//     relay adds), relayed throughput on one stream, datagrams per second through the relay
//     and processor time per relayed datagram (both endpoints and the relay together).
//   - Memory per relayed connection: BENCH_RELAY_CONNS (500) connections between two endpoints.
//   - BENCH_RELAY_ENDPOINTS (1,000) endpoints on one home relay at once: time until all are
//     accepted, memory per endpoint, then each dials the server through the relay at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "platform/alloc/alloc.h"
#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"
#include "platform/relay/server.h"

namespace asio = boost::asio;
using namespace platform::endpoint;
using Clock = std::chrono::steady_clock;

namespace {

// serve_stream reads exactly this many bytes before it echoes, and round_trips writes exactly as
// many, so both ends must share the constant: with unequal sizes each could wait for the other.
constexpr std::size_t kMessage = 64;
constexpr std::size_t kChunk = 1 << 20;

// Each call draws a new random key, so endpoints made from the same relay address still have
// separate identities. Port 0 lets the system pick a free port, which is what allows many
// endpoints on one loopback address.
Options options(const std::string& relay) {
  Options o;
  o.secret_key = platform::crypto::SecureBytes(platform::crypto::random_array<32>());
  o.alpns = {"bench/1"};
  o.bind_addresses = {Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  if (!relay.empty()) o.relays = {RelayEntry{relay, std::nullopt}};
  // Room for the last measurement, where the default 1,000 endpoints dial the server at the same
  // moment. Keep it above BENCH_RELAY_ENDPOINTS when that is raised.
  o.limits.max_pending_incoming = 4096;
  o.limits.max_remote_bidi_streams = 4;
  o.limits.stream_receive_window = 8 << 20;
  o.limits.connection_receive_window = 16 << 20;
  return o;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each stream starts with a mode byte: 'e' echoes 64-byte messages, 'b' drains until the FIN
// and answers one byte.
asio::awaitable<void> serve_stream(BiStream s) {
  // A stream that ends before its mode byte is dropped without an answer.
  std::uint8_t mode[1];
  if (!co_await s.recv.read_exact(mode)) co_return;
  if (mode[0] == 'e') {
    std::uint8_t msg[kMessage];
    while (co_await s.recv.read_exact(msg)) {
      if (!co_await s.send.write_all(msg)) co_return;
    }
  } else {
    // read_exact only succeeds on a full buffer, and bulk sends whole kChunk pieces, so the FIN
    // falls on a buffer boundary and ends the loop.
    std::vector<std::uint8_t> buf(kChunk);
    while (co_await s.recv.read_exact(buf)) {
    }
    // The answer goes out only after draining, so the sender's clock covers delivery and not just
    // queueing.
    const std::uint8_t done[1] = {1};
    co_await s.send.write_all(done);
  }
  s.send.finish();
}

// Takes the endpoint by value because it runs detached and may outlive the caller's expression.
// Each connection gets its own coroutine, so a slow handshake does not hold up the next accept.
asio::awaitable<void> serve(Endpoint server) {
  while (auto in = co_await server.accept()) {
    // Read before the co_spawn call: its arguments are evaluated in no fixed order, so `*in` could
    // already be moved from when the executor is asked for.
    auto shard = in->executor();
    // The lambda captures nothing and takes the connection as a parameter. A parameter lives in
    // the coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(
        shard,
        [](Incoming in) -> asio::awaitable<void> {
          auto conn = co_await in.accept();
          if (!conn) co_return;
          while (auto s = co_await conn->accept_bi()) {
            asio::co_spawn(conn->executor(), serve_stream(std::move(*s)), asio::detached);
          }
        }(std::move(*in)),
        asio::detached);
  }
}

// Mean round trip of `n` echoed messages on a new connection.
asio::awaitable<double> round_trips(Endpoint& client, EndpointAddr addr, int n) {
  auto conn = co_await client.connect(addr, "bench/1");
  // Failure returns -1, which no real mean can be.
  if (!conn) co_return -1;
  auto s = co_await conn->open_bi();
  if (!s) co_return -1;
  const std::uint8_t mode[1] = {'e'};
  co_await s->send.write_all(mode);
  std::uint8_t msg[kMessage] = {};
  // The first trip carries the stream's opening: not counted.
  co_await s->send.write_all(msg);
  // The clock starts only once this echo is back, so the handshake and the mode byte stay out of
  // the mean.
  co_await s->recv.read_exact(msg);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // One message is in flight at a time, so the loop measures latency and not throughput.
    if (!co_await s->send.write_all(msg)) co_return -1;
    if (!co_await s->recv.read_exact(msg)) co_return -1;
  }
  // With n = 1,000 and 0.05 s elapsed the mean is 0.00005 s, which main prints as 50.0 us. n must
  // be above zero.
  const double mean = seconds_since(start) / n;
  conn->close(0, "bench");
  co_return mean;
}

// Sends `total` bytes, rounded up to whole chunks, then waits for serve_stream's one-byte answer.
// The caller's clock therefore includes the connection's handshake.
asio::awaitable<bool> bulk(Endpoint& client, EndpointAddr addr, std::size_t total) {
  auto conn = co_await client.connect(addr, "bench/1");
  if (!conn) co_return false;
  auto s = co_await conn->open_bi();
  if (!s) co_return false;
  const std::uint8_t mode[1] = {'b'};
  co_await s->send.write_all(mode);
  std::vector<std::uint8_t> chunk(kChunk, 0x42);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await s->send.write_all(chunk)) co_return false;
  }
  // The server drains until this FIN; without it no answer would come and the read below would
  // wait on.
  s->send.finish();
  std::uint8_t done[1];
  // The connection is closed only after the answer, since closing earlier could cut off data still
  // on its way.
  const bool good = static_cast<bool>(co_await s->recv.read_exact(done));
  conn->close(0, "bench");
  co_return good;
}

// Until the endpoint's home relay has accepted it.
asio::awaitable<bool> on_relay(Endpoint e) {
  auto watch = e.watch_addresses();
  // An endpoint accepted before this call may see no further change, so the current value is
  // checked before waiting.
  if (watch.current().home_relay()) co_return true;
  while (auto r = co_await watch.changed()) {
    if (r->home_relay()) co_return true;
  }
  co_return false;
}

// A failed dial becomes an empty Connection, which callers test and skip, so failures lower the
// printed count without ending the run. The client is held by reference and must outlive the
// coroutine.
asio::awaitable<Connection> dial(Endpoint& client, EndpointAddr addr) {
  auto conn = co_await client.connect(addr, "bench/1");
  co_return conn ? *conn : Connection{};
}

}  // namespace

int main() {
  platform::alloc::configure();
  // Line buffering shows each figure as soon as it is printed, also when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::raise_open_file_limit();
  // hardware_concurrency may return 0 when the count is unknown; the floor of two covers that.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const unsigned trips = bench::env_unsigned("BENCH_RELAY_TRIPS", 1000);
  const unsigned conns = bench::env_unsigned("BENCH_RELAY_CONNS", 500);
  const unsigned endpoints = bench::env_unsigned("BENCH_RELAY_ENDPOINTS", 1000);
  std::printf("relay paths on loopback, one io_context of %u threads\n", cores);
  asio::io_context io;
  // Without the guard, io.run() would return in threads that start before the first task is
  // queued.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&] { io.run(); });
  // Blocks the calling thread until the task ends and rethrows its exception. Call it from main
  // only: on an io thread it would hold up a thread the task may need.
  auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };
  // Every return after the threads start goes through here, because destroying a joinable
  // std::thread terminates the process. stop() is needed as well as the guard's release, since
  // detached coroutines may still be waiting.
  auto finish = [&](int rc) {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return rc;
  };

  platform::relay::ServerConfig config;
  config.http_listener = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  // Its listener stands in for the public front here: a thousand endpoints connect to it.
  config.max_listener_connections = 4096;
  auto relay = platform::relay::Server::spawn(io.get_executor(), config);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return finish(1);
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*relay)->http_address()->port()) + "/";
  auto server = Endpoint::bind(io.get_executor(), options(url));
  auto client = Endpoint::bind(io.get_executor(), options(url));
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    return finish(1);
  }
  asio::co_spawn(io, serve(*server), asio::detached);
  // The relayed dials below need the server reachable through the relay, so nothing is measured
  // until both endpoints are accepted.
  if (!run(on_relay(*server)) || !run(on_relay(*client))) {
    std::fprintf(stderr, "the relay did not accept the endpoints\n");
    return finish(1);
  }
  // The two addresses name the same server but offer one path each: `direct` has sockets and no
  // relay, `relayed` has a relay and no sockets.
  const EndpointAddr direct{server->id(), server->bound_sockets(), std::nullopt};
  const EndpointAddr relayed{server->id(), {}, RelayUrl{url}};

  {
    // At least one trip, because round_trips divides by the count.
    const int n = static_cast<int>(std::max(1u, trips));
    const double d = run(round_trips(*client, direct, n));
    const double r = run(round_trips(*client, relayed, n));
    std::printf(
        "  round trip of %zu-byte messages: direct %.1f us, relayed %.1f us, added %.1f us\n",
        kMessage, d * 1e6, r * 1e6, (r - d) * 1e6);
  }
  {
    constexpr std::size_t total = 256u << 20;
    // The counters run from each endpoint's creation, so the earlier round trips are subtracted.
    // Both senders are added because acknowledgements cross the relay too.
    const auto before = client->relay_counters().sent + server->relay_counters().sent;
    const double cpu = bench::process_cpu_seconds();
    const auto start = Clock::now();
    const bool ok = run(bulk(*client, relayed, total));
    const double secs = seconds_since(start);
    const double used = bench::process_cpu_seconds() - cpu;
    const auto datagrams = client->relay_counters().sent + server->relay_counters().sent - before;
    const auto dropped = client->relay_counters().dropped + server->relay_counters().dropped;
    std::printf("  relayed stream: %s %zu MiB in %.2f s = %.0f MiB/s\n", ok ? "" : "FAILED",
                total >> 20, secs, (total >> 20) / secs);
    std::printf("  relayed datagrams: %llu = %.0f /s, %.2f us processor time each (%llu dropped)\n",
                static_cast<unsigned long long>(datagrams), datagrams / secs,
                datagrams ? used / static_cast<double>(datagrams) * 1e6 : 0.0,
                static_cast<unsigned long long>(dropped));
  }
  {
    const long rss = bench::resident_kib();
    const auto start = Clock::now();
    // Holding every connection here keeps them all open until memory is read. The dials run one
    // after another, so the rate is that of sequential handshakes.
    std::vector<Connection> open;
    for (unsigned i = 0; i < conns; ++i) {
      auto c = run(dial(*client, relayed));
      if (c) open.push_back(std::move(c));
    }
    const double secs = seconds_since(start);
    // Read before the connections close. Growth of 20,000 KiB over 500 connections would print as
    // 40.0 KiB each.
    const long grown = bench::resident_kib() - rss;
    std::printf(
        "  %zu relayed connections in %.2f s (%.0f handshakes/s): %.1f KiB each, both ends\n",
        open.size(), secs, open.size() / secs,
        open.empty() ? 0.0 : static_cast<double>(grown) / open.size());
    for (auto& c : open) c.close(0, "bench");
  }
  {
    const long rss = bench::resident_kib();
    auto start = Clock::now();
    std::vector<Endpoint> many;
    for (unsigned i = 0; i < endpoints; ++i) {
      auto e = Endpoint::bind(io.get_executor(), options(url));
      if (e) many.push_back(std::move(*e));
    }
    const double bound = seconds_since(start);
    start = Clock::now();
    std::vector<std::future<bool>> accepted;
    // All waits are started before the first get(), so they overlap and the time is that of the
    // slowest endpoint, not the sum.
    for (auto& e : many) accepted.push_back(asio::co_spawn(io, on_relay(e), asio::use_future));
    unsigned up = 0;
    for (auto& f : accepted) up += f.get();
    double secs = seconds_since(start);
    const long grown = bench::resident_kib() - rss;
    std::printf(
        "  %u endpoints on the relay: bound in %.2f s, then all accepted %.2f s later; "
        "%.1f KiB per endpoint (the endpoint itself included)\n",
        up, bound, secs, many.empty() ? 0.0 : static_cast<double>(grown) / many.size());
    start = Clock::now();
    std::vector<std::future<Connection>> dials;
    // Each dial keeps a reference into `many`, so the vector must not grow or shrink until all the
    // futures are collected.
    for (auto& e : many) dials.push_back(asio::co_spawn(io, dial(e, relayed), asio::use_future));
    std::vector<Connection> open;
    for (auto& f : dials) {
      auto c = f.get();
      if (c) open.push_back(std::move(c));
    }
    secs = seconds_since(start);
    std::printf("  %zu of them dialled the server through the relay at once: %.2f s\n", open.size(),
                secs);
    open.clear();
    for (auto& e : many) run(e.close());
  }
  // Closing needs the io threads, so it comes before finish stops them, and the relay stays up
  // until both endpoints are closed.
  run(client->close());
  run(server->close());
  (*relay)->shutdown();
  return finish(0);
}
