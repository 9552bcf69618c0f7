// Relay paths: endpoints that reach each other only through a relay on loopback, the home
// relay in the address record, reconnecting after the relay restarts, and relay URLs refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/endpoint/endpoint.h"
#include "platform/relay/server.h"
#include "support/harness.h"
#include "support/relay_client.h"
#include "support/relay_paths.h"

namespace platform::endpoint {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Harness;
using testing::has_relay;
using testing::link;
using testing::loopback_options;
using testing::relayed_options;
using testing::spawn_relay;
using testing::wait_record;
using tcp = asio::ip::tcp;

TEST(RelayPath, endpoints_without_direct_addresses_move_sixteen_mebibytes_each_way) {
  Harness h;
  auto relay = spawn_relay(h);
  auto server = Endpoint::bind(h.executor(), relayed_options(relay.url));
  auto client = Endpoint::bind(h.executor(), relayed_options(relay.url));
  ASSERT_TRUE(server && client);
  auto on_relay = [&](const AddressRecord& r) { return has_relay(r, relay.url); };
  ASSERT_TRUE(wait_record(h, *server, on_relay));
  ASSERT_TRUE(wait_record(h, *client, on_relay));

  auto l = link(h, *client, *server, EndpointAddr{server->id(), {}, RelayUrl{relay.url}});
  ASSERT_TRUE(l.client && l.server);
  EXPECT_EQ(l.server.remote_id(), client->id());
  testing::expect_intact_both_ways(h, l.client_stream, l.server_stream, 16 << 20,
                                   std::chrono::seconds(120));
  // 16 MiB is well over ten thousand datagrams each way, every one of them relayed.
  EXPECT_GT(client->relay_counters().sent, 10000u);
  EXPECT_GT(client->relay_counters().received, 10000u);
  h.run(client->close());
  h.run(server->close());
  relay.stop(h);
}

// The dialler needs no home relay of its own: naming the peer's relay opens a connection to it.
// A direct address that swallows every packet leaves the relay to carry the connection.
TEST(RelayPath, dial_through_the_peers_relay_also_when_the_direct_address_is_dead) {
  Harness h;
  auto relay = spawn_relay(h);
  auto server = Endpoint::bind(h.executor(), relayed_options(relay.url));
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_record(h, *server, [&](const auto& r) { return has_relay(r, relay.url); }));
  // Bound and never read: what is sent there vanishes.
  Udp::socket sink(h.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));

  struct Case {
    const char* name;
    std::vector<Udp::endpoint> direct;
    bool relayed;  // whether the relay must have carried the connection
  };
  const Case cases[] = {
      {"relay only", {}, true},
      {"dead direct address and relay", {sink.local_endpoint()}, true},
      {"live direct address and relay", server->bound_sockets(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Endpoint::bind(h.executor(), loopback_options());
    ASSERT_TRUE(client);
    auto l = link(h, *client, *server, EndpointAddr{server->id(), c.direct, RelayUrl{relay.url}});
    EXPECT_TRUE(l.client && l.server);
    if (c.relayed) {
      EXPECT_GT(client->relay_counters().received, 0u);
    }
    h.run(client->close());
  }
  h.run(server->close());
  relay.stop(h);
}

TEST(RelayPath, home_relay_in_the_record_while_accepted_and_a_restart_is_survived) {
  Harness h;
  auto relay = spawn_relay(h);
  const auto port = relay.server->http_address()->port();
  auto server = Endpoint::bind(h.executor(), relayed_options(relay.url));
  auto client = Endpoint::bind(h.executor(), relayed_options(relay.url));
  ASSERT_TRUE(server && client);
  auto on_relay = [&](const AddressRecord& r) { return has_relay(r, relay.url); };
  auto off_relay = [&](const AddressRecord& r) { return !r.home_relay().has_value(); };
  ASSERT_TRUE(wait_record(h, *server, on_relay));
  // After the direct addresses.
  const auto record = server->address_record();
  ASSERT_GE(record.addresses.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Udp::endpoint>(record.addresses.front()));
  EXPECT_TRUE(std::holds_alternative<RelayUrl>(record.addresses.back()));
  EXPECT_TRUE(has_relay(AddressRecord{server->advertised_addresses()}, relay.url));

  relay.stop(h);
  EXPECT_TRUE(wait_record(h, *server, off_relay));
  EXPECT_TRUE(wait_record(h, *client, off_relay));

  relay = spawn_relay(h, port);
  EXPECT_TRUE(wait_record(h, *server, on_relay));
  EXPECT_TRUE(wait_record(h, *client, on_relay));
  auto l = link(h, *client, *server, EndpointAddr{server->id(), {}, RelayUrl{relay.url}});
  EXPECT_TRUE(l.client && l.server);
  h.run(client->close());
  h.run(server->close());
  relay.stop(h);
}

// The relay pings often and drops a client silent for half a second: answering its pings keeps
// the home relay connection, and the record, unchanged.
TEST(RelayPath, pings_are_answered_so_a_quiet_endpoint_stays_on_its_relay) {
  Harness h;
  platform::relay::ServerConfig config;
  config.ping_interval = std::chrono::milliseconds(50);
  config.silence_timeout = std::chrono::milliseconds(500);
  auto relay = spawn_relay(h, 0, config);
  auto e = Endpoint::bind(h.executor(), relayed_options(relay.url));
  ASSERT_TRUE(e);
  ASSERT_TRUE(wait_record(h, *e, [&](const AddressRecord& r) { return has_relay(r, relay.url); }));
  EXPECT_FALSE(wait_record(
      h, *e, [&](const AddressRecord& r) { return !has_relay(r, relay.url); },
      std::chrono::seconds(2)));
  h.run(e->close());
  relay.stop(h);
}

TEST(RelayPath, relay_urls_that_are_not_safe_to_use_are_refused) {
  Harness h;
  struct Case {
    const char* url;
    const char* says;
  };
  const Case refused[] = {
      {"http://relay.example.org/", "only a loopback address"},
      {"http://192.0.2.7:8080/", "only a loopback address"},
      {"http://localhost:3340/", "only a loopback address"},
      {"ftp://relay.example.org/", "must use https"},
      {"relay", "invalid relay URL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto bound = Endpoint::bind(h.executor(), relayed_options(c.url));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, ErrorKind::invalid_options);
    EXPECT_NE(bound.error().message().find(c.says), std::string::npos) << bound.error().message();
  }
  // A dial that names such a relay, with nothing else to try, fails at once and says why.
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(client);
  auto dialled = h.run(
      client->connect(EndpointAddr{client->id(), {}, RelayUrl{"http://192.0.2.7/"}}, "test/1"));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind, ErrorKind::no_path);
  EXPECT_NE(dialled.error().message().find("only a loopback address"), std::string::npos)
      << dialled.error().message();
  // Loopback over plain HTTP, and HTTPS, are accepted (nothing listens there: no traffic leaves).
  for (const char* url : {"http://127.0.0.1:1/", "http://[::1]:1/", "https://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto ok = Endpoint::bind(h.executor(), relayed_options(url));
    EXPECT_TRUE(ok) << ok.error().message();
    if (ok) h.run(ok->close());
  }
  h.run(client->close());
}

// A host's HTTPS front for the relay: a self-signed certificate for `san`, every connection's
// upgrade request answered by the relay's service and its stream handed over.
class HttpsFront {
 public:
  HttpsFront(Harness& h, std::shared_ptr<platform::relay::HttpService> service, const char* san)
      : acceptor_(h.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        context_(asio::ssl::context::tls_server),
        service_(std::move(service)) {
    const std::string pem = platform::relay::testing::use_self_signed_certificate(context_, san);
    char path[] = "/tmp/relay-test-ca-XXXXXX";
    const int fd = mkstemp(path);
    FILE* out = fdopen(fd, "w");
    std::fwrite(pem.data(), 1, pem.size(), out);
    std::fclose(out);
    cert_file_ = path;
    asio::co_spawn(acceptor_.get_executor(), serve(), asio::detached);
  }
  ~HttpsFront() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::remove(cert_file_.c_str());
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  const std::string& cert_file() const { return cert_file_; }
  // The relay behind the front; set before anyone connects.
  void serve_with(std::shared_ptr<platform::relay::HttpService> service) {
    service_ = std::move(service);
  }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), one(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> one(tcp::socket socket) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), context_);
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the client refused our certificate
    boost::beast::flat_buffer buffer;
    platform::relay::HttpRequest request;
    co_await boost::beast::http::async_read(*stream, buffer, request,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto response = co_await service_->serve(request);
    co_await boost::beast::http::async_write(*stream, response,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    platform::relay::UpgradedStream upgraded{stream, nullptr, stream.get(),
                                             boost::beast::buffers_to_string(buffer.data())};
    service_->take_over(std::move(upgraded), {}, {});
  }

  tcp::acceptor acceptor_;
  asio::ssl::context context_;
  std::shared_ptr<platform::relay::HttpService> service_;
  std::string cert_file_;
};

// HTTPS relays are checked against the trust store (SSL_CERT_FILE here) and the URL's host.
TEST(RelayPath, https_relay_is_used_only_with_a_trusted_certificate_for_its_host) {
  Harness h;
  struct Case {
    const char* name;
    const char* san;
    bool trusted;  // SSL_CERT_FILE names the front's own certificate
    bool accepted;
  };
  const Case cases[] = {
      {"trusted, for the host", "IP:127.0.0.1", true, true},
      {"trusted, for another host", "DNS:relay.example.org", true, false},
      {"not trusted", "IP:127.0.0.1", false, false},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string previous = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsFront front(h, nullptr, c.san);
    HttpsFront other(h, nullptr, c.san);
    // The relay takes key proofs for the front's URL, the one the endpoint dials.
    platform::relay::ServerConfig config;
    config.served_urls = {front.url()};
    auto relay = spawn_relay(h, 0, config);
    front.serve_with(relay.server->http_service());
    ::setenv("SSL_CERT_FILE", (c.trusted ? front : other).cert_file().c_str(), 1);
    auto e = Endpoint::bind(h.executor(), relayed_options(front.url()));
    ASSERT_TRUE(e) << e.error().message();
    const bool up = wait_record(
        h, *e, [&](const AddressRecord& r) { return has_relay(r, front.url()); },
        std::chrono::seconds(c.accepted ? 20 : 2));
    EXPECT_EQ(up, c.accepted);
    h.run(e->close());
    relay.stop(h);
  }
  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace platform::endpoint
