// Runtime: the process's one asynchronous runtime.
// Shards: one worker thread per CPU the creating thread may run on (its affinity mask), each
// kept to a CPU of its own and running an io_context of its own, so work on one shard never
// wakes or locks another; work crosses shards only by posting to the other shard's executor.
// One thread pool for blocking work. Create it once, on the main thread; `block_on` drives an
// async main on shard 0 from that thread (never from a worker) until it completes. Destroying
// the runtime stops everything and joins the threads; work still queued is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

namespace platform::runtime {

struct RuntimeError {
  std::string text;
  const std::string& message() const { return text; }
};

struct RuntimeOptions {
  unsigned worker_threads = 0;    // 0: one per CPU the process may run on
  unsigned blocking_threads = 0;  // 0: the same number, at least 4
  // Each worker keeps to a CPU of its own among those the process may run on, when there are
  // at least as many CPUs as workers.
  bool pin_workers = true;
};

class Runtime {
 public:
  static tl::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Shard 0, where block_on runs its main.
  boost::asio::any_io_executor executor() { return shards_.front()->get_executor(); }
  boost::asio::io_context& context() { return *shards_.front(); }
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  unsigned worker_count() const { return static_cast<unsigned>(shards_.size()); }
  // One executor per shard, at most `limit` of them (0: all).
  std::vector<boost::asio::any_io_executor> shard_executors(unsigned limit = 0);

  // The live runtime, or nullptr; set while a Runtime exists.
  static Runtime* current();

  // Runs `main` on the runtime (on a strand of its own) and waits for its result on the calling
  // thread; an exception out of `main` is rethrown here.
  template <typename T>
  T block_on(boost::asio::awaitable<T> main) {
    check_not_worker();
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(*shards_.front()), std::move(main),
                          [&promise](std::exception_ptr error, auto... value) {
                            if (error) {
                              promise.set_exception(error);
                            } else {
                              promise.set_value(std::move(value)...);
                            }
                          });
    return future.get();
  }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // A shard's context, whose queued work can be dropped while every other shard still exists:
  // a dropped handler may hold the last reference to objects that live on several shards.
  class ShardContext : public boost::asio::io_context {
   public:
    explicit ShardContext(int concurrency_hint) : io_context(concurrency_hint) {}
    using io_context::shutdown;
  };

  Runtime(unsigned worker_threads, unsigned blocking_threads, std::vector<int> cpus);
  void start();
  void check_not_worker() const;

  std::vector<std::unique_ptr<ShardContext>> shards_;
  boost::asio::thread_pool pool_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> workers_;
  std::vector<int> cpus_;  // those the workers are pinned to, in turn; empty: not pinned
};

}  // namespace platform::runtime
