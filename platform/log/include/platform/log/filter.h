// Log levels and the per-target level filter. A filter is a comma-separated list of
// directives, each a bare level (for targets no other directive matches) or `target=level`.
// A target directive matches that target and its `::` children; the longest matching target
// wins, and among equal ones the last. `off` silences. Targets that nothing matches, with no
// bare level given, get `error`, so failures stay visible. Immutable once parsed; share freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace platform::log {

enum class Level { error, warn, info, debug, trace };  // error is the most severe

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);
// Case-insensitive level word ("warning" is accepted too).
std::optional<Level> parse_level(std::string_view word);

// The parser's error text, ready to follow "invalid VORN_LOG: ".
struct FilterError {
  std::string text;
  const std::string& message() const { return text; }
};

class Filter {
 public:
  static tl::expected<Filter, FilterError> parse(std::string_view text);
  // Lets everything through up to `level`.
  static Filter level(Level level);

  bool enabled(Level level, std::string_view target) const;
  std::optional<Level> most_verbose() const;

 private:
  // -1 is off; otherwise the most verbose Level allowed, as an int.
  struct Directive {
    std::string target;
    int max;
  };
  std::vector<Directive> directives_;  // sorted: longer targets first, later first among equals
  int default_max_ = 0;
};

}  // namespace platform::log
