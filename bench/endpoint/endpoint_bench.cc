// Loopback figures for the QUIC endpoint.
//   - One client endpoint, both endpoints in this process on one io_context run by one thread
//     per core: handshakes one at a time and 2,000 at once, bulk throughput on one stream.
//   - Many peers: a server endpoint of 1 and of 8 shards on a runtime of 8 workers, and
//     BENCH_PEERS (2,000) client endpoints in a child process (each its own UDP source port,
//     so the kernel spreads them over the shards' sockets), all dialling at once,
//     BENCH_DIALS (3) handshakes each in turn: handshakes per second, the server's processor
//     time per handshake, the peers' own load (so it shows when they set the pace) and the
//     datagrams dropped at the server's full receive buffers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "platform/alloc/alloc.h"
#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/io_threads.h"

namespace asio = boost::asio;
using namespace platform::endpoint;
using Clock = std::chrono::steady_clock;

namespace {

// Both the runtime's worker count and the larger shard count tried, so there are as many workers
// as shards.
constexpr unsigned kServerWorkers = 8;

Options options() {
  Options o;
  // A fresh key per call gives each endpoint its own identity.
  o.secret_key = platform::crypto::SecureBytes(platform::crypto::random_array<32>());
  o.alpns = {"bench/1"};
  o.bind_addresses = {Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Above the 2,000 handshakes that the concurrent phase has under way at once, so that phase
  // stays under this limit.
  o.limits.max_pending_incoming = 4096;
  // Two of the bulk phase's 4 MiB chunks fit in the stream's window, and the connection's is twice
  // that, so one stream cannot fill it.
  o.limits.stream_receive_window = 8 << 20;
  o.limits.connection_receive_window = 16 << 20;
  return o;
}

asio::awaitable<void> serve(Endpoint server) {
  // Each connection gets a detached coroutine of its own, so accepting does not wait for a
  // handshake or a transfer to finish.
  while (auto in = co_await server.accept()) {
    // On the connection's shard, as a server serves its connections.
    auto shard = in->executor();
    // The lambda captures nothing and takes the Incoming as a parameter: parameters are moved into
    // the coroutine's frame, while captures would die with the temporary lambda.
    asio::co_spawn(
        shard,
        [](Incoming in) -> asio::awaitable<void> {
          auto conn = co_await in.accept();
          if (!conn) co_return;
          // Bulk: drain the stream the client opens, if any.
          auto s = co_await conn->accept_bi();
          // Clients that only shake hands close without opening a stream, and their coroutine ends
          // here.
          if (!s) co_return;
          std::vector<std::uint8_t> buf(1 << 20);
          // Reads whole 1 MiB buffers until one cannot be filled. The bulk phase's 512 MiB fill
          // 512 of them, and the next read meets the end of the stream.
          while (co_await s->recv.read_exact(buf)) {
          }
          // Tells the client that the data has been read, which is what stops its clock.
          std::uint8_t done[1] = {1};
          co_await s->send.write_all(done);
          s->send.finish();
          // Keeps conn in scope until it is closed, which the client does after reading the byte.
          co_await conn->closed();
        }(std::move(*in)),
        asio::detached);
  }
}

// Counts as done once the client's connect succeeds. The endpoint is taken by reference, so the
// caller must keep it alive until the coroutine ends.
asio::awaitable<bool> handshake(Endpoint& client, EndpointAddr addr) {
  auto conn = co_await client.connect(addr, "bench/1");
  if (!conn) co_return false;
  conn->close(0, "bench");
  co_return true;
}

void one_client_endpoint() {
  // hardware_concurrency may return 0 when the count is unknown; the floor gives two threads then.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::printf("one client endpoint, one io_context of %u threads\n", cores);
  asio::io_context io;
  // Without the guard the threads could find no work yet and return from run() at once.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&] { io.run(); });

  auto server = Endpoint::bind(io.get_executor(), options());
  auto client = Endpoint::bind(io.get_executor(), options());
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    work.reset();
    io.stop();
    // Destroying a joinable std::thread terminates the process, so this early return joins them as
    // well.
    for (auto& t : threads) t.join();
    return;
  }
  asio::co_spawn(io, serve(*server), asio::detached);
  EndpointAddr addr{server->id(), server->bound_sockets(), std::nullopt};

  // Blocks the calling thread, which is not one of the context's own, so the task can make
  // progress meanwhile. It also keeps the temporary lambdas passed below, and their captures,
  // alive until their coroutines end.
  auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

  {
    constexpr int n = 500;
    auto start = Clock::now();
    int ok = run([&]() -> asio::awaitable<int> {
      int ok = 0;
      // A true result adds 1, so ok counts the successes, and each handshake starts after the one
      // before it has ended.
      for (int i = 0; i < n; ++i) ok += co_await handshake(*client, addr);
      co_return ok;
    }());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  sequential handshakes: %d in %.3f s = %.0f /s\n", ok, secs, ok / secs);
  }
  {
    constexpr int n = 2000;
    auto start = Clock::now();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < n; ++i) {
      // All are spawned before the first get(), so up to n are in flight together.
      results.push_back(asio::co_spawn(io, handshake(*client, addr), asio::use_future));
    }
    int ok = 0;
    for (auto& r : results) ok += r.get();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  concurrent handshakes: %d in %.3f s = %.0f /s\n", ok, secs, ok / secs);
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
      // 512 MiB in 4 MiB chunks makes 128 writes.
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!co_await s->send.write_all(chunk)) co_return false;
      }
      s->send.finish();
      std::uint8_t done[1];
      // Waiting for the server's byte makes the time cover the reading of all data, not just its
      // handover to the send side.
      bool good = static_cast<bool>(co_await s->recv.read_exact(done));
      conn->close(0, "bench");
      co_return good;
    }());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  bulk transfer: %s %zu MiB in %.3f s = %.0f MiB/s\n", ok ? "ok" : "FAILED",
                total >> 20, secs, (total >> 20) / secs);
  }
  run(server->close());
  run(client->close());
  work.reset();
  // No io.stop() here: the threads return when the remaining handlers have run out, so what the
  // closes left behind is finished first.
  for (auto& t : threads) t.join();
}

