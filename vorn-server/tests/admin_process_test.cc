// Every admin request against the real server binary on loopback, with live sessions, through
// the management socket it binds, in text and JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/crypto/hex.h"
#include "platform/testing/temp_dir.h"
#include "support/host_fixture.h"
#include "support/server_process.h"
#include "vorn/coordinator/testing/test_client.h"
#include "vorn/server/cli.h"
#include "vorn/server/management.h"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
namespace ct = vorn::coordinator::testing;
using Json = nlohmann::ordered_json;
using testing::ProcessOptions;
using testing::ServerProcess;

// Builds the address the test client dials from two startup log events: the id from the first, the
// port from the second. If either event never came, the default address is returned. The test has
// already waited for the listening event, so this relies on wait_for_event also finding events
// logged earlier.
platform::endpoint::EndpointAddr loopback_address(ServerProcess& server) {
  platform::endpoint::EndpointAddr addr;
  auto start = server.wait_for_event("vorn server starting");
  auto listening = server.wait_for_event("vorn server listening");
  if (!start || !listening) return addr;
  // Only hex text for exactly 32 bytes, 64 digits, sets the id; otherwise it keeps its default.
  if (auto id = platform::crypto::from_hex_exact<32>(start->at("endpoint_id").get<std::string>())) {
    addr.id = *id;
  }
  const auto text = listening->at("addresses").get<std::string>();
  const auto at = text.find("127.0.0.1:");
  if (at != std::string::npos) {
    addr.direct_addresses.emplace_back(
        boost::asio::ip::make_address("127.0.0.1"),
        static_cast<unsigned short>(std::stoi(text.substr(at + 10))));
  }
  return addr;
}

// One request as `admin` runs it, against the live socket: the error text ("" on success) and
// what was printed.
boost::asio::awaitable<std::pair<std::string, std::string>> admin_words(
    fs::path socket, std::vector<std::string> args) {
  // The lookup answers nullopt for every name, so the result depends on the words alone.
  auto parsed = parse_arguments(args, [](std::string_view) { return std::nullopt; });
  // A word list that does not parse comes back as an error starting with "usage: ", which keeps it
  // apart from an error of the request itself.
  if (!std::holds_alternative<Cli>(parsed)) {
    co_return std::make_pair("usage: " + std::get<CliExit>(parsed).text, std::string());
  }
  std::ostringstream out;
  // parsed and out live in this coroutine's frame, so the references passed here stay valid while
  // the request is suspended.
  auto done =
      co_await run_admin_request(socket, *std::get<Cli>(parsed).command, out, send_admin_command);
  // The printed text is returned on failure too, so a test can check that a refused request
  // printed nothing.
  co_return std::make_pair(done ? std::string() : done.error().message(), out.str());
}

// Not a coroutine: the word list is built here, outside any coroutine body.
template <class... W>
boost::asio::awaitable<std::pair<std::string, std::string>> admin(fs::path socket, W&&... w) {
  // The first word takes the place of the program name: admin(socket, "rooms", "list") becomes
  // vorn-server admin rooms list.
  std::vector<std::string> words;
  words.emplace_back("vorn-server");
  words.emplace_back("admin");
  (words.emplace_back(std::forward<W>(w)), ...);
  // Both values are moved into by-value parameters, so the coroutine owns them and the caller's
  // arguments need not outlive this call.
  return admin_words(std::move(socket), std::move(words));
}

