/*
 * Checks the server's command line in three stages: turning argument words into a request or an
 * exit text, rendering results as tables or JSON, and carrying an admin request to the server and
 * back. The parser tests pass in both the arguments and a map-backed environment, so the real
 * process environment plays no part. The admin tests run the parsed request on a real runtime but
 * replace the socket with a scripted sender, which lets them assert both the commands sent and the
 * text printed. Answers must be queued before a request runs, because the sender hands them out in
 * order.
 */
#include "vorn/server/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/runtime/runtime.h"
#include "vorn/coordinator/access.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
using coordinator::AdminReply;
using coordinator::Command;
using coordinator::ManagementError;
using coordinator::Reply;

// Puts a program path in front, because the parser takes the words as a process receives them,
// with the first one naming the program. An empty list still yields one element, the case of a
// server started without arguments.
std::vector<std::string> words(std::initializer_list<std::string> w) {
  std::vector<std::string> out = {"/usr/bin/vorn-server"};
  out.insert(out.end(), w);
  return out;
}

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// A variable set to "" comes back as an engaged optional, distinct from the nullopt of an absent
// name.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Unwraps a parse that is meant to succeed. An exit is reported with ADD_FAILURE because the fatal
// ASSERT macros need a function returning void; the default Cli lets the caller go on to its own
// checks.
Cli parsed(std::initializer_list<std::string> w, std::map<std::string, std::string> env = {}) {
  auto r = parse_arguments(words(w), env_of(std::move(env)));
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "status " << exit->status << ": " << exit->text;
    return {};
  }
  return std::get<Cli>(r);
}

// The default config is the name the parser falls back to when neither the option nor the
// environment gives one, so a table row mentions it only to override it.
Cli admin_cli(AdminRequest request, bool json = false, std::string config = "vorn-server.toml") {
  return Cli{config, Admin{json, std::move(request)}};
}

TEST(CommandLine, BuildsTheRecordsOfEachRequest) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // The rows also pin how values are read. --json works right after admin and after the
  // subcommand; 12h becomes 12 * 3600 = 43200 seconds; 4294967295 is the largest 32-bit claim
  // limit; "+7" reads as 7; an empty room name is passed on rather than refused.
  const std::vector<Case> cases = {
      {{}, Cli{"vorn-server.toml", std::nullopt}},
      {{"--config", "a.toml"}, Cli{"a.toml", std::nullopt}},
      {{"admin", "status"}, admin_cli(Status{})},
      {{"admin", "--json", "devices", "list"}, admin_cli(DevicesRequest(DevicesList{}), true)},
      {{"admin", "devices", "list", "--json"}, admin_cli(DevicesRequest(DevicesList{}), true)},
      {{"admin", "rooms", "list", "--config", "other.toml"},
       admin_cli(RoomsRequest(RoomsList{}), false, "other.toml")},
      {{"admin", "devices", "add", "dev"}, admin_cli(DevicesRequest(DevicesAdd{"dev"}))},
      {{"admin", "devices", "revoke", "X"},
       admin_cli(DevicesRequest(DevicesRevoke{Target{"X", false}}))},
      {{"admin", "devices", "revoke", "--all"},
       admin_cli(DevicesRequest(DevicesRevoke{Target{std::nullopt, true}}))},
      {{"admin", "invites", "create"}, admin_cli(InvitesRequest(InvitesCreate{}))},
      {{"admin", "invites", "create", "--role", "moderator", "--expires-in", "12h", "--max-claims",
        "4294967295"},
       admin_cli(InvitesRequest(InvitesCreate{InviteRole::Moderator, 43200, 4294967295u}))},
      {{"admin", "invites", "revoke", "--all"},
       admin_cli(InvitesRequest(InvitesRevoke{Target{std::nullopt, true}}))},
      {{"admin", "roles", "set", "D", "none"},
       admin_cli(RolesRequest(RolesSet{"D", RoleChange::None}))},
      {{"admin", "roles", "set", "D", "admin"},
       admin_cli(RolesRequest(RolesSet{"D", RoleChange::Admin}))},
      {{"admin", "rooms", "create", "", "--max-members", "+7"},
       admin_cli(RoomsRequest(RoomsCreate{RoomArgs{"", 7u}}))},
      {{"admin", "rooms", "edit", "r1", "Lounge", "--max-members", "50"},
       admin_cli(RoomsRequest(RoomsEdit{"r1", RoomArgs{"Lounge", 50u}}))},
      {{"admin", "rooms", "edit", "r1", "Lounge"},
       admin_cli(RoomsRequest(RoomsEdit{"r1", RoomArgs{"Lounge", std::nullopt}}))},
      {{"admin", "rooms", "delete", "r1"}, admin_cli(RoomsRequest(RoomsDelete{"r1"}))},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.args) joined += w + " ";
    SCOPED_TRACE(joined);
    auto r = parse_arguments(words({}), env_of({}));
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    r = parse_arguments(all, env_of({}));
    // The streamed message is evaluated only when the assertion fails, so std::get<CliExit> does
    // not throw after a successful parse.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).text;
    EXPECT_EQ(std::get<Cli>(r), c.expected);
  }
}

