/*
 * Turns the requested level and output format into a log configuration and installs it for the
 * process. The level yields a default filter text, which goes through the environment lookup
 * before it is parsed and joined with the format and colour. A filter that does not parse and a
 * failed install both come back as LoggingError text.
 */
#include "vorn/server/logging.h"

namespace vorn::server {

namespace log = platform::log;

std::string default_log_filter(logging::Level level) {
  const std::string name(log::level_name(level));
  // Only the two vorn targets follow the level. A level named debug gives
  // "warn,vorn_server=debug,vorn_coordinator=debug,audit=info", so audit keeps info even when the
  // level is quieter.
  return "warn,vorn_server=" + name + ",vorn_coordinator=" + name + ",audit=info";
}

tl::expected<log::Config, LoggingError> logging_config(std::string_view filter_text,
                                                       logging::Format format, bool color) {
  auto filter = log::Filter::parse(filter_text);
  if (!filter) {
    return tl::unexpected(LoggingError{"invalid " + std::string(log::filter_variable) + ": " +
                                       filter.error().message()});
  }
  log::Config config;
  config.filter = std::move(*filter);
  config.format = format == logging::Format::json ? log::Format::json : log::Format::text;
  // JSON output stays uncoloured even when stderr would accept colour.
  config.color = config.format == log::Format::text && color;
  return config;
}

tl::expected<void, LoggingError> init_logging(logging::Level level, logging::Format format) {
  auto config = logging_config(log::filter_from_env(default_log_filter(level)), format,
                               log::color_for_stderr());
  if (!config) return tl::unexpected(std::move(config.error()));
  // Library records (GnuTLS, ngtcp2) reach this receiver through log::library_record, which
  // applies the same filter; their bridges read the filter's verbosity when they start.
  if (auto installed = log::install(std::move(*config)); !installed) {
    return tl::unexpected(LoggingError{"failed to install the log subscriber: " +
                                       std::string(log::message(installed.error()))});
  }
  return {};
}

}  // namespace vorn::server
