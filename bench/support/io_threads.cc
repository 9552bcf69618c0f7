/*
 * Builds every context and its work guard first, then starts one thread per context, so an index
 * means the same slot in each vector. The guard keeps run() from returning while a context has no
 * work.
 */
#include "io_threads.h"

#include <pthread.h>
#include <time.h>

namespace bench {

IoThreads::IoThreads(unsigned count) {
  // At least one context must exist, or the modulo in executor() would divide by zero.
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // A hint of one thread: the scheduler need not wake other threads for its own work.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { io->run(); });
    handles_.push_back(threads_.back().native_handle());
  }
}

IoThreads::~IoThreads() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

boost::asio::any_io_executor IoThreads::executor(std::size_t index) {
  return contexts_[index % contexts_.size()]->get_executor();
}

std::vector<double> IoThreads::thread_cpu_seconds() const {
  std::vector<double> seconds;
  for (const pthread_t handle : handles_) {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(handle, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
      // A clock that cannot be read counts as 0, so results stay aligned with thread indexes.
      seconds.push_back(0);
      continue;
    }
    seconds.push_back(static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9);
  }
  return seconds;
}

}  // namespace bench