TEST(CommandLine, ConfigComesFromTheOptionThenTheEnvironment) {
  EXPECT_EQ(parsed({}, {{"VORN_CONFIG", "env.toml"}}).config, "env.toml");
  // Both sources are set here, so the result shows that the option wins.
  EXPECT_EQ(parsed({"--config", "opt.toml"}, {{"VORN_CONFIG", "env.toml"}}).config, "opt.toml");
  // An empty variable counts as unset and gives the built-in name. The same empty value given to
  // --config is a usage error instead, as the next test shows.
  EXPECT_EQ(parsed({}, {{"VORN_CONFIG", ""}}).config, "vorn-server.toml");
}

TEST(CommandLine, UsageErrorsExitWithStatusTwo) {
  // --json belongs to admin, so it is refused in front of it. A revoke needs exactly one of a
  // target and --all. Role words are case-sensitive. Claim limits run from 1 to 4294967295, which
  // makes 4294967296 the first value too large, and neither hex nor a leading space is read as a
  // number. The byte \xff is refused because it is not valid UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"serve"},
      {"--json", "admin", "status"},
      {"--config", ""},
      {"admin", "--json"},
      {"admin", "devices", "revoke"},
      {"admin", "devices", "revoke", "X", "--all"},
      {"admin", "invites", "revoke"},
      {"admin", "invites", "create", "admin"},
      {"admin", "invites", "create", "--role", "Admin"},
      {"admin", "roles", "set", "D", "Moderator"},
      {"admin", "roles", "set", "D"},
      {"admin", "invites", "create", "--max-claims", "0"},
      {"admin", "invites", "create", "--max-claims", "4294967296"},
      {"admin", "invites", "create", "--max-claims", "0x10"},
      {"admin", "invites", "create", "--max-claims", " 5"},
      {"admin", "invites", "create", "--expires-in", "5y"},
      {"admin", "rooms", "create", "n", "--max-members", "0"},
      {"admin", "rooms", "create", "\xff"},
      {"admin", "status", "devices"},
      {"admin", "status", "extra"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = parse_arguments(all, env_of({}));
    std::string joined;
    for (const auto& w : args) joined += w + " ";
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << joined;
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << joined;
    EXPECT_NE(exit.text.find("Usage:"), std::string::npos) << joined << exit.text;
  }
  // The duration parser's own message and the quoted value must survive into the exit text. The
  // loop above cannot show this, since it looks only for the usage line.
  auto bad_duration =
      parse_arguments(words({"admin", "invites", "create", "--expires-in", "5y"}), env_of({}));
  EXPECT_NE(std::get<CliExit>(bad_duration).text.find("units are s, m, h, d, and w"),
            std::string::npos);
  EXPECT_NE(std::get<CliExit>(bad_duration).text.find("'5y'"), std::string::npos);
}

