// The serving process's logging set-up: which events pass (the default filter or VORN_LOG),
// text or JSON lines on standard error, and whether text is coloured. Installed once, before
// any serving task starts; the administration path never installs it.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/log/log.h"
#include "vorn/server/config.h"

namespace vorn::server {

struct LoggingError {
  std::string text;
  const std::string& message() const { return text; }
};

// "warn,vorn_server=<level>,vorn_coordinator=<level>,audit=info".
std::string default_log_filter(logging::Level level);

// The receiver's configuration for a filter text already chosen (VORN_LOG or the default, by
// platform::log's rule) and `color`, whether standard error may be coloured. Pure.
tl::expected<platform::log::Config, LoggingError> logging_config(std::string_view filter_text,
                                                                 logging::Format format,
                                                                 bool color);

// Installs the process-wide receiver, its filter from VORN_LOG through
// platform::log::filter_from_env with default_log_filter(level) as the fallback. Fails on a
// filter that does not parse ("invalid VORN_LOG: ...") or when a receiver is already installed.
tl::expected<void, LoggingError> init_logging(logging::Level level, logging::Format format);

}  // namespace vorn::server
