// The command line of `vorn-server` (serve, or `admin` with its requests), what `admin` sends
// over the management socket for each request, and how it prints the results. Parsing runs
// once at process start, before settings or logging; `run_admin` runs as the async main.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vorn/coordinator/management.h"
#include "vorn/server/management.h"

namespace vorn::server {

inline constexpr std::string_view kProgramName = "vorn-server";
inline constexpr std::string_view kProgramVersion = "2026.2";
inline constexpr std::string_view kDefaultConfigFile = "vorn-server.toml";
// The web page that opens invitation links.
inline constexpr std::string_view kInviteWebAddress = "https://vorn.chat";

// Exactly one of `id` and `all` is set.
struct Target {
  std::optional<std::string> id;
  bool all = false;
  friend bool operator==(const Target&, const Target&) = default;
};

struct RoomArgs {
  std::string name;
  std::optional<std::uint32_t> max_members;  // positive
  friend bool operator==(const RoomArgs&, const RoomArgs&) = default;
};

enum class InviteRole { Admin, Moderator };
enum class RoleChange { Admin, Moderator, None };

struct DevicesList {
  friend bool operator==(const DevicesList&, const DevicesList&) = default;
};
struct DevicesAdd {
  std::string device_id;
  friend bool operator==(const DevicesAdd&, const DevicesAdd&) = default;
};
struct DevicesRevoke {
  Target target;
  friend bool operator==(const DevicesRevoke&, const DevicesRevoke&) = default;
};
using DevicesRequest = std::variant<DevicesList, DevicesAdd, DevicesRevoke>;

struct InvitesList {
  friend bool operator==(const InvitesList&, const InvitesList&) = default;
};
struct InvitesCreate {
  std::optional<InviteRole> role;           // none: a member invitation
  std::optional<std::uint64_t> expires_in;  // seconds, at least 1
  std::optional<std::uint32_t> max_claims;  // positive
  friend bool operator==(const InvitesCreate&, const InvitesCreate&) = default;
};
struct InvitesRevoke {
  Target target;
  friend bool operator==(const InvitesRevoke&, const InvitesRevoke&) = default;
};
using InvitesRequest = std::variant<InvitesList, InvitesCreate, InvitesRevoke>;

struct RolesSet {
  std::string device_id;
  RoleChange role = RoleChange::None;
  friend bool operator==(const RolesSet&, const RolesSet&) = default;
};
using RolesRequest = std::variant<RolesSet>;

struct RoomsList {
  friend bool operator==(const RoomsList&, const RoomsList&) = default;
};
struct RoomsCreate {
  RoomArgs settings;
  friend bool operator==(const RoomsCreate&, const RoomsCreate&) = default;
};
struct RoomsEdit {
  std::string room_id;
  RoomArgs settings;
  friend bool operator==(const RoomsEdit&, const RoomsEdit&) = default;
};
struct RoomsDelete {
  std::string room_id;
  friend bool operator==(const RoomsDelete&, const RoomsDelete&) = default;
};
using RoomsRequest = std::variant<RoomsList, RoomsCreate, RoomsEdit, RoomsDelete>;

struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
using AdminRequest =
    std::variant<Status, DevicesRequest, InvitesRequest, RolesRequest, RoomsRequest>;

struct Admin {
  bool json = false;
  AdminRequest request;
  friend bool operator==(const Admin&, const Admin&) = default;
};

struct Cli {
  std::filesystem::path config;
  std::optional<Admin> command;  // none: serve
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parser decided instead of a `Cli`: help, version or a usage error.
struct CliExit {
  int status = 0;    // 0 for help and version, 2 for usage errors
  std::string text;  // printed on stdout (status 0) or stderr (status 2)
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses `args` (the first being the program's path). An empty VORN_CONFIG counts as unset.
std::variant<Cli, CliExit> parse_arguments(const std::vector<std::string>& args,
                                           const EnvLookup& env);
// The process's own arguments and environment; prints and exits on help, version or misuse.
Cli parse_command_line(int argc, char** argv);

// The value of --expires-in: seconds, at least 1, with an optional unit s, m, h, d or w.
tl::expected<std::uint64_t, std::string> parse_duration_arg(std::string_view text);

// RFC 3339 UTC up to 9999-12-30T22:00:00Z; later times as their plain number of seconds.
std::string format_unix_time(std::uint64_t seconds);

struct DeviceListing {
  std::string device_id;
  std::optional<std::string> role;
  std::string source;
  std::uint64_t enrolled_at = 0;
  friend bool operator==(const DeviceListing&, const DeviceListing&) = default;
};
// One entry per enrolled device, with the role of the first role record naming it.
std::vector<DeviceListing> build_device_listing(coordinator::AccessSnapshot snapshot);

// The printable invitation link; the error is the URL parse error of a malformed origin.
tl::expected<std::string, std::string> build_invite_link(std::string_view coordinator,
                                                         const std::optional<std::string>& origin,
                                                         std::string_view token);

// Left-aligned columns by character count, two spaces apart, no trailing white space.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

struct StatusView {
  std::string coordinator;
  std::optional<std::string> origin;
  coordinator::AccessMode mode = coordinator::AccessMode::Open;
  bool password_enabled = false;
  bool invites_enabled = false;
  bool bootstrap_available = false;
  std::vector<coordinator::SessionRecord> sessions;
};

// Each printer builds its whole output first (text, or indented JSON with --json).
std::string print_status(bool json, const StatusView& status);
std::string print_device_list(bool json, const std::vector<DeviceListing>& devices);
std::string print_invite_list(bool json, const std::vector<coordinator::InviteRecord>& invites);
std::string print_created_invite(bool json, std::string_view id, std::string_view link);
std::string print_room_list(bool json, const std::vector<coordinator::RoomRecord>& rooms);
std::string print_room(bool json, const coordinator::RoomRecord& room);

// Sends one command and returns the reply; replaceable for tests.
using AdminSender = std::function<boost::asio::awaitable<AdminResult<coordinator::AdminReply>>(
    coordinator::Command, std::filesystem::path)>;

// Carries out one request against the socket at `socket_path`, writing its output to `out`.
boost::asio::awaitable<AdminResult<void>> run_admin_request(
    const std::filesystem::path& socket_path, const Admin& admin, std::ostream& out,
    AdminSender send);

// The `admin` subcommand: reads the settings only for the socket path, runs the request,
// prints its output on stdout or "error: ..." on stderr, and returns the process status.
boost::asio::awaitable<int> run_admin(std::filesystem::path config, Admin admin);

}  // namespace vorn::server