TEST(CommandLine, BareGroupsShowHelpAsAUsageErrorAndHelpIsStatusZero) {
  // A group without a subcommand prints its help but exits with 2, so a script that left out the
  // subcommand sees a failure. Asking for the same help on purpose, as in the second table, gives
  // 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bare = {
      {{"admin"}, "Manage the running server over its local socket"},
      {{"admin", "devices"}, "Enrolled devices"},
      {{"admin", "invites"}, "Invitation links"},
      {{"admin", "roles"}, "Administrator and moderator roles"},
      {{"admin", "rooms"}, "The room catalog"},
  };
  for (const auto& [args, about] : bare) {
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = parse_arguments(all, env_of({}));
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    EXPECT_EQ(std::get<CliExit>(r).status, 2);
    EXPECT_NE(std::get<CliExit>(r).text.find(about), std::string::npos) << about;
  }
  const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                       {"admin", "--help"},
                                                       {"admin", "help"},
                                                       {"admin", "rooms", "help"},
                                                       {"admin", "rooms", "create", "--help"},
                                                       {"help"}};
  for (const auto& args : helps) {
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = parse_arguments(all, env_of({}));
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << args.back();
    EXPECT_EQ(std::get<CliExit>(r).status, 0);
    EXPECT_NE(std::get<CliExit>(r).text.find("vorn-server"), std::string::npos);
  }
  auto version = parse_arguments(words({"--version"}), env_of({}));
  EXPECT_EQ(std::get<CliExit>(version).status, 0);
  // The whole text is compared, so this version has to change together with the one the program
  // prints.
  EXPECT_EQ(std::get<CliExit>(version).text, "vorn-server 2026.2\n");
}

// The "Usage:" line of a help or error text.
std::string usage_line(const std::string& text) {
  // Without a "Usage:" the result is empty, which matches no expected line. If no newline follows,
  // npos - start is a very large count and substr cuts it off at the end of the text.
  const auto start = text.find("Usage:");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

TEST(CommandLine, HelpNamesEachCommandOnceAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string usage;
  };
  const std::string top = "Usage: vorn-server [OPTIONS] [SUBCOMMAND]";
  const std::string admin = "Usage: vorn-server admin [OPTIONS] SUBCOMMAND";
  const std::string rooms = "Usage: vorn-server admin rooms [OPTIONS] SUBCOMMAND";
  const std::string create = "Usage: vorn-server admin rooms create [OPTIONS] name";
  // The word help may stand at any level with the rest of the path behind it, so "help admin rooms
  // create" and "admin rooms help create" must give the same line as "admin rooms create --help".
  // An unknown topic such as "reboot" is an error, and its usage line is that of the help command
  // itself.
  const std::vector<Case> cases = {
      {{"--help"}, 0, top},
      {{"help"}, 0, top},
      {{"admin", "--help"}, 0, admin},
      {{"admin", "help"}, 0, admin},
      {{"help", "admin"}, 0, admin},
      {{"admin"}, 2, admin},
      {{"admin", "rooms", "--help"}, 0, rooms},
      {{"admin", "rooms", "help"}, 0, rooms},
      {{"admin", "help", "rooms"}, 0, rooms},
      {{"admin", "rooms"}, 2, rooms},
      {{"admin", "rooms", "create", "--help"}, 0, create},
      {{"admin", "rooms", "help", "create"}, 0, create},
      {{"help", "admin", "rooms", "create"}, 0, create},
      {{"admin", "roles", "set", "--help"},
       0,
       "Usage: vorn-server admin roles set [OPTIONS] device_id role"},
      // The usage of errors was right before and stays so.
      {{"admin", "rooms", "create"}, 2, create},
      {{"admin", "help", "reboot"}, 2, "Usage: vorn-server admin help [OPTIONS]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.args) joined += w + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    auto r = parse_arguments(all, env_of({}));
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, c.status);
    // Comparing the complete line, rather than searching in it, is what catches a command name
    // that appears twice.
    EXPECT_EQ(usage_line(exit.text), c.usage) << exit.text;
  }
}

TEST(Duration, AcceptedAndRefusedForms) {
  const std::string m1 = "expected a positive duration such as 3600, 12h, or 7d";
  const std::string m2 = "units are s, m, h, d, and w";
  // A bare number means seconds, and a plus sign or leading zeros are allowed. The last two rows
  // sit at the 64-bit limit: 30500568904943 * 604800 = 18446744073709526400, which is 25215 below
  // the maximum, so one more week no longer fits.
  const std::vector<std::pair<std::string, std::uint64_t>> ok = {
      {"3600", 3600},
      {"90s", 90},
      {"30m", 1800},
      {"12h", 43200},
      {"7d", 604800},
      {"2w", 1209600},
      {"+5m", 300},
      {"007d", 604800},
      {"18446744073709551615", 18446744073709551615ULL},
      {"30500568904943w", 18446744073709526400ULL},
  };
  for (const auto& [text, seconds] : ok) {
    auto d = parse_duration_arg(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(*d, seconds) << text;
  }
  // The unit is judged before the digits: a final letter that names no unit gives m2 even in "x5y"
  // or a lone "y". Everything else gives m1, including zero, a known unit without digits ("h"), a
  // final character that is not a letter ("5%") and overflow, whether in the number itself or
  // after multiplying (30500568904944w).
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", m1},    {"0", m1},    {"0h", m1},  {"h", m1},     {"+", m1},
      {"+h", m1},  {"1.5h", m1}, {"5%", m1},  {"5h30m", m1}, {"18446744073709551616", m1},
      {"-5", m1},  {"++5", m1},  {"5 h", m1}, {" 5", m1},    {"30500568904944w", m1},
      {"12H", m2}, {"5y", m2},   {"y", m2},   {"10S", m2},   {"1x", m2},
      {"x5y", m2},
  };
  for (const auto& [text, message] : refused) {
    auto d = parse_duration_arg(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), message) << text;
  }
}

