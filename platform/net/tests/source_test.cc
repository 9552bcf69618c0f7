#include "platform/net/source.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;

TEST(SourceKey, groups_ipv6_by_64_and_mapped_ipv4_as_ipv4) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      // An IPv6 /64 whose first bytes equal an IPv4 address is still another source.
      {"192.0.2.1", "c000:201::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(source_of(ip::make_address(c.a)) == source_of(ip::make_address(c.b)), c.same);
  }
}

TEST(SourceLimiter, caps_each_source_and_the_whole_and_gives_places_back) {
  auto limiter = SourceLimiter::create({.per_source = 2, .total = 3});
  const auto a = ip::make_address("10.0.0.1");
  const auto a_mapped = ip::make_address("::ffff:10.0.0.1");
  const auto b = ip::make_address("2001:db8::1");
  const auto b_same_64 = ip::make_address("2001:db8::2");
  const auto c = ip::make_address("10.0.0.3");

  auto a1 = limiter->try_acquire(a);
  auto a2 = limiter->try_acquire(a_mapped);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limiter->try_acquire(a)) << "per-source cap";
  auto b1 = limiter->try_acquire(b);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(limiter->try_acquire(c)) << "total cap";
  EXPECT_EQ(limiter->held(), 3u);

  a1.reset();
  EXPECT_EQ(limiter->held_by(a), 1u);
  auto b2 = limiter->try_acquire(b_same_64);
  ASSERT_TRUE(b2);
  EXPECT_FALSE(limiter->try_acquire(b)) << "the /64 is one source";

  // A moved slot gives its place back once.
  SourceLimiter::Slot moved = std::move(*b2);
  b2.reset();
  EXPECT_EQ(limiter->held_by(b), 2u);
  moved = SourceLimiter::Slot();
  EXPECT_EQ(limiter->held_by(b), 1u);
  EXPECT_EQ(limiter->held(), 2u);
}

TEST(SourceLimiter, a_refused_source_leaves_no_entry_and_the_limiter_outlives_no_slot) {
  std::optional<SourceLimiter::Slot> kept;
  {
    auto limiter = SourceLimiter::create({.per_source = 0, .total = 10});
    EXPECT_FALSE(limiter->try_acquire(ip::make_address("10.0.0.1")));
    EXPECT_EQ(limiter->held(), 0u);
    auto other = SourceLimiter::create({.per_source = 1, .total = 1});
    kept = other->try_acquire(ip::make_address("10.0.0.1"));
  }
  // The slot keeps its limiter alive; releasing it after the last other owner is safe.
  ASSERT_TRUE(kept && kept->held());
  kept.reset();
}

TEST(SourceLimiter, concurrent_acquires_never_pass_the_caps) {
  auto limiter = SourceLimiter::create({.per_source = 5, .total = 8});
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto source = ip::make_address_v4(static_cast<ip::address_v4::uint_type>(t % 2 + 1));
      for (int i = 0; i < 2000; ++i) {
        auto slot = limiter->try_acquire(source);
        if (slot) {
          ++granted;
          EXPECT_LE(limiter->held_by(source), 5u);
          EXPECT_LE(limiter->held(), 8u);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(limiter->held(), 0u);
}

}  // namespace
}  // namespace platform::net
