#include "platform/log/filter.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace platform::log {
namespace {

TEST(Filter, DirectiveTable) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      // A bare level covers every target nothing else matches.
      {"info", Level::info, "anything", true},
      {"info", Level::debug, "anything", false},
      {"INFO", Level::info, "anything", true},
      // The default filter of the server.
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::debug, "vorn_server",
       true},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::debug,
       "vorn_coordinator::state", true},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::trace,
       "vorn_coordinator::state", false},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::info, "audit", true},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::debug, "audit", false},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::info,
       "platform::endpoint", false},
      {"warn,vorn_server=debug,vorn_coordinator=debug,audit=info", Level::warn,
       "platform::endpoint", true},
      {"error,audit=info", Level::info, "audit", true},
      // Children match at a "::" boundary only.
      {"vorn_server=trace", Level::trace, "vorn_server::stable::inner", true},
      {"off,vorn_server=trace", Level::error, "vorn_server_extra", false},
      {"off,vorn_server=trace", Level::error, "vorn_serve", false},
      // The most specific directive wins, wherever it stands.
      {"vorn_server::http=error,vorn_server=trace", Level::debug, "vorn_server::http", false},
      {"vorn_server=trace,vorn_server::http=error", Level::debug, "vorn_server::http::conn", false},
      {"vorn_server=trace,vorn_server::http=error", Level::debug, "vorn_server::tls", true},
      // Among equal targets the later directive wins.
      {"audit=off,audit=info", Level::info, "audit", true},
      {"audit=info,audit=off", Level::error, "audit", false},
      // off silences; unmatched targets without a bare level keep errors only.
      {"off", Level::error, "vorn_server", false},
      {"vorn_server=off", Level::error, "vorn_server", false},
      {"vorn_server=trace", Level::error, "platform::kv", true},
      {"vorn_server=trace", Level::warn, "platform::kv", false},
      {"", Level::error, "x", true},
      // White space around directives and an empty directive are tolerated.
      {" warn , audit = info ,", Level::info, "audit", true},
      {"info,,debug", Level::debug, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << '"' << c.filter << "\" " << level_name(c.level) << ' ' << c.target);
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error().message();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

TEST(Filter, InvalidDirectivesAreReported) {
  struct Case {
    const char* filter;
    const char* error;
  };
  const Case cases[] = {
      {"loud", "invalid directive \"loud\": expected a level or target=level"},
      {"vorn_server=loud", "invalid directive \"vorn_server=loud\": invalid level \"loud\""},
      {"vorn_server=", "invalid directive \"vorn_server=\": missing level"},
      {"=info", "invalid directive \"=info\": missing target"},
      {"a=b=c", "invalid directive \"a=b=c\": invalid level \"b=c\""},
      {"vorn server=info",
       "invalid directive \"vorn server=info\": invalid target \"vorn server\""},
      {"info,audit=sometimes",
       "invalid directive \"audit=sometimes\": invalid level \"sometimes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto filter = Filter::parse(c.filter);
    ASSERT_FALSE(filter.has_value());
    EXPECT_EQ(filter.error().message(), c.error);
  }
}

TEST(Filter, MostVerboseLevelCoversEveryDirective) {
  EXPECT_EQ(Filter::parse("warn,vorn_server=debug,audit=info")->most_verbose(), Level::debug);
  EXPECT_EQ(Filter::parse("error")->most_verbose(), Level::error);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::parse("off,vorn_server=trace")->most_verbose(), Level::trace);
}

TEST(Filter, LevelWords) {
  for (auto level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    EXPECT_EQ(parse_level(level_name(level)), level);
  }
  EXPECT_EQ(parse_level("Warning"), Level::warn);
  EXPECT_EQ(parse_level("off"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
}

TEST(FilterFromEnvironment, ChoosesTheVariableOnlyWhenUsable) {
  const std::string fallback = "warn,vorn_server=info,vorn_coordinator=info,audit=info";
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, fallback},
      {"empty", "", fallback},
      {"spaces only", "   \t\n", fallback},
      {"unicode spaces only", "\u00a0\u3000\u2028", fallback},
      {"trimmed", "  vorn_server=trace  ", "vorn_server=trace"},
      {"unicode trimmed", "\u2003debug\u00a0", "debug"},
      {"inner spaces kept", " warn, audit=info ", "warn, audit=info"},
      {"not UTF-8", "vorn_server=trace\xff", fallback},
      {"overlong UTF-8", "\xc0\xa0trace", fallback},
      {"invalid level still chosen", "vorn_server=loud", "vorn_server=loud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_filter(c.value, fallback), c.expected);
  }

  ::setenv("VORN_LOG", " audit=trace ", 1);
  EXPECT_EQ(filter_from_env(fallback), "audit=trace");
  ::unsetenv("VORN_LOG");
  EXPECT_EQ(filter_from_env(fallback), fallback);
}

TEST(Colour, OnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(should_color(true, false));
  EXPECT_FALSE(should_color(true, true));
  EXPECT_FALSE(should_color(false, false));
  EXPECT_FALSE(should_color(false, true));
  ::setenv("NO_COLOR", "", 1);  // present though empty
  EXPECT_FALSE(color_for_stderr());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace platform::log