TEST(Output, TimesTablesAndListings) {
  // 2000-02-29 checks the leap day of a century year divisible by 400. 253402207200 is the last
  // second written as a date; from the next one on, the plain number is printed.
  const std::vector<std::pair<std::uint64_t, std::string>> times = {
      {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"}, {253402207200ULL, "9999-12-30T22:00:00Z"},
      {253402207201ULL, "253402207201"},    {18446744073709551615ULL, "18446744073709551615"},
  };
  for (const auto& [t, text] : times) EXPECT_EQ(format_unix_time(t), text);

  // Widths count characters; trailing spaces and other Unicode white space are trimmed.
  EXPECT_EQ(render_table({{"A", "B"}, {"\xc3\xa9\xc3\xa9\xc3\xa9", "x"}, {"z", "\xe3\x80\x80"}}),
            "A    B\n\xc3\xa9\xc3\xa9\xc3\xa9  x\nz\n");
  // Every White_Space character at the end goes; look-alikes that are not White_Space and
  // malformed bytes stay.
  const std::pair<std::string, std::string> trims[] = {
      {"a \t\xc2\x85\xc2\xa0\xe1\x9a\x80", "a"},
      {"a\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "a"},
      {"a\xe2\x80\x8b", "a\xe2\x80\x8b"},  // U+200B zero width space
      {"a\xe1\xa0\x8e", "a\xe1\xa0\x8e"},  // U+180E
      {"a\xa0 ", "a\xa0"},                 // a stray continuation byte
      {"a\xe2\x80", "a\xe2\x80"},          // a cut-short sequence
      {"\xe3\x80\x80 b \xe3\x80\x80", "\xe3\x80\x80 b"},
  };
  // Only the end of the line is trimmed: the last pair keeps its leading ideographic space and the
  // plain space after it.
  for (const auto& [cell, line] : trims) EXPECT_EQ(render_table({{cell}}), line + "\n") << cell;

  coordinator::AccessSnapshot snapshot;
  const std::string long_id(52, 'a');
  snapshot.devices = {{long_id, 0, "operator"}, {"b", 86400, "invite"}};
  // "ghost" has a role but no device, so it must not add a row. The long ID has two roles, and the
  // first one in the list is the one shown.
  snapshot.roles = {{"ghost", "admin"}, {long_id, "moderator"}, {long_id, "admin"}};
  auto listing = build_device_listing(snapshot);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].role, "moderator");
  EXPECT_EQ(listing[1].role, std::nullopt);
  // The ID column is 52 characters plus a gap of 2, so the six letters of DEVICE need 48 spaces
  // and "b" needs 53. A missing role prints as "-" to keep the column filled.
  EXPECT_EQ(print_device_list(false, listing),
            "DEVICE" + std::string(48, ' ') + "ROLE       SOURCE    ENROLLED\n" + long_id +
                "  moderator  operator  1970-01-01T00:00:00Z\n" + "b" + std::string(53, ' ') +
                "-          invite    1970-01-02T00:00:00Z\n");
  // With no rows the header alone sets the widths, and JSON gives an empty array on one line.
  EXPECT_EQ(print_device_list(false, {}), "DEVICE  ROLE  SOURCE  ENROLLED\n");
  EXPECT_EQ(print_device_list(true, {}), "[]\n");
  // JSON writes a missing role as an explicit null and keeps the time as a number of seconds,
  // where the table shows a date.
  EXPECT_EQ(print_device_list(true, {listing[1]}),
            "[\n  {\n    \"device_id\": \"b\",\n    \"role\": null,\n    \"source\": \"invite\",\n"
            "    \"enrolled_at\": 86400\n  }\n]\n");

  const std::string id(32, 'f');
  // After the ID come the creation time, expiry, claim limit, claims so far and role. The first
  // record has neither expiry, limit nor role; the second expires 60 seconds after creation and
  // has used 2 of 5 claims.
  std::vector<coordinator::InviteRecord> invites = {
      {id, 0, std::nullopt, std::nullopt, 3, std::nullopt},
      {id, 0, 60, 5, 2, coordinator::Role::admin}};
  // Claims print as "2/5" when there is a limit and as the bare count when there is none; a
  // missing expiry reads "never".
  EXPECT_EQ(print_invite_list(false, invites),
            "INVITE" + std::string(28, ' ') +
                "ROLE   CREATED               EXPIRES               CLAIMS\n" + id +
                "  -      1970-01-01T00:00:00Z  never                 3\n" + id +
                "  admin  1970-01-01T00:00:00Z  1970-01-01T00:01:00Z  2/5\n");
  EXPECT_NE(print_invite_list(true, invites).find("\"max_claims\": null,\n    \"claims\": 3\n  }"),
            std::string::npos);

  coordinator::RoomRecord room{"r1", "S\xc3\xa4le", std::nullopt};
  EXPECT_EQ(print_room(false, room), "ROOM  NAME  MAX MEMBERS\nr1    S\xc3\xa4le  unlimited\n");
  // For a room without a limit the JSON leaves the member key out, unlike the null that invites
  // use for a missing claim limit. The non-ASCII name is written as it is, not escaped.
  EXPECT_EQ(print_room(true, room), "{\n  \"room_id\": \"r1\",\n  \"name\": \"S\xc3\xa4le\"\n}\n");
  EXPECT_EQ(print_room_list(true, {}), "[]\n");
  // The text form is the bare link, so it can be copied or piped directly; the ID appears only in
  // JSON.
  EXPECT_EQ(print_created_invite(false, id, "L"), "L\n");
  EXPECT_EQ(print_created_invite(true, id, "L"),
            "{\n  \"id\": \"" + id + "\",\n  \"link\": \"L\"\n}\n");
}

