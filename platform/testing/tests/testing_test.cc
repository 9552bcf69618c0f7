// The shared test helpers: what a test relies on them for when something goes wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/testing/co_assert.h"
#include "platform/testing/io_threads.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace platform::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TempDir, is_removed_with_read_only_directories_inside) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // Copied out because the check runs after `dir` has been destroyed.
    kept = dir.path();
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    // Mode 0500 lets the owner list and enter a directory but not delete its entries. The outer
    // one can go first because the inner one stays reachable through it.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "a" / "b").c_str(), 0500), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(IoThreads, one_context_per_thread_keeps_each_executor_on_its_own_thread) {
  IoThreads threads(ContextPerThread{3});
  ASSERT_EQ(threads.size(), 3u);
  std::set<std::thread::id> seen;
  // Indexes 0 to 5 go round the three contexts twice, and `i + 3` reaches up to 8, so wrapping is
  // covered as well.
  for (std::size_t i = 0; i < 6; ++i) {
    auto id =
        asio::post(threads.executor(i), asio::use_future([] { return std::this_thread::get_id(); }))
            .get();
    seen.insert(id);
    // The same index modulo size is the same thread.
    EXPECT_EQ(id, asio::post(threads.executor(i + 3),
                             asio::use_future([] { return std::this_thread::get_id(); }))
                      .get());
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(threads.thread_cpu_seconds().size(), 3u);
}

TEST(IoThreads, run_rethrows_what_the_body_threw_and_reports_a_body_that_never_ends) {
  IoThreads io;
  // The `co_return` makes this lambda a coroutine, so the exception is raised inside the body and
  // not by the call that creates it.
  EXPECT_THROW(io.run([]() -> asio::awaitable<void> {
    throw std::logic_error("broken");
    co_return;
  }),
               std::logic_error);
  Event release;
  // Nothing sets `release` before this check ends, so only the one-second bound can end the run.
  EXPECT_THROW(io.run(
                   [&]() -> asio::awaitable<void> {
                     co_await co_wait_until([&] { return release.is_set(); });
                   },
                   1s),
               std::runtime_error);
  // Let the abandoned body end before the test's locals go.
  release.set();
}

TEST(Wait, answers_whether_the_condition_held_within_the_bound) {
  EXPECT_FALSE(wait_until([] { return false; }, 30ms));
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }));
  setter.join();

  IoThreads io;
  bool within = true;
  bool expired = false;
  io.run([&]() -> asio::awaitable<void> {
    // A zero bound must still test the condition once, so one that already holds counts as met.
    within = co_await co_wait_until([] { return true; }, 0ms);
    expired = !(co_await co_wait_until([] { return false; }, 30ms));
    // The plain gtest ASSERT macros contain a `return`, which a coroutine may not use.
    CO_ASSERT_TRUE(within);
  });
  EXPECT_TRUE(within);
  EXPECT_TRUE(expired);

  Event event;
  // No thread that could set the event exists yet, so this wait has to run out.
  EXPECT_FALSE(event.wait(10ms));
  std::thread raiser([&] { event.set(); });
  EXPECT_TRUE(event.wait());
  raiser.join();
  // A successful wait leaves the event set.
  EXPECT_TRUE(event.is_set());
}

}  // namespace
}  // namespace platform::testing
