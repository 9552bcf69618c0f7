/*
 * Checks which differences between two settings texts go beyond what a reload can apply. The
 * table-driven test compares variants with one base text through differs_beyond_reloadable; the
 * last two tests look at reloadable_keys_removed, which yields the parsed table without its
 * reloadable keys. Both calls return a result that may hold an error instead, so the tests assert
 * success or failure before they read either side.
 */
#include "vorn/server/reload.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::server {
namespace {

// Holds both kinds of key: name and the two access keys are reloadable, rooms and the log level
// are not.
constexpr const char* kBase = R"(# community
name = "Lobby"
rooms = "managed"

[access]
mode = "open"
invites_enabled = false

[log]
level = "info"
)";

TEST(ReloadTest, OnlyNonReloadableDifferencesCount) {
  struct Case {
    const char* name;
    const char* other;
    bool differs;
  };
  const Case cases[] = {
      {"identical", kBase, false},
      {"comments, order and inline tables do not count",
       R"(log = { level = "info" }
access = { invites_enabled = false, mode = "open" }
rooms = "managed"   # still managed
name = "Lobby")",
       false},
      {"name, limit, mode, password and invites are reloadable",
       R"(name = "Other"
max_connected_devices = 5
rooms = "managed"
[access]
mode = "protected"
password = "secret-one"
invites_enabled = true
[log]
level = "info")",
       false},
      {"password_env is reloadable too",
       R"(rooms = "managed"
[access]
password_env = "VORN_PASSWORD"
[log]
level = "info")",
       false},
      {"an access table of reloadable keys only equals no access table",
       R"(rooms = "managed"
[log]
level = "info")",
       false},
      {"log level", R"(name = "Lobby"
rooms = "managed"
[log]
level = "debug")",
       true},
      {"bootstrap secret", R"(name = "Lobby"
rooms = "managed"
[access]
bootstrap_secret = "first-admin"
[log]
level = "info")",
       true},
      {"rooms", R"(name = "Lobby"
rooms = [{ room_id = "0000000000000000000000000g", name = "A" }]
[log]
level = "info")",
       true},
      {"data directory", R"(name = "Lobby"
rooms = "managed"
data_dir = "elsewhere"
[log]
level = "info")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = differs_beyond_reloadable(c.other, kBase);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.differs);
  }
}

TEST(ReloadTest, IntegerAndFloatOfOneValueDiffer) {
  // 10 and 10.0 are equal as numbers, so the comparison has to respect the TOML type as well as
  // the value.
  auto result = differs_beyond_reloadable("[server]\nmax_connections = 10\n",
                                          "[server]\nmax_connections = 10.0\n");
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(ReloadTest, RemovesReloadableKeysAndAnEmptiedAccessTable) {
  auto table = reloadable_keys_removed(kBase);
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE(table->contains("name"));
  // Both keys of access in kBase are reloadable, so the table ends up empty and is dropped too. If
  // it stayed, a text without an access table would count as different.
  EXPECT_FALSE(table->contains("access"));
  EXPECT_TRUE(table->contains("rooms"));
  EXPECT_TRUE(table->contains("log"));
}

TEST(ReloadTest, SyntaxErrorIsReportedWithItsPosition) {
  auto table = reloadable_keys_removed("name = \n");
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().message().find("line 1"), std::string::npos) << table.error();
}

}  // namespace
}  // namespace vorn::server