TEST(Output, StatusTextAndJson) {
  StatusView view{
      std::string(64, 'c'), std::nullopt, coordinator::AccessMode::Open, false, false, false, {}};
  const std::string coord_line = "Coordinator  " + std::string(64, 'c') + "\n";
  // Open access prints without the password and invite details, a missing origin drops its line,
  // and zero sessions drop the table, leaving only the count.
  EXPECT_EQ(print_status(false, view),
            coord_line + "Access       open\nBootstrap    closed\nConnected    0\n");
  view.origin = "https://o.example";
  view.mode = coordinator::AccessMode::Protected;
  view.invites_enabled = true;
  view.bootstrap_available = true;
  view.sessions = {{"dev", "Ann", std::nullopt}, {"dev2", "B", "r1"}};
  EXPECT_EQ(print_status(false, view),
            coord_line +
                "Origin       https://o.example\n"
                "Access       protected (password disabled, invites enabled)\n"
                "Bootstrap    open\nConnected    2\n\n"
                "DEVICE  NICKNAME  ROOM\ndev     Ann       -\ndev2    B         r1\n");
  // The view keeps its protected mode and flags from above. Text output would omit the missing
  // origin, but JSON must still carry the key with null.
  view.origin.reset();
  view.sessions.resize(1);
  EXPECT_EQ(print_status(true, view),
            "{\n  \"coordinator\": \"" + std::string(64, 'c') +
                "\",\n  \"origin\": null,\n  \"mode\": \"protected\",\n"
                "  \"password_enabled\": false,\n  \"invites_enabled\": true,\n"
                "  \"bootstrap_available\": true,\n  \"sessions\": [\n    {\n"
                "      \"device_id\": \"dev\",\n      \"nickname\": \"Ann\",\n"
                "      \"room_id\": null\n    }\n  ]\n}\n");
}

