// The server's settings: the records one TOML settings file is read into, the loading that
// resolves paths and secrets and builds the coordinator configuration, the checks of the
// [server] table, and the bootstrap document derived from it.
// Every record is a plain value, built whole by parse_config and never changed afterwards; the
// functions here are pure (resolve_access also reads the environment) and thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"
#include "platform/kv/kv.h"
#include "platform/log/filter.h"
#include "platform/url/url.h"
#include "vorn/coordinator/coordinator_config.h"
#include "vorn/coordinator/records.h"
#include "vorn/core/services.h"

namespace vorn::server {

// A settings or loading failure; its message is what the operator sees. No message ever holds
// a password, a bootstrap secret or an environment variable's value.
struct SettingsError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const SettingsError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SettingsError& error);

template <class T>
using SettingsResult = tl::expected<T, SettingsError>;

using IpAddress = boost::asio::ip::address;

// An IP literal and a port, as written in the settings ("1.2.3.4:80", "[::1]:80").
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Whether peers may be told to use this address: not unspecified, loopback or multicast.
bool is_advertisable_address(const IpAddress& ip);

// The key-value store's file extension, and the default store files built from it.
inline constexpr std::string_view kStoreFileExtension = platform::kv::kFileExtension;
inline constexpr std::string_view kDefaultStateFile = "state.mdb";
inline constexpr std::string_view kDefaultPkarrStore = "pkarr.mdb";
static_assert(kDefaultStateFile.ends_with(kStoreFileExtension) &&
              kDefaultPkarrStore.ends_with(kStoreFileExtension));

// The hosting program's version handed to clients.
inline constexpr std::string_view kHostVersion = "2026.2";

// The largest bootstrap document the web front sends.
inline constexpr std::size_t kMaxBootstrapBytes = 65536;

using AccessMode = coordinator::AccessMode;

// [access]. Reading accepts any combination; resolve_access judges it.
struct AccessSettings {
  AccessMode mode = AccessMode::Open;
  std::optional<platform::crypto::SecretString> password;
  std::optional<std::string> password_env;
  bool invites_enabled = false;
  std::optional<platform::crypto::SecretString> bootstrap_secret;
  std::optional<std::string> bootstrap_secret_env;
};

// [management]
struct ManagementSettings {
  std::filesystem::path socket = "run/admin.sock";  // relative to the data directory
};

// [log]
namespace logging {
using Level = platform::log::Level;
enum class Format { text, json };
std::string_view format_name(Format format);  // "text", "json"
struct Config {
  Level level = Level::info;
  Format format = Format::text;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace logging

// One entry of a configured room catalog, as written; load_config parses and checks it.
struct RoomConfig {
  std::string room_id;
  std::string name;
  std::optional<std::uint32_t> max_members;  // never 0
  friend bool operator==(const RoomConfig&, const RoomConfig&) = default;
};

// `rooms = "managed"`: rooms are created and changed at run time and kept in the state.
enum class ManagedRooms { managed };

// The room catalog: the configured rooms in file order, or the managed marker.
using RoomsConfig = std::variant<std::vector<RoomConfig>, ManagedRooms>;

// [server.coordinator]
struct CoordinatorSettings {
  SocketAddress bind;  // UDP
  std::uint16_t public_port = 0;
  std::optional<std::vector<IpAddress>> public_addresses;
};

// [server.certificates.manual]; cert and key are relative to the settings file's directory.
struct Manual {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::uint64_t reload_seconds = 60;
};

// [server.certificates.acme]; cache is relative to the data directory.
struct Acme {
  std::filesystem::path cache = "acme";
  std::vector<std::string> contact;
  std::string directory;
};

// [server.certificates]
struct Certificates {
  std::optional<Manual> manual;
  std::optional<Acme> acme;
};

// [server.relay.qad]
struct Qad {
  SocketAddress bind;  // UDP
  std::uint16_t public_port = 0;
};

// [server.relay]: the embedded relay.
struct RelayConfig {
  std::uint64_t max_connections = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint32_t burst_bytes = 0;
  std::optional<Qad> qad;
};

// [server.pkarr]: the Pkarr relay endpoint; store is relative to the data directory.
struct PkarrConfig {
  std::filesystem::path store = std::string(kDefaultPkarrStore);
  std::uint64_t capacity = 0;
  std::uint64_t retention_seconds = 0;
  std::uint32_t requests_per_second = 0;
  std::uint64_t max_in_flight = 0;
};

// [server.relays]
struct RelayPolicy {
  bool include_defaults = true;
  std::vector<core::Relay> servers;
};

// [server.discovery]
struct PkarrPolicy {
  bool include_defaults = true;
  std::vector<core::PkarrServer> servers;
};

// [server]: the public server. Paths hold what the file says until load_config resolves them.
struct ServerSettings {
  std::string origin;
  std::optional<SocketAddress> http_bind;
  std::optional<SocketAddress> https_bind;
  CoordinatorSettings coordinator;
  Certificates certificates;
  std::optional<RelayConfig> relay;
  std::optional<PkarrConfig> pkarr;
  RelayPolicy relays;
  PkarrPolicy discovery;
  std::uint64_t max_connections = 1024;

