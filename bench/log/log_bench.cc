// The cost of an event that the filter drops (the common case for debug and trace calls) and
// of one written as JSON or text.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "platform/log/log.h"

namespace {

using namespace platform::log;

void InstallOnce(Format format) {
  static const bool installed = [format] {
    auto filter = Filter::parse("warn,vorn_server=info,vorn_coordinator=info,audit=info");
    return install({*filter, format, false, ::open("/dev/null", O_WRONLY)}).has_value();
  }();
  (void)installed;
}

void FilteredOutEvent(benchmark::State& state) {
  InstallOnce(Format::json);
  std::string device = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    debug("vorn_coordinator::connection", "frame received", {{"device_id", device}, {"len", 42}});
  }
}
BENCHMARK(FilteredOutEvent);

void WrittenEventInSpan(benchmark::State& state) {
  InstallOnce(Format::json);
  Span span("connection", {{"connection_id", 12}, {"device_id", "0123456789abcdef"}});
  for (auto _ : state) {
    info("vorn_coordinator::connection", "session opened",
         {{"session_id", 7}, {"nickname", "alice"}}, &span);
  }
}
BENCHMARK(WrittenEventInSpan);

}  // namespace
