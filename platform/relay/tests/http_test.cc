// The relay's own HTTP answers, through its private listener and through serve().
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/relay/server.h"
#include "support/harness.h"
#include "support/relay_client.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::testing::IoThreads;

// One request with the answer it must get. A null body asks only for some non-empty text, while a
// string has to match exactly.
struct Case {
  const char* name;
  http::verb method;
  const char* target;
  std::vector<std::pair<http::field, const char*>> headers;
  http::status status;
  const char* body;
};

// Both the listener test and the serve() test walk this table, so a row added here is run both
// ways. The four upgrade_required rows on /relay each break the upgrade in a different way: no
// headers, another protocol, no Connection header, and POST. The row for /relay/ shows that the
// target is matched whole.
const Case kCases[] = {
    {"ping", http::verb::get, "/ping", {}, http::status::ok, "pong"},
    {"healthz", http::verb::get, "/healthz", {}, http::status::ok, "ok"},
    {"generate_204", http::verb::get, "/generate_204", {}, http::status::no_content, ""},
    {"relay without the upgrade",
     http::verb::get,
     "/relay",
     {},
     http::status::upgrade_required,
     nullptr},
    {"relay upgrading to something else",
     http::verb::get,
     "/relay",
     {{http::field::connection, "Upgrade"}, {http::field::upgrade, "websocket"}},
     http::status::upgrade_required,
     nullptr},
    {"relay upgrade without Connection",
     http::verb::get,
     "/relay",
     {{http::field::upgrade, "vorn-relay/1"}},
     http::status::upgrade_required,
     nullptr},
    {"relay upgrade by POST",
     http::verb::post,
     "/relay",
     {{http::field::connection, "Upgrade"}, {http::field::upgrade, "vorn-relay/1"}},
     http::status::upgrade_required,
     nullptr},
    {"relay with a trailing slash",
     http::verb::get,
     "/relay/",
     {},
     http::status::not_found,
     "not found"},
    {"root", http::verb::get, "/", {}, http::status::not_found, "not found"},
};

// Coroutines may resume on another thread, where a SCOPED_TRACE would not belong: each
// expectation names its case instead.
void expect_answer(const Case& c, const HttpResponse& response) {
  // These are EXPECTs, so a wrong status does not hide a wrong header or body of the same case.
  EXPECT_EQ(response.result(), c.status) << c.name;
  EXPECT_EQ(response[http::field::cache_control], "no-store") << c.name;
  if (c.body != nullptr) {
    EXPECT_EQ(response.body(), c.body) << c.name;
  } else {
    EXPECT_FALSE(response.body().empty()) << c.name;
  }
  // A 426 answer has to name the protocol that the client should upgrade to.
  if (c.status == http::status::upgrade_required) {
    EXPECT_EQ(response[http::field::upgrade], "vorn-relay/1") << c.name;
  }
}

// The whole table goes over a single socket, so the 404 and 426 answers must also leave the
// connection open for the next request.
TEST(RelayHttp, ThePrivateListenerAnswersEveryPathOnOneConnection) {
  IoThreads io;
  ServerConfig config;
  // Port 0 lets the system pick a free port, which is then read back through http_address().
  config.http_listener = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto relay = *Server::spawn(io.executor(), config);
  ASSERT_TRUE(relay->http_address());
  EXPECT_NE(relay->http_address()->port(), 0);
  io.run([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(*relay->http_address(), asio::use_awaitable);
    // The buffer lives across the loop because async_read may take in bytes beyond the current
    // response and leaves them there for the next read.
    boost::beast::flat_buffer buffer;
    for (const auto& c : kCases) {
      http::request<http::string_body> request(c.method, c.target, 11);
      request.set(http::field::host, "127.0.0.1");
      for (const auto& [field, value] : c.headers) request.set(field, value);
      // For the POST row this adds a Content-Length of 0, so the relay knows that no body follows.
      request.prepare_payload();
      co_await http::async_write(socket, request, asio::use_awaitable);
      HttpResponse response;
      co_await http::async_read(socket, buffer, response, asio::use_awaitable);
      expect_answer(c, response);
    }
  });
  testing::stop(io, *relay);
}

