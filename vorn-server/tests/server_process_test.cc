// The real server binary on loopback: its files, its log events, its refusals at start, reload
// on a hang-up signal and the shutdown on SIGTERM and SIGINT.
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/crypto/hex.h"
#include "platform/testing/temp_dir.h"
#include "support/host_fixture.h"
#include "vorn/coordinator/testing/test_client.h"
#include "vorn/server/config.h"
#include "vorn/server/management.h"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
namespace ct = vorn::coordinator::testing;
using testing::file_mode;
using testing::ProcessOptions;
using testing::ServerProcess;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSettingsName = "vorn-server.toml";

// Binary mode and truncation put exactly these bytes in the file, which the case with an invalid
// UTF-8 byte relies on. The stream closes on return, so a server started or signalled afterwards
// reads the whole text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Appends the [log] table after the body, so the body may end inside another table such as
// [access]. The body must not have a [log] table itself, because TOML forbids defining a table
// twice.
std::string json_settings(const std::string& body) { return body + "\n[log]\nformat = \"json\"\n"; }

// A server in its own directory with the settings file next to its data directory.
class ServerDir {
 public:
  explicit ServerDir(const std::string& settings) { write_settings(settings); }
  void write_settings(const std::string& settings) const {
    write_file(dir_ / kSettingsName, settings);
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path data() const { return dir_ / "data"; }

  // The settings path is relative and resolves against cwd, so the same name works for each test
  // directory. Entries in env are handed on to the process, for example to set VORN_LOG.
  ProcessOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions options;
    options.binary = VORN_SERVER_BINARY;
    options.args = {"--config", kSettingsName};
    options.cwd = dir_.path();
    options.env = std::move(env);
    return options;
  }

 private:
  platform::testing::TempDir dir_;
};

// Starts the server and waits until it listens.
std::unique_ptr<ServerProcess> start_listening(const ServerDir& dir) {
  // ADD_FAILURE is used because a fatal assertion cannot return from a function with a result. The
  // process is returned even after a failure, so the caller still has to check the events it
  // needs.
  auto server = std::make_unique<ServerProcess>(dir.options());
  if (!server->wait_for_event("vorn server listening")) {
    ADD_FAILURE() << "the server did not start listening:\n" << server->stderr_text();
  }
  return server;
}

// Tells the plain "error: " line of a failure before logging from the JSON events. Tests of
// serving failures use it to show that an error was not printed a second time in plain form.
bool has_error_line(const ServerProcess& server) {
  for (const auto& line : server.lines()) {
    if (line.starts_with("error: ")) return true;
  }
  return false;
}

// Where a client on this machine reaches the server of this start event and listening event.
platform::endpoint::EndpointAddr loopback_address(const Json& start, const Json& listening) {
  platform::endpoint::EndpointAddr addr;
  // The id is 32 bytes in hex. If the text does not parse, the address keeps its default id.
  auto id = platform::crypto::from_hex_exact<32>(start.at("endpoint_id").get<std::string>());
  if (id) addr.id = *id;
  const auto text = listening.at("addresses").get<std::string>();
  const auto at = text.find("127.0.0.1:");
  if (at != std::string::npos) {
    const auto port = std::stoi(text.substr(at + 10));
    addr.direct_addresses.emplace_back(boost::asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(port));
  }
  return addr;
}

// Needs both events: the id is in the start event and the port only in the listening event. With
// either one missing it records a failure and returns an empty address.
platform::endpoint::EndpointAddr loopback_address(ServerProcess& server) {
  auto start = server.wait_for_event("vorn server starting");
  auto listening = server.wait_for_event("vorn server listening");
  if (!start || !listening) {
    ADD_FAILURE() << "no start or listening event";
    return {};
  }
  return loopback_address(*start, *listening);
}

