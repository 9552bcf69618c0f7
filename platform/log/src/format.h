// The two line formats. Pure functions of an event, so tests can pin them down exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace platform::log::detail {

struct SpanData {
  std::string name;
  std::shared_ptr<const SpanData> parent;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, Value>> fields;  // owned values; Empty until recorded
};

struct EventView {
  std::int64_t unix_micros;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span;  // innermost, may be null
};

// One line each, ending in '\n'.
std::string format_json(const EventView& event);
std::string format_text(const EventView& event, bool color);

std::int64_t now_micros();

}  // namespace platform::log::detail
