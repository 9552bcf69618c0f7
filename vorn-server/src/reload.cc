/*
 * Rereads the settings on each hangup signal and applies what can change while the server runs:
 * the access settings, the name and the device limit. A reload checks the whole text first, then
 * sends the changes through the coordinator handle in two steps, so a failure in the second leaves
 * the first in force. The new text is also compared with the startup text, to warn when some other
 * setting needs a restart. A failed reload is logged and the loop waits for the next signal.
 */
#include "vorn/server/reload.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/signals.h"
#include "vorn/server/config.h"
#include "vorn/server/serve.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace log = platform::log;
namespace rt = platform::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_server::reload";

std::string toml_error_text(const toml::parse_error& error) {
  std::ostringstream out;
  out << error.description() << " at line " << error.source().begin.line << ", column "
      << error.source().begin.column;
  return out.str();
}

}  // namespace

// Parses the text and drops the keys a reload can apply, so that what is left can be compared. An
// access entry that is not a table is left in place and counts as a difference.
SettingsResult<toml::table> reloadable_keys_removed(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return tl::unexpected(SettingsError{toml_error_text(error)});
  }
  table.erase("name");
  table.erase("max_connected_devices");
  if (auto* access = table.get_as<toml::table>("access")) {
    for (const char* key : {"mode", "password", "password_env", "invites_enabled"}) {
      access->erase(key);
    }
    // Without this, a text whose access section holds only mode would leave an empty table behind
    // and differ from a text with no access section at all.
    if (access->empty()) table.erase("access");
  }
  return table;
}

// Compares parsed tables, not text, so a change in comments or spacing is no difference.
SettingsResult<bool> differs_beyond_reloadable(std::string_view a, std::string_view b) {
  auto first = reloadable_keys_removed(a);
  if (!first) return tl::unexpected(std::move(first.error()));
  auto second = reloadable_keys_removed(b);
  if (!second) return tl::unexpected(std::move(second.error()));
  return !(*first == *second);
}

// Runs one reload. The startup text is only a view, so the caller must keep its owner alive across
// the awaits; run_reload_loop() does so through its context.
asio::awaitable<tl::expected<void, ReloadFailure>> reload_once(
    std::filesystem::path settings_path, std::string_view startup_text,
    const coordinator::CoordinatorHandle& handle) {
  // The applied flag tells the caller whether the access settings were already in force when the
  // reload failed.
  auto fail = [](std::string message, bool applied = false) {
    return tl::unexpected(ReloadFailure{std::move(message), applied});
  };

  auto read_job = rt::spawn_blocking([path = settings_path] { return read_settings_text(path); });
  auto read = co_await std::move(read_job);
  if (!read) co_return fail(read.error().message());
  if (!*read) co_return fail(read->error().message());
  const platform::crypto::SecretString text = std::move(**read);

  auto config = load_config(text.expose(), settings_path);
  if (!config) co_return fail(config.error().message());
  auto access = resolve_access(text.expose(), settings_path);
  if (!access) co_return fail(access.error().message());
  // The comparison is with the text the server started from, not with the last reload, so the
  // restart warning comes back on every reload while the difference remains.
  auto differs = differs_beyond_reloadable(text.expose(), startup_text);
  if (!differs) co_return fail(differs.error().message());

  // Everything is checked: only now does anything change.
  coordinator::AccessPolicy policy;
  policy.mode = access->mode;
  policy.password = std::move(access->password);
  policy.invites_enabled = access->invites_enabled;
  auto configure =
      handle.manage(coordinator::Command{coordinator::Command::Configure{std::move(policy)}});
  auto configured = co_await std::move(configure);
  if (!configured) co_return fail(std::string(coordinator::message(configured.error())));

  auto update =
      handle.reconfigure(config->coordinator.name, config->coordinator.max_connected_devices);
  auto updated = co_await std::move(update);
  // The access settings were accepted above and are not rolled back, hence the flag.
  if (!updated) co_return fail(std::string(coordinator::message(updated.error())), true);

  if (*differs) {
    log::warn(kTarget,
              "configuration reloaded; settings other than the name, max_connected_devices, and "
              "access mode, password and invites take effect on restart");
  } else {
    log::info(kTarget, "configuration reloaded");
  }
  co_return tl::expected<void, ReloadFailure>{};
}

// Returns an error only when the hangup listener could not be created, and otherwise runs until
// stop is cancelled.
asio::awaitable<tl::expected<void, std::string>> run_reload_loop(ReloadContext context) {
  using namespace asio::experimental::awaitable_operators;
  auto& listener = context.hangups;
  if (!listener) co_return tl::unexpected(listener.error().message());
  for (;;) {
    if (context.stop.is_cancelled()) co_return tl::expected<void, std::string>{};
    auto either = context.stop.cancelled() || listener->next();
    auto next = co_await std::move(either);
    // Index 0 is the stop token because it is the first operand of the race.
    if (next.index() == 0) co_return tl::expected<void, std::string>{};
    auto reload = reload_once(context.settings_path, context.startup_text.expose(), context.handle);
    // Each reload finishes before the next signal is awaited, so two reloads do not overlap here.
    auto result = co_await std::move(reload);
    if (!result) {
      if (result.error().access_applied) {
        log::error(kTarget, "configuration reload failed after applying the access settings",
                   {{"error", result.error().message()}});
      } else {
        log::error(kTarget, "configuration reload failed; nothing changed",
                   {{"error", result.error().message()}});
      }
    }
  }
}

asio::awaitable<void> run_reload_task(ReloadContext context) {
  auto loop = run_reload_loop(std::move(context));
  auto result = co_await std::move(loop);
  if (!result) {
    // The error ends only this task: the server carries on without reloads.
    log::error("vorn_server", "configuration reloads unavailable", {{"error", result.error()}});
  }
}

}  // namespace vorn::server
