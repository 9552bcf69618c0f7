/*
 * Turns filter text into numeric limits and decides whether an event of some level and target
 * passes. A larger number is more verbose and -1 admits nothing, so each decision is one integer
 * comparison. Parsing orders the target directives so that the lookup can stop at its first match,
 * and the default limit applies when none matches. The first bad directive fails the whole parse.
 */
#include "platform/log/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace platform::log {
namespace {

constexpr int kOff = -1;

std::string_view trim(std::string_view text) {
  // The cast matters: isspace() is undefined for a negative char, which bytes from 0x80 up may be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An unknown word gives nullopt, which callers must keep apart from "off", a valid result of -1.
std::optional<int> parse_max(std::string_view word) {
  if (iequals(word, "off")) return kOff;
  if (auto level = parse_level(word)) return static_cast<int>(*level);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// "net" matches "net" and "net::tcp" but not "network", where the rest is "work".
bool matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warn:
      return "warn";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "trace";
}

std::optional<Level> parse_level(std::string_view word) {
  for (auto level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    if (iequals(word, level_name(level))) return level;
  }
  if (iequals(word, "warning")) return Level::warn;
  return std::nullopt;
}

tl::expected<Filter, FilterError> Filter::parse(std::string_view text) {
  Filter filter;
  std::vector<Directive> directives;
  std::size_t start = 0;
  // With <= a text ending in a comma gets one last, empty piece. For "info,net=debug" start goes
  // 0, 5, 15 and the loop ends, as the size is 14.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;  // tolerate "a,,b" and a trailing comma

    // The split is at the first '=', so "a=b=c" has target "a" and the level word "b=c", which is
    // refused.
    auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      auto max = parse_max(directive);
      if (!max) {
        return tl::unexpected(FilterError{
            fmt::format("invalid directive \"{}\": expected a level or target=level", directive)});
      }
      // A later bare level overwrites an earlier one.
      filter.default_max_ = *max;
      continue;
    }
    auto target = trim(directive.substr(0, equals));
    auto word = trim(directive.substr(equals + 1));
    if (target.empty()) {
      return tl::unexpected(
          FilterError{fmt::format("invalid directive \"{}\": missing target", directive)});
    }
    if (!valid_target(target)) {
      return tl::unexpected(FilterError{
          fmt::format("invalid directive \"{}\": invalid target \"{}\"", directive, target)});
    }
    if (word.empty()) {
      return tl::unexpected(
          FilterError{fmt::format("invalid directive \"{}\": missing level", directive)});
    }
    auto max = parse_max(word);
    if (!max) {
      return tl::unexpected(FilterError{
          fmt::format("invalid directive \"{}\": invalid level \"{}\"", directive, word)});
    }
    directives.push_back({std::string(target), *max});
  }
  // Later directives override earlier ones for the same target, so look at them first.
  std::reverse(directives.begin(), directives.end());
  // Stability keeps the reversed order among equal lengths: "net=info,net=debug" leaves debug in
  // front, so it wins.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(directives);
  return filter;
}

Filter Filter::level(Level level) {
  Filter filter;
  filter.default_max_ = static_cast<int>(level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int wanted = static_cast<int>(level);
  for (const auto& directive : directives_) {
    // The first match is final even when it refuses; a shorter target or the default is not
    // consulted.
    if (matches(directive.target, target)) return wanted <= directive.max;
  }
  return wanted <= default_max_;
}

std::optional<Level> Filter::most_verbose() const {
  int max = default_max_;
  // An upper bound over all targets: "error,net=debug" gives debug, though most targets stop at
  // error. Only when every limit is off is there no level.
  for (const auto& directive : directives_) max = std::max(max, directive.max);
  if (max == kOff) return std::nullopt;
  return static_cast<Level>(max);
}

}  // namespace platform::log
