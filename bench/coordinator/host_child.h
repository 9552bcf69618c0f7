// The host under measurement, in a child process of its own so that its processor time,
// memory and sockets are its own: an open-mode coordinator host on 127.0.0.1 with the given
// rooms, limited to `cpus` (empty: wherever it may run), run by BENCH_HOST_THREADS worker
// threads (0 or unset: one per CPU it may run on). It tells the
// parent where it listens, answers each usage request, and stops when asked or when the
// parent goes away.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_process.h"
#include "platform/endpoint/endpoint.h"
#include "vorn/core/identifier.h"

namespace bench {

struct HostReady {
  platform::endpoint::EndpointId id{};
  std::uint16_t port = 0;
  unsigned threads = 0;
  long rss_kib = 0;
};

struct HostUsage {
  long rss_kib = 0;
  double cpu_seconds = 0;
};

// The child's body; its exit status.
int run_host(ChildPipes pipes, const std::vector<vorn::core::RoomId>& rooms,
             const std::vector<int>& cpus);

// The parent's side of the conversation.
HostUsage host_usage(const ChildProcess& host);
void stop_host(const ChildProcess& host);

}  // namespace bench