  // Whether these settings may run the public server; the first failing rule in a fixed
  // order, the bootstrap size check last.
  SettingsResult<void> validate() const;
  // The parsed HTTPS origin.
  SettingsResult<platform::url::Url> origin_url() const;
  // The one configured public listener.
  SettingsResult<SocketAddress> stable_listener() const;
  // The relays and Pkarr servers advertised to clients, the server's own entries included,
  // validated and sorted.
  SettingsResult<core::NetworkServices> advertised_services() const;
};

// The whole settings file.
struct ServerConfig {
  std::optional<std::string> name;
  std::optional<std::uint64_t> max_connected_devices;
  std::filesystem::path data_dir = "data";             // relative to the settings file's directory
  std::filesystem::path identity = "coordinator.key";  // relative to data_dir
  std::filesystem::path state = std::string(kDefaultStateFile);  // relative to data_dir
  AccessSettings access;
  ManagementSettings management;
  logging::Config log;
  RoomsConfig rooms = ManagedRooms::managed;
  std::optional<ServerSettings> server;
};

// Reads the settings text. Errors read "invalid server configuration at line {}, column {}:
// {}" (columns in Unicode scalar values) or, without a position, "invalid server
// configuration: {}". Touches no file and no environment variable.
SettingsResult<ServerConfig> parse_config(std::string_view text);

// What serving needs of the settings, paths resolved.
struct LoadedConfig {
  coordinator::CoordinatorConfig coordinator;
  std::filesystem::path identity;
  std::filesystem::path state;
  std::optional<ServerSettings> server;  // validated; cert, key, cache and store resolved
  logging::Config log;
};

// The access settings to apply and where the management socket is.
struct ResolvedAccess {
  std::filesystem::path admin_socket;
  std::optional<platform::crypto::SecretString> password;  // 1..=1024 bytes
  AccessMode mode = AccessMode::Open;
  bool invites_enabled = false;
  std::optional<platform::crypto::SecretString> bootstrap_secret;  // 1..=1024 bytes
};

// Everything serving starts from. The text is kept for the reload's comparison and, since it
// may hold inline secrets, is wiped when released.
struct LoadedSettings {
  LoadedConfig config;
  ResolvedAccess access;
  std::filesystem::path path;  // as the caller gave it
  platform::crypto::SecretString text;
};

// The raw value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment; a name holding NUL or '=' is never set.
std::optional<std::string> process_environment(std::string_view name);

// Fails with "data/certificate path must not be empty" for an empty path.
SettingsResult<void> check_path_not_empty(const std::filesystem::path& path);

// The directory relative settings paths start from: the settings path's parent, or ".".
std::filesystem::path settings_directory(const std::filesystem::path& settings_path);

SettingsResult<LoadedConfig> load_config(std::string_view text,
                                         const std::filesystem::path& settings_path);
SettingsResult<ResolvedAccess> resolve_access(
    std::string_view text, const std::filesystem::path& settings_path,
    const EnvironmentLookup& environment = process_environment);
// Only the management socket path, for the administration client: nothing else is checked.
SettingsResult<std::filesystem::path> admin_socket_path(std::string_view text,
                                                        const std::filesystem::path& settings_path);

// The document clients fetch to learn how to reach the community.
struct BootstrapCoordinator {
  std::string endpoint_id;  // 64 lowercase hexadecimal characters
  std::uint16_t control_udp_port = 0;
  std::optional<std::string> home_relay_url;  // left out while there is none
  friend bool operator==(const BootstrapCoordinator&, const BootstrapCoordinator&) = default;
};
struct BootstrapDocument {
  std::uint32_t version = 1;
  BootstrapCoordinator coordinator;
  std::optional<core::NetworkServices> network;  // left out when absent
  friend bool operator==(const BootstrapDocument&, const BootstrapDocument&) = default;
};

// Compact JSON, keys in declaration order.
std::string serialize_bootstrap_document(const BootstrapDocument& document);

// The size check: refuses settings whose largest possible document exceeds kMaxBootstrapBytes
// ("configured bootstrap exceeds maximum response size"). `default_relay_urls` is the
// peer-to-peer library's default relay set, counted when [server.relays] includes defaults.
SettingsResult<void> bootstrap_document(const ServerSettings& settings,
                                        std::span<const std::string> default_relay_urls = {});

}  // namespace vorn::server
