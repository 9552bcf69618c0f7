// Reading settings files into records: defaults, both record forms, and the exact message of
// every kind of refusal, position included.
#include "vorn/server/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/settings_fixture.h"

namespace vorn::server {
namespace {

using testing::managed;

// A minimal [server] table that reads; lines 1 to 7, so appended text starts on line 8.
const std::string kServer = R"(rooms = "managed"
[server]
origin = "https://chat.example.org"
http_bind = "0.0.0.0:80"
[server.coordinator]
bind = "0.0.0.0:7842"
public_port = 7842
)";

std::string at(int line, int column, const std::string& message) {
  return "invalid server configuration at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": " + message;
}

// The names stand in the order in which the refusal lists them, so a key added to the record
// belongs here at the same place. Lists of three or more begin with "one of"; in the cases below
// two names are joined by "or" and a single name stands alone.
const std::string kRootKeys =
    "one of `name`, `max_connected_devices`, `data_dir`, `identity`, `state`, `access`, "
    "`management`, `log`, `rooms`, `server`";
// This order also numbers the elements of the array form. The number in an "invalid length"
// message is the index of the first missing element that has no default, not the count given: a
// server array of four values lacks certificates, which can be defaulted, and then relay at index
// 5, so it is refused with "invalid length 5".
const std::string kServerKeys =
    "one of `origin`, `http_bind`, `https_bind`, `coordinator`, `certificates`, `relay`, `pkarr`, "
    "`relays`, `discovery`, `max_connections`";
// A fault anywhere in the catalog gives this one text, at the start of the rooms value. Neither
// the entry nor the key at fault can be told from it.
const std::string kRooms = "data did not match any variant of untagged enum RoomsConfig";

// The text is a whole settings file and the message the complete refusal, with its position.
struct Case {
  std::string name;
  std::string text;
  std::string message;
};

// An undefined key is reported at the key, a missing one at the start of its record and a bad
// value at the value. A key missing from a table written under a header therefore points at that
// header, while one missing from an inline table or array points at its opening bracket.
TEST(ParseConfig, RefusesEachFaultWithItsMessageAndPosition) {
  const std::vector<Case> cases = {
      // Undefined keys, at every level, naming the record's keys in declaration order.
      {"root key differing in case", managed("Name = \"x\""),
       at(2, 1, "unknown field `Name`, expected " + kRootKeys)},
      {"root key with a dash", managed("data-dir = \"d\""),
       at(2, 1, "unknown field `data-dir`, expected " + kRootKeys)},
      {"access", managed("[access]\nMode = \"open\""),
       at(3, 1,
          "unknown field `Mode`, expected one of `mode`, `password`, `password_env`, "
          "`invites_enabled`, `bootstrap_secret`, `bootstrap_secret_env`")},
      {"management", managed("[management]\npath = \"x\""),
       at(3, 1, "unknown field `path`, expected `socket`")},
      {"log", managed("[log]\ncolour = true"),
       at(3, 1, "unknown field `colour`, expected `level` or `format`")},
      {"server", testing::full_server_settings("Max_connections = 5"),
       at(5, 1, "unknown field `Max_connections`, expected " + kServerKeys)},
      {"server, dash for underscore", kServer + "[server.relays]\ninclude-defaults = true",
       at(9, 1, "unknown field `include-defaults`, expected `include_defaults` or `servers`")},
      {"coordinator", kServer + "port = 1",
       at(8, 1, "unknown field `port`, expected one of `bind`, `public_port`, `public_addresses`")},
      {"certificates", kServer + "[server.certificates]\nself_signed = true",
       at(9, 1, "unknown field `self_signed`, expected `manual` or `acme`")},
      {"manual", kServer + "[server.certificates.manual]\ncert = \"a\"\nkey = \"b\"\nchain = \"c\"",
       at(11, 1, "unknown field `chain`, expected one of `cert`, `key`, `reload_seconds`")},
      {"acme", kServer + "[server.certificates.acme]\nemail = \"x\"",
       at(9, 1, "unknown field `email`, expected one of `cache`, `contact`, `directory`")},
      {"relay", kServer + "[server.relay]\nrate = 1",
       at(9, 1,
          "unknown field `rate`, expected one of `max_connections`, `bytes_per_second`, "
          "`burst_bytes`, `qad`")},
      {"qad", kServer + "[server.relay.qad]\nport = 1",
       at(9, 1, "unknown field `port`, expected `bind` or `public_port`")},
      {"pkarr", kServer + "[server.pkarr]\nsize = 1",
       at(9, 1,
          "unknown field `size`, expected one of `store`, `capacity`, `retention_seconds`, "
          "`requests_per_second`, `max_in_flight`")},
      {"discovery", kServer + "[server.discovery]\ndefaults = true",
       at(9, 1, "unknown field `defaults`, expected `include_defaults` or `servers`")},

      // Required keys: the first one declared is named, at the record's own position.
      {"rooms missing", "name = \"x\"\n[log]\nlevel = \"info\"", at(1, 1, "missing field `rooms`")},
      {"origin before coordinator", managed("[server]\nhttp_bind = \"0.0.0.0:80\""),
       at(2, 1, "missing field `origin`")},
      {"coordinator", managed("[server]\norigin = \"https://a.example\""),
       at(2, 1, "missing field `coordinator`")},
      {"public_port", managed("[server]\norigin = \"x\"\ncoordinator = { bind = \"0.0.0.0:1\" }"),
       at(4, 15, "missing field `public_port`")},
      {"pkarr with capacity only", kServer + "[server.pkarr]\ncapacity = 1",
       at(8, 1, "missing field `retention_seconds`")},
      {"manual key", kServer + "[server.certificates.manual]\ncert = \"a\"",
       at(8, 1, "missing field `key`")},
      {"acme contact", kServer + "[server.certificates.acme]\ndirectory = \"https://a\"",
       at(8, 1, "missing field `contact`")},
      {"relay limits", kServer + "[server.relay]\nmax_connections = 2",
       at(8, 1, "missing field `bytes_per_second`")},
      {"relay entry url", kServer + "[[server.relays.servers]]\nquic_port = 1",
       at(8, 1, "missing field `url`")},

      // Values of the wrong kind or range; secret values are never shown.
      {"password integer", managed("[access]\npassword = 12345"),
       at(3, 12, "invalid type: integer, expected a string")},
      {"password boolean", managed("[access]\npassword = true"),
       at(3, 12, "invalid type: boolean, expected a string")},
      {"password float", managed("[access]\npassword = 1.5"),
       at(3, 12, "invalid type: float, expected a string")},
      {"bootstrap secret integer", managed("[access]\nbootstrap_secret = 987654"),
       at(3, 20, "invalid type: integer, expected a string")},
      {"password array", managed("[access]\npassword = [\"x\"]"),
       at(3, 12, "invalid type: sequence, expected a string")},
      {"password_env integer", managed("[access]\npassword_env = 5"),
       at(3, 16, "invalid type: integer `5`, expected a string")},
      {"negative size", managed("max_connected_devices = -1"),
       at(2, 25, "invalid value: integer `-1`, expected u64")},
      {"port too large", kServer + "[server.relay.qad]\nbind = \"0.0.0.0:1\"\npublic_port = 65536",
       at(10, 15, "invalid value: integer `65536`, expected u16")},
      {"u32 too large",
       kServer + "[server.relay]\nmax_connections = 2\nbytes_per_second = 4294967296",
       at(10, 20, "invalid value: integer `4294967296`, expected u32")},
      {"string for a port",
       kServer + "[server.relay.qad]\nbind = \"0.0.0.0:1\"\npublic_port = \"1\"",
       at(10, 15, "invalid type: string, expected u16")},
      {"integer for a path", managed("data_dir = 5"),
       at(2, 12, "invalid type: integer `5`, expected a path string")},
      {"string for a boolean", kServer + "[server.relays]\ninclude_defaults = \"false\"",
       at(9, 20, "invalid type: string, expected a boolean")},
      {"contact as a string", kServer + "[server.certificates.acme]\ncontact = \"mailto:a@b\"",
       at(9, 11, "invalid type: string, expected a sequence")},
      {"relay entry as a plain URL", kServer + "[server.relays]\nservers = [\"https://r.example\"]",
       at(9, 12, "invalid type: string, expected struct Relay")},
      {"Pkarr entry as a plain URL",
       kServer + "[server.discovery]\nservers = [\"https://p.example\"]",
       at(9, 12, "invalid type: string, expected struct PkarrServer")},
      {"host name for a socket address", managed("[server]\nhttps_bind = \"localhost:443\""),
       at(3, 14, "invalid socket address syntax")},
      {"IPv6 socket address without brackets", kServer + "[server.relay.qad]\nbind = \"::1:7843\"",
       at(9, 8, "invalid socket address syntax")},
      {"socket address without a port", kServer + "[server.relay.qad]\nbind = \"127.0.0.1\"",
       at(9, 8, "invalid socket address syntax")},
      {"socket address with spaces", kServer + "[server.relay.qad]\nbind = \" 127.0.0.1:1\"",
       at(9, 8, "invalid socket address syntax")},
      {"port in an IP address", kServer + "public_addresses = [\"10.0.0.1\", \"10.0.0.2:80\"]",
       at(8, 33, "invalid IP address syntax")},
      // A NUL ends the text for the C address parser; what precedes it must not be accepted.
      {"NUL inside a socket address",
       kServer + "[server.relay.qad]\nbind = \"127.0.0.1\\u0000x:1\"",
       at(9, 8, "invalid socket address syntax")},
      {"NUL after an IP address", kServer + "public_addresses = [\"10.0.0.1\\u0000\"]",
       at(8, 21, "invalid IP address syntax")},
      {"NUL after a bracketed IPv6 address",
       kServer + "[server.relay.qad]\nbind = \"[::1\\u0000]:1\"",
       at(9, 8, "invalid socket address syntax")},
      {"level in capitals", managed("[log]\nlevel = \"INFO\""),
       at(3, 9,
          "unknown variant `INFO`, expected one of `error`, `warn`, `info`, `debug`, `trace`")},
      {"format", managed("[log]\nformat = \"JSON\""),
       at(3, 10, "unknown variant `JSON`, expected `text` or `json`")},
      {"mode", managed("[access]\nmode = \"Protected\""),
       at(3, 8, "unknown variant `Protected`, expected `open` or `protected`")},
      {"mode as a number", managed("[access]\nmode = 1"),
       at(3, 8, "invalid type: integer `1`, expected a variant name")},
      {"record as an integer", managed("access = 5"),
       at(2, 10, "invalid type: integer `5`, expected struct AccessSettings")},
      {"record as a float", managed("log = 1.5"),
       at(2, 7, "invalid type: floating point `1.5`, expected struct Config")},
      {"server as a string", managed("server = \"https://a.example\""),
       at(2, 10, "invalid type: string, expected struct ServerSettings")},
      {"record as a date-time",
       managed("[server]\norigin = \"x\"\ncoordinator = 1979-05-27T07:32:00Z"),
       at(4, 15, "invalid type: date-time, expected struct CoordinatorSettings")},

      // The room catalog: every fault is the catalog's own message, at the value.
      {"Managed", "rooms = \"Managed\"", at(1, 9, kRooms)},
      {"number", "rooms = 5", at(1, 9, kRooms)},
      {"table", "rooms = { managed = {} }", at(1, 9, kRooms)},
      {"entry with an extra key", "rooms = [{ room_id = \"a\", name = \"b\", topic = \"c\" }]",
       at(1, 9, kRooms)},
      {"entry without a name", "rooms = [{ room_id = \"a\" }]", at(1, 9, kRooms)},
      {"second entry with max_members 0",
       "rooms = [{ room_id = \"a\", name = \"b\" }, { room_id = \"c\", name = \"d\", max_members = "
       "0 "
       "}]",
       at(1, 9, kRooms)},
      {"max_members beyond u32",
       "rooms = [{ room_id = \"a\", name = \"b\", max_members = 4294967296 }]", at(1, 9, kRooms)},
      {"entry array of four", "rooms = [[\"a\", \"b\", 1, 2]]", at(1, 9, kRooms)},
      {"entry array of one", "rooms = [[\"a\"]]", at(1, 9, kRooms)},

      // The array form: only trailing keys may be left off.
      {"relay entry needs its port",
       kServer + "[server.relays]\nservers = [[\"https://r.example\"]]",
       at(9, 12, "invalid length 1, expected struct Relay with 2 elements")},
      {"server array too short",
       managed("server = [\"https://a.example\", \"0.0.0.0:80\", \"0.0.0.0:443\", "
               "[\"0.0.0.0:1\", 1]]"),
       at(2, 10, "invalid length 5, expected struct ServerSettings with 10 elements")},
      {"coordinator array too short",
       managed("[server]\norigin = \"x\"\ncoordinator = [\"0.0.0.0:1\"]"),
       at(4, 15, "invalid length 1, expected struct CoordinatorSettings with 3 elements")},
      {"pkarr array too short",
       kServer.substr(0, kServer.find("[server.coordinator]")) + "pkarr = [\"p.mdb\", 1, 600]\n",
       at(5, 9, "invalid length 3, expected struct PkarrConfig with 5 elements")},
  };
  // Each text is parsed by itself, and the trace names the case, since failures here share the
  // same source lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text);
    // There is no error to read when the text parses, so a file accepted by mistake ends the test
    // and the remaining cases are not tried.
    ASSERT_FALSE(parsed.has_value());
    // Comparing the whole message also proves what is left out: a password given as 12345 is
    // reported as "integer", while password_env = 5, which holds no secret, is shown as integer
    // `5`.
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// A password typed without quotes is a syntax error, so it fails before the code that hides secret
// values by their key can act. The syntax message itself must therefore not repeat any of the
// input.
TEST(ParseConfig, SyntaxErrorsKeepThePositionAndNeverQuoteTheInput) {
  // The column is that of the character that ends the match. In "password = tricky" the value
  // starts at column 12, "tr" still fits "true", and the "i" at column 14 does not. "falsehood"
  // gets through "false" and stops at the "h" in column 17. The 21 digits fill columns 12 to 32,
  // and the overflow is reported at 33, just past them.
  const std::vector<Case> cases = {
      {"unquoted password starting like true", managed("[access]\npassword = tricky"),
       at(3, 14, "Error while parsing boolean: expected 'true'")},
      {"unquoted password starting like false", managed("[access]\npassword = falsehood"),
       at(3, 17, "Error while parsing boolean: expected value-terminator")},
      {"digits then letters", managed("[access]\npassword = 12abc"),
       at(3, 14, "Error while parsing decimal integer: expected digit")},
      {"too many digits", managed("[access]\npassword = 123456789012345678901"),
       at(3, 33, "Error while parsing decimal integer: the value is not representable in 64 bits")},
      {"bare word in braces", managed("[access]\npassword = {tricky}"),
       at(3, 19, "Error while parsing key-value pair: expected '='")},
      {"bad escape", managed("[access]\npassword = \"se\\qret\""),
       at(3, 16, "Error while parsing string: unknown escape sequence")},
      {"escape of a later TOML version", managed("[access]\npassword = \"se\\xret\""),
       at(3, 16,
          "Error while parsing string: escape sequence is not supported in TOML 1.0.0 and "
          "earlier")},
      {"two-byte character counts as one column", managed("name = \"\xc3\xa9\" y"),
       at(2, 12, "Error while parsing key-value pair: expected a comment or whitespace")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Equality is needed here: a check of the beginning alone would not notice input quoted at the
    // end of the message.
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// Checks positions for faults at line starts, after line breaks and after a byte order mark. Most
// comparisons stop after the position, because the parser's own wording is not the subject.
TEST(ParseConfig, ReportsPositionsInLinesAndScalarValues) {
  // A fault on the third line after two ASCII characters.
  auto third = parse_config("rooms = \"managed\"\nname = \"x\"\nab!");
  ASSERT_FALSE(third.has_value());
  // The "a" and "b" take columns 1 and 2, so the "!" is at column 3; the two lines before it are
  // complete and valid.
  EXPECT_TRUE(
      third.error().message().starts_with("invalid server configuration at line 3, column 3: "))
      << third.error().message();
  // A fault at the very start of the text.
  auto start = parse_config("!rooms = \"managed\"");
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(
      start.error().message().starts_with("invalid server configuration at line 1, column 1: "))
      << start.error().message();
  // A byte order mark is a character of the first line; the root's own position stays the
  // start of the text.
  auto marked = parse_config("\xef\xbb\xbf!rooms = \"managed\"");
  ASSERT_FALSE(marked.has_value());
  // The mark is three bytes in UTF-8 but one character, so the "!" after it is in column 2 and not
  // in column 4.
  EXPECT_TRUE(
      marked.error().message().starts_with("invalid server configuration at line 1, column 2: "))
      << marked.error().message();
  // This text has no syntax error, so the refusal comes from reading the record. It names the
  // root's position, which stays at column 1 and is not moved by the mark.
  auto marked_missing = parse_config("\xef\xbb\xbfname = \"x\"");
  ASSERT_FALSE(marked_missing.has_value());
  EXPECT_TRUE(marked_missing.error().message().starts_with(
      "invalid server configuration at line 1, column 1: missing field `rooms`"))
      << marked_missing.error().message();
  auto marked_second_line = parse_config("\xef\xbb\xbfrooms = \"managed\"\nab!");
  ASSERT_FALSE(marked_second_line.has_value());
  // The mark shifts columns on the first line alone; on the second line the "!" is at column 3, as
  // it would be without a mark.
  EXPECT_TRUE(marked_second_line.error().message().starts_with(
      "invalid server configuration at line 2, column 3: "))
      << marked_second_line.error().message();
  // A repeated key is the parser's refusal.
  auto repeated = parse_config("rooms = \"managed\"\nrooms = \"managed\"");
  ASSERT_FALSE(repeated.has_value());
  // The prefix ends at the word "column", so the test fixes the line of the second key but leaves
  // its column open.
  EXPECT_TRUE(
      repeated.error().message().starts_with("invalid server configuration at line 2, column"))
      << repeated.error().message();
}

// The rooms key is the one the root cannot do without; everything else here comes from defaults.
TEST(ParseConfig, MinimalFileTakesEveryDefault) {
  auto parsed = parse_config("rooms = \"managed\"");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const ServerConfig& config = *parsed;
  // These two have no default value: a missing key stays an empty optional, which callers can tell
  // from a value that was given.
  EXPECT_FALSE(config.name.has_value());
  EXPECT_FALSE(config.max_connected_devices.has_value());
  EXPECT_EQ(config.data_dir, "data");
  // The file names come back as bare defaults. They are not joined to data_dir by the parser, so
  // the identity is "coordinator.key" and not "data/coordinator.key".
  EXPECT_EQ(config.identity, "coordinator.key");
  EXPECT_EQ(config.state, "state.mdb");
  EXPECT_EQ(config.access.mode, AccessMode::Open);
  EXPECT_FALSE(config.access.invites_enabled);
  // Any one of the four optionals being set makes the expression true, so this checks that all of
  // them are empty.
  EXPECT_FALSE(config.access.password || config.access.password_env ||
               config.access.bootstrap_secret || config.access.bootstrap_secret_env);
  EXPECT_EQ(config.management.socket, "run/admin.sock");
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(config.log, (logging::Config{logging::Level::info, logging::Format::text}));
  EXPECT_TRUE(std::holds_alternative<ManagedRooms>(config.rooms));
  // Without a [server] table no record is made, not even one filled with defaults.
  EXPECT_FALSE(config.server.has_value());
}

// Gives every scalar key a value that differs from its default, so a key that was read but not
// stored would show up in the comparisons.
TEST(ParseConfig, ReadsEveryKeyOfTheRootAndItsTables) {
  auto parsed = parse_config(R"(
name = "Example"
max_connected_devices = 0
data_dir = "/var/lib/vorn"
identity = "id.key"
state = "s.mdb"
rooms = []
[access]
mode = "protected"
password = " spaced "
password_env = ""
invites_enabled = true
bootstrap_secret = "b"
bootstrap_secret_env = "B"
[management]
socket = "/run/vorn.sock"
[log]
level = "trace"
format = "json"
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const ServerConfig& c = *parsed;
  EXPECT_EQ(c.name, "Example");
  // A zero that was written is kept as zero and is not turned into a missing value.
  EXPECT_EQ(c.max_connected_devices, 0u);
  EXPECT_EQ(c.data_dir, "/var/lib/vorn");
  EXPECT_EQ(c.identity, "id.key");
  EXPECT_EQ(c.state, "s.mdb");
  // An empty array selects the list form with no rooms, which differs from "managed". std::get
  // throws if the variant holds the other form.
  EXPECT_EQ(std::get<std::vector<RoomConfig>>(c.rooms).size(), 0u);
  EXPECT_EQ(c.access.mode, AccessMode::Protected);
  // The surrounding spaces belong to the password and must not be trimmed. The file also sets
  // password_env; the parser keeps both and does not choose between them.
  EXPECT_EQ(c.access.password->expose(), " spaced ");
  // An empty string is stored as a value that is present, unlike a missing key.
  EXPECT_EQ(c.access.password_env, "");
  EXPECT_TRUE(c.access.invites_enabled);
  EXPECT_EQ(c.access.bootstrap_secret->expose(), "b");
  EXPECT_EQ(c.access.bootstrap_secret_env, "B");
  EXPECT_EQ(c.management.socket, "/run/vorn.sock");
  EXPECT_EQ(c.log, (logging::Config{logging::Level::trace, logging::Format::json}));
}

// All three ways of writing the catalog must give an equal list, so the rest of the program need
// not know which one the file used.
TEST(ParseConfig, ReadsRoomsInEveryForm) {
  // The first room leaves max_members out and gets no value. The second uses 4294967295, the
  // largest u32; one more is refused in the table of faults above.
  const std::vector<RoomConfig> expected = {{"a", "First", std::nullopt},
                                            {"b", "Second", 4294967295u}};
  // The inline form writes name before room_id in its first entry, which is allowed because tables
  // are matched by key. The array form has no keys, so there the order must be room_id, name,
  // max_members.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"array of tables",
       "[[rooms]]\nroom_id = \"a\"\nname = \"First\"\n[[rooms]]\nroom_id = \"b\"\nname = "
       "\"Second\"\nmax_members = 4294967295"},
      {"inline tables",
       "rooms = [{ name = \"First\", room_id = \"a\" }, { room_id = \"b\", name = \"Second\", "
       "max_members = 4294967295 }]"},
      {"arrays", "rooms = [[\"a\", \"First\"], [\"b\", \"Second\", 4294967295]]"},
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    auto parsed = parse_config(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(std::get<std::vector<RoomConfig>>(parsed->rooms), expected);
  }
}

// Arrays fill a record by position, in the order the keys are declared. The forms can be mixed at
// each level: here [server] is a table whose values are arrays, and one of those arrays holds both
// an array and a table.
TEST(ParseConfig, ReadsNestedRecordsInArrayForm) {
  auto parsed = parse_config(R"(rooms = "managed"
access = ["protected"]
management = ["admin.sock"]
log = ["debug", "json", "ignored"]
[server]
origin = "https://chat.example.org"
http_bind = "0.0.0.0:80"
coordinator = ["0.0.0.0:7842", 7842]
certificates = [["cert.pem", "key.pem"], ["c", ["mailto:a@b"], "https://acme.example"]]
relay = [10, 100, 200, ["[::]:7843", 7843]]
relays = [false, [["https://r.example", 1], { url = "https://s.example" }]]
discovery = [true, [["https://p.example/pkarr"]]]
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->access.mode, AccessMode::Protected);
  // The access array gives the mode alone; the elements left off its end take their defaults.
  EXPECT_FALSE(parsed->access.invites_enabled);
  EXPECT_EQ(parsed->management.socket, "admin.sock");
  // The third log element has no key to fill and is skipped without a refusal.
  EXPECT_EQ(parsed->log, (logging::Config{logging::Level::debug, logging::Format::json}));
  const ServerSettings& server = *parsed->server;
  EXPECT_EQ(server.coordinator.bind.to_string(), "0.0.0.0:7842");
  // public_addresses comes last in the record, so leaving it off is allowed and gives no value.
  EXPECT_FALSE(server.coordinator.public_addresses.has_value());
  // The manual array has two elements, cert and key, so the interval falls back to 60 seconds.
  EXPECT_EQ(server.certificates.manual->reload_seconds, 60u);
  // Both certificate sources are set here, and parsing accepts that. The rule of exactly one
  // source is left to validate().
  EXPECT_EQ(server.certificates.acme->cache, "c");
  EXPECT_EQ(server.certificates.acme->contact, std::vector<std::string>{"mailto:a@b"});
  EXPECT_FALSE(server.relays.include_defaults);
  // The second relay leaves out its port, which it can do because it is written as a table. The
  // same entry as a one-element array is refused, as the table of faults shows.
  EXPECT_EQ(server.relays.servers, (std::vector<core::Relay>{{"https://r.example", 1},
                                                             {"https://s.example", std::nullopt}}));
  EXPECT_EQ(server.discovery.servers, std::vector<core::PkarrServer>{{"https://p.example/pkarr"}});
}

// Extra elements are dropped, and missing ones are accepted as long as everything left off has a
// default. These three records have a default for each key, so even an empty array reads.
TEST(ParseConfig, ArrayFormFillsTrailingDefaultsAndIgnoresExtraElements) {
  auto empty = parse_config("rooms = \"managed\"\nmanagement = []\naccess = []\nlog = []");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->management.socket, "run/admin.sock");
  EXPECT_EQ(empty->log, logging::Config{});

  auto coordinator = parse_config(
      managed("[server]\norigin = \"x\"\ncoordinator = [\"0.0.0.0:1\", 2, [\"10.0.0.1\"], 99]"));
  ASSERT_TRUE(coordinator.has_value()) << coordinator.error().message();
  // The third element is the address list and the 99 after it is ignored.
  EXPECT_EQ(coordinator->server->coordinator.public_addresses,
            std::vector<IpAddress>{boost::asio::ip::make_address("10.0.0.1")});

  // Seven values are the least a [server] array holds, so both listeners are always set.
  auto server = parse_config(managed(
      "server = [\"https://a.example\", \"0.0.0.0:80\", \"0.0.0.0:443\", [\"0.0.0.0:1\", 1], "
      "[], [1, 10, 10], [\"p.mdb\", 1, 600, 1, 1]]"));
  ASSERT_FALSE(server.has_value());
  // Certificates read as an array need both elements, so [] is refused at index 0, although a file
  // may leave the whole table out. Column 79 is where that [] starts in the line. The elements
  // before it were read without a fault, both listeners included.
  EXPECT_EQ(server.error().message(),
            at(2, 79, "invalid length 0, expected struct Certificates with 2 elements"));
  // The same array with {} in place of [] reads: as a table, certificates may lack both of its
  // keys. The relay now carries its fourth element, qad, as well.
  auto full = parse_config(managed(
      "server = [\"https://a.example\", \"0.0.0.0:80\", \"0.0.0.0:443\", [\"0.0.0.0:1\", 1], "
      "{}, [1, 10, 10, [\"0.0.0.0:2\", 3]], [\"p.mdb\", 1, 600, 1, 1]]"));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_TRUE(full->server->http_bind && full->server->https_bind);
  // Seven values reach as far as pkarr. The three after it, relays, discovery and max_connections,
  // come from their defaults.
  EXPECT_EQ(full->server->max_connections, 1024u);
  // Parsing accepts two listeners, and the refusal comes from validate(). A server written as an
  // array therefore reads but cannot pass validation.
  EXPECT_EQ(full->server->validate().error().message(),
            "configure exactly one of http_bind or https_bind");
}

// Writes the tables with their optional keys left out and checks what is filled in. Several values
// break the rules of validate() on purpose, which shows that the parser checks kind and range but
// not meaning.
TEST(ParseConfig, ServerTableDefaults) {
  // kServer ends inside [server.coordinator], so public_addresses has to come first to land in
  // that table. The headers after it open tables of their own.
  auto parsed = parse_config(kServer +
                             "public_addresses = []\n"
                             "[server.certificates.manual]\ncert = \"c\"\nkey = \"k\"\n"
                             "[server.pkarr]\ncapacity = 1\nretention_seconds = 2\n"
                             "requests_per_second = 3\nmax_in_flight = 4\n"
                             "[server.relay]\nmax_connections = 0\nbytes_per_second = 4294967295\n"
                             "burst_bytes = 0\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const ServerSettings& s = *parsed->server;
  EXPECT_EQ(s.origin, "https://chat.example.org");
  EXPECT_EQ(s.http_bind->to_string(), "0.0.0.0:80");
  EXPECT_FALSE(s.https_bind.has_value());
  // An empty list that was written stays present, which a missing key would not. validate()
  // refuses such a list, so the difference matters.
  ASSERT_TRUE(s.coordinator.public_addresses.has_value());
  EXPECT_TRUE(s.coordinator.public_addresses->empty());
  EXPECT_EQ(s.certificates.manual->reload_seconds, 60u);
  EXPECT_FALSE(s.certificates.acme.has_value());
  // The store is the one Pkarr key with a default; the four limits must be written in the file.
  EXPECT_EQ(s.pkarr->store, "pkarr.mdb");
  // The largest u32 is read unchanged. The zero burst beside it would fail the relay rule in
  // validate(), yet it parses.
  EXPECT_EQ(s.relay->bytes_per_second, 4294967295u);
  EXPECT_FALSE(s.relay->qad.has_value());
  // The file has no relays or discovery table. Both are still filled in, with the built-in entries
  // switched on and no entries of their own.
  EXPECT_TRUE(s.relays.include_defaults);
  EXPECT_TRUE(s.relays.servers.empty());
  EXPECT_TRUE(s.discovery.include_defaults);
  EXPECT_TRUE(s.discovery.servers.empty());
  EXPECT_EQ(s.max_connections, 1024u);

  // An empty contact list and a directory that is no URL both read; refusing them is the work of
  // validate(). The cache is left out to show its default.
  auto acme = parse_config(kServer + "[server.certificates.acme]\ncontact = []\ndirectory = \"d\"");
  ASSERT_TRUE(acme.has_value()) << acme.error().message();
  EXPECT_EQ(acme->server->certificates.acme->cache, "acme");
  EXPECT_TRUE(acme->server->certificates.acme->contact.empty());
}

// Ports 0 and 65535 are the ends of the u16 range and both parse, for bind addresses and public
// ports alike. That a port must not be zero is a rule of validate().
TEST(ParseConfig, ReadsAddressesAndPortBounds) {
  auto parsed = parse_config(R"(rooms = "managed"
[server]
origin = "x"
https_bind = "[2001:db8::1]:443"
coordinator = { bind = "[::]:0", public_port = 65535, public_addresses = ["::ffff:127.0.0.1", "255.255.255.255"] }
relay = { max_connections = 0, bytes_per_second = 0, burst_bytes = 0, qad = { bind = "127.0.0.1:65535", public_port = 0 } }
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const ServerSettings& s = *parsed->server;
  // The text form puts the brackets back around an IPv6 address, so what is printed can be read as
  // a setting again.
  EXPECT_EQ(s.https_bind->to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(s.coordinator.bind.to_string(), "[::]:0");
  EXPECT_EQ(s.coordinator.public_port, 65535);
  EXPECT_EQ(s.coordinator.public_addresses->size(), 2u);
  EXPECT_TRUE(s.coordinator.public_addresses->front().is_v6());
  EXPECT_EQ(s.relay->qad->bind.to_string(), "127.0.0.1:65535");
}

// Entries of the two server lists are read more loosely than the records around them, where an
// undefined key is refused.
TEST(ParseConfig, AdvertisedEntriesSkipKeysTheyDoNotDefine) {
  auto parsed = parse_config(kServer + R"([[server.relays.servers]]
url = "https://r.example"
Url = "ignored"
note = { nested = [1, 2] }
[[server.discovery.servers]]
url = "https://p.example"
quic_port = "not read"
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // "Url" differs in case, so it neither replaces url nor counts as a repeated key, and the nested
  // note is passed over whole.
  EXPECT_EQ(parsed->server->relays.servers,
            (std::vector<core::Relay>{{"https://r.example", std::nullopt}}));
  // quic_port belongs to relay entries and is undefined for a Pkarr entry. Its value is skipped
  // before its kind is looked at, so a string is no fault here.
  EXPECT_EQ(parsed->server->discovery.servers,
            std::vector<core::PkarrServer>{{"https://p.example"}});
}

TEST(ParseConfig, ReadsEnumerationsInTheirTableForm) {
  // Besides a plain string, a variant can be written as a table whose key is the variant's name,
  // with an empty table as its content. It must give the same level as "warn".
  auto parsed = parse_config(managed("[log]\nlevel = { warn = {} }"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->log.level, logging::Level::warn);
}

}  // namespace
}  // namespace vorn::server
