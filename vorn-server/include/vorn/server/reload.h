// Configuration reload on a hang-up signal: the settings file is read and checked again; the
// community name, the device limit and the access mode, password and invitation switch are
// applied to the running coordinator, and any other difference from the start-up text is
// reported as waiting for a restart. The loop is one task; its changes go through the
// coordinator's inbox like every other request.
#pragma once

#include <toml++/toml.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/signals.h"
#include "vorn/coordinator/link.h"
#include "vorn/server/config.h"

namespace vorn::server {

// The settings as a TOML table without the keys a reload applies: top-level "name" and
// "max_connected_devices", and "mode", "password", "password_env" and "invites_enabled" of
// [access] (with [access] itself when nothing else is left in it). The error is the parser's.
SettingsResult<toml::table> reloadable_keys_removed(std::string_view text);

// Whether two settings texts differ in anything a reload does not apply. Formatting, comments
// and key order never count; an integer and a float of the same value do.
SettingsResult<bool> differs_beyond_reloadable(std::string_view a, std::string_view b);

struct ReloadFailure {
  std::string text;
  // True when the access settings were applied before the failure.
  bool access_applied = false;
  const std::string& message() const { return text; }
};

// One reload: read, load and resolve the file, compare it with `startup_text`, then apply the
// access settings and the name and device limit. Every check runs before anything is applied.
// Logs its own success event.
boost::asio::awaitable<tl::expected<void, ReloadFailure>> reload_once(
    std::filesystem::path settings_path, std::string_view startup_text,
    const coordinator::CoordinatorHandle& handle);

struct ReloadContext {
  std::filesystem::path settings_path;  // as the command line gave it
  platform::crypto::SecretString startup_text;
  coordinator::CoordinatorHandle handle;
  platform::runtime::CancellationToken stop;
  // Made by the caller before it announces that it serves, so that a hang-up right after the
  // announcement is heard even if the loop has not started yet.
  tl::expected<platform::runtime::SignalListener, std::error_code> hangups;
};

// Reloads on every hang-up signal until `stop` is cancelled; a reload in progress finishes
// first. Fails only when the signal listener could not be installed.
boost::asio::awaitable<tl::expected<void, std::string>> run_reload_loop(ReloadContext context);

// The loop as a task: a listener failure is logged and serving goes on without reloads.
boost::asio::awaitable<void> run_reload_task(ReloadContext context);

}  // namespace vorn::server
