// A server killed at any moment must start again on the record it last committed (or the one
// about to be committed), never on a broken file. Children are forked and killed with SIGKILL.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/testing/temp_dir.h"
#include "vorn/coordinator/rooms.h"
#include "vorn/coordinator/state.h"

namespace vorn::coordinator {
namespace {

using platform::testing::TempDir;

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

// The counter kept in the name of the only room.
std::uint64_t stored_counter(StateStore& store) {
  auto rooms = managed_rooms(store);
  if (!rooms || rooms->size() != 1) throw std::runtime_error("unexpected catalog");
  return std::stoull(rooms->front().name.substr(1));
}

// Gives the child's exit status when it ended on its own before the kill.
std::optional<int> kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::mt19937 seeded_generator() {
  const unsigned seed = std::random_device{}();
  std::cout << "random seed " << seed << "\n";
  return std::mt19937(seed);
}

TEST(StateCrashSafety, KilledWhileCommittingReopensOnTheLastOrNextRecord) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  {
    auto store = open_state_database(path, key);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(create_room(*store, std::nullopt, {"n0", std::nullopt}));
  }
  std::mt19937 random = seeded_generator();
  std::uniform_int_distribution<int> delay_us(2000, 40000);
  std::uint64_t last = 0;

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Tells the parent the child runs, so slow process start-up does not eat the delay.
      const std::uint64_t ready = 0;
      if (::write(pipe_fds[1], &ready, sizeof ready) != sizeof ready) ::_exit(5);
      auto store = open_state_database(path, key);
      if (!store) ::_exit(2);
      auto rooms = managed_rooms(*store);
      if (!rooms || rooms->size() != 1) ::_exit(3);
      const core::RoomId room_id = *core::RoomId::parse(rooms->front().room_id);
      for (std::uint64_t n = stored_counter(*store) + 1;; ++n) {
        if (!edit_room(*store, std::nullopt, room_id, {fmt::format("n{}", n), std::nullopt})) {
          ::_exit(4);
        }
        // Reported only once committed.
        if (::write(pipe_fds[1], &n, sizeof n) != sizeof n) ::_exit(5);
      }
    }
    ::close(pipe_fds[1]);
    std::uint64_t reported = 0;
    ASSERT_EQ(::read(pipe_fds[0], &reported, sizeof reported), sizeof reported);
    // Every other round lets the opening finish first, so most kills land inside commits
    // however slow the opening is; the others may land inside the opening.
    if (round % 2 == 1) {
      ASSERT_EQ(::read(pipe_fds[0], &reported, sizeof reported), sizeof reported);
      last = reported;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    EXPECT_EQ(kill_and_reap(child), std::nullopt) << "the child gave up on its own";
    while (::read(pipe_fds[0], &reported, sizeof reported) == sizeof reported) last = reported;
    ::close(pipe_fds[0]);

    auto store = open_state_database(path, key);
    ASSERT_NE(store, nullptr);
    const std::uint64_t found = stored_counter(*store);
    EXPECT_TRUE(found == last || found == last + 1) << "found " << found << ", last " << last;
    last = found;
  }
  EXPECT_GT(last, 0u) << "the child never committed";
}

TEST(StateCrashSafety, KilledFirstStartLeavesNoFileOrAFreshOne) {
  const CoordinatorKey key = new_key();
  std::mt19937 random = seeded_generator();
  std::uniform_int_distribution<int> delay_us(500, 120000);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto path = dir / "data" / "state.mdb";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(open_state_database(path, key) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const std::optional<int> status = kill_and_reap(child);
    EXPECT_TRUE(!status || *status == 0) << "the first start failed";

    auto store = open_state_database(path, key);
    ASSERT_NE(store, nullptr);
    auto guard = store->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->state, fresh_state(key));
  }
}

}  // namespace
}  // namespace vorn::coordinator
