#include "platform/alloc/alloc.h"

#include <gtest/gtest.h>
#include <mimalloc.h>

#include <cstdlib>

namespace platform::alloc {
namespace {

TEST(Allocator, KeepsFreedMemoryUnlessTheEnvironmentSaysOtherwise) {
  if (std::getenv("MIMALLOC_ALLOW_DECOMMIT") != nullptr) GTEST_SKIP() << "set outside the test";
  ASSERT_TRUE(returns_freed_memory()) << "mimalloc's own default";
  configure();
  EXPECT_FALSE(returns_freed_memory());

  // An operator's explicit choice is left alone.
  mi_option_enable(mi_option_allow_decommit);
  ::setenv("MIMALLOC_ALLOW_DECOMMIT", "1", 1);
  configure();
  EXPECT_TRUE(returns_freed_memory());
  ::unsetenv("MIMALLOC_ALLOW_DECOMMIT");
}

}  // namespace
}  // namespace platform::alloc