// Undoes the web link: checks the address in front, then decodes what follows "/i#". The checks
// are non-fatal EXPECTs, because a function that returns a string cannot use ASSERT.
std::string decode_link(const std::string& link) {
  const std::string prefix = std::string(kInviteWebAddress) + "/i#";
  EXPECT_EQ(link.substr(0, prefix.size()), prefix);
  std::string encoded = link.substr(prefix.size());
  // Padding and the characters of the standard base64 alphabet must not appear, since the URL
  // variant uses "-" and "_" in place of "+" and "/".
  EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
  auto decoded = platform::crypto::from_base64url(encoded);
  EXPECT_TRUE(decoded) << encoded;
  // An empty result keeps the failed decode from being dereferenced and makes the caller's
  // comparison fail as well.
  if (!decoded) return {};
  return std::string(decoded->begin(), decoded->end());
}

TEST(Output, InviteLinkCarriesTheOriginAsAFormEncodedQuery) {
  const std::string coord(64, 'c'), token(64, 'e');
  auto plain = build_invite_link(coord, std::nullopt, token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(decode_link(*plain), "vorn://invite/v1/community/" + coord + "#" + token);
  // The origin covers the encoding rules in one string: ":" becomes %3A, "/" becomes %2F, the
  // space becomes "+" and "*" stays. The query has to come before the "#", or it would become part
  // of the token.
  auto with_origin = build_invite_link(coord, "https://chat.example:8443/a b*", token);
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(decode_link(*with_origin), "vorn://invite/v1/community/" + coord +
                                           "?origin=https%3A%2F%2Fchat.example%3A8443%2Fa+b*#" +
                                           token);
}

// A stand-in server: answers each command from a queue and records what was sent.
struct FakeServer {
  std::vector<Command> sent;
  std::vector<AdminResult<AdminReply>> answers;
  // The returned sender holds a pointer to this object, so the server must outlive the request
  // that uses it. The socket path is ignored.
  AdminSender sender() {
    return [this](Command c, std::filesystem::path) -> asio::awaitable<AdminResult<AdminReply>> {
      // The lambda is not a coroutine itself. Passing the pointer and the command as parameters
      // places them in the coroutine's frame, so the running coroutine does not depend on the
      // captures of a lambda that may already be destroyed.
      return answer(this, std::move(c));
    };
  }
  static asio::awaitable<AdminResult<AdminReply>> answer(FakeServer* self, Command c) {
    // Recorded before the queue is looked at, so a command nobody expected still shows up in sent.
    self->sent.push_back(std::move(c));
    // An exhausted queue answers with an error instead of waiting, so one exchange too many fails
    // the test rather than hanging it.
    if (self->answers.empty()) co_return tl::unexpected(AdminError{"no answer", {}});
    auto next = std::move(self->answers.front());
    self->answers.erase(self->answers.begin());
    co_return next;
  }
};

// The fixed coordinator ID of 64 "c" characters is what later tests expect in the status text and
// in the invite link.
AdminResult<AdminReply> ok(Reply reply, std::optional<std::string> origin = std::nullopt) {
  return AdminReply{std::move(reply), std::string(64, 'c'), std::move(origin)};
}
// The exchange itself succeeds and the refusal sits inside the reply. A failed connection is
// modelled differently, as an unexpected AdminError in place of the whole reply.
AdminResult<AdminReply> err(ManagementError e) {
  return AdminReply{tl::unexpected(e), std::string(64, 'c'), std::nullopt};
}

class AdminRequests : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*platform::runtime::Runtime::create()); }
  // The outcome text ("" on success) and what was printed.
  std::pair<std::string, std::string> run(const std::vector<std::string>& args,
                                          FakeServer& server) {
    auto r = parse_arguments(words({}), env_of({}));
    std::vector<std::string> all = {"/usr/bin/vorn-server"};
    all.insert(all.end(), args.begin(), args.end());
    r = parse_arguments(all, env_of({}));
    // A parse failure is returned as the outcome text, so a mistyped test command shows up in the
    // error comparison with its usage message.
    if (!std::holds_alternative<Cli>(r)) return {"usage: " + std::get<CliExit>(r).text, ""};
    Cli cli = std::get<Cli>(r);
    std::ostringstream out;
    // Dereferencing the command requires arguments that start with admin; a plain server start
    // leaves it empty. block_on returns once the request has finished, so the sent commands and
    // the output are complete afterwards.
    auto done = runtime_->block_on(run_admin_request("/sock", *cli.command, out, server.sender()));
    return {done ? "" : done.error().message(), out.str()};
  }
  std::unique_ptr<platform::runtime::Runtime> runtime_;
};

