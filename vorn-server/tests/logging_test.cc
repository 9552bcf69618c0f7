/*
 * Checks how a log filter string is built from the configured level, how an environment value can
 * take its place, and how the result becomes a logging configuration. The table test passes the
 * output of default_log_filter through platform::log::choose_filter into logging_config, then asks
 * the parsed filter about single level and target pairs. The other tests call the two vorn
 * functions directly, without an environment value.
 */
#include "vorn/server/logging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::server {
namespace {

using platform::log::Level;

// The leading bare warn is the fallback for targets without an entry. Only the two package entries
// follow the argument, so debug changes both of them while audit stays at info.
TEST(LoggingTest, DefaultFilterNamesTheLevelForBothPackagesAndKeepsAuditAtInfo) {
  EXPECT_EQ(default_log_filter(Level::info),
            "warn,vorn_server=info,vorn_coordinator=info,audit=info");
  EXPECT_EQ(default_log_filter(Level::debug),
            "warn,vorn_server=debug,vorn_coordinator=debug,audit=info");
}

TEST(LoggingTest, FilterChoiceFromTheSettingsAndTheVariable) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    const char* name;
    Level configured;
    std::optional<std::string> env;
    std::vector<Probe> probes;
  };
  // An entry also covers the modules below its name: vorn_server=debug passes vorn_server::reload
  // at debug. With vorn_server=trace alone there is no bare level, so vorn_coordinator passes
  // error but not warn.
  const std::vector<Case> cases = {
      {"unset, debug: own packages down to debug, others from warn",
       Level::debug,
       std::nullopt,
       {{Level::debug, "vorn_server::reload", true},
        {Level::debug, "vorn_coordinator::connection", true},
        {Level::trace, "vorn_server", false},
        {Level::info, "platform::endpoint", false},
        {Level::warn, "platform::endpoint", true},
        {Level::info, "audit", true},
        {Level::debug, "audit", false}}},
      {"level error still shows audit",
       Level::error,
       std::nullopt,
       {{Level::info, "audit", true}, {Level::warn, "vorn_server", false}}},
      {"blank value counts as unset",
       Level::info,
       " \t\n ",
       {{Level::info, "vorn_server", true}, {Level::info, "audit", true}}},
      {"a trimmed directive replaces the whole default",
       Level::info,
       "  vorn_server=trace  ",
       {{Level::trace, "vorn_server::reload", true},
        {Level::info, "audit", false},
        {Level::warn, "vorn_coordinator", false},
        {Level::error, "vorn_coordinator", true}}},
      {"invalid UTF-8 counts as unset",
       Level::info,
       std::string("vorn_server=trace\xff"),
       {{Level::trace, "vorn_server", false}, {Level::info, "vorn_server", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> env;
    // The view borrows the string held in cases, which outlives the calls below.
    if (c.env) env = *c.env;
    auto config =
        logging_config(platform::log::choose_filter(env, default_log_filter(c.configured)),
                       logging::Format::text, false);
    ASSERT_TRUE(config) << config.error().message();
    for (const auto& probe : c.probes) {
      EXPECT_EQ(config->filter.enabled(probe.level, probe.target), probe.passes)
          << probe.target << " at " << platform::log::level_name(probe.level);
    }
  }
}

TEST(LoggingTest, UnparsableVariableIsRefusedWithItsName) {
  auto config = logging_config("vorn_server=loud", logging::Format::text, false);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("invalid VORN_LOG: "))
      << config.error().message();
  // Demands that some reason follows the prefix, without fixing the parser's wording.
  EXPECT_GT(config.error().message().size(), std::string("invalid VORN_LOG: ").size());
}

TEST(LoggingTest, ColourOnlyForTextOutput) {
  struct Case {
    logging::Format format;
    bool terminal_colour;
    bool coloured;
    platform::log::Format output;
  };
  // Colour needs both text output and a terminal that allows it: json with terminal_colour true
  // still ends up uncoloured.
  for (const Case& c : {Case{logging::Format::text, true, true, platform::log::Format::text},
                        Case{logging::Format::text, false, false, platform::log::Format::text},
                        Case{logging::Format::json, true, false, platform::log::Format::json}}) {
    auto config = logging_config(default_log_filter(Level::info), c.format, c.terminal_colour);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->color, c.coloured);
    EXPECT_EQ(config->format, c.output);
  }
}

}  // namespace
}  // namespace vorn::server
