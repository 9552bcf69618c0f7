// Loading settings: path resolution, the coordinator configuration, secrets from the file and
// the environment, and the order in which the loading refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/settings_fixture.h"
#include "vorn/server/config.h"

namespace vorn::server {
namespace {

using testing::managed;

// Both IDs have exactly 26 characters in lowercase, so they compare equal to their text form after
// parsing. The refusal tests derive broken IDs from the first one by cutting or replacing its
// first character.
const std::string kRoomA = "01hx3k5m7n9p2q4r6s8t0v1w3x";
const std::string kRoomB = "02abcdefghjkmnpqrstvwxyz01";

// Success is turned into the word "loaded", so a text that should be refused but is not gives a
// readable mismatch instead of an access to a missing error.
std::string load_error(const std::string& text, const std::filesystem::path& path = "s.toml") {
  auto loaded = load_config(text, path);
  return loaded ? "loaded" : loaded.error().message();
}

// The map moves into the lambda, so the lookup can outlive the call. As the secret tests need, an
// absent name gives nullopt while a variable set to "" gives an empty string.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A file name without a directory part resolves under ".", and paths are compared part by part
// without normalising, so the leading "./" is part of the expected result.
TEST(LoadConfig, BareFileNameResolvesUnderTheCurrentDirectory) {
  auto loaded = load_config("rooms = \"managed\"", "vorn-server.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->identity, "./data/coordinator.key");
  EXPECT_EQ(loaded->state, "./data/state.mdb");
  EXPECT_FALSE(loaded->server.has_value());
  EXPECT_EQ(loaded->log, logging::Config{});

  auto access = resolve_access("rooms = \"managed\"", "vorn-server.toml", environment({}));
  ASSERT_TRUE(access.has_value()) << access.error().message();
  EXPECT_EQ(access->admin_socket, "./data/run/admin.sock");
  EXPECT_EQ(admin_socket_path("rooms = \"managed\"", "vorn-server.toml"), "./data/run/admin.sock");
}

TEST(LoadConfig, ResolvesPathsAgainstTheSettingsAndDataDirectories) {
  struct Case {
    std::string body;
    std::filesystem::path identity, state, socket;
  };
  // Absolute paths are kept. A relative data_dir starts at the directory of the settings file, but
  // a relative state file starts at the data directory: "db/s.mdb" becomes /etc/svc/data/db/s.mdb,
  // with "data" as the default in between.
  const std::vector<Case> cases = {
      {"data_dir = \"/var/lib/svc\"", "/var/lib/svc/coordinator.key", "/var/lib/svc/state.mdb",
       "/var/lib/svc/run/admin.sock"},
      {"data_dir = \"var\"", "/etc/svc/var/coordinator.key", "/etc/svc/var/state.mdb",
       "/etc/svc/var/run/admin.sock"},
      {"identity = \"/keys/id.key\"\nstate = \"db/s.mdb\"\n[management]\nsocket = \"/run/a.sock\"",
       "/keys/id.key", "/etc/svc/data/db/s.mdb", "/run/a.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = managed(c.body);
    auto loaded = load_config(text, "/etc/svc/settings.toml");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->identity, c.identity);
    EXPECT_EQ(loaded->state, c.state);
    auto access = resolve_access(text, "/etc/svc/settings.toml", environment({}));
    ASSERT_TRUE(access.has_value()) << access.error().message();
    EXPECT_EQ(access->admin_socket, c.socket);
    // The client finds the socket through this function and the server through resolve_access, so
    // the two must agree or the client would look in the wrong place.
    EXPECT_EQ(admin_socket_path(text, "/etc/svc/settings.toml"), c.socket);
  }
}

TEST(LoadConfig, ResolvesServerPathsAfterValidatingThem) {
  auto loaded = load_config(testing::full_server_settings(), "/etc/svc/settings.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const ServerSettings& server = *loaded->server;
  // Certificate files resolve against the settings directory, while the store below resolves
  // against the data directory.
  EXPECT_EQ(server.certificates.manual->cert, "/etc/svc/tls/cert.pem");
  EXPECT_EQ(server.certificates.manual->key, "/etc/svc/tls/key.pem");
  EXPECT_EQ(server.pkarr->store, "/etc/svc/data/pkarr.mdb");

  // No cache is given for the certificates, so it defaults to "acme" under the data directory,
  // here /srv/acme. The absolute store path ignores data_dir.
  const std::string acme = R"(rooms = "managed"
data_dir = "/srv"
[server]
origin = "https://chat.example.org"
https_bind = "0.0.0.0:443"
coordinator = { bind = "0.0.0.0:7842", public_port = 7842 }
certificates.acme = { contact = ["mailto:a@example.org"], directory = "https://acme.example/dir" }
pkarr = { store = "/abs/p.mdb", capacity = 1, retention_seconds = 600, requests_per_second = 1, max_in_flight = 1 }
)";
  auto with_acme = load_config(acme, "/etc/svc/settings.toml");
  ASSERT_TRUE(with_acme.has_value()) << with_acme.error().message();
  EXPECT_EQ(with_acme->server->certificates.acme->cache, "/srv/acme");
  EXPECT_EQ(with_acme->server->pkarr->store, "/abs/p.mdb");
}

TEST(LoadConfig, BuildsTheCommunityConfiguration) {
  auto loaded = load_config("name = \"Example\"\nmax_connected_devices = 7\nrooms = [[\"" + kRoomA +
                                "\", \"Lobby\"], [\"" + kRoomB + "\", \"Games\", 25]]",
                            "s.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const coordinator::CoordinatorConfig& config = loaded->coordinator;
  // This is the same version text that --version prints after the program name.
  EXPECT_EQ(config.host_version, "2026.2");
  EXPECT_EQ(config.name, "Example");
  EXPECT_EQ(config.max_connected_devices, 7u);
  const auto& rooms = std::get<coordinator::CoordinatorConfig::Community>(config.layout).rooms;
  ASSERT_TRUE(rooms.has_value());
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[0].room_id.to_text(), kRoomA);
  EXPECT_EQ((*rooms)[0].name, "Lobby");
  // The first room has no third element, which means no limit rather than a limit of zero; the
  // second gives 25.
  EXPECT_FALSE((*rooms)[0].max_members.has_value());
  EXPECT_EQ((*rooms)[1].room_id.to_text(), kRoomB);
  EXPECT_EQ((*rooms)[1].max_members, 25u);

  auto managed_rooms = load_config("rooms = \"managed\"", "s.toml");
  ASSERT_TRUE(managed_rooms.has_value());
  // Managed rooms leave the list unset instead of empty. The difference matters because an empty
  // configured list is refused.
  EXPECT_FALSE(
      std::get<coordinator::CoordinatorConfig::Community>(managed_rooms->coordinator.layout).rooms);
}

TEST(LoadConfig, RefusesInItsFixedOrder) {
  // One character more than the 64 allowed.
  const std::string sixty_five(65, 'x');
  // Many rows hold several faults at once, and the message shows which check runs first: the
  // identity path, the other paths, room IDs, room names, the coordinator name, the room count,
  // the device limit and finally the server table. In the first row, for example, the empty
  // data_dir and the empty room list stay unreported because the identity path is already refused.
  // Reordering the checks changes what users are told.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"identity = \"\"\ndata_dir = \"\"\nrooms = []", "identity path must not be empty"},
      {"data_dir = \"\"\nstate = \"\"\nrooms = \"managed\"",
       "data/certificate path must not be empty"},
      {"state = \"\"\nrooms = \"managed\"", "data/certificate path must not be empty"},
      {"name = \"\"\nrooms = [[\"" + kRoomA.substr(1) + "\", \"Lobby\"]]",
       "identifier must contain exactly 26 characters, received 25"},
      {"rooms = [[\"" + kRoomA + "\", \"Lobby\"], [\"0000000000000000000000000u\", \"x\"]]",
       "identifier contains an invalid base32 character at offset 25"},
      {"rooms = [[\"8" + kRoomA.substr(1) + "\", \"Lobby\"]]",
       "identifier exceeds its fixed-width representation"},
      {"name = \"\"\nrooms = [[\"" + kRoomA + "\", \"" + sixty_five + "\"]]",
       "room name must contain 1 through 64 Unicode scalar values"},
      {"rooms = [[\"" + kRoomA + "\", \" Lobby\"]]",
       "room name must not have leading or trailing whitespace"},
      {"rooms = [[\"" + kRoomA + "\", \"Lo\\u0007bby\"]]",
       "room name must not contain control characters"},
      {"name = \"\"\nmax_connected_devices = 0\nrooms = []",
       "coordinator name must contain 1..=64 Unicode scalar values, without surrounding "
       "whitespace or control characters"},
      {"name = \" Example\"\nrooms = \"managed\"",
       "coordinator name must contain 1..=64 Unicode scalar values, without surrounding "
       "whitespace or control characters"},
      {"max_connected_devices = 0\nrooms = []", "the configured room count must be at least 1"},
      {"rooms = [[\"" + kRoomA + "\", \"One\"], [\"" + kRoomB + "\", \"Two\"], [\"" + kRoomA +
           "\", \"Three\"]]",
       "duplicate configured room ID: " + kRoomA},
      {"max_connected_devices = 0\nrooms = \"managed\"",
       "max_connected_devices must be at least 1 when set"},
      {"max_connected_devices = 0\n" + testing::full_server_settings("http_bind = \"0.0.0.0:80\""),
       "max_connected_devices must be at least 1 when set"},
      {testing::full_server_settings("http_bind = \"0.0.0.0:80\""),
       "configure exactly one of http_bind or https_bind"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(load_error(text), message);
  }
}

TEST(LoadConfig, AcceptsAnEmptySocketThatTheOtherRoutinesRefuse) {
  // Loading does not look at the socket path. Only the two routines that need the socket resolve
  // it, and they refuse the empty value with the message used for other empty paths.
  const std::string text = managed("[management]\nsocket = \"\"");
  EXPECT_TRUE(load_config(text, "s.toml").has_value());
  EXPECT_EQ(resolve_access(text, "s.toml", environment({})).error().message(),
            "data/certificate path must not be empty");
  EXPECT_EQ(admin_socket_path(text, "s.toml").error().message(),
            "data/certificate path must not be empty");
  EXPECT_EQ(admin_socket_path(managed("data_dir = \"\""), "s.toml").error().message(),
            "data/certificate path must not be empty");
}

TEST(ResolveAccess, TakesSecretsFromTheFileOrTheEnvironment) {
  auto from_file = resolve_access(
      managed("[access]\nmode = \"protected\"\npassword = \"  leading\"\ninvites_enabled = true\n"
              "bootstrap_secret = \"claim\""),
      "s.toml", environment({}));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  EXPECT_EQ(from_file->mode, AccessMode::Protected);
  EXPECT_TRUE(from_file->invites_enabled);
  // The leading spaces are part of the password; it must not be trimmed.
  EXPECT_EQ(from_file->password->expose(), "  leading");
  EXPECT_EQ(from_file->bootstrap_secret->expose(), "claim");

  auto from_environment =
      resolve_access(managed("[access]\npassword_env = \"PW\"\nbootstrap_secret_env = \"BS\""),
                     "s.toml", environment({{"PW", std::string(1024, 'p')}, {"BS", "secret"}}));
  ASSERT_TRUE(from_environment.has_value()) << from_environment.error().message();
  // 1024 bytes is the longest value allowed; the refusal test below uses 1025.
  EXPECT_EQ(from_environment->password->size(), 1024u);
  EXPECT_EQ(from_environment->bootstrap_secret->expose(), "secret");

  std::string wide;
  // The limit counts bytes, not characters: each of these characters takes three, so 300 of them
  // stay below 1024.
  for (int i = 0; i < 300; ++i) wide += "\xe2\x82\xac";  // 900 bytes
  auto multibyte = resolve_access(managed("[access]\npassword_env = \"PW\""), "s.toml",
                                  environment({{"PW", wide}}));
  ASSERT_TRUE(multibyte.has_value()) << multibyte.error().message();

  auto none = resolve_access(managed(""), "s.toml", environment({}));
  ASSERT_TRUE(none.has_value());
  // Having no secret at all is valid, and the mode then defaults to open.
  EXPECT_FALSE(none->password || none->bootstrap_secret);
  EXPECT_EQ(none->mode, AccessMode::Open);
}

TEST(ResolveAccess, RefusesInItsFixedOrderWithoutQuotingSecrets) {
  // MISSING is in none of the test environments, so these pairs also show that naming both sources
  // is refused before the variable is looked up.
  const std::string both_passwords = "password = \"p\"\npassword_env = \"MISSING\"\n";
  const std::string both_secrets = "bootstrap_secret = \"b\"\nbootstrap_secret_env = \"MISSING\"\n";
  struct Case {
    std::string access;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The conflicts are checked first, the password's before the bootstrap secret's. Then the
  // password is looked up and measured, and only after that the bootstrap secret: with an empty PW
  // and a missing bootstrap variable, the password length is reported. An empty variable name is
  // refused even though the lookup would return "x" for it, and values that are not valid UTF-8
  // count as missing.
  const std::vector<Case> cases = {
      {both_passwords + both_secrets, {}, "configure password or password_env, not both"},
      {both_secrets + "password_env = \"MISSING\"",
       {},
       "configure bootstrap_secret or bootstrap_secret_env, not both"},
      {"password_env = \"MISSING\"\nbootstrap_secret_env = \"MISSING\"",
       {},
       "configured password environment variable is missing or invalid"},
      {"password_env = \"PW\"",
       {{"PW", "bad\xff utf-8"}},
       "configured password environment variable is missing or invalid"},
      {"password_env = \"\"",
       {{"", "x"}},
       "configured password environment variable is missing or invalid"},
      {"password_env = \"PW\"\nbootstrap_secret_env = \"MISSING\"",
       {{"PW", ""}},
       "password must contain 1..=1024 bytes"},
      {"password_env = \"PW\"",
       {{"PW", std::string(1025, 's')}},
       "password must contain 1..=1024 bytes"},
      {"password = \"\"", {}, "password must contain 1..=1024 bytes"},
      {"password = \"ok\"\nbootstrap_secret_env = \"MISSING\"",
       {},
       "configured bootstrap secret environment variable is missing or invalid"},
      {"bootstrap_secret_env = \"BS\"",
       {{"BS", "\xc0\xaf"}},
       "configured bootstrap secret environment variable is missing or invalid"},
      {"bootstrap_secret_env = \"BS\"",
       {{"BS", ""}},
       "bootstrap secret must contain 1..=1024 bytes"},
      {"bootstrap_secret = \"" + std::string(1025, 'b') + "\"",
       {},
       "bootstrap secret must contain 1..=1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    auto resolved = resolve_access(managed("[access]\n" + c.access), "s.toml", environment(c.env));
    ASSERT_FALSE(resolved.has_value());
    // The exact comparison also guards secrecy: a message that quoted the password or its value
    // would no longer match.
    EXPECT_EQ(resolved.error().message(), c.message);
  }
  // The path checks come first.
  auto paths = resolve_access(managed("data_dir = \"\"\n[access]\n" + both_passwords), "s.toml",
                              environment({}));
  EXPECT_EQ(paths.error().message(), "data/certificate path must not be empty");
}

TEST(ResolveAccess, ReadsTheProcessEnvironment) {
  // The last argument makes setenv replace a value that may already exist in the process.
  ASSERT_EQ(setenv("VORN_TEST_SETTINGS_PASSWORD", "from environment", 1), 0);
  EXPECT_EQ(process_environment("VORN_TEST_SETTINGS_PASSWORD"), "from environment");
  // A name with '=' must not match the tail of another entry, nor one with NUL a prefix.
  EXPECT_EQ(process_environment("VORN_TEST_SETTINGS_PASSWORD=from"), std::nullopt);
  // The length is given because a view built from a plain literal would stop at the NUL. The name
  // has 27 characters, so 29 covers the NUL and the "x" after it. A lookup that treated this as a
  // C string would find the variable.
  EXPECT_EQ(process_environment(std::string_view("VORN_TEST_SETTINGS_PASSWORD\0x", 29)),
            std::nullopt);
  // A shorter name that is only the beginning of an existing one must not match.
  EXPECT_EQ(process_environment("VORN_TEST_SETTINGS"), std::nullopt);
  EXPECT_EQ(process_environment(""), std::nullopt);

  // No lookup is passed here, so the call falls back to the process environment.
  auto resolved =
      resolve_access(managed("[access]\npassword_env = \"VORN_TEST_SETTINGS_PASSWORD\""), "s.toml");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->password->expose(), "from environment");
  // Removed again because the environment is shared by the tests that run later in the same
  // process.
  unsetenv("VORN_TEST_SETTINGS_PASSWORD");
}

TEST(AdminSocketPath, SucceedsWhereLoadingFails) {
  // The client needs only the socket, so it must not depend on secrets that may be set in the
  // server's environment alone.
  const std::string missing_variable = managed("[access]\npassword_env = \"VORN_TEST_UNSET\"");
  EXPECT_FALSE(resolve_access(missing_variable, "/etc/s.toml", environment({})).has_value());
  EXPECT_EQ(admin_socket_path(missing_variable, "/etc/s.toml"), "/etc/data/run/admin.sock");

  // Zero is a readable number outside the allowed range, so only the validation done while loading
  // refuses it.
  const std::string invalid_server = testing::full_server_settings("max_connections = 0");
  EXPECT_EQ(load_error(invalid_server), "HTTP(S) max_connections must be in 1..=65536");
  EXPECT_EQ(admin_socket_path(invalid_server, "/etc/s.toml"), "/etc/data/run/admin.sock");

  // Room IDs are not parsed on the way to the socket either.
  const std::string bad_room = "rooms = [[\"short\", \"Lobby\"]]";
  EXPECT_FALSE(load_config(bad_room, "s.toml").has_value());
  EXPECT_TRUE(admin_socket_path(bad_room, "s.toml").has_value());

  // A [server] table that does not read refuses the file for the client too.
  auto unreadable =
      admin_socket_path(testing::full_server_settings("max_connections = -1"), "s.toml");
  ASSERT_FALSE(unreadable.has_value());
  // A negative number cannot be read into an unsigned field at all, which is a reading error and
  // not a range error. The column points at the value: "max_connections = " takes 18 characters,
  // so it starts in column 19.
  EXPECT_EQ(unreadable.error().message(),
            "invalid server configuration at line 5, column 19: invalid value: integer `-1`, "
            "expected u64");
}

TEST(ExampleSettings, EveryFileLoads) {
  const auto directory = testing::examples_directory();
  // The second name is the data directory that the file should resolve to, next to the file
  // itself; the stable example uses its own.
  const std::pair<const char*, const char*> examples[] = {
      {"vorn-server.toml", "data"},
      {"vorn-server-full.toml", "data"},
      {"vorn-server-stable.toml", "data-stable"}};
  for (const auto& [name, data] : examples) {
    SCOPED_TRACE(name);
    std::ifstream file(directory / name);
    ASSERT_TRUE(file.good());
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    auto loaded = load_config(text, directory / name);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Both variables are supplied by the test, so an example that takes its secrets from them
    // resolves without anything set on the machine.
    auto access = resolve_access(text, directory / name,
                                 environment({{"VORN_PASSWORD", "correct horse battery staple"},
                                              {"VORN_BOOTSTRAP_SECRET", "first admin"}}));
    ASSERT_TRUE(access.has_value()) << access.error().message();
    EXPECT_EQ(access->admin_socket, directory / data / "run/admin.sock");
  }
}

}  // namespace
}  // namespace vorn::server