TEST_F(AdminRequests, EachRequestSendsItsCommand) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  };
  const std::string id(32, 'a');
  // Absent choices must arrive as absent: the role word none and an edit without --max-members
  // both send nullopt, and an invite without options sends default limits and no role.
  const std::vector<Case> cases = {
      {{"admin", "devices", "add", "D"}, Command::EnrollDevice{"D"}},
      {{"admin", "devices", "revoke", "X"}, Command::RevokeDevice{"X"}},
      {{"admin", "devices", "revoke", "--all"}, Command::RevokeAllDevices{}},
      {{"admin", "invites", "revoke", id}, Command::RevokeInvite{id}},
      {{"admin", "invites", "revoke", "--all"}, Command::RevokeAllInvites{}},
      {{"admin", "roles", "set", "D", "none"}, Command::SetRole{"D", std::nullopt}},
      {{"admin", "roles", "set", "D", "moderator"},
       Command::SetRole{"D", coordinator::Role::moderator}},
      {{"admin", "rooms", "list"}, Command::ListRooms{}},
      {{"admin", "rooms", "create", "N", "--max-members", "3"},
       Command::CreateRoom{coordinator::RoomSettings{"N", 3u}}},
      {{"admin", "rooms", "edit", "r", "N"},
       Command::EditRoom{"r", coordinator::RoomSettings{"N", std::nullopt}}},
      {{"admin", "rooms", "delete", "r"}, Command::DeleteRoom{"r"}},
      {{"admin", "invites", "create"}, Command::CreateInvite{coordinator::Wire{}, std::nullopt}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    // Done satisfies these requests except the creation of an invite, which needs the ID and token
    // from the reply. That row therefore checks the command sent and expects the reply to be
    // refused.
    server.answers.push_back(ok(Reply::Done{}));
    auto [error, printed] = run(c.args, server);
    ASSERT_EQ(server.sent.size(), 1u) << c.command.name();
    EXPECT_EQ(server.sent[0], c.command);
    if (c.command.is<Command::CreateInvite>()) {
      EXPECT_EQ(error, "unexpected reply from the server");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(printed, "");
    }
  }
}

