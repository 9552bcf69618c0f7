/*
 * Runs Asio contexts on a set of owned threads, either one context shared by them all or one
 * context for each thread. Both constructors fill `contexts_` first and then call `start`, whose
 * threads hold plain pointers into it, so the contexts must outlive the threads.
 */
#include "platform/testing/io_threads.h"

#include <time.h>

namespace platform::testing {

IoThreads::IoThreads(unsigned threads) {
  contexts_.push_back(std::make_unique<boost::asio::io_context>());
  start(threads == 0 ? 1 : threads);
}

IoThreads::IoThreads(ContextPerThread layout) {
  for (unsigned i = 0; i < (layout.threads == 0 ? 1 : layout.threads); ++i) {
    // A hint of one thread: the scheduler need not wake other threads for its own work.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  start(1);
}

void IoThreads::start(unsigned threads_per_context) {
  // Guards come before threads: without outstanding work `run()` would return at once and its
  // thread would end.
  for (auto& context : contexts_) guards_.push_back(boost::asio::make_work_guard(*context));
  for (auto& context : contexts_) {
    for (unsigned i = 0; i < threads_per_context; ++i) {
      threads_.emplace_back([io = context.get()] { io->run(); });
      handles_.push_back(threads_.back().native_handle());
    }
  }
}

IoThreads::~IoThreads() {
  guards_.clear();
  // `stop()` makes `run()` return even with handlers still queued, so the joins do not wait for
  // them.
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
      // A zero keeps the results in step with the threads.
      seconds.push_back(0);
      continue;
    }
    seconds.push_back(static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9);
  }
  return seconds;
}

}  // namespace platform::testing
