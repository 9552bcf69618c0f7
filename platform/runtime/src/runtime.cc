#include "platform/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include "platform/runtime/signals.h"

namespace platform::runtime {

namespace {
std::atomic<Runtime*> live_runtime{nullptr};
thread_local bool on_worker = false;
}  // namespace

Runtime::Runtime(unsigned blocking_threads) : io_(), pool_(blocking_threads) {}

tl::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned workers =
      options.worker_threads != 0 ? options.worker_threads : std::max(2u, hardware);
  const unsigned blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max(4u, hardware);
  try {
    install_process_signal_handling();
    std::unique_ptr<Runtime> runtime(new Runtime(blocking));
    runtime->start(workers);
    Runtime* expected = nullptr;
    if (!live_runtime.compare_exchange_strong(expected, runtime.get())) {
      return tl::unexpected(RuntimeError{"a runtime already exists in this process"});
    }
    return runtime;
  } catch (const std::exception& e) {
    return tl::unexpected(RuntimeError{e.what()});
  }
}

void Runtime::start(unsigned worker_threads) {
  guard_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor());
  try {
    for (unsigned i = 0; i < worker_threads; ++i) {
      workers_.emplace_back([this] {
        on_worker = true;
        io_.run();
      });
    }
  } catch (...) {
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    throw;
  }
}

Runtime::~Runtime() {
  Runtime* self = this;
  live_runtime.compare_exchange_strong(self, nullptr);
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
}

std::vector<boost::asio::any_io_executor> Runtime::shard_executors(unsigned limit) {
  unsigned n = worker_count();
  if (limit != 0) n = std::min(n, limit);
  return std::vector<boost::asio::any_io_executor>(n, executor());
}

Runtime* Runtime::current() { return live_runtime.load(std::memory_order_acquire); }

void Runtime::check_not_worker() const {
  if (on_worker) throw std::logic_error("block_on called from a runtime worker thread");
}

}  // namespace platform::runtime

#include "platform/runtime/blocking.h"

namespace platform::runtime {

boost::asio::thread_pool::executor_type blocking_executor() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) throw std::logic_error("spawn_blocking needs a live runtime");
  return runtime->blocking_pool().get_executor();
}

}  // namespace platform::runtime
