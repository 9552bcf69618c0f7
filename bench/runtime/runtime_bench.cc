// Throughput of the paths every control message takes: a bounded queue hand-off between two
// tasks (the inbox and the outgoing queues), one biased select round, and a blocking job.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/runtime/blocking.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"

namespace {

namespace asio = boost::asio;
using namespace platform::runtime;

Runtime& shared_runtime() {
  static std::unique_ptr<Runtime> runtime = [] {
    auto created = Runtime::create();
    if (!created) std::abort();
    return std::move(*created);
  }();
  return *runtime;
}

// Items per second through a queue of 64 with `producers` waiting senders and one receiver.
void QueueHandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kItems = 20000;
  Runtime& rt = shared_runtime();
  for (auto _ : state) {
    rt.block_on([](Runtime& rt, int producers) -> asio::awaitable<void> {
      auto [tx, rx] = make_queue<int>(64);
      TaskSet<> tasks(rt.executor());
      for (int p = 0; p < producers; ++p) {
        tasks.spawn([](Sender<int> tx, int n) -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            auto sent = co_await tx.send(i);
            if (!sent) co_return;
          }
        }(tx, kItems / producers));
      }
      { auto last = std::move(tx); }
      int received = 0;
      while (auto item = co_await rx.recv()) ++received;
      benchmark::DoNotOptimize(received);
      while (auto outcome = co_await tasks.join_next()) {
      }
    }(rt, producers));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(QueueHandOff)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// One round of the run loop's choice (token, then inbox) with an item always waiting.
void BiasedSelectRound(benchmark::State& state) {
  Runtime& rt = shared_runtime();
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    rt.block_on([]() -> asio::awaitable<void> {
      CancellationToken token;
      auto [tx, rx] = make_queue<int>(64);
      for (int i = 0; i < kRounds; ++i) {
        (void)tx.try_send(i);
        auto next = co_await biased_select(token.on_cancelled(), rx.on_recv());
        benchmark::DoNotOptimize(next);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BiasedSelectRound)->UseRealTime();

void BlockingJobRoundTrip(benchmark::State& state) {
  Runtime& rt = shared_runtime();
  constexpr int kJobs = 1000;
  for (auto _ : state) {
    rt.block_on([]() -> asio::awaitable<void> {
      for (int i = 0; i < kJobs; ++i) {
        auto job = spawn_blocking([i] { return i; });
        auto result = co_await std::move(job);
        benchmark::DoNotOptimize(result);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BlockingJobRoundTrip)->UseRealTime();

}  // namespace
