// The real server binary with a [server] table on loopback: the web front's bootstrap document,
// devices that reach the coordinator only through the embedded relay, the grace period of a
// device without a session, the ordered shutdown on SIGTERM and an early end at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>

#include "platform/crypto/hex.h"
#include "platform/runtime/time.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/host_fixture.h"
#include "support/server_process.h"
#include "support/settings_fixture.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ct = vorn::coordinator::testing;
namespace pb = ::vorn::control::v0;
namespace rt = platform::runtime;
using testing::ProcessOptions;
using testing::ServerProcess;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One HTTP/1.1 connection that stays open between requests.
class KeepAlive {
 public:
  // io_ is declared before socket_ because the socket is built on it and has to be destroyed
  // first. A refused connection throws here, unlike the errors in get, which come back as status
  // 0.
  explicit KeepAlive(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Status and body; status 0 when the connection failed.
  std::pair<int, std::string> get(const std::string& target) {
    boost::system::error_code ec;
    // The last argument is the HTTP version, 11 for HTTP/1.1.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(true);
    http::write(socket_, request, ec);
    if (ec) return {0, ec.message()};
    http::response<http::string_body> response;
    // The buffer is a member because a read may take in bytes beyond the current response, and the
    // next call on this connection has to start with them.
    http::read(socket_, buffer_, response, ec);
    if (ec) return {0, ec.message()};
    return {static_cast<int>(response.result_int()), response.body()};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Opens a new connection for a single request and turns the exception of a failed connect into
// status 0, so a caller may poll before the port is open.
std::pair<int, std::string> get_once(std::uint16_t port, const std::string& target) {
  try {
    KeepAlive connection(port);
    return connection.get(target);
  } catch (const std::exception& failure) {
    return {0, failure.what()};
  }
}

// Each test gets its own directory and ports. Call settings() only after the ports are final,
// since it writes their current values into the text.
class StableProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = testing::free_loopback_port(true);
    control_port_ = testing::free_loopback_port(false);
  }

  // The origin and the public address are example values that clients would be told, while the
  // real sockets are bound to loopback. Default relays and discovery are switched off, which
  // leaves the embedded relay as the only one.
  std::string settings() const {
    return "rooms = \"managed\"\n"
           "[access]\nmode = \"open\"\n"
           "[log]\nformat = \"json\"\n"
           "[server]\n"
           "origin = \"https://chat.example.org\"\n"
           "http_bind = \"127.0.0.1:" +
           std::to_string(web_port_) +
           "\"\n"
           "max_connections = 64\n"
           "[server.coordinator]\n"
           "bind = \"127.0.0.1:" +
           std::to_string(control_port_) +
           "\"\n"
           "public_port = 7842\n"
           "public_addresses = [\"192.0.2.10\"]\n"
           "[server.relay]\nmax_connections = 16\nbytes_per_second = 1048576\n"
           "burst_bytes = 4194304\n"
           "[server.pkarr]\ncapacity = 100\nretention_seconds = 600\nrequests_per_second = 100\n"
           "max_in_flight = 4\n"
           "[server.relays]\ninclude_defaults = false\n"
           "[server.discovery]\ninclude_defaults = false\n";
  }

  std::unique_ptr<ServerProcess> start(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the process starts.
    std::ofstream(dir_.path() / "vorn-server.toml") << text;
    ProcessOptions options;
    options.binary = VORN_SERVER_BINARY;
    options.args = {"--config", "vorn-server.toml"};
    options.cwd = dir_.path();
    // Raises only vorn_server::admission to debug, the rest stays at info. The grace period check
    // depends on what the server logs.
    options.env = {{"VORN_LOG", "info,vorn_server::admission=debug"}};
    return std::make_unique<ServerProcess>(options);
  }

  // The embedded relay shares the web port. Devices in this test use this loopback address because
  // the public origin does not lead to the test server.
  std::string relay_url() const { return "http://127.0.0.1:" + std::to_string(web_port_) + "/"; }

  platform::testing::TempDir dir_;
  std::uint16_t web_port_ = 0;
  std::uint16_t control_port_ = 0;
};

bool has_grace_event_for(const ServerProcess& server, const std::string& endpoint) {
  for (const auto& event : server.events()) {
    // value() with a default lets events without a message or endpoint pass by as no match instead
    // of throwing.
    if (event.value("message", "") == "relay admission grace expired" &&
        event.value("endpoint", "") == endpoint) {
      return true;
    }
  }
  return false;
}

// Goes through a whole life of the server: readiness, two devices with sessions, a third one cut
// off for having none, then the shutdown. The steps build on each other, as the two sessions must
// still be open when SIGTERM arrives.
TEST_F(StableProcess, serves_devices_through_the_embedded_relay_and_stops_in_order) {
  auto server = start(settings());
  auto started =
      server->wait_for_event("stable coordinator started; waiting for service readiness");
  ASSERT_TRUE(started) << server->stderr_text();
  EXPECT_EQ((*started)["relay"], true);
  EXPECT_EQ((*started)["pkarr"], true);
  EXPECT_EQ((*started)["origin"], "https://chat.example.org/");
  EXPECT_EQ((*started)["web"], "127.0.0.1:" + std::to_string(web_port_));
  auto start_event = server->wait_for_event("vorn server starting");
  ASSERT_TRUE(start_event);
  const std::string coordinator_hex = (*start_event)["endpoint_id"];

  // The document appears once the coordinator's endpoint has the embedded relay as its home,
  // and names the origin, never the loopback relay.
  Json document;
  // Up to 100 tries with 100 ms between them, so about ten seconds. Before readiness only a 503
  // with the fixed text is accepted; a failed connection gives status 0 and fails the check.
  for (int i = 0; i < 100 && document.is_null(); ++i) {
    auto [status, body] = get_once(web_port_, "/.well-known/vorn/bootstrap");
    if (status == 200) {
      document = Json::parse(body);
    } else {
      EXPECT_EQ(status, 503);
      EXPECT_EQ(body, "coordinator is not ready");
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(document.is_null()) << server->stderr_text();
  EXPECT_EQ(document["coordinator"]["endpoint_id"], coordinator_hex);
  EXPECT_EQ(document["coordinator"]["home_relay_url"], "https://chat.example.org/");
  // This is public_port from the settings, not control_port_, on which the coordinator is really
  // bound.
  EXPECT_EQ(document["coordinator"]["control_udp_port"], 7842);

  platform::endpoint::EndpointAddr through_relay;
  auto id = platform::crypto::from_hex_exact<32>(coordinator_hex);
  ASSERT_TRUE(id);
  through_relay.id = *id;
  // No direct address is set, so the relay is the only way given to reach the coordinator.
  through_relay.relay_url = platform::endpoint::RelayUrl{relay_url()};

  // Opened and used once before the shutdown. The request after SIGTERM goes over this same
  // connection and so does not depend on the server still accepting new ones.
  KeepAlive front(web_port_);
  ASSERT_EQ(front.get("/.well-known/vorn/bootstrap").first, 200);

  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Two devices given only the coordinator's id and the relay: sessions and presence.
    auto connecting_a = ct::TestClient::connect(executor, through_relay);
    auto a = co_await std::move(connecting_a);
    CO_ASSERT_TRUE(a);
    auto opening_a = a->open_session("alpha");
    auto opened_a = co_await std::move(opening_a);
    CO_ASSERT_TRUE(opened_a && ct::is_opened(*opened_a));

    auto connecting_b = ct::TestClient::connect(executor, through_relay);
    auto b = co_await std::move(connecting_b);
    CO_ASSERT_TRUE(b);
    auto opening_b = b->open_session("beta");
    auto opened_b = co_await std::move(opening_b);
    CO_ASSERT_TRUE(opened_b && ct::is_opened(*opened_b));
    // Alpha was connected first, so it has to be told of beta's arrival. The nickname in the
    // condition skips other events, such as one about alpha itself.
    auto presence = a->wait_for([](const pb::ServerMessage& m) {
      return ct::is_event(m) && m.session().event().community().has_session_started() &&
             m.session().event().community().session_started().member().nickname() == "beta";
    });
    auto seen = co_await std::move(presence);
    EXPECT_TRUE(seen.has_value()) << "alpha sees beta arrive";

    // A device that never opens a session loses its relay connection after the grace period;
    // the two with sessions keep theirs.
    const auto before = std::chrono::steady_clock::now();
    auto connecting_idle = ct::TestClient::connect(executor, through_relay);
    auto idle = co_await std::move(connecting_idle);
    CO_ASSERT_TRUE(idle);
    const std::string idle_hex = idle->device_id().to_hex();
    // The end of the grace period is read from the server's log by device id. The 20 s limit
    // leaves room beyond the 10 s that have to pass at least.
    auto cut = platform::testing::co_wait_until(
        [&] { return has_grace_event_for(*server, idle_hex); }, 20s);
    EXPECT_TRUE(co_await std::move(cut)) << server->stderr_text();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 10s);
    // Both devices connected before the idle one, so their own grace periods would have run out by
    // now if the sessions did not count.
    EXPECT_FALSE(has_grace_event_for(*server, a->device_id().to_hex()));
    EXPECT_FALSE(has_grace_event_for(*server, b->device_id().to_hex()));
    idle->close();

    // SIGTERM: every session is closed for the shutdown, and while the coordinator still
    // drains, the web front already refuses.
    server->signal(SIGTERM);
    for (ct::TestClient* device : {&*a, &*b}) {
      // wait_for passes over other messages until one carries a closing reason.
      auto closing = device->wait_for(
          [](const pb::ServerMessage& m) { return ct::closed_reason(m).has_value(); }, 5000ms);
      auto closed = co_await std::move(closing);
      CO_ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(*ct::closed_reason(*closed), pb::SESSION_END_REASON_SERVER_SHUTDOWN);
    }
    // Both devices have been told of the end but are not closed yet. That is why this request
    // comes before the two close calls.
    auto [status, body] = front.get("/.well-known/vorn/bootstrap");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, "server is stopping");
    a->close();
    b->close();
  });

  EXPECT_EQ(server->wait_exit(30s), 0) << server->stderr_text();
  // The cut of the idle device and the shutdown are normal events, so neither may leave a warning
  // or an error in the log.
  for (const auto& event : server->events()) {
    EXPECT_NE(event.value("level", ""), "WARN") << event.dump();
    EXPECT_NE(event.value("level", ""), "ERROR") << event.dump();
  }
}

// A part that cannot start ends serving: its error is the process's "server stopped".
TEST_F(StableProcess, a_web_listener_that_cannot_bind_ends_serving_with_status_1) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor lives until the end of the test, so
  // the port stays taken while the server tries to bind it.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Replaces the port chosen in SetUp, and has to come before settings() puts it into the text.
  web_port_ = taken.local_endpoint().port();
  auto server = start(settings());
  EXPECT_EQ(server->wait_exit(20s), 1) << server->stderr_text();
  auto stopped = server->wait_for_event("server stopped", 1s);
  ASSERT_TRUE(stopped) << server->stderr_text();
  // The text is the system's message for a taken address, passed on as the error of the event.
  EXPECT_EQ((*stopped)["error"], "Address already in use");
  // The started event must be missing, because the failed listener ends serving before that point.
  EXPECT_EQ(server->count_events("stable coordinator started; waiting for service readiness"), 0u);
}

}  // namespace
}  // namespace vorn::server