// The steps share one server and build on each other: ids printed by one request are used by the
// next, and the device is that of the connected client. Reordering them changes what the lists and
// counts show.
TEST(AdminProcess, EveryRequestAgainstALiveServer) {
  platform::testing::TempDir dir;
  {
    // The unnamed stream closes at the end of the statement, so the settings are complete on disk
    // before the server starts.
    std::ofstream(dir / "vorn-server.toml")
        << "rooms = \"managed\"\nname = \"Admin\"\n\n[access]\ninvites_enabled = true\n\n[log]\n"
           "format = \"json\"\n";
  }
  ProcessOptions options;
  options.binary = VORN_SERVER_BINARY;
  options.args = {"--config", "vorn-server.toml"};
  // The relative --config path resolves against this directory, and the socket is expected under
  // its data/run.
  options.cwd = dir.path();
  ServerProcess server(options);
  ASSERT_TRUE(server.wait_for_event("vorn server listening")) << server.stderr_text();
  const auto addr = loopback_address(server);
  const fs::path socket = dir / "data" / "run" / "admin.sock";

  ct::run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto connecting = ct::TestClient::connect(executor, addr);
    auto client = co_await std::move(connecting);
    CO_ASSERT_TRUE(client);
    auto opening = client->open_session("Ann");
    auto opened = co_await std::move(opening);
    // The client stays in scope until the end of this block; the status checks below count on its
    // session.
    CO_ASSERT_TRUE(opened && ct::is_opened(*opened));
    const std::string device = client->device_id().to_text();

    auto error_text_call = admin(socket, "status");
    const auto error_text = co_await std::move(error_text_call);
    const std::string& error = error_text.first;
    const std::string& text = error_text.second;
    EXPECT_EQ(error, "");
    EXPECT_NE(text.find("Access       open\n"), std::string::npos) << text;
    // Exactly one session is expected: the requests sent through the management socket do not
    // count as connections.
    EXPECT_NE(text.find("Connected    1\n\nDEVICE"), std::string::npos) << text;
    EXPECT_NE(text.find(device + "  Ann"), std::string::npos) << text;

    auto json_error_json_text_call = admin(socket, "--json", "status");
    const auto json_error_json_text = co_await std::move(json_error_json_text_call);
    const std::string& json_error = json_error_json_text.first;
    const std::string& json_text = json_error_json_text.second;
    EXPECT_EQ(json_error, "");
    auto status = Json::parse(json_text);
    // The settings give no origin. The key must still be present with a null value, since at()
    // throws on a missing key.
    EXPECT_EQ(status.at("origin"), nullptr);
    EXPECT_EQ(status.at("sessions").at(0).at("device_id"), device);

    // Rooms: create, edit, list, delete.
    auto c_error_created_call = admin(socket, "--json", "rooms", "create", "Hall");
    const auto c_error_created = co_await std::move(c_error_created_call);
    const std::string& c_error = c_error_created.first;
    const std::string& created = c_error_created.second;
    // Stops here on failure, because the room id parsed from this output drives the edit and both
    // deletes.
    CO_ASSERT_TRUE(c_error.empty());
    const std::string room = Json::parse(created).at("room_id").get<std::string>();
    const auto e_error_edited =
        co_await admin(socket, "rooms", "edit", room, "Great Hall", "--max-members", "5");
    const std::string& e_error = e_error_edited.first;
    const std::string& edited = e_error_edited.second;
    EXPECT_EQ(e_error, "");
    EXPECT_NE(edited.find("Great Hall  5"), std::string::npos) << edited;
    auto l_error_listed_call = admin(socket, "rooms", "list");
    const auto l_error_listed = co_await std::move(l_error_listed_call);
    const std::string& l_error = l_error_listed.first;
    const std::string& listed = l_error_listed.second;
    EXPECT_EQ(l_error, "");
    // The room is looked up by its id, which the rename above leaves unchanged.
    EXPECT_NE(listed.find(room), std::string::npos) << listed;
    auto d_error_deleted_call = admin(socket, "rooms", "delete", room);
    const auto d_error_deleted = co_await std::move(d_error_deleted_call);
    const std::string& d_error = d_error_deleted.first;
    const std::string& deleted = d_error_deleted.second;
    // The joined text is empty only if both parts are, so one check covers no error and no output.
    EXPECT_EQ(d_error + deleted, "");
    // Deleting the same room again must fail, which shows that the first delete took effect.
    auto gone_gone_text_call = admin(socket, "rooms", "delete", room);
    const auto gone_gone_text = co_await std::move(gone_gone_text_call);
    const std::string& gone = gone_gone_text.first;
    const std::string& gone_text = gone_gone_text.second;
    EXPECT_EQ(gone, "room does not exist");
    EXPECT_EQ(gone_text, "");

    // Devices, roles and invitations.
    auto a_error_added_call = admin(socket, "devices", "add", device);
    const auto a_error_added = co_await std::move(a_error_added_call);
    const std::string& a_error = a_error_added.first;
    const std::string& added = a_error_added.second;
    EXPECT_EQ(a_error + added, "");
    auto r_error_roled_call = admin(socket, "roles", "set", device, "moderator");
    const auto r_error_roled = co_await std::move(r_error_roled_call);
    const std::string& r_error = r_error_roled.first;
    const std::string& roled = r_error_roled.second;
    EXPECT_EQ(r_error + roled, "");
    auto dl_error_devices_call = admin(socket, "--json", "devices", "list");
    const auto dl_error_devices = co_await std::move(dl_error_devices_call);
    const std::string& dl_error = dl_error_devices.first;
    const std::string& devices = dl_error_devices.second;
    EXPECT_EQ(dl_error, "");
    EXPECT_EQ(Json::parse(devices).at(0).at("role"), "moderator");
    auto bad_bad_text_call = admin(socket, "devices", "add", "not-a-device");
    const auto bad_bad_text = co_await std::move(bad_bad_text_call);
    const std::string& bad = bad_bad_text.first;
    const std::string& bad_text = bad_bad_text.second;
    // No "usage: " prefix: the word parser accepts the malformed id, and it is refused later.
    EXPECT_EQ(bad, "invalid device ID");
    EXPECT_EQ(bad_text, "");

    const auto i_error_link =
        co_await admin(socket, "--json", "invites", "create", "--max-claims", "2");
    const std::string& i_error = i_error_link.first;
    const std::string& link = i_error_link.second;
    CO_ASSERT_TRUE(i_error.empty());
    const std::string invite = Json::parse(link).at("id").get<std::string>();
    auto il_error_invites_call = admin(socket, "invites", "list");
    const auto il_error_invites = co_await std::move(il_error_invites_call);
    const std::string& il_error = il_error_invites.first;
    const std::string& invites = il_error_invites.second;
    EXPECT_EQ(il_error, "");
    EXPECT_NE(invites.find(invite + "  -     "), std::string::npos) << invites;
    // No claims yet out of the two allowed by --max-claims 2.
    EXPECT_NE(invites.find("0/2"), std::string::npos) << invites;
    auto ir_error_revoked_call = admin(socket, "invites", "revoke", invite);
    const auto ir_error_revoked = co_await std::move(ir_error_revoked_call);
    const std::string& ir_error = ir_error_revoked.first;
    const std::string& revoked = ir_error_revoked.second;
    EXPECT_EQ(ir_error + revoked, "");
    // The only invitation made here is already revoked, so --all must also succeed silently after
    // that.
    auto ia_error_all_call = admin(socket, "invites", "revoke", "--all");
    const auto ia_error_all = co_await std::move(ia_error_all_call);
    const std::string& ia_error = ia_error_all.first;
    const std::string& all = ia_error_all.second;
    EXPECT_EQ(ia_error + all, "");

    auto dr_error_dropped_call = admin(socket, "devices", "revoke", device);
    const auto dr_error_dropped = co_await std::move(dr_error_dropped_call);
    const std::string& dr_error = dr_error_dropped.first;
    const std::string& dropped = dr_error_dropped.second;
    EXPECT_EQ(dr_error + dropped, "");
    auto after_error_after_call = admin(socket, "--json", "devices", "list");
    const auto after_error_after = co_await std::move(after_error_after_call);
    const std::string& after_error = after_error_after.first;
    const std::string& after = after_error_after.second;
    EXPECT_EQ(after_error, "");
    // The whole output is compared: an empty list still prints a JSON array and a newline.
    EXPECT_EQ(after, "[]\n");
  });

  // A peer of another user: with the directories opened for it, it reaches the socket and is
  // closed without a byte of answer; behind the private directory it cannot even connect.
  if (::geteuid() == 0) {
    // A four-byte big-endian length, then the JSON text: "ListRooms" with its quotes is 11 bytes,
    // 0x0b. The explicit size 4 is needed because the literal starts with zero bytes.
    const std::string request = std::string("\0\0\0\x0b", 4) + "\"ListRooms\"";
    // Sends the request from a forked child under another user and reports the outcome as its exit
    // code: 0 closed without an answer, 3 answer bytes received, 10 connect denied by permissions,
    // 11 another connect error, 90 the user could not be changed, 99 the child did not exit
    // normally.
    auto nobody = [&]() -> int {
      pid_t pid = ::fork();
      if (pid == 0) {
        // The group must change first, since the process may no longer do so once it has given up
        // root. The child leaves through _exit, which skips the exit handlers and stream flushing
        // inherited from the test.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          ::_exit(errno == EACCES ? 10 : 11);
        }
        (void)::write(fd, request.data(), request.size());
        char buf[16];
        ::_exit(::read(fd, buf, sizeof(buf)) <= 0 ? 0 : 3);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    };
    EXPECT_EQ(nobody(), 10);
    // Reaching the socket needs search permission on each directory along the path; execute alone
    // grants that without allowing a listing.
    for (const fs::path& d : {dir.path(), dir / "data", dir / "data" / "run"}) {
      fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
    }
    // Connecting needs write permission on the socket file. With file modes out of the way, the
    // refusal expected next has to come from the server.
    fs::permissions(socket, fs::perms::all);
    EXPECT_EQ(nobody(), 0);
    fs::permissions(dir / "data" / "run", fs::perms::owner_all);
  }
  // A zero exit also shows that the server was still running after the refused peer.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace vorn::server
