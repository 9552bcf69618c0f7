// The vorn-server process: one runtime, the command line, then either one administrative
// request or serving.
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/alloc/alloc.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/runtime.h"
#include "vorn/server/cli.h"
#include "vorn/server/logging.h"
#include "vorn/server/serve.h"

namespace {

namespace asio = boost::asio;
using namespace vorn::server;

// Each session and store holds descriptors; the soft limit is often far below what the
// system allows this user.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int report_main_result(const std::optional<std::string>& error) {
  if (!error) return 0;
  const std::string line = "error: " + *error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

asio::awaitable<int> run(Cli cli) {
  if (cli.command) {
    // The administrative path reads the settings only for the socket and installs no logging;
    // it prints its own "error: " line.
    auto admin = run_admin(std::move(cli.config), std::move(*cli.command));
    co_return co_await std::move(admin);
  }

  auto load_job =
      platform::runtime::spawn_blocking([path = cli.config] { return load_settings_file(path); });
  auto loaded = co_await std::move(load_job);
  if (!loaded) co_return report_main_result(loaded.error().message());
  if (!*loaded) co_return report_main_result(loaded->error().message());
  LoadedSettings settings = std::move(**loaded);

  const auto log = settings.config.log;
  if (auto installed = init_logging(log.level, log.format); !installed) {
    co_return report_main_result(installed.error().message());
  }

  auto serving = serve(std::move(settings));
  auto served = co_await std::move(serving);
  if (!served) {
    // Once logging is installed the event is the only report.
    platform::log::error("vorn_server", "server stopped", {{"error", served.error().message()}});
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::alloc::configure();
  raise_open_file_limit();
  // Parsing ends the process itself on usage errors, help and version.
  Cli cli = parse_command_line(argc, argv);
  auto runtime = platform::runtime::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    std::abort();
  }
  const int status = (*runtime)->block_on(run(std::move(cli)));
  std::fflush(stderr);
  return status;
}
