#include "platform/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include "platform/runtime/signals.h"

namespace platform::runtime {

namespace {
std::atomic<Runtime*> live_runtime{nullptr};
thread_local bool on_worker = false;

// What the calling thread may run on: a pinned or containerised process gets fewer CPUs than
// the machine has, and a worker per machine CPU would only take turns on them.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads) : pool_(blocking_threads) {
  // A hint of one thread: the scheduler never wakes another thread for this context.
  for (unsigned i = 0; i < worker_threads; ++i) {
    shards_.push_back(std::make_unique<ShardContext>(1));
  }
}

tl::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  const unsigned cpus = usable_cpus();
  const unsigned workers = options.worker_threads != 0 ? options.worker_threads : cpus;
  const unsigned blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max(4u, cpus);
  try {
    install_process_signal_handling();
    std::unique_ptr<Runtime> runtime(new Runtime(workers, blocking));
    runtime->start();
    Runtime* expected = nullptr;
    if (!live_runtime.compare_exchange_strong(expected, runtime.get())) {
      return tl::unexpected(RuntimeError{"a runtime already exists in this process"});
    }
    return runtime;
  } catch (const std::exception& e) {
    return tl::unexpected(RuntimeError{e.what()});
  }
}

void Runtime::start() {
  for (auto& shard : shards_) guards_.emplace_back(shard->get_executor());
  try {
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      workers_.emplace_back([io = shards_[i].get(), i] {
        on_worker = true;
        // Named, so per-thread figures (top -H, /proc/<pid>/task) tell the shards apart.
        const std::string name = "shard " + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        io->run();
      });
    }
  } catch (...) {
    for (auto& shard : shards_) shard->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    throw;
  }
}

Runtime::~Runtime() {
  Runtime* self = this;
  live_runtime.compare_exchange_strong(self, nullptr);
  guards_.clear();
  for (auto& shard : shards_) shard->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // Every shard's queued work goes while all shards (and their services) still exist.
  for (auto& shard : shards_) shard->shutdown();
  pool_.stop();
  pool_.join();
}

std::vector<boost::asio::any_io_executor> Runtime::shard_executors(unsigned limit) {
  unsigned n = worker_count();
  if (limit != 0) n = std::min(n, limit);
  std::vector<boost::asio::any_io_executor> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(shards_[i]->get_executor());
  return out;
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
