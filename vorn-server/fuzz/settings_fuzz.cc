// Fuzzes the settings reader: the input is a settings file, loaded, resolved and validated as
// serving and `admin` do, with the [server] table's derived records and the reload comparison.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/server/config.h"
#include "vorn/server/reload.h"

namespace {

constexpr std::string_view kSecret = "correct horse battery";

// A fixed environment: one variable of each kind of value a secret may come from.
std::optional<std::string> environment(std::string_view name) {
  if (name == "VORN_PASSWORD") return std::string(kSecret);
  if (name == "VORN_EMPTY") return std::string();
  if (name == "VORN_LONG") {
    std::string value;
    while (value.size() <= 1024) value += kSecret;
    return value;
  }
  return std::nullopt;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "settings: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = vorn::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = "/etc/vorn/vorn-server.toml";

  (void)server::admin_socket_path(text, path);
  // No message repeats a secret taken from the environment.
  if (auto access = server::resolve_access(text, path, environment);
      !access && access.error().message().find(kSecret) != std::string::npos &&
      text.find(kSecret) == std::string_view::npos) {
    fail("a message holds the environment's secret");
  }
  auto loaded = server::load_config(text, path);
  if (loaded && loaded->server) {
    const server::ServerSettings& settings = *loaded->server;
    (void)settings.origin_url();
    (void)settings.stable_listener();
    (void)settings.advertised_services();
    const std::string defaults[] = {"https://relay.example/"};
    (void)server::bootstrap_document(settings, defaults);
  }

  // Settings a reload would take never differ from themselves.
  if (!loaded) return 0;
  if (auto differs = server::differs_beyond_reloadable(text, text); !differs || *differs) {
    fail("the settings differ from themselves beyond the reloadable keys");
  }
  return 0;
}
