#include "platform/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/runtime/signals.h"

namespace platform::runtime {

namespace {
std::atomic<Runtime*> live_runtime{nullptr};
thread_local bool on_worker = false;

// What the calling thread may run on: a pinned or containerised process gets fewer CPUs than
// the machine has, and a worker per machine CPU would only take turns on them. Empty when the
// mask cannot be read.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPU worker `i` keeps to: a thread the kernel may move would, when one shard wakes the
// others for a fan-out, often be woken onto the waker's CPU and wait for it there, so shards
// meant to run side by side took turns. Processes start at different CPUs of the set, so that
// the first shards of several processes (where most of their work is) do not share one CPU.
std::optional<int> worker_cpu(const std::vector<int>& cpus, std::size_t workers, std::size_t i) {
  if (workers < 2 || workers > cpus.size()) return std::nullopt;
  const auto first = static_cast<std::size_t>(::getpid()) % cpus.size();
  return cpus[(first + i) % cpus.size()];
}
}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, std::vector<int> cpus)
    : pool_(blocking_threads), cpus_(std::move(cpus)) {
  // A hint of one thread: the scheduler never wakes another thread for this context.
  for (unsigned i = 0; i < worker_threads; ++i) {
    shards_.push_back(std::make_unique<ShardContext>(1));
  }
}

tl::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  std::vector<int> usable = usable_cpus();
  const unsigned cpus =
      usable.empty() ? std::max(1u, std::thread::hardware_concurrency()) : usable.size();
  const unsigned workers = options.worker_threads != 0 ? options.worker_threads : cpus;
  if (!options.pin_workers) usable.clear();
  const unsigned blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max(4u, cpus);
  try {
    install_process_signal_handling();
    std::unique_ptr<Runtime> runtime(new Runtime(workers, blocking, std::move(usable)));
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
      const std::optional<int> cpu = worker_cpu(cpus_, shards_.size(), i);
      workers_.emplace_back([io = shards_[i].get(), i, cpu] {
        on_worker = true;
        if (cpu) {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(*cpu, &set);
          // Best effort: a refused mask leaves the thread free to move, as before.
          (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        }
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
