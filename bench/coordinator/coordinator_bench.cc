// Coordinator figures over loopback QUIC, with the host in a child process of its own (so its
// processor time, memory and sockets are its own) and N simulated devices, each with its own
// UDP socket and connection, spread over several threads of this process so that the device
// side is not what sets the pace (it prints how busy its threads were, to show it). For each N:
//   open    N devices connect and open a session in open mode, BENCH_IN_FLIGHT at once;
//   join    every opened device joins its room (BENCH_JOIN_IN_FLIGHT at once), then the events
//           the two phases caused drain; host CPU per session opened covers both phases;
//   rounds  in each round the first member of every room sets its room message and every
//           member waits for the event: latency to each member and to a whole room (by read
//           time, and by the kernel's receive timestamp of the datagram that carried the
//           event), host CPU per event delivered and each host thread's CPU.
// The host and the devices run on disjoint CPU sets, so the devices' work does not slow the
// host (and the kernel's receive stamp, taken inside the host's send on loopback, is the host's).
// Nothing is retried: an opening or a join that fails or times out is counted and the run goes
// on without it. A phase that runs out of its time budget starts nothing more and says so.
// Up to 1000 devices share one room; beyond that, rooms of 100 (BENCH_ROOM_SIZE).
// Drops are the datagrams the kernel dropped at full receive buffers (the drops column of
// /proc/net/udp and udp6), for the host's sockets and for the devices'.
//
// Usage: bench_coordinator [N...]   (default: 100 1000)
// Environment: BENCH_HOST_CPUS and BENCH_DEVICE_CPUS (CPU lists such as 0-3 or 0,2; by default
// the first and the second half of the CPUs this process may use; "all" for both: unpinned),
// BENCH_HOST_THREADS (0: one per host CPU), BENCH_CLIENT_THREADS (devices' threads; 0: one per
// device CPU), BENCH_IN_FLIGHT (openings, 50), BENCH_JOIN_IN_FLIGHT (16: each join sends
// every session two events, and the host cuts off a session whose queue fills its budget),
// BENCH_ROOM_SIZE, BENCH_ROUNDS, BENCH_PHASE_SECONDS (the time budget of each phase: 300 up to
// N = 1000, 90 beyond, so that N = 10000 ends within minutes however slow the host is).
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "fleet.h"
#include "host_child.h"
#include "platform/alloc/alloc.h"
#include "platform/testing/io_threads.h"

namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
using bench::Clock;

struct Settings {
  std::vector<int> host_cpus;    // empty: unpinned
  std::vector<int> device_cpus;  // empty: unpinned
  unsigned device_threads;
  unsigned in_flight;       // openings
  unsigned join_in_flight;  // joins
  unsigned room_size;       // 0: one room up to 1000 devices, rooms of 100 beyond
  unsigned rounds;          // 0: by N
  unsigned budget_seconds;  // 0: by N
};

// Everything measured at one moment, on both sides.
struct Sample {
  Clock::time_point at;
  bench::HostUsage host;
  double devices_cpu = 0;
  std::vector<double> device_threads_cpu;
  std::uint64_t host_drops = 0;
  std::uint64_t device_drops = 0;
  std::uint64_t messages = 0;
  int lost = 0;
  std::vector<bench::ThreadCpu> host_threads;
};

Sample sample(const bench::ChildProcess& host, const bench::Fleet& fleet,
              const platform::testing::IoThreads& threads) {
  Sample s;
  s.at = Clock::now();
  s.host = bench::host_usage(host);
  s.devices_cpu = bench::process_cpu_seconds();
  s.device_threads_cpu = threads.thread_cpu_seconds();
  s.host_drops = bench::udp_receive_drops(host.pid());
  s.device_drops = bench::udp_receive_drops(::getpid());
  s.messages = fleet.messages_received();
  s.lost = fleet.lost();
  s.host_threads = bench::thread_cpu(host.pid());
  return s;
}

