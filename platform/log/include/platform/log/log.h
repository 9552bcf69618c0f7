// Structured logging: events with a level, a target (a module path such as
// `vorn_coordinator::state`), a message and ordered named fields, optionally inside a span.
// One process-wide receiver is installed once with install(); before that, events go nowhere
// (test captures aside). Every function here is safe to call from any thread. enabled() is
// cheap, so costly fields can be skipped when nothing would be written.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log/filter.h"

namespace platform::log {

// Marks a span field whose value is recorded later; it is left out of output until then.
struct Empty {};
inline constexpr Empty empty{};

// A field value. Text is borrowed for the duration of the call that receives it (a moved-in
// std::string is owned); spans keep their own copies.
class Value {
 public:
  Value(Empty) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string_view(v == nullptr ? "" : v)) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(std::string&& v) : v_(std::move(v)) {}
  // An absent optional is an Empty value: the field is left out.
  Value(std::nullopt_t) {}
  template <typename T>
  Value(const std::optional<T>& v) : v_(v ? Value(*v).v_ : Storage{}) {}

  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string_view, std::string>;
  const Storage& storage() const noexcept { return v_; }
  bool is_empty() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  // The same value with its text copied into itself.
  Value owned() const;

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

namespace detail {
struct SpanData;
}

// A span: a name and ordered fields that every event inside it carries. A cheap shared
// handle; copies refer to the same span. record() may be called later, from any thread,
// and later events show the new value.
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {},
                const Span* parent = nullptr);
  // Sets a field, replacing an earlier value of the same name or appending a new field.
  void record(std::string_view name, Value value);
  const std::string& name() const;

  const std::shared_ptr<detail::SpanData>& data() const noexcept { return data_; }

 private:
  std::shared_ptr<detail::SpanData> data_;
};

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, const Span* span = nullptr);
// The same for a field list built at run time.
void event_with(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields, const Span* span = nullptr);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  event(Level::error, target, message, fields, span);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  event(Level::warn, target, message, fields, span);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  event(Level::info, target, message, fields, span);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  event(Level::debug, target, message, fields, span);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}, const Span* span = nullptr) {
  event(Level::trace, target, message, fields, span);
}

// Whether an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// The most verbose level any receiver can let through (none when everything is silenced);
// library bridges set their own verbosity from it.
std::optional<Level> most_verbose_enabled();

// Bridge for libraries' own log callbacks: one record, trailing line breaks removed, enters
// the same filter and output as an event without fields.
void library_record(Level level, std::string_view target, std::string_view text);

enum class Format { text, json };

struct Config {
  Filter filter = Filter::level(Level::info);
  Format format = Format::text;
  bool color = false;  // text only; decide with color_for_stderr()
  int fd = 2;          // standard error unless a test says otherwise
};

enum class InstallError { already_installed };
std::string_view message(InstallError error);

// Installs the process-wide receiver. Only the first call succeeds.
tl::expected<void, InstallError> install(Config config);

// The filter text to use: the value of VORN_LOG when it is valid UTF-8 and not blank after
// trimming white space, otherwise `default_filter`.
std::string filter_from_env(std::string_view default_filter);
// The same rule on a given value (absent = unset variable).
std::string choose_filter(std::optional<std::string_view> env_value,
                          std::string_view default_filter);
inline constexpr std::string_view filter_variable = "VORN_LOG";

// Text is coloured only on a terminal and only without NO_COLOR (an empty value counts).
constexpr bool should_color(bool is_terminal, bool no_color_present) {
  return is_terminal && !no_color_present;
}
// The rule applied to standard error and the current environment.
bool color_for_stderr();

// Test hook: while alive, every event passing `filter` is formatted (JSON lines by default,
// uncoloured text otherwise) and kept, whatever receiver is installed. An invalid filter is
// a broken test and throws.
class CaptureForTests {
 public:
  explicit CaptureForTests(std::string filter = "trace", bool json = true);
  ~CaptureForTests();
  CaptureForTests(const CaptureForTests&) = delete;
  CaptureForTests& operator=(const CaptureForTests&) = delete;

  std::vector<std::string> lines() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::log
