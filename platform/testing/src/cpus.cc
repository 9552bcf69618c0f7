/*
 * Lists, in ascending order, the CPU numbers the calling thread may run on, or none when the query
 * fails.
 */
#include "platform/testing/cpus.h"

#include <sched.h>

namespace platform::testing {

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace platform::testing
