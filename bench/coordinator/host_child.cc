/*
 * Builds a ready-to-dial coordinator host in the calling process and then serves a small byte
 * protocol to the parent. The first thing written to the pipe is a HostReady, zeroed if the start
 * failed; after it, a HostUsage goes out for each usage byte read. Two threads share the work: the
 * caller's runs the host through the runtime, while a second blocks on the command pipe and
 * cancels the shutdown token when its loop ends. The parent has to take the HostReady before
 * asking for usage, since both kinds of answer travel on the same pipe.
 */
#include "host_child.h"

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/runtime/runtime.h"
#include "vorn/coordinator/access.h"
#include "vorn/coordinator/host.h"
#include "vorn/coordinator/records.h"

namespace bench {

namespace {
namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;
using namespace vorn::coordinator;

constexpr char kUsage = 'm';
constexpr char kStop = 'q';
}  // namespace

int run_host(ChildPipes pipes, const std::vector<vorn::core::RoomId>& rooms,
             const std::vector<int>& cpus) {
  // Before the runtime: its threads inherit the set, and it sizes itself from it.
  if (!cpus.empty() && !pin_to_cpus(cpus)) {
    std::fprintf(stderr, "host: cannot limit the host to CPUs %s\n", cpu_list_text(cpus).c_str());
    // The parent still gets a full-sized answer; its port of 0 tells it from success, as a bound
    // socket has a nonzero port.
    HostReady failed{};
    write_all(pipes.to_parent, &failed, sizeof failed);
    return 1;
  }
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{env_unsigned("BENCH_HOST_THREADS", 0), 0});
  if (!runtime) return 1;
  rt::CancellationToken shutdown;
  std::thread commands([&] {
    char command = 0;
    // A stop byte, an unknown byte and a failed read all end the loop, so a vanished parent shuts
    // the host down too.
    while (read_all(pipes.from_parent, &command, 1) && command == kUsage) {
      const HostUsage usage{resident_kib(), process_cpu_seconds()};
      write_all(pipes.to_parent, &usage, sizeof usage);
    }
    shutdown.cancel();
  });
  (*runtime)->block_on([&]() -> asio::awaitable<void> {
    // One seed feeds both the store and the endpoint, so the store is keyed to the identity the
    // endpoint presents.
    const auto seed = platform::crypto::random_array<32>();
    const auto keys = platform::crypto::Ed25519KeyPair::from_seed(seed);
    auto store = StateStore::ephemeral(keys.public_key());
    (void)configure_access(*store, AccessPolicy{AccessMode::Open, std::nullopt, false});
    ep::Options builder;
    builder.secret_key = platform::crypto::SecureBytes(seed);
    // Port 0 lets the kernel pick a free port, which is read back for HostReady below.
    builder.bind_addresses = {ep::Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    builder.limits = control_endpoint_limits();
    CoordinatorConfig config;
    config.host_version = "2026.2";
    std::vector<ConfiguredRoom> configured;
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      configured.push_back(ConfiguredRoom{rooms[i], "bench " + std::to_string(i), std::nullopt});
    }
    config.layout = CoordinatorConfig::Community{std::move(configured)};
    // Every device of the fleet comes from one address.
    HostOptions options;
    options.max_openings_per_source = options.max_opening_connections;
    // The rounds measure the data path: the first member of a room sends a command a round,
    // which past the bucket's burst would measure the pacing instead.
    options.connection.command_rate = CommandRate{1'000'000, 1'000'000};
    auto host =
        co_await Host::start(std::move(builder), std::move(config), std::move(store), options);
    if (!host) {
      std::fprintf(stderr, "host: %s\n", host.error().message().c_str());
      HostReady failed{};
      write_all(pipes.to_parent, &failed, sizeof failed);
      co_return;
    }
    const HostReady ready{host->endpoint().id(), host->endpoint().bound_sockets().front().port(),
                          (*runtime)->worker_count(), resident_kib()};
    write_all(pipes.to_parent, &ready, sizeof ready);
    co_await Host::run(std::move(*host), shutdown);
  }());
  // The thread refers to locals of this function, so it must end before they go.
  commands.join();
  return 0;
}

HostUsage host_usage(const ChildProcess& host) {
  HostUsage usage;
  // On failure the caller gets zeros, not what a broken read may have left in usage.
  if (!host.send(kUsage) || !host.receive(usage)) return HostUsage{};
  return usage;
}

void stop_host(const ChildProcess& host) { host.send(kStop); }

}  // namespace bench
