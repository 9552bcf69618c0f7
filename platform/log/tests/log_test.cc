#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::log {
namespace {

// The timestamp varies; everything after it is fixed.
std::string after_timestamp(const std::string& line) {
  auto pos = line.find("Z\"");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

TEST(Log, CaptureKeepsJsonLinesInMemberOrder) {
  CaptureForTests capture;
  std::string path = "/var/lib/vorn";
  error("vorn_coordinator::state", "failed to create private directory",
        {{"directory", path}, {"error", std::string("Permission denied")}, {"code", 13}});
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("{\"timestamp\":\"")) << lines[0];
  EXPECT_EQ(after_timestamp(lines[0]),
            ",\"level\":\"ERROR\",\"message\":\"failed to create private directory\","
            "\"directory\":\"/var/lib/vorn\",\"error\":\"Permission denied\",\"code\":13,"
            "\"target\":\"vorn_coordinator::state\"}");
}

}  // namespace
}  // namespace platform::log