// No socket is involved here: requests go straight into serve() and the returned message is
// compared with the same table.
TEST(RelayHttp, ServeAnswersTheSameAndSwitchesProtocolsForTheUpgrade) {
  IoThreads io;
  auto relay = *Server::spawn(io.executor(), ServerConfig{});
  io.run([&]() -> asio::awaitable<void> {
    auto service = relay->http_service();
    for (const auto& c : kCases) {
      HttpRequest request(c.method, c.target, 11);
      for (const auto& [field, value] : c.headers) request.set(field, value);
      auto response = co_await service->serve(std::move(request));
      expect_answer(c, response);
    }
    HttpRequest upgrade(http::verb::get, "/relay", 11);
    // Connection is a list and protocol names ignore case, so Upgrade must be found behind
    // keep-alive and Vorn-Relay/1 must match. The answer uses the lower-case spelling whatever the
    // client sent.
    upgrade.set(http::field::connection, "keep-alive, Upgrade");
    upgrade.set(http::field::upgrade, "Vorn-Relay/1");
    auto response = co_await service->serve(std::move(upgrade));
    EXPECT_EQ(response.result(), http::status::switching_protocols);
    EXPECT_EQ(response[http::field::upgrade], "vorn-relay/1");
    EXPECT_EQ(response[http::field::connection], "Upgrade");
  });
  testing::stop(io, *relay);
}

TEST(RelayHttp, SpawnReportsABindFailureAndAZeroRate) {
  IoThreads io;
  ServerConfig first;
  first.http_listener = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto relay = *Server::spawn(io.executor(), first);
  ServerConfig taken;
  // The first relay is still running and holds this port, so the second bind has to fail, and
  // spawn returns that as an error value naming the listener.
  taken.http_listener = relay->http_address();
  auto clash = Server::spawn(io.executor(), taken);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().find("relay HTTP listener"), std::string::npos) << clash.error();
  ServerConfig zero;
  zero.client_rate = RateLimit{0, 1000};
  EXPECT_FALSE(Server::spawn(io.executor(), zero));
  testing::stop(io, *relay);
}

// Idle connections of the private listener hold its places, upgraded ones too; one past them
// is closed at once, and a place comes back when its connection goes.
TEST(RelayHttp, ThePrivateListenerHoldsABoundedNumberOfConnections) {
  IoThreads io;
  ServerConfig config;
  config.http_listener = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // With a bound of 2, the idle socket and the upgraded client fill the listener, and the third
  // connection is the one past it.
  config.max_listener_connections = 2;
  auto relay = *Server::spawn(io.executor(), config);
  const auto at = *relay->http_address();
  io.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Errors come back as values instead of exceptions, because a connection that was turned away
    // can fail at the write or only at the read. Either one makes the ping false.
    auto ping = [&](tcp::socket& socket) -> asio::awaitable<bool> {
      http::request<http::empty_body> request(http::verb::get, "/ping", 11);
      request.set(http::field::host, "127.0.0.1");
      auto [write_error, written] =
          co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return false;
      boost::beast::flat_buffer buffer;
      HttpResponse response;
      auto [read_error, read] =
          co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
      co_return !read_error && response.body() == "pong";
    };
    tcp::socket idle(executor);
    co_await idle.async_connect(at, asio::use_awaitable);
    auto upgraded = co_await testing::RelayTestClient::connect(at);
    CO_ASSERT_TRUE(upgraded);
    // Both places are taken once the relay has answered on each.
    CO_ASSERT_TRUE(co_await ping(idle));
    tcp::socket over(executor);
    // The connect itself still succeeds, since the system completes it before the relay decides
    // anything. The refusal shows only in the read that follows.
    co_await over.async_connect(at, asio::use_awaitable);
    char byte = 0;
    auto [ec, n] =
        co_await over.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec) << "a connection past the bound is closed without an answer";

    (*upgraded)->close();
    // The relay notices the close in its own time, so new connections are tried until one is
    // served, with 10 ms between tries and a failure after 200 of them. The idle socket keeps its
    // place throughout, so the place that comes free is the upgraded client's.
    for (int attempt = 0;; ++attempt) {
      CO_ASSERT_TRUE(attempt < 200);
      tcp::socket next(executor);
      co_await next.async_connect(at, asio::use_awaitable);
      if (co_await ping(next)) break;
      co_await testing::sleep(std::chrono::milliseconds(10));
    }
  });
  testing::stop(io, *relay);
}

}  // namespace
}  // namespace platform::relay
