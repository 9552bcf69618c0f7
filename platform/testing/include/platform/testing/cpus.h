// The CPUs this process may run on, as the tests and the benchmarks ask for them. Worked out
// here, apart from the runtime's own sizing, so a test of that sizing does not check the code
// against itself.
#pragma once

#include <vector>

namespace platform::testing {

// The CPUs the calling thread may run on (its affinity mask), in ascending order; empty when
// the mask cannot be read.
std::vector<int> allowed_cpus();

}  // namespace platform::testing
