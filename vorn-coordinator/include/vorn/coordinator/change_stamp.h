// Stamps that tell whether a table changed since it was last read: every change of every table
// takes a new stamp from one count of the whole process, so an equal stamp means no change,
// even where a table was replaced by a new one.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::coordinator {

inline std::uint64_t next_change_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace vorn::coordinator
