// RFC 3339 timestamps in UTC. The proleptic Gregorian calendar is computed here rather than
// through gmtime, so formatting makes no library call and needs no buffer of its own.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform::text {

// Whole seconds: "2026-01-02T03:04:05Z". RFC 3339 covers years 0 to 9999 only; callers that
// may go past them decide what to write instead.
std::string rfc3339_seconds(std::int64_t unix_seconds);

// With microseconds: "2026-01-02T03:04:05.123456Z". Times before 1970 count back from it, so
// -1 is "1969-12-31T23:59:59.999999Z".
std::string rfc3339_micros(std::int64_t unix_micros);

}  // namespace platform::text
