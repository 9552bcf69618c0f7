// Time in the endpoint's tests. sleep_for paces a test's own traffic (a writer that pauses, a
// peer that moves); it never stands in for waiting on what a test asserts: that is what the
// shared wait_until and co_wait_until are for.
#pragma once

#include "platform/runtime/time.h"
#include "platform/testing/wait.h"

namespace platform::endpoint::testing {

using platform::runtime::sleep_for;
using platform::testing::co_wait_until;
using platform::testing::wait_until;

}  // namespace platform::endpoint::testing