// ---- Many peers ----

// What the parent asks of the peers' process; peers == 0 ends it.
struct DialRequest {
  // The struct crosses the pipe as raw bytes, so its members must stay plain values. The address
  // needs no field, as both processes are on loopback.
  EndpointId id{};
  std::uint16_t port = 0;
  int peers = 0;
  int dials = 0;  // each peer's handshakes, one after the other
};

struct DialResult {
  // ok and failed add up to bound times dials: 2,000 peers with 3 dials each make 6,000.
  int ok = 0;
  int failed = 0;
  int bound = 0;  // peers that got an endpoint (and so dialled)
  double seconds = 0;
  double cpu_seconds = 0;
  unsigned threads = 0;
};

// Every peer dials at once, each its handshakes in turn; returns when all are done.
DialResult dial(platform::testing::IoThreads& threads, const DialRequest& request) {
  DialResult result;
  result.threads = threads.size();
  const EndpointAddr addr{
      request.id, {Udp::endpoint(asio::ip::address_v4::loopback(), request.port)}, std::nullopt};
  std::vector<Endpoint> peers;
  for (int i = 0; i < request.peers; ++i) {
    auto peer = Endpoint::bind(threads.executor(static_cast<std::size_t>(i)), options());
    if (!peer) {
      // The sizes match only while no earlier bind has failed, so just the first failure is
      // printed. If peer 5 fails, peer 6 finds 5 entries and stays silent.
      if (peers.size() == static_cast<std::size_t>(i)) {
        std::fprintf(stderr, "peer bind: %s\n", peer.error().message().c_str());
      }
      continue;
    }
    peers.push_back(std::move(*peer));
  }
  result.bound = static_cast<int>(peers.size());
  std::mutex mutex;
  std::condition_variable done;
  // Set in full before anything is spawned, so quick peers cannot bring it to 0 while others are
  // still to start. With no peers the wait below returns at once.
  int running = static_cast<int>(peers.size());
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    asio::co_spawn(
        threads.executor(i),
        [](Endpoint& peer, EndpointAddr addr, int dials) -> asio::awaitable<int> {
          // The coroutine holds a reference into peers, which is not resized from here on and
          // outlives the wait.
          int ok = 0;
          for (int d = 0; d < dials; ++d) ok += co_await handshake(peer, addr);
          co_return ok;
        }(peers[i], addr, request.dials),
        [&](std::exception_ptr error, int ok) {
          // Completions arrive on several threads. With 3 dials of which 2 worked, this adds 2 to
          // ok and 1 to failed; an exception counts all 3 as failed.
          std::lock_guard lock(mutex);
          if (error) ok = 0;
          result.ok += ok;
          result.failed += request.dials - ok;
          // Notified under the lock, since the mutex and the condition variable are locals: the
          // waiter cannot move on while the notification is still being made.
          if (--running == 0) done.notify_all();
        });
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return running == 0; });
  }
  // Taken before the endpoints close, so neither binding nor closing them counts as dialling time.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = bench::process_cpu_seconds() - cpu_before;
  std::vector<std::future<void>> closed;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // All closes are started before the first is waited for, so they overlap.
    closed.push_back(asio::co_spawn(threads.executor(i), peers[i].close(), asio::use_future));
  }
  for (auto& c : closed) c.get();
  return result;
}

