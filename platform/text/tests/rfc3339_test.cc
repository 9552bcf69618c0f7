#include "platform/text/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace platform::text {
namespace {

TEST(Rfc3339, CalendarEdges) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // a leap day of a 400-year century
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {1767323045, "2026-01-02T03:04:05Z"},
      {253402207200, "9999-12-30T22:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(rfc3339_seconds(c.seconds), c.text);
  }
}

TEST(Rfc3339, MicrosecondsCountBackBeforeTheEpoch) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1000000, "1969-12-31T23:59:59.000000Z"},
      {-1000001, "1969-12-31T23:59:58.999999Z"},
      {1767323045000006, "2026-01-02T03:04:05.000006Z"},
      {951782400999999, "2000-02-29T00:00:00.999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(rfc3339_micros(c.micros), c.text);
  }
}

// The calendar arithmetic against the C library over four centuries, one odd step at a time
// so every month, weekday and time of day comes up.
TEST(Rfc3339, AgreesWithGmtimeFrom1900To2300) {
  char expected[32];
  for (std::int64_t t = -2208988800; t < 10413792000; t += 86400 * 7 + 3607) {
    const auto seconds = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&seconds, &tm), nullptr);
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &tm);
    ASSERT_EQ(rfc3339_seconds(t), expected) << t;
  }
}

}  // namespace
}  // namespace platform::text
