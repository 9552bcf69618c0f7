#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "platform/testing/cpus.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using platform::testing::allowed_cpus;

TEST(Runtime, DefaultsToOneWorkerPerCpuTheProcessMayUseAndDrivesAnAsyncMain) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ((*runtime)->worker_count(), allowed_cpus().size());
  EXPECT_EQ(Runtime::current(), runtime->get());
  auto result = (*runtime)->block_on([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 5;
  }());
  EXPECT_EQ(result, 5);
}

// A pinned or containerised process: the runtime is made by a thread limited to a few CPUs,
// as a process started under taskset or a CPU-limited cgroup would be.
TEST(Runtime, SizesItselfFromTheCpusItMayRunOn) {
  const std::vector<int> cpus = allowed_cpus();
  for (const std::size_t limit : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    if (cpus.size() < limit) GTEST_SKIP() << "fewer CPUs than " << limit;
    unsigned workers = 0;
    std::thread limited([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < limit; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      auto runtime = Runtime::create();
      ASSERT_TRUE(runtime) << runtime.error().message();
      workers = (*runtime)->worker_count();
    });
    limited.join();
    EXPECT_EQ(workers, limit);
  }
}

TEST(Runtime, EachShardIsOneThreadOfItsOwn) {
  auto runtime = Runtime::create(RuntimeOptions{4, 1});
  ASSERT_TRUE(runtime);
  auto shards = (*runtime)->shard_executors();
  ASSERT_EQ(shards.size(), 4u);
  EXPECT_EQ((*runtime)->shard_executors(2).size(), 2u);
  auto per_shard =
      (*runtime)->block_on([&]() -> asio::awaitable<std::vector<std::set<std::thread::id>>> {
        auto seen = std::make_shared<std::vector<std::set<std::thread::id>>>(shards.size());
        auto mutex = std::make_shared<std::mutex>();
        TaskSet<> tasks((*runtime)->executor());
        for (int i = 0; i < 32; ++i) {
          const std::size_t shard = static_cast<std::size_t>(i) % shards.size();
          tasks.spawn_on(shards[shard],
                         [](auto seen, auto mutex, std::size_t shard) -> asio::awaitable<void> {
                           std::this_thread::sleep_for(1ms);
                           std::lock_guard lock(*mutex);
                           (*seen)[shard].insert(std::this_thread::get_id());
                           co_return;
                         }(seen, mutex, shard));
        }
        while (auto outcome = co_await tasks.join_next()) {
        }
        co_return *seen;
      }());
  // Every task of a shard ran on that shard's one thread, and no two shards share one.
  std::set<std::thread::id> all;
  for (const auto& threads : per_shard) {
    EXPECT_EQ(threads.size(), 1u);
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), shards.size());
}

// The CPUs each shard's thread may run on, read on the thread itself.
std::vector<std::set<int>> shard_cpus(Runtime& runtime) {
  std::vector<std::set<int>> masks;
  for (auto& shard : runtime.shard_executors()) {
    std::promise<std::set<int>> mask;
    asio::post(shard, [&mask] {
      cpu_set_t set;
      CPU_ZERO(&set);
      std::set<int> cpus;
      if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
        }
      }
      mask.set_value(cpus);
    });
    masks.push_back(mask.get_future().get());
  }
  return masks;
}

// A thread free to move was often woken onto the CPU of the shard that woke it, and the two
// took turns: each worker keeps to a CPU of its own, one of those the process may use, unless
// there are more workers than CPUs or pinning is turned off.
TEST(Runtime, EachWorkerKeepsToACpuOfItsOwnAmongThoseTheProcessMayUse) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU";
  const std::set<int> allowed(cpus.begin(), cpus.end());
  {
    auto runtime = Runtime::create(RuntimeOptions{2, 1});
    ASSERT_TRUE(runtime);
    const auto masks = shard_cpus(**runtime);
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& mask : masks) {
      ASSERT_EQ(mask.size(), 1u);
      EXPECT_TRUE(allowed.contains(*mask.begin()));
    }
    EXPECT_NE(*masks[0].begin(), *masks[1].begin());
  }
  {
    RuntimeOptions unpinned{2, 1};
    unpinned.pin_workers = false;
    auto runtime = Runtime::create(unpinned);
    ASSERT_TRUE(runtime);
    for (const auto& mask : shard_cpus(**runtime)) EXPECT_EQ(mask, allowed);
  }
  {
    auto runtime = Runtime::create(RuntimeOptions{static_cast<unsigned>(cpus.size() + 1), 1});
    ASSERT_TRUE(runtime);
    for (const auto& mask : shard_cpus(**runtime)) EXPECT_EQ(mask, allowed);
  }
}

TEST(Runtime, AnExceptionOutOfMainReachesTheCaller) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  EXPECT_THROW((*runtime)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("serve failed");
    co_return;
  }()),
               std::runtime_error);
}

// Frames still suspended when the runtime goes are destroyed in no particular order; owners
// of pending reads, task sets and queue waits must not touch what is already gone.
TEST(Runtime, DestroyingTheRuntimeWithWorkStillPendingIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = Runtime::create(RuntimeOptions{4, 1});
    ASSERT_TRUE(runtime);
    (*runtime)->block_on([](Runtime& rt) -> asio::awaitable<void> {
      auto [tx, rx] = make_queue<int>(1);
      auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](Runtime& rt, std::shared_ptr<Receiver<int>> rx,
               Sender<int> tx) -> asio::awaitable<void> {
              TaskSet<> tasks(rt.executor());
              tasks.spawn([](Sender<int> tx) -> asio::awaitable<void> {
                for (;;) co_await tx.send(1);
              }(tx));
              BackgroundRead<int> read([rx]() -> asio::awaitable<int> {
                auto item = co_await rx->recv();
                co_await sleep_for(std::chrono::microseconds(100));
                co_return item.value_or(0);
              });
              CancellationToken never;
              for (;;) {
                co_await read.start();
                auto next = co_await biased_select(never.on_cancelled(), read.on_result());
                (void)next;
              }
            }(rt, shared_rx, tx),
            asio::detached);
      }
      co_await sleep_for(2ms);
    }(**runtime));
    runtime->reset();
  }
}

TEST(Runtime, OnlyOneRuntimeAtATime) {
  auto first = Runtime::create();
  ASSERT_TRUE(first);
  auto second = Runtime::create();
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message().empty());
  first->reset();
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_TRUE(Runtime::create());
}

}  // namespace
}  // namespace platform::runtime