int run_peers(bench::ChildPipes pipes) {
  const unsigned threads_wanted = std::max(1u, std::thread::hardware_concurrency());
  platform::testing::IoThreads threads(platform::testing::ContextPerThread{threads_wanted});
  DialRequest request;
  // A failed read ends the loop as well, so this process does not outlive its parent's end of the
  // pipe.
  while (bench::read_all(pipes.from_parent, &request, sizeof request) && request.peers > 0) {
    const DialResult result = dial(threads, request);
    bench::write_all(pipes.to_parent, &result, sizeof result);
  }
  return 0;
}

void many_peers(const bench::ChildProcess& peers, platform::runtime::Runtime& runtime,
                unsigned shards, int peer_count, int dials) {
  auto run = [&](auto task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  };
  Options server_options = options();
  // With 1 shard the same workers run but one executor serves the endpoint, so the two calls
  // differ in the sharding alone.
  server_options.shards = runtime.shard_executors(shards);
  auto server = Endpoint::bind(runtime.executor(), std::move(server_options));
  if (!server) {
    std::fprintf(stderr, "server bind: %s\n", server.error().message().c_str());
    return;
  }
  asio::co_spawn(runtime.executor(), serve(*server), asio::detached);
  DialRequest request{server->id(), server->bound_sockets().front().port(), peer_count, dials};
  // The count is cumulative, so the drops of this run are the difference of two readings.
  const std::uint64_t drops_before = bench::udp_receive_drops(::getpid());
  const double cpu_before = bench::process_cpu_seconds();
  DialResult result;
  // Blocks until the peers are done, closing included, so the processor time read next spans a
  // little more than result.seconds.
  if (!peers.send(request) || !peers.receive(result)) {
    std::fprintf(stderr, "the peers' process went away\n");
    return;
  }
  const double server_cpu = bench::process_cpu_seconds() - cpu_before;
  const std::uint64_t drops = bench::udp_receive_drops(::getpid()) - drops_before;
  run(server->close());
  // For example, 3 s of server CPU over 6,000 handshakes is 500 us each, and over a run of 2 s it
  // is 1.5 cores. The floor of 1 avoids a division by zero when no handshake worked.
  std::printf(
      "  %u shard%s: %d handshakes in %.2f s = %.0f /s, %d failed; server CPU %.0f us "
      "per handshake (%.2f cores); peers %.2f cores of %u threads (%.0f%%); server drops "
      "%llu\n",
      shards, shards == 1 ? " " : "s", result.ok, result.seconds, result.ok / result.seconds,
      result.failed, server_cpu * 1e6 / std::max(1, result.ok), server_cpu / result.seconds,
      result.cpu_seconds / result.seconds, result.threads,
      100 * result.cpu_seconds / result.seconds / result.threads,
      static_cast<unsigned long long>(drops));
  if (result.bound < peer_count) {
    std::printf("  (only %d of %d peers could bind a socket)\n", result.bound, peer_count);
  }
  // The share of their threads' time that the peers used: 14 CPU seconds in 2 s on 8 threads give
  // 0.875, which prints the note.
  if (result.cpu_seconds / result.seconds / result.threads >= 0.85) {
    std::printf("  (at %u shards the peers, not the server, set the pace)\n", shards);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  platform::alloc::configure();
  // Comes before the fork because a child inherits the limit, and the peers' process needs a
  // socket per peer.
  bench::raise_open_file_limit();
  const int peer_count = static_cast<int>(bench::env_unsigned("BENCH_PEERS", 2000));
  const int dials = static_cast<int>(std::max(1u, bench::env_unsigned("BENCH_DIALS", 3)));
  // The peers' process is forked before this one starts any thread.
  auto peers = bench::ChildProcess::start(run_peers);
  if (!peers.ok()) return 1;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  one_client_endpoint();
  std::fflush(stdout);
  {
    auto runtime =
        platform::runtime::Runtime::create(platform::runtime::RuntimeOptions{kServerWorkers, 0});
    if (!runtime) return 1;
    std::printf(
        "%d peers (client endpoints in a child process), %d handshakes each in turn; "
        "server on a runtime of %u workers\n",
        peer_count, dials, (*runtime)->worker_count());
    for (unsigned shards : {1u, kServerWorkers}) {
      many_peers(peers, **runtime, shards, peer_count, dials);
    }
  }
  // Its default of 0 peers is the request to end.
  const DialRequest stop{};
  peers.send(stop);
  return 0;
}