// The community name a new session sees, or "<none>" / "<failed>".
std::string community_name_seen(const platform::endpoint::EndpointAddr& addr) {
  // A failed CO_ASSERT_TRUE leaves the coroutine early, so this initial value survives when the
  // connection or the session does not come up.
  std::string seen = "<failed>";
  // The lambda captures by reference; that works because seen is read only after run_on_runtime
  // has come back.
  ct::run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Arguments are built outside the co_await expressions: g++ 12 may destroy temporaries
    // of such an expression twice.
    auto connecting = ct::TestClient::connect(executor, addr);
    auto client = co_await std::move(connecting);
    CO_ASSERT_TRUE(client);
    auto opening = client->open_session("observer");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened && ct::is_opened(*opened));
    const auto& info = opened->handshake().opened().community().info();
    // An absent name is kept apart from an empty one, which would show as an empty string.
    seen = info.has_name() ? info.name() : "<none>";
  });
  return seen;
}

// Runs the server twice on one directory: the first run creates the files and ends on SIGTERM, the
// second has to come up with the same endpoint id and ends on SIGINT.
TEST(ServerProcessTest, StartCreatesPrivateFilesLogsItsEventsAndKeepsItsIdentity) {
  ServerDir dir(json_settings("rooms = \"managed\"\nname = \"Files\""));
  std::string first_id;
  {
    auto server = start_listening(dir);
    auto start = server->wait_for_event("vorn server starting");
    ASSERT_TRUE(start) << server->stderr_text();

    // Members in order: timestamp, level, the fields with the message first, then the target.
    std::vector<std::string> keys;
    // Json is ordered_json, which keeps the members in the order of the log line. A plain
    // nlohmann::json would sort them by key and hide a wrong order.
    for (const auto& [key, value] : start->items()) keys.push_back(key);
    const std::vector<std::string> expected_keys = {
        "timestamp", "level",  "message",  "version", "endpoint_id", "state",
        "catalog",   "access", "password", "invites", "bootstrap",   "target"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(start->at("version"), "2026.2");
    first_id = start->at("endpoint_id").get<std::string>();
    // 32 bytes give 64 hex digits, and the next check allows lower case only.
    EXPECT_EQ(first_id.size(), 64u);
    EXPECT_EQ(first_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Normalising first makes a spelling such as "./data/state.mdb" compare equal to
    // "data/state.mdb".
    EXPECT_EQ(fs::path(start->at("state").get<std::string>()).lexically_normal(),
              fs::path("data") / "state.mdb");
    EXPECT_EQ(start->at("catalog"), "managed");
    EXPECT_EQ(start->at("access"), "Open");
    EXPECT_EQ(start->at("password"), false);
    EXPECT_EQ(start->at("target"), "vorn_server");

    auto listening = server->wait_for_event("vorn server listening");
    ASSERT_TRUE(listening);
    EXPECT_NE(listening->at("addresses").get<std::string>().find("127.0.0.1:"), std::string::npos);

    struct Expected {
      fs::path path;
      unsigned mode;
    };
    const fs::path socket = dir.data() / "run" / "admin.sock";
    // Directories are open to the owner alone, and the key, the database and the admin socket can
    // be read and written by the owner alone.
    for (const auto& e : {Expected{dir.data(), 0700}, Expected{dir.data() / "run", 0700},
                          Expected{dir.data() / "coordinator.key", 0600},
                          Expected{dir.data() / "state.mdb", 0600}, Expected{socket, 0600}}) {
      SCOPED_TRACE(e.path.string());
      // The mask keeps the nine permission bits and drops the file type, which differs between a
      // directory, a plain file and a socket.
      EXPECT_EQ(file_mode(e.path) & 0777, e.mode);
    }
    EXPECT_TRUE(fs::is_socket(socket));
    // Only the existence of the lock files is checked, while the server still runs.
    for (const auto& lock : {dir.data() / "coordinator.key.lock", dir.data() / "state.mdb-lock",
                             admin_lock_path(socket)}) {
      EXPECT_TRUE(fs::exists(lock)) << lock;
    }

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->stderr_text();
    // The exit has been waited for, so a socket found here would be one the shutdown left behind.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(has_error_line(*server));
  }
  auto again = start_listening(dir);
  auto start = again->wait_for_event("vorn server starting");
  ASSERT_TRUE(start);
  // The same id means that the second run read the stored key instead of making a new one.
  EXPECT_EQ(start->at("endpoint_id").get<std::string>(), first_id);
  again->signal(SIGINT);
  EXPECT_EQ(again->wait_exit(), 0);
}

TEST(ServerProcessTest, StartEventCountsConfiguredRoomsAndShowsAccessSettings) {
  // The configured rooms make the catalog "configured" and add a room count to the event; the
  // managed catalog of the test above has no such member.
  ServerDir dir(json_settings(R"(max_connected_devices = 7
rooms = [
  { room_id = "0000000000000000000000000g", name = "One" },
  { room_id = "0000000000000000000000000h", name = "Two" },
  { room_id = "0000000000000000000000000j", name = "Three" },
]
[access]
mode = "protected"
password = "correct horse"
invites_enabled = true
bootstrap_secret = "first admin")"));
  auto server = start_listening(dir);
  auto start = server->wait_for_event("vorn server starting");
  ASSERT_TRUE(start) << server->stderr_text();
  EXPECT_EQ(start->at("catalog"), "configured");
  EXPECT_EQ(start->at("rooms"), 3);
  EXPECT_EQ(start->at("max_connected_devices"), 7);
  EXPECT_EQ(start->at("access"), "Protected");
  // The event tells only whether a password and a bootstrap secret are set, as booleans, not their
  // text.
  EXPECT_EQ(start->at("password"), true);
  EXPECT_EQ(start->at("invites"), true);
  EXPECT_EQ(start->at("bootstrap"), true);
  // No secret ever reaches the log.
  EXPECT_EQ(server->stderr_text().find("correct horse"), std::string::npos);
  EXPECT_EQ(server->stderr_text().find("first admin"), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST(ServerProcessTest, TextLinesOnAPipeAreNotColouredAndTheVariableReplacesTheFilter) {
  // No [log] table here, so the lines are text, not JSON. That is why the test polls standard
  // error instead of waiting for an event.
  ServerDir dir("rooms = \"managed\"\n");
  {
    ServerProcess server(dir.options());
    // The deadline bounds the wait. When it passes, the loop just ends and the checks below fail
    // with the text collected so far.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.stderr_text().find("vorn server listening") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string text = server.stderr_text();
    EXPECT_NE(text.find("vorn server starting"), std::string::npos) << text;
    // Terminal colour sequences begin with the escape character, so its absence shows that none
    // were written to the pipe.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // Text lines do not parse as JSON events, so the list has to stay empty.
    EXPECT_TRUE(server.events().empty());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  // Only warnings of the server itself: the start and listening events are left out.
  ServerProcess quiet(dir.options({{"VORN_LOG", " vorn_server=warn "}}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The filter hides the listening event, so the admin socket in the file system serves as the
  // sign that the server is up.
  while (!fs::is_socket(dir.data() / "run" / "admin.sock") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Leaves time for a start or listening line that might be written after the socket appears, so
  // that the final check would see it.
  std::this_thread::sleep_for(300ms);
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.wait_exit(), 0);
  // The messages are spelled "vorn server" with a space and the log target "vorn_server" with an
  // underscore, so this search finds the messages, not the target.
  EXPECT_EQ(quiet.stderr_text().find("vorn server"), std::string::npos) << quiet.stderr_text();
}

TEST(ServerProcessTest, SettingsAndLoggingFailuresPrintOneErrorLine) {
  const std::string invalid = "rooms = 5\n";
  // The same text is loaded in this process to get the expected message, so the case checks how
  // the server prints the error without fixing its wording here.
  auto invalid_error = load_config(invalid, kSettingsName);
  ASSERT_FALSE(invalid_error);

  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no file at all
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;  // the whole of standard error; a trailing '*' matches any rest
  };
  const Case cases[] = {
      {"missing file",
       std::nullopt,
       {},
       std::string("error: failed to read ") + kSettingsName + ": No such file or directory\n"},
      {"not UTF-8",
       std::string("name = \"\xff\"\nrooms = \"managed\"\n"),
       {},
       std::string("error: failed to read ") + kSettingsName +
           ": stream did not contain valid UTF-8\n"},
      {"invalid settings", invalid, {}, "error: " + invalid_error.error().message() + "\n"},
      {"unparsable log filter",
       json_settings("rooms = \"managed\""),
       {{"VORN_LOG", "vorn_server=loud"}},
       "error: invalid VORN_LOG: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    // Without settings nothing is written, and the server meets a directory with no settings file.
    if (c.settings) write_file(dir / kSettingsName, *c.settings);
    ProcessOptions options;
    options.binary = VORN_SERVER_BINARY;
    options.args = {"--config", kSettingsName};
    options.cwd = dir.path();
    options.env = c.env;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.stderr_text();
    // The star stands for text this test does not fix, here the detail after "invalid VORN_LOG: ".
    // The line count then does what the exact comparison does in the other cases: it rules out a
    // second line.
    if (c.expected.ends_with('*')) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 1);
      EXPECT_TRUE(err.starts_with(prefix)) << err;
      EXPECT_EQ(server.lines().size(), 1u) << err;
    } else {
      EXPECT_EQ(err, c.expected);
    }
    // Nothing was opened or created.
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
}

// Covers two failures that come after logging is set up. Both exit with 1 and report through a
// JSON event, not through an "error: " line.
TEST(ServerProcessTest, ServingFailuresAreLoggedAsServerStopped) {
  // A state database written for another coordinator's key.
  ServerDir first(json_settings("rooms = \"managed\""));
  {
    auto server = start_listening(first);
    server->signal(SIGTERM);
    // The first server has to be gone before its database is copied; otherwise the copy could be
    // taken in the middle of a write.
    ASSERT_EQ(server->wait_exit(), 0);
  }
  ServerDir other(json_settings("rooms = \"managed\""));
  fs::create_directories(other.data());
  // Gives the directory mode 0700, the same mode the server uses for a data directory it creates.
  fs::permissions(other.data(), fs::perms::owner_all);
  // Only the database is copied, not coordinator.key, so this server makes its own key and then
  // finds a state that belongs to another one.
  fs::copy_file(first.data() / "state.mdb", other.data() / "state.mdb");
  {
    ServerProcess server(other.options());
    EXPECT_EQ(server.wait_exit(), 1);
    // The mismatch shows up after the start event, whereas the lock conflict further down ends the
    // process before that event.
    EXPECT_TRUE(server.wait_for_event("vorn server starting")) << server.stderr_text();
    auto stopped = server.wait_for_event("server stopped");
    ASSERT_TRUE(stopped) << server.stderr_text();
    EXPECT_EQ(stopped->at("level"), "ERROR");
    EXPECT_EQ(stopped->at("error"), "coordinator state storage unavailable");
    EXPECT_FALSE(has_error_line(server)) << server.stderr_text();
  }

  // A second server on the data directory of a running one.
  auto running = start_listening(first);
  {
    // Uses the options of the running server, so both processes want the same data directory and
    // locks.
    ServerProcess second(first.options());
    EXPECT_EQ(second.wait_exit(), 1);
    auto stopped = second.wait_for_event("server stopped");
    ASSERT_TRUE(stopped) << second.stderr_text();
    EXPECT_NE(stopped->at("error").get<std::string>().find("lock"), std::string::npos)
        << stopped->dump();
    EXPECT_EQ(second.count_events("vorn server starting"), 0u);
    EXPECT_FALSE(has_error_line(second));
  }
  // The running server kept its socket.
  EXPECT_TRUE(fs::is_socket(first.data() / "run" / "admin.sock"));
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait_exit(), 0);
}

// Sends several reloads to one process and checks after them what a new session sees. The order
// matters, as a later step builds on the name and the log level left by the earlier ones.
TEST(ServerProcessTest, HangUpReloadsTheSettings) {
  const std::string base = "rooms = \"managed\"\n";
  ServerDir dir(json_settings(base + "name = \"First\""));
  auto server = start_listening(dir);
  const auto addr = loopback_address(*server);
  EXPECT_EQ(community_name_seen(addr), "First");

  auto reload = [&](const std::string& settings, const std::string& message) {
    // Counts the events before the signal and waits only from there on. The same message comes up
    // more than once in this test, and an earlier one would otherwise satisfy a later wait.
    const std::size_t from = server->events().size();
    // The file has to be complete before the signal, since the signal is what makes the server
    // read it.
    dir.write_settings(settings);
    server->signal(SIGHUP);
    auto event = server->wait_for_event(message, 20s, from);
    EXPECT_TRUE(event) << message << "\n" << server->stderr_text();
    return event.value_or(Json{});
  };

  // A reloadable change applies at once.
  auto reloaded = reload(json_settings(base + "name = \"Second\""), "configuration reloaded");
  EXPECT_EQ(reloaded.value("level", ""), "INFO");
  EXPECT_EQ(reloaded.value("target", ""), "vorn_server::reload");
  EXPECT_EQ(community_name_seen(addr), "Second");

  // Anything else waits for a restart, and says so.
  auto warned = reload(base + "name = \"Second\"\n[log]\nformat = \"json\"\nlevel = \"debug\"\n",
                       "configuration reloaded; settings other than the name, "
                       "max_connected_devices, and access mode, password and invites take effect "
                       "on restart");
  EXPECT_EQ(warned.value("level", ""), "WARN");

  // A file that does not load changes nothing, not even its valid parts.
  auto failed = reload(json_settings(base + "name = \"Third\"\nbogus = 1"),
                       "configuration reload failed; nothing changed");
  EXPECT_EQ(failed.value("level", ""), "ERROR");
  EXPECT_NE(failed.value("error", "").find("bogus"), std::string::npos) << failed.dump();
  EXPECT_EQ(community_name_seen(addr), "Second");

  // The comparison is always with the start-up text.
  reload(json_settings(base + "name = \"First\""), "configuration reloaded");
  EXPECT_EQ(community_name_seen(addr), "First");

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST(ServerProcessTest, TerminationAndInterruptCloseEverySessionAndRemoveTheSocket) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    ServerDir dir(json_settings("rooms = \"managed\""));
    auto server = start_listening(dir);
    const auto addr = loopback_address(*server);
    ct::run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      // Keeps the clients alive outside the loop; destroyed at the end of their iteration, they
      // would not be there to receive the closing message.
      std::vector<ct::TestClient> clients;
      for (int i = 0; i < 2; ++i) {
        auto connecting = ct::TestClient::connect(executor, addr);
        auto client = co_await std::move(connecting);
        CO_ASSERT_TRUE(client);
        auto opening = client->open_session("device-" + std::to_string(i));
        auto opened = co_await std::move(opening);
        CO_ASSERT_TRUE(opened && ct::is_opened(*opened));
        clients.push_back(std::move(*client));
      }
      // Sent from inside the coroutine, while both sessions are open, so that the shutdown has
      // sessions to close.
      server->signal(signal_number);
      for (auto& client : clients) {
        auto waiting = client.wait_for(
            [](const ct::pb::ServerMessage& m) { return ct::closed_reason(m).has_value(); }, 10s);
        auto closed = co_await std::move(waiting);
        CO_ASSERT_TRUE(closed);
        // The reason has to name the shutdown, so a client can tell it from other ends of a
        // session.
        EXPECT_EQ(*ct::closed_reason(*closed), ct::pb::SESSION_END_REASON_SERVER_SHUTDOWN);
      }
    });
    EXPECT_EQ(server->wait_exit(), 0) << server->stderr_text();
    EXPECT_FALSE(fs::exists(dir.data() / "run" / "admin.sock"));
  }
}

TEST(ServerProcessTest, AdminStatusAnswersARunningServer) {
  ServerDir dir(json_settings("rooms = \"managed\""));
  auto server = start_listening(dir);
  // Runs the same binary with the same settings name and working directory, so the command finds
  // the running server through its settings alone.
  auto status = testing::run_server_command(
      VORN_SERVER_BINARY, {"--config", kSettingsName, "admin", "status"}, dir.path());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(status.out.empty());
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

}  // namespace
}  // namespace vorn::server
