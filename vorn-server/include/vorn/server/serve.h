// Serving: reading the settings file for a serving process, and the serve sequence that turns
// the loaded settings into a running server (identity key, community state, management
// socket, shutdown listener, coordinator host, reload) and stops it in order. `serve` runs in
// the process's main task and owns everything it creates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"
#include "platform/runtime/cancel.h"
#include "vorn/coordinator/coordinator_config.h"
#include "vorn/server/config.h"

namespace vorn::server {

// Why serving could not start or stopped; the message is what the operator sees.
struct ServeError {
  std::string text;
  const std::string& message() const { return text; }
};

// The whole file as UTF-8 text; "failed to read {path}: {reason}" with the path as given.
// Blocking.
SettingsResult<platform::crypto::SecretString> read_settings_text(
    const std::filesystem::path& path);

// Reads, loads and resolves the settings file for serving. Blocking.
SettingsResult<LoadedSettings> load_settings_file(const std::filesystem::path& path);

// "managed", "configured" or "personal".
std::string_view catalog_name(const coordinator::CoordinatorConfig& config);

// The INFO event "vorn server starting".
void start_log(std::span<const std::uint8_t, 32> public_key, const std::filesystem::path& state,
               const coordinator::CoordinatorConfig& config, const ResolvedAccess& access);

// Waits for an interrupt or termination signal (or a failure to listen for them, logged as
// "shutdown signal listener failed") and then cancels `shutdown`.
boost::asio::awaitable<void> run_shutdown_listener(platform::runtime::CancellationToken shutdown);

// Serves until a shutdown signal or a failure. Without a [server] table the coordinator host
// and the management listener run side by side; with one the stable server runs and is
// stopped in order.
boost::asio::awaitable<tl::expected<void, ServeError>> serve(LoadedSettings settings);

}  // namespace vorn::server
