// Coordinator figures over loopback QUIC, with the host in a child process of its own so that
// its resident memory is its own:
//   - sessions opened per second in open mode (connect, open, opened reply; 8 at a time);
//   - resident memory of the host per connected session (all in one room);
//   - the time from one member's SetRoomMessage until each member, and until every member,
//     has the event (median and 99th percentile over the rounds), and the host's processor
//     time per event delivered.
// The host runs one worker thread per core, as in production; the simulated devices share one
// thread, so that their own scheduling adds as little as it can to the figures.
// Usage: bench_coordinator [N...]   (default: 100 1000)
// Environment: BENCH_HOST_THREADS, BENCH_CLIENT_THREADS (0: one per core).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "support/test_client.h"
#include "vorn/coordinator/host.h"
#include "vorn/coordinator/records.h"

namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;
using namespace vorn::coordinator;
using namespace vorn::coordinator::testing;
using Clock = std::chrono::steady_clock;

const vorn::core::RoomId kRoom = vorn::core::RoomId::random();

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A thread count from the environment; 0 means one per core.
unsigned threads_from(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

struct Ready {
  ep::EndpointId id;
  std::uint16_t port;
  long rss_kib;
};

// What the host reports on request: its resident memory and the processor time it has used.
struct HostUsage {
  long rss_kib = 0;
  double cpu_seconds = 0;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child: an open-mode host with one configured room; answers 'm' with its usage and stops
// on 'q' or when the parent goes away.
int run_host(int to_parent, int from_parent) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{threads_from("BENCH_HOST_THREADS", 0), 0});
  if (!runtime) return 1;
  rt::CancellationToken shutdown;
  std::thread commands([&] {
    char command = 0;
    while (read_all(from_parent, &command, 1) && command == 'm') {
      const HostUsage usage{resident_kib(), cpu_seconds()};
      write_all(to_parent, &usage, sizeof usage);
    }
    shutdown.cancel();
  });
  (*runtime)->block_on([&]() -> asio::awaitable<void> {
    const auto seed = platform::crypto::random_array<32>();
    const auto keys = platform::crypto::Ed25519KeyPair::from_seed(seed);
    auto store = StateStore::ephemeral(keys.public_key());
    (void)store->configure_access(AccessPolicy{AccessMode::open, std::nullopt, false});
    ep::Options builder;
    builder.secret_key = platform::crypto::SecureBytes(seed);
    builder.bind_addresses = {ep::Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    builder.limits = control_endpoint_limits();
    CoordinatorConfig config;
    config.host_version = "2026.2";
    config.layout = CoordinatorConfig::Community{
        std::vector<ConfiguredRoom>{ConfiguredRoom{kRoom, "bench", std::nullopt}}};
    HostOptions options;
    auto host =
        co_await Host::start(std::move(builder), std::move(config), std::move(store), options);
    if (!host) {
      std::fprintf(stderr, "host: %s\n", host.error().message().c_str());
      co_return;
    }
    Ready ready{host->endpoint().id(), host->endpoint().bound_sockets().front().port(),
                resident_kib()};
    write_all(to_parent, &ready, sizeof ready);
    co_await Host::run(std::move(*host), shutdown);
  }());
  commands.join();
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

bool is_room_message(const pb::ServerMessage& m, const std::string& text) {
  return is_event(m) && m.session().event().has_room() &&
         m.session().event().room().has_room_message_set() &&
         m.session().event().room().room_message_set().message().text() == text;
}

asio::awaitable<std::optional<TestClient>> open_one(asio::any_io_executor executor,
                                                    ep::EndpointAddr addr, int index) {
  ClientOptions options;
  const auto began = Clock::now();
  auto client = co_await TestClient::connect(executor, std::move(addr), options);
  if (!client) {
    std::fprintf(stderr, "connecting failed: %s\n", client.error().c_str());
    co_return std::nullopt;
  }
  pb::OpenSession opening;
  opening.set_nickname("member " + std::to_string(index));
  const auto connected = Clock::now();
  auto opened = co_await client->open_session(std::move(opening), 120000ms);
  if (std::getenv("BENCH_TRACE") != nullptr) {
    std::fprintf(stderr, "connect %.1f ms, open %.1f ms\n",
                 std::chrono::duration<double, std::milli>(connected - began).count(),
                 std::chrono::duration<double, std::milli>(Clock::now() - connected).count());
  }
  if (!opened || !is_opened(*opened)) {
    const auto reason = client->connection().close_reason();
    std::fprintf(stderr, "opening failed: %s (%s)\n",
                 opened ? opened->ShortDebugString().c_str() : "no reply",
                 reason ? reason->message().c_str() : "connection open");
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

asio::awaitable<bool> join(TestClient& client) {
  const auto message = join_room_message(1, kRoom);
  if (!co_await client.send(message)) co_return false;
  auto answer = co_await client.wait_for(
      [](const pb::ServerMessage& m) { return is_response(m, 1); }, 60000ms);
  co_return answer.has_value();
}

// Drops whatever each client has received so far (join and presence events).
asio::awaitable<void> drain(std::vector<TestClient>& clients) {
  for (auto& client : clients) {
    while (client.pending() > 0) co_await client.next(1000ms);
  }
}

asio::awaitable<double> arrival(TestClient* client, std::string text, Clock::time_point start) {
  auto event = co_await client->wait_for(
      [&text](const pb::ServerMessage& m) { return is_room_message(m, text); }, 30000ms);
  if (!event) co_return -1.0;
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

asio::awaitable<void> measure(int n, const Ready& ready, int to_host, int from_host) {
  auto executor = co_await asio::this_coro::executor;
  const ep::EndpointAddr addr{
      ready.id, {ep::Udp::endpoint(asio::ip::address_v4::loopback(), ready.port)}, std::nullopt};

  // Sessions opened per second, 8 openings in flight.
  std::vector<TestClient> clients;
  clients.reserve(static_cast<std::size_t>(n));
  const auto open_start = Clock::now();
  constexpr int kInFlight = 8;
  for (int base = 0; base < n; base += kInFlight) {
    rt::TaskSet<std::optional<TestClient>> openings(executor);
    const int batch = std::min(kInFlight, n - base);
    for (int i = 0; i < batch; ++i) openings.spawn(open_one(executor, addr, base + i));
    while (auto outcome = co_await openings.join_next()) {
      if (!outcome->ok() || !outcome->value()) {
        std::fprintf(stderr, "an opening failed\n");
        co_return;
      }
      clients.push_back(std::move(*outcome->value()));
    }
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
  std::fprintf(stderr, "N=%d: %d sessions open; joining the room\n", n, n);

  for (auto& client : clients) {
    if (!co_await join(client)) {
      std::fprintf(stderr, "a join failed\n");
      co_return;
    }
  }
  co_await drain(clients);
  std::fprintf(stderr, "N=%d: every member joined; broadcasting\n", n);

  auto host_usage = [&] {
    const char command = 'm';
    HostUsage usage;
    write_all(to_host, &command, 1);
    read_all(from_host, &usage, sizeof usage);
    return usage;
  };
  const HostUsage before = host_usage();

  // Broadcast rounds: member 0 sets its room message; every member waits for the event.
  const int rounds = n <= 100 ? 200 : 50;
  std::vector<double> per_member;
  std::vector<double> until_all;
  for (int round = 0; round < rounds; ++round) {
    const std::string text = "round " + std::to_string(round);
    rt::TaskSet<double> waits(executor);
    const auto start = Clock::now();
    const auto message = set_room_message_message(1000 + round, text);
    for (auto& client : clients) waits.spawn(arrival(&client, text, start));
    if (!co_await clients.front().send(message)) co_return;
    double slowest = 0;
    while (auto outcome = co_await waits.join_next()) {
      const double ms = outcome->ok() ? outcome->value() : -1.0;
      if (ms < 0) {
        std::fprintf(stderr, "an event did not arrive\n");
        co_return;
      }
      per_member.push_back(ms);
      slowest = std::max(slowest, ms);
    }
    until_all.push_back(slowest);
  }
  const HostUsage after = host_usage();
  const double events = static_cast<double>(rounds) * n;

  std::printf("N=%d sessions in one room\n", n);
  std::printf("  sessions opened per second (open mode, %d openings in flight): %.0f\n", kInFlight,
              n / open_seconds);
  std::printf("  host resident memory: %ld KiB idle, %ld KiB with %d sessions: %.1f KiB/session\n",
              ready.rss_kib, before.rss_kib, n,
              static_cast<double>(before.rss_kib - ready.rss_kib) / static_cast<double>(n));
  std::printf("  host processor time per event delivered: %.1f us\n",
              (after.cpu_seconds - before.cpu_seconds) * 1e6 / events);
  std::printf(
      "  SetRoomMessage to one member's event:  median %.2f ms, p99 %.2f ms (%zu samples)\n",
      percentile(per_member, 0.5), percentile(per_member, 0.99), per_member.size());
  std::printf(
      "  SetRoomMessage until every member has it: median %.2f ms, p99 %.2f ms (%d rounds)\n",
      percentile(until_all, 0.5), percentile(until_all, 0.99), rounds);
  std::fflush(stdout);
}

int bench(int n) {
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    std::_Exit(run_host(to_parent[1], to_child[0]));
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  Ready ready{};
  if (!read_all(to_parent[0], &ready, sizeof ready)) return 1;
  {
    auto runtime =
        rt::Runtime::create(rt::RuntimeOptions{threads_from("BENCH_CLIENT_THREADS", 1), 0});
    if (!runtime) return 1;
    (*runtime)->block_on(measure(n, ready, to_child[1], to_parent[0]));
  }
  const char quit = 'q';
  write_all(to_child[1], &quit, 1);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(to_parent[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One socket per simulated device, plus the host's.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  for (int n : sizes) {
    if (bench(n) != 0) return 1;
  }
  return 0;
}
