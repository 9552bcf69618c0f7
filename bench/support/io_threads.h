// A set of io_contexts, each run by one thread of its own, for the simulated peers of a
// benchmark: what a peer does stays on its thread, so peers on different threads never contend
// and their side of the load can be measured per thread. Made and destroyed on one thread;
// executor() and thread_cpu_seconds() may be called from any.
#pragma once

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

class IoThreads {
 public:
  explicit IoThreads(unsigned count);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  // Stops every context and joins the threads; handlers still queued are dropped.
  ~IoThreads();

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // The executor of thread `index % size()`.
  boost::asio::any_io_executor executor(std::size_t index);
  // The processor time each thread has used so far, in seconds.
  std::vector<double> thread_cpu_seconds() const;

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::vector<pthread_t> handles_;
};

}  // namespace bench