// Each host thread's processor time between two samples, busiest first; threads that used
// none are left out.
std::vector<bench::ThreadCpu> host_thread_use(const Sample& from, const Sample& to) {
  std::map<int, double> before;
  for (const auto& t : from.host_threads) before[t.tid] = t.seconds;
  std::vector<bench::ThreadCpu> used;
  for (const auto& t : to.host_threads) {
    const double seconds = t.seconds - before[t.tid];
    if (seconds > 0) used.push_back(bench::ThreadCpu{t.tid, t.name, seconds});
  }
  std::sort(used.begin(), used.end(),
            [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
  return used;
}

void print_host_threads(const char* phase, const Sample& from, const Sample& to) {
  const auto used = host_thread_use(from, to);
  const double wall = std::chrono::duration<double>(to.at - from.at).count();
  std::printf("  host threads in the %s (CPU s, share of the wall time):", phase);
  for (const auto& t : used) {
    std::printf(" [%s %.2f %.0f%%]", t.name.c_str(), t.seconds, t.seconds * 100 / wall);
  }
  std::printf("\n");
  // The shards, which carry the data path: the busiest against the mean of the others.
  std::vector<double> shards;
  for (const auto& t : used) {
    if (t.name.starts_with("shard ")) shards.push_back(t.seconds);
  }
  if (shards.size() >= 2) {
    double others = 0;
    for (std::size_t i = 1; i < shards.size(); ++i) others += shards[i];
    others /= static_cast<double>(shards.size() - 1);
    std::printf("  busiest shard thread in the %s: %.2fx the mean of the other shards\n", phase,
                others > 0 ? shards[0] / others : 0.0);
  }
}

// What happened between two samples.
struct Span {
  double wall = 0;
  double host_cpu = 0;
  double host_cores = 0;
  double device_cores = 0;
  double busiest_device_thread = 0;  // its share of the wall time
  double device_threads_busy = 0;    // the devices' share of their threads' time
  std::uint64_t host_drops = 0;
  std::uint64_t device_drops = 0;
  std::uint64_t messages = 0;
  int lost = 0;  // sessions

  Span(const Sample& from, const Sample& to) {
    wall = std::chrono::duration<double>(to.at - from.at).count();
    host_cpu = to.host.cpu_seconds - from.host.cpu_seconds;
    host_cores = host_cpu / wall;
    device_cores = (to.devices_cpu - from.devices_cpu) / wall;
    for (std::size_t i = 0; i < to.device_threads_cpu.size(); ++i) {
      busiest_device_thread = std::max(
          busiest_device_thread, (to.device_threads_cpu[i] - from.device_threads_cpu[i]) / wall);
    }
    device_threads_busy = device_cores / static_cast<double>(to.device_threads_cpu.size());
    host_drops = to.host_drops - from.host_drops;
    device_drops = to.device_drops - from.device_drops;
    messages = to.messages - from.messages;
    lost = to.lost - from.lost;
  }
  // The simulated devices, not the host, set the pace when their threads were nearly full.
  bool devices_set_pace() const {
    return device_threads_busy >= 0.85 || busiest_device_thread >= 0.95;
  }
  // Host and devices share the machine: when the two together nearly fill its cores, the
  // pace is the machine's, and a faster host would mostly leave the devices more room.
  bool machine_full(unsigned cores) const {
    return host_cores + device_cores >= 0.85 * static_cast<double>(cores);
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string failures_text(const bench::PhaseOutcome& phase) {
  std::string text = std::to_string(phase.failed());
  if (phase.failures.empty()) return text;
  text += " (";
  bool first = true;
  for (const auto& [kind, count] : phase.failures) {
    text += (first ? "" : ", ") + kind + " " + std::to_string(count);
    first = false;
  }
  return text + ")";
}

std::string count_text(std::uint64_t n) {
  char text[32];
  if (n >= 10'000'000) {
    std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(n) / 1e6);
  } else if (n >= 100'000) {
    std::snprintf(text, sizeof text, "%.0fk", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  }
  return text;
}

void print_header() {
  std::printf("  %-12s %8s %12s %14s %16s %6s %14s %11s %10s\n", "phase", "wall s", "done/failed",
              "rate", "host CPU", "host", "device threads", "host drops", "events to");
  std::printf("  %-12s %8s %12s %14s %16s %6s %14s %11s %10s\n", "", "", "", "", "", "cores",
              "busy avg/max", "/device", "devices");
}

void print_row(const std::string& phase, const Span& span, const std::string& done, double rate,
               const char* rate_unit, double host_cpu_each, const char* each_unit) {
  char rate_text[32];
  char cpu_text[32];
  char busy_text[32];
  char drops_text[40];
  std::snprintf(rate_text, sizeof rate_text, "%.0f %s", rate, rate_unit);
  std::snprintf(cpu_text, sizeof cpu_text, "%.2f %s", host_cpu_each, each_unit);
  std::snprintf(busy_text, sizeof busy_text, "%.0f%%/%.0f%%", span.device_threads_busy * 100,
                span.busiest_device_thread * 100);
  std::snprintf(drops_text, sizeof drops_text, "%llu/%llu",
                static_cast<unsigned long long>(span.host_drops),
                static_cast<unsigned long long>(span.device_drops));
  std::printf("  %-12s %8.2f %12s %14s %16s %6.2f %14s %11s %10s\n", phase.c_str(), span.wall,
              done.c_str(), rate_text, cpu_text, span.host_cores, busy_text, drops_text,
              count_text(span.messages).c_str());
}

std::string done_text(int done, int failed) {
  return std::to_string(done) + "/" + std::to_string(failed);
}

int rooms_for(int n, const Settings& settings) {
  const unsigned size = settings.room_size != 0 ? settings.room_size : n <= 1000 ? 1000u : 100u;
  return std::max(1, static_cast<int>((static_cast<unsigned>(n) + size - 1) / size));
}

int rounds_for(int n, const Settings& settings) {
  if (settings.rounds != 0) return static_cast<int>(settings.rounds);
  return n <= 100 ? 200 : n <= 1000 ? 50 : 20;
}

Clock::duration budget_for(int n, const Settings& settings) {
  const unsigned seconds = settings.budget_seconds != 0 ? settings.budget_seconds
                           : n <= 1000                  ? 300u
                                                        : 90u;
  return std::chrono::seconds(seconds);
}

int bench_one(int n, const Settings& settings, unsigned cores) {
  const Clock::duration budget = budget_for(n, settings);
  std::vector<vorn::core::RoomId> rooms;
  for (int i = 0; i < rooms_for(n, settings); ++i) rooms.push_back(vorn::core::RoomId::random());
  // The host is forked before this process starts any thread.
  auto host = bench::ChildProcess::start([&rooms, &settings](bench::ChildPipes pipes) {
    return bench::run_host(pipes, rooms, settings.host_cpus);
  });
  bench::HostReady ready;
  if (!host.ok() || !host.receive(ready) || ready.port == 0) {
    std::fprintf(stderr, "the host did not start\n");
    return 1;
  }
  const ep::EndpointAddr addr{
      ready.id, {ep::Udp::endpoint(asio::ip::address_v4::loopback(), ready.port)}, std::nullopt};
  platform::testing::IoThreads threads(
      platform::testing::ContextPerThread{settings.device_threads});
  {
    bench::Fleet fleet(threads, addr, rooms, n);
    const Sample start = sample(host, fleet, threads);
    std::fprintf(stderr, "N=%d: opening\n", n);
    const auto opened = fleet.open_all(settings.in_flight, budget);
    const Sample after_open = sample(host, fleet, threads);
    std::fprintf(stderr, "N=%d: %d open; joining\n", n, opened.succeeded);
    const auto joined = fleet.join_all(settings.join_in_flight, budget);
    fleet.wait_quiet(std::chrono::milliseconds(500), std::chrono::seconds(60));
    const Sample after_join = sample(host, fleet, threads);
    const int connected = fleet.connected();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Sample rested = sample(host, fleet, threads);
    std::fprintf(stderr, "N=%d: %d joined; broadcasting\n", n, joined.succeeded);
    const auto rounds = fleet.broadcast_rounds(rounds_for(n, settings), budget);
    fleet.wait_quiet(std::chrono::milliseconds(200), std::chrono::seconds(10));
    const Sample end = sample(host, fleet, threads);

    const Span open_span(start, after_open);
    const Span join_span(after_open, after_join);
    const Span rest_span(after_join, rested);
    const Span rounds_span(rested, end);
    const int room_size = (n + static_cast<int>(rooms.size()) - 1) / static_cast<int>(rooms.size());

    const auto cpus = [](const std::vector<int>& set) {
      return set.empty() ? std::string("unpinned") : "CPUs " + bench::cpu_list_text(set);
    };
    std::printf(
        "\nN=%d: %zu room%s of %d; host %u threads on %s, devices %u threads on %s; in flight: "
        "%u openings, %u joins\n",
        n, rooms.size(), rooms.size() == 1 ? "" : "s", room_size, ready.threads,
        cpus(settings.host_cpus).c_str(), threads.size(), cpus(settings.device_cpus).c_str(),
        settings.in_flight, settings.join_in_flight);
    print_header();
    print_row("open", open_span, done_text(opened.succeeded, opened.failed()),
              opened.succeeded / opened.seconds, "/s",
              open_span.host_cpu * 1e3 / std::max(1, opened.succeeded), "ms/session");
    print_row("join", join_span, done_text(joined.succeeded, joined.failed()),
              joined.succeeded / joined.seconds, "/s",
              join_span.host_cpu * 1e3 / std::max(1, joined.succeeded), "ms/session");
    char rounds_name[32];
    std::snprintf(rounds_name, sizeof rounds_name, "rounds (%d)", rounds.rounds);
    print_row(rounds_name, rounds_span,
              std::to_string(rounds.delivered) + "/" + std::to_string(rounds.missing),
              static_cast<double>(rounds.delivered) / rounds.seconds, "ev/s",
              rounds_span.host_cpu * 1e6 /
                  static_cast<double>(std::max<std::uint64_t>(1, rounds.delivered)),
              "us/event");
    std::printf(
        "  (wall: the phase and the drain after it; device threads busy: the devices' processor\n"
        "   time over wall time and their %u threads, and the busiest thread's share)\n",
        threads.size());
    // Per phase, so that a join phase cut short by its budget does not skew the sum.
    std::printf("  host CPU per session opened (opening, join and their broadcasts): %.2f ms\n",
                open_span.host_cpu * 1e3 / std::max(1, opened.succeeded) +
                    join_span.host_cpu * 1e3 / std::max(1, joined.succeeded));
    std::printf(
        "  host memory: %.1f MiB idle, %.1f MiB with %d sessions: %.1f KiB per session\n",
        ready.rss_kib / 1024.0, after_join.host.rss_kib / 1024.0, connected,
        static_cast<double>(after_join.host.rss_kib - ready.rss_kib) / std::max(1, connected));
    std::printf("  host at rest with %d sessions: %.3f cores\n", connected, rest_span.host_cores);
    std::printf(
        "  machine (%u cores) busy, host + devices: open %.1f + %.1f, join %.1f + %.1f, "
        "rounds %.1f + %.1f cores\n",
        cores, open_span.host_cores, open_span.device_cores, join_span.host_cores,
        join_span.device_cores, rounds_span.host_cores, rounds_span.device_cores);
    std::printf("  devices' CPU per event received in the rounds: %.2f us\n",
                rounds_span.device_cores * rounds_span.wall * 1e6 /
                    static_cast<double>(std::max<std::uint64_t>(1, rounds.delivered)));
    std::printf(
        "  opening latency: median %.1f ms, p99 %.1f ms; join: median %.1f ms, p99 %.1f ms\n",
        percentile(opened.latency_ms, 0.5), percentile(opened.latency_ms, 0.99),
        percentile(joined.latency_ms, 0.5), percentile(joined.latency_ms, 0.99));
    std::printf("  SetRoomMessage to each member: median %.2f ms, p99 %.2f ms (%zu samples)\n",
                percentile(rounds.per_member_ms, 0.5), percentile(rounds.per_member_ms, 0.99),
                rounds.per_member_ms.size());
    std::printf(
        "  SetRoomMessage to every member of its room: median %.2f ms, p99 %.2f ms "
        "(%zu samples)\n",
        percentile(rounds.per_room_ms, 0.5), percentile(rounds.per_room_ms, 0.99),
        rounds.per_room_ms.size());
    std::printf(
        "  by kernel receive stamp, to each member: median %.2f ms, p99 %.2f ms (%zu samples); "
        "to every member of its room: median %.2f ms, p99 %.2f ms (%zu samples)\n",
        percentile(rounds.per_member_stamp_ms, 0.5), percentile(rounds.per_member_stamp_ms, 0.99),
        rounds.per_member_stamp_ms.size(), percentile(rounds.per_room_stamp_ms, 0.5),
        percentile(rounds.per_room_stamp_ms, 0.99), rounds.per_room_stamp_ms.size());
    print_host_threads("rounds", rested, end);
    std::printf(
        "  failures: opening %s; join %s; sessions lost while opening %d, joining %d, "
        "in the rounds %d\n",
        failures_text(opened).c_str(), failures_text(joined).c_str(), open_span.lost,
        join_span.lost, rounds_span.lost);
    if (opened.not_attempted + joined.not_attempted > 0 ||
        rounds.rounds < rounds_for(n, settings)) {
      std::printf(
          "  time budget (%.0f s a phase) ran out: %d openings and %d joins not "
          "attempted, %d of %d rounds run\n",
          std::chrono::duration<double>(budget).count(), opened.not_attempted, joined.not_attempted,
          rounds.rounds, rounds_for(n, settings));
    }
    auto pace = [cores](const char* phase, const Span& span) {
      if (span.devices_set_pace()) {
        std::printf(
            "  %s: the simulated devices set the pace (their threads %.0f%% busy, the "
            "busiest %.0f%%)\n",
            phase, span.device_threads_busy * 100, span.busiest_device_thread * 100);
      } else if (span.machine_full(cores)) {
        std::printf(
            "  %s: host and devices together kept the machine's cores %.0f%% busy: the "
            "machine, not the host alone, set the pace\n",
            phase, (span.host_cores + span.device_cores) * 100 / cores);
      }
    };
    pace("open", open_span);
    pace("join", join_span);
    pace("rounds", rounds_span);
    std::fflush(stdout);
  }
  bench::stop_host(host);
  return 0;
}

}  // namespace

// The host's and the devices' CPU sets from the environment; false when one is not a list.
bool cpu_sets(std::vector<int>& host, std::vector<int>& devices) {
  const std::vector<int> allowed = bench::allowed_cpus();
  const char* host_text = std::getenv("BENCH_HOST_CPUS");
  const char* device_text = std::getenv("BENCH_DEVICE_CPUS");
  auto read = [](const char* name, const char* text, std::vector<int>& out) {
    if (text == nullptr || std::string(text) == "all") return true;
    out = bench::parse_cpu_list(text);
    if (out.empty()) std::fprintf(stderr, "%s: not a CPU list: %s\n", name, text);
    return !out.empty();
  };
  if (!read("BENCH_HOST_CPUS", host_text, host) ||
      !read("BENCH_DEVICE_CPUS", device_text, devices)) {
    return false;
  }
  // Unset: the first half for the host, the rest for the devices.
  const std::size_t half = allowed.size() / 2;
  if (allowed.size() >= 2) {
    if (host_text == nullptr) host.assign(allowed.begin(), allowed.begin() + half);
    if (device_text == nullptr) devices.assign(allowed.begin() + half, allowed.end());
  }
  return true;
}

int main(int argc, char** argv) {
  platform::alloc::configure();
  bench::raise_open_file_limit();
  std::vector<int> host_cpus;
  std::vector<int> device_cpus;
  if (!cpu_sets(host_cpus, device_cpus)) return 2;
  const unsigned cores =
      static_cast<unsigned>(std::max<std::size_t>(1, bench::allowed_cpus().size()));
  // Before any thread: the devices' threads inherit it; each host child sets its own.
  if (!device_cpus.empty() && !bench::pin_to_cpus(device_cpus)) {
    std::fprintf(stderr, "cannot limit the devices to CPUs %s\n",
                 bench::cpu_list_text(device_cpus).c_str());
    return 2;
  }
  const unsigned device_threads = bench::env_unsigned("BENCH_CLIENT_THREADS", 0);
  const unsigned device_cores =
      device_cpus.empty() ? cores : static_cast<unsigned>(device_cpus.size());
  const Settings settings{
      host_cpus,
      device_cpus,
      device_threads != 0 ? device_threads : device_cores,
      std::max(1u, bench::env_unsigned("BENCH_IN_FLIGHT", 50)),
      std::max(1u, bench::env_unsigned("BENCH_JOIN_IN_FLIGHT", 16)),
      bench::env_unsigned("BENCH_ROOM_SIZE", 0),
      bench::env_unsigned("BENCH_ROUNDS", 0),
      bench::env_unsigned("BENCH_PHASE_SECONDS", 0),
  };
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  std::printf("bench_coordinator: %u cores; host on %s, devices on %s\n", cores,
              host_cpus.empty() ? "any" : bench::cpu_list_text(host_cpus).c_str(),
              device_cpus.empty() ? "any" : bench::cpu_list_text(device_cpus).c_str());
  for (int n : sizes) {
    if (n <= 0 || bench_one(n, settings, cores) != 0) return 1;
  }
  return 0;
}
