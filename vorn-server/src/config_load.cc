// Loading: path resolution, secrets from the file or the environment, and the coordinator
// configuration. Computes paths only; nothing here touches the file system.
#include <cstdlib>
#include <cstring>

#include "platform/text/utf8.h"
#include "vorn/core/text.h"
#include "vorn/server/config.h"

// POSIX leaves this declaration to the program. It is a null-terminated array of "NAME=value"
// strings, which process_environment walks.
extern char** environ;

namespace vorn::server {
namespace {

// Counted in bytes, not characters, and inclusive: 1024 bytes pass, 1025 are refused.
constexpr std::size_t kMaxSecretBytes = 1024;

tl::unexpected<SettingsError> error(std::string message) {
  return tl::unexpected(SettingsError{std::move(message)});
}

// A secret from the file, or from the variable the file names; both at once was refused
// before. The variable's value never enters a message.
SettingsResult<std::optional<platform::crypto::SecretString>> resolve_secret(
    const std::optional<platform::crypto::SecretString>& inline_value,
    const std::optional<std::string>& variable, const EnvironmentLookup& environment,
    std::string_view missing_message, std::string_view length_message) {
  // Stays empty when neither source is configured, which is a success and means no secret was set.
  // A named variable takes precedence over the inline value, so the caller must have ruled out
  // both.
  std::optional<platform::crypto::SecretString> secret;
  if (variable) {
    std::optional<std::string> value;
    // An empty variable name is never looked up; it fails with the same message as an unset
    // variable or one that is not valid UTF-8.
    if (!variable->empty()) value = environment(*variable);
    if (!value || !platform::text::is_valid_utf8(*value)) {
      if (value) platform::crypto::wipe(*value);
      return error(std::string(missing_message));
    }
    // The secret must be built before the wipe, which clears the plain string the lookup returned.
    secret.emplace(*value);
    platform::crypto::wipe(*value);
  } else if (inline_value) {
    secret = *inline_value;
  }
  // A secret that is present but empty is an error; it does not count as having none.
  if (secret && (secret->empty() || secret->size() > kMaxSecretBytes)) {
    return error(std::string(length_message));
  }
  return secret;
}

// Joins settings directory, data directory and socket name. An absolute part replaces what stands
// before it: under /etc/vorn, "data" and "admin.sock" give /etc/vorn/data/admin.sock, while a
// data_dir of /srv/v gives /srv/v/admin.sock.
SettingsResult<std::filesystem::path> socket_path(const ServerConfig& config,
                                                  const std::filesystem::path& settings_path) {
  if (auto checked = check_path_not_empty(config.data_dir); !checked) {
    return tl::unexpected(checked.error());
  }
  if (auto checked = check_path_not_empty(config.management.socket); !checked) {
    return tl::unexpected(checked.error());
  }
  return settings_directory(settings_path) / config.data_dir / config.management.socket;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv would cut a name at NUL and let "A=B" match the tail of A's entry.
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The '=' right after the name forces a full match: looking up "A" skips "AB=1". The size test
    // comes first so that this index exists. "A=" yields an empty string, which differs from the
    // nullopt of an unset variable.
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return std::string(text.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

SettingsResult<void> check_path_not_empty(const std::filesystem::path& path) {
  if (path.empty()) return error("data/certificate path must not be empty");
  return {};
}

// A bare file name has no parent, so "." stands in and paths resolve against the working
// directory.
std::filesystem::path settings_directory(const std::filesystem::path& settings_path) {
  std::filesystem::path parent = settings_path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

// Stops at the first problem and returns its message. The result holds joined paths, but neither
// the access settings nor the admin socket; resolve_access supplies those from the same text.
SettingsResult<LoadedConfig> load_config(std::string_view text,
                                         const std::filesystem::path& settings_path) {
  auto parsed = parse_config(text);
  if (!parsed) return tl::unexpected(parsed.error());
  ServerConfig& config = *parsed;

  if (config.identity.empty()) return error("identity path must not be empty");
  const std::filesystem::path base = settings_directory(settings_path);
  // Emptiness has to be tested before joining: a directory joined with an empty path is no longer
  // empty and would point at the directory itself.
  if (auto checked = check_path_not_empty(config.data_dir); !checked) {
    return tl::unexpected(checked.error());
  }
  if (auto checked = check_path_not_empty(config.state); !checked) {
    return tl::unexpected(checked.error());
  }
  const std::filesystem::path data_dir = base / config.data_dir;

  LoadedConfig loaded;
  loaded.identity = data_dir / config.identity;
  loaded.state = data_dir / config.state;
  loaded.log = config.log;

  coordinator::CoordinatorConfig::Community community;
  // If the setting holds the other alternative, community.rooms keeps its default.
  if (const auto* rooms = std::get_if<std::vector<RoomConfig>>(&config.rooms)) {
    std::vector<coordinator::ConfiguredRoom> configured;
    configured.reserve(rooms->size());
    // Each id and name must parse, and one bad room fails the whole load. The stored name is the
    // parsed form's text, not the raw setting.
    for (const RoomConfig& room : *rooms) {
      auto id = core::RoomId::parse(room.room_id);
      if (!id) return error(id.error().message());
      auto name = core::RoomName::parse(room.name);
      if (!name) return error(std::string(core::message(name.error())));
      configured.push_back({*id, name->str(), room.max_members});
    }
    community.rooms = std::move(configured);
  }
  loaded.coordinator = coordinator::CoordinatorConfig{
      std::string(kHostVersion), config.name, config.max_connected_devices, std::move(community)};
  if (auto valid = loaded.coordinator.validate(); !valid) return error(valid.error().message());

  if (config.server) {
    ServerSettings& server = *config.server;
    // Validation runs before the joins below, so it sees the paths as written in the file.
    if (auto valid = server.validate(); !valid) return tl::unexpected(valid.error());
    // Manual certificate files are relative to the settings file, whereas the ACME cache and the
    // pkarr store live under the data directory.
    if (server.certificates.manual) {
      server.certificates.manual->cert = base / server.certificates.manual->cert;
      server.certificates.manual->key = base / server.certificates.manual->key;
    }
    if (server.certificates.acme) {
      server.certificates.acme->cache = data_dir / server.certificates.acme->cache;
    }
    if (server.pkarr) server.pkarr->store = data_dir / server.pkarr->store;
    loaded.server = std::move(server);
  }
  return loaded;
}

SettingsResult<ResolvedAccess> resolve_access(std::string_view text,
                                              const std::filesystem::path& settings_path,
                                              const EnvironmentLookup& environment) {
  auto parsed = parse_config(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const ServerConfig& config = *parsed;
  const AccessSettings& access = config.access;

  // Path and conflict errors are reported before any environment variable is read.
  auto socket = socket_path(config, settings_path);
  if (!socket) return tl::unexpected(socket.error());
  // resolve_secret relies on this check and the next; without them the variable would silently
  // override the inline value.
  if (access.password && access.password_env) {
    return error("configure password or password_env, not both");
  }
  if (access.bootstrap_secret && access.bootstrap_secret_env) {
    return error("configure bootstrap_secret or bootstrap_secret_env, not both");
  }
  auto password = resolve_secret(access.password, access.password_env, environment,
                                 "configured password environment variable is missing or invalid",
                                 "password must contain 1..=1024 bytes");
  if (!password) return tl::unexpected(password.error());
  auto bootstrap =
      resolve_secret(access.bootstrap_secret, access.bootstrap_secret_env, environment,
                     "configured bootstrap secret environment variable is missing or invalid",
                     "bootstrap secret must contain 1..=1024 bytes");
  if (!bootstrap) return tl::unexpected(bootstrap.error());

  ResolvedAccess resolved;
  resolved.admin_socket = std::move(*socket);
  resolved.password = std::move(*password);
  resolved.mode = access.mode;
  resolved.invites_enabled = access.invites_enabled;
  resolved.bootstrap_secret = std::move(*bootstrap);
  return resolved;
}

// Shares socket_path with resolve_access, so the same text and settings path give the same socket
// on both sides. Secrets are not resolved here, so the admin command works without their
// environment variables.
SettingsResult<std::filesystem::path> admin_socket_path(
    std::string_view text, const std::filesystem::path& settings_path) {
  auto parsed = parse_config(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return socket_path(*parsed, settings_path);
}

}  // namespace vorn::server
