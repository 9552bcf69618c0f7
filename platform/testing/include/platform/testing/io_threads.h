// io_contexts run by threads of their own, for tests and benchmarks. Either one context shared
// by every thread (handlers of one executor may run concurrently, as in the server), or one
// context per thread (what runs on a thread stays there, so the threads never contend and
// each one's load can be measured). Made and destroyed on one thread; executor(), run() and
// thread_cpu_seconds() may be called from any thread that is not one of its own.
#pragma once

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::testing {

// The layout of IoThreads with one io_context per thread.
struct ContextPerThread {
  unsigned threads = 1;
};

class IoThreads {
 public:
  // One io_context run by `threads` threads.
  explicit IoThreads(unsigned threads = 2);
  explicit IoThreads(ContextPerThread layout);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  // Stops every context and joins the threads; handlers still queued are dropped.
  ~IoThreads();

  // How many io_contexts there are.
  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // The executor of context `index % size()`.
  boost::asio::any_io_executor executor(std::size_t index = 0);
  // The processor time each thread has used so far, in seconds.
  std::vector<double> thread_cpu_seconds() const;

  // Runs `body` on a strand of the first context and waits for it; rethrows what it threw,
  // and throws std::runtime_error when it has not ended within `bound`.
  template <typename Body>
  void run(Body body, std::chrono::seconds bound = std::chrono::seconds(60)) {
    // Shared: a body that outlives its bound still has somewhere to report its end.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(*contexts_.front()), std::move(body),
                          [done](std::exception_ptr error) {
                            if (error) {
                              done->set_exception(error);
                            } else {
                              done->set_value();
                            }
                          });
    if (finished.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("test body timed out");
    }
    finished.get();
  }

 private:
  void start(unsigned threads_per_context);

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::vector<pthread_t> handles_;
};

}  // namespace platform::testing