TEST_F(AdminRequests, RepliesAreCheckedByKind) {
  coordinator::RoomRecord room{"r1", "Lobby", std::nullopt};
  struct Case {
    std::vector<std::string> args;
    AdminResult<AdminReply> answer;
    std::string error;
    std::string printed;
  };
  // The room and change requests share one way of handling replies: a room or a room list is
  // printed even if the request did not ask for it, while Done and RoomId succeed silently.
  // Sessions are refused. The device and invite listings are stricter and need a Snapshot. Errors
  // from the server and from the connection both end as plain message text with nothing printed.
  const std::vector<Case> cases = {
      {{"admin", "rooms", "list"},
       ok(Reply::Room{room}),
       "",
       "ROOM  NAME   MAX MEMBERS\nr1    Lobby  unlimited\n"},
      {{"admin", "rooms", "list"}, ok(Reply::Done{}), "", ""},
      {{"admin", "rooms", "list"}, ok(Reply::Sessions{}), "unexpected reply from the server", ""},
      {{"admin", "devices", "add", "D"}, ok(Reply::Rooms{}), "", "ROOM  NAME  MAX MEMBERS\n"},
      {{"admin", "rooms", "delete", "r"}, ok(Reply::RoomId{"r"}), "", ""},
      {{"admin", "rooms", "create", "x"},
       err(ManagementError::unsupported()),
       "room management is unsupported for this layout",
       ""},
      {{"admin", "devices", "add", "D"},
       err(coordinator::AccessError::InvalidDevice),
       "invalid device ID",
       ""},
      {{"admin", "rooms", "list"},
       tl::unexpected(AdminError{"Connection refused", {}}),
       "Connection refused",
       ""},
      {{"admin", "devices", "list"}, ok(Reply::Done{}), "unexpected reply from the server", ""},
      {{"admin", "--json", "devices", "list"}, ok(Reply::Snapshot{}), "", "[]\n"},
      {{"admin", "invites", "list"},
       ok(Reply::Snapshot{}),
       "",
       "INVITE  ROLE  CREATED  EXPIRES  CLAIMS\n"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.answers.push_back(c.answer);
    auto [error, printed] = run(c.args, server);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(AdminRequests, StatusUsesTwoExchangesAndStopsAtTheFirstWrongReply) {
  FakeServer server;
  server.answers.push_back(ok(Reply::Snapshot{}, "https://o.example"));
  // The second reply names another coordinator and no origin, so a status built from the wrong
  // reply would differ visibly.
  server.answers.push_back(
      AdminReply{Reply(Reply::Sessions{{{"d", "n", std::nullopt}}}), "other", std::nullopt});
  auto [error, printed] = run({"admin", "status"}, server);
  EXPECT_EQ(error, "");
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_TRUE(server.sent[0].is<Command::Snapshot>());
  EXPECT_TRUE(server.sent[1].is<Command::ListSessions>());
  // Coordinator and origin come from the first reply.
  EXPECT_EQ(printed.substr(0, 13 + 64), "Coordinator  " + std::string(64, 'c'));
  EXPECT_NE(printed.find("Origin       https://o.example\n"), std::string::npos);
  EXPECT_NE(printed.find("Connected    1\n\nDEVICE  NICKNAME  ROOM\nd       n         -\n"),
            std::string::npos);

  // Done is not a snapshot, so the request must end there; the single recorded command proves that
  // the sessions were not asked for.
  FakeServer wrong;
  wrong.answers.push_back(ok(Reply::Done{}));
  auto [wrong_error, wrong_printed] = run({"admin", "status"}, wrong);
  EXPECT_EQ(wrong_error, "unexpected reply from the server");
  EXPECT_EQ(wrong.sent.size(), 1u);

  // The snapshot alone would be enough for part of the text, but nothing may be printed until both
  // replies are in.
  FakeServer second_fails;
  second_fails.answers.push_back(ok(Reply::Snapshot{}));
  second_fails.answers.push_back(err(ManagementError::unavailable()));
  auto [second_error, second_printed] = run({"admin", "status"}, second_fails);
  EXPECT_EQ(second_error, "coordinator management unavailable");
  EXPECT_EQ(second_printed, "");
}

TEST_F(AdminRequests, InvitationChecksRunBeforeConnecting) {
  // "ABC" is too short. The second ID has the right length of 32 but uses capitals, while 32
  // lowercase letters are accepted elsewhere in these tests.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"admin", "invites", "revoke", "ABC"},
        std::vector<std::string>{"admin", "invites", "revoke",
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}) {
    FakeServer server;
    auto [error, printed] = run(args, server);
    EXPECT_EQ(error, "invalid invite ID");
    EXPECT_TRUE(server.sent.empty());
  }
  // The duration parser accepts this largest 64-bit value. The failure comes from adding the
  // current time to it, which happens before anything is sent.
  FakeServer overflow;
  auto [error, printed] =
      run({"admin", "invites", "create", "--expires-in", "18446744073709551615"}, overflow);
  EXPECT_EQ(error, "expiry overflow");
  EXPECT_TRUE(overflow.sent.empty());

  FakeServer created;
  const std::string id(32, 'a'), token(64, 'b');
  created.answers.push_back(ok(Reply::Invite{id, platform::crypto::SecretString(token)}));
  auto [c_error, c_printed] = run({"admin", "--json", "invites", "create", "--role", "admin",
                                   "--expires-in", "60", "--max-claims", "2"},
                                  created);
  EXPECT_EQ(c_error, "");
  ASSERT_EQ(created.sent.size(), 1u);
  const auto* sent = created.sent[0].get_if<Command::CreateInvite>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->role, coordinator::Role::admin);
  EXPECT_EQ(sent->limits.max_claims, 2u);
  ASSERT_TRUE(sent->limits.expires_at);
  // The expiry is the current time plus 60, read at a slightly different moment than here, hence
  // the tolerance of 5 seconds.
  EXPECT_NEAR(static_cast<double>(*sent->limits.expires_at),
              static_cast<double>(coordinator::unix_now_secs() + 60), 5);
  // The link is rebuilt from the coordinator ID that ok() puts in the reply and from its missing
  // origin, showing that both come from the server's answer.
  auto link = build_invite_link(std::string(64, 'c'), std::nullopt, token);
  EXPECT_EQ(c_printed, "{\n  \"id\": \"" + id + "\",\n  \"link\": \"" + *link + "\"\n}\n");
}

}  // namespace
}  // namespace vorn::server
