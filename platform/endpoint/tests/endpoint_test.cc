/*
 * Runs pairs of endpoints against each other in one process and checks the handshake, an echoed
 * stream, address reporting, refusal of bad options, port exclusivity and log capture. The Harness
 * supplies the executor, and h.run drives a client coroutine to its result while echo_one, spawned
 * beside it, plays the server and signals its end through a future. The order at the end of such a
 * test matters: echo_one finishes by waiting for the connection to close, so the client must close
 * first and the test then waits on the future.
 */
#include "platform/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "platform/log/log.h"
#include "support/harness.h"

namespace platform::endpoint {
namespace {

using testing::addr_of;
using testing::Harness;
using testing::loopback_options;
using testing::pattern;

// Accepts one connection and echoes its first stream back, then waits for the peer to close.
asio::awaitable<void> echo_one(Endpoint server) {
  // A failed step just ends the coroutine, so the future still becomes ready and the failure shows
  // only in what the client side observes.
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->accept();
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  std::vector<std::uint8_t> buf(4096);
  // read_exact either fills the whole buffer or returns an error, so the stream is echoed in
  // 4096-byte blocks. For the 100000 bytes sent below that is 24 full blocks (98304 bytes) and a
  // final short read of 1696.
  for (;;) {
    auto r = co_await stream->recv.read_exact(buf);
    if (r) {
      co_await stream->send.write_all(buf);
      continue;
    }
    // When the stream ends inside a block, only the first bytes_read bytes are new; the rest of
    // buf still holds the previous block and must not be sent. Other errors echo nothing more.
    if (auto* f = std::get_if<FinishedEarly>(&r.error())) {
      co_await stream->send.write_all(std::span(buf).first(f->bytes_read));
    }
    break;
  }
  // The client checks that nothing follows its data, and that read can only end once the stream is
  // finished here.
  stream->send.finish();
  // conn is a local, so returning now would destroy this handle while the client may still be
  // reading the echo.
  co_await conn->closed();
}

TEST(Endpoint, handshake_and_echo_round_trip) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server) << server.error().message();
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(client) << client.error().message();
  auto echo = asio::co_spawn(h.io(), echo_one(*server), asio::use_future);

  const auto data = pattern(100000);
  // The lambda is called at once, and its closure lives until h.run returns, which keeps the
  // captured references valid across every suspension.
  auto got = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await client->connect(addr_of(*server), "test/1");
    EXPECT_TRUE(conn) << conn.error().message();
    // The ASSERT macros use a plain return, which a coroutine does not allow, so a failed connect
    // is recorded with EXPECT and then left by hand.
    if (!conn) co_return std::vector<std::uint8_t>{};
    EXPECT_EQ(conn->remote_id(), server->id());
    EXPECT_EQ(conn->alpn(), "test/1");
    auto stream = co_await conn->open_bi();
    EXPECT_TRUE(stream);
    EXPECT_TRUE(co_await stream->send.write_all(data));
    stream->send.finish();
    std::vector<std::uint8_t> out(data.size());
    auto r = co_await stream->recv.read_exact(out);
    EXPECT_TRUE(r) << message(r.error());
    // Asking for one byte beyond the echo must fail; this catches a server that sends back more
    // than it received.
    std::uint8_t extra[1];
    auto end = co_await stream->recv.read_exact(extra);
    EXPECT_FALSE(end);
    conn->close(0, "done");
    co_return out;
  }());
  EXPECT_EQ(got, data);
  // As in the trace-log test below: the server's side must end before the test does.
  EXPECT_EQ(echo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace platform::endpoint

namespace platform::endpoint {
namespace {

// Two lists are kept apart here: address_record() must go on naming the real socket, while
// advertised_addresses() is whatever the hook returned.
TEST(Endpoint, the_address_record_lists_the_bound_sockets_and_the_hook_shapes_what_is_advertised) {
  Harness h;
  auto options = loopback_options();
  const Udp::endpoint public_addr(asio::ip::make_address("203.0.113.7"), 4433);
  // The hook's result replaces the list it is given. This one drops the endpoint's own socket
  // addresses and keeps relay URLs; as no relay is configured, exactly public_addr remains.
  options.advertise = [public_addr](std::vector<TransportAddr> own) {
    std::vector<TransportAddr> out{public_addr};
    for (auto& a : own) {
      if (std::holds_alternative<RelayUrl>(a)) out.push_back(a);
    }
    return out;
  };
  auto e = Endpoint::bind(h.executor(), std::move(options));
  ASSERT_TRUE(e);
  auto sockets = e->bound_sockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_NE(sockets[0].port(), 0);
  auto record = e->address_record();
  ASSERT_EQ(record.addresses.size(), 1u);
  EXPECT_EQ(std::get<Udp::endpoint>(record.addresses[0]), sockets[0]);
  EXPECT_FALSE(record.home_relay());  // no relay configured
  EXPECT_EQ(e->advertised_addresses(), std::vector<TransportAddr>{public_addr});

  // The watch reads without waiting and reports the end of the endpoint.
  auto watch = e->watch_addresses();
  EXPECT_EQ(watch.current(), record);
  // Closing comes before changed(), which would otherwise have no change to report; after the
  // close it yields nullopt instead of an address record.
  h.run(e->close());
  EXPECT_EQ(h.run(watch.changed()), std::nullopt);
}

TEST(Endpoint, the_default_binding_reports_interface_addresses_with_the_bound_port) {
  Harness h;
  auto options = loopback_options();
  options.bind_addresses.clear();  // 0.0.0.0:0 and, where available, [::]:0
  auto e = Endpoint::bind(h.executor(), std::move(options));
  ASSERT_TRUE(e) << e.error().message();
  auto sockets = e->bound_sockets();
  ASSERT_GE(sockets.size(), 1u);
  EXPECT_TRUE(sockets[0].address().is_unspecified());
  bool loopback_listed = false;
  // A peer cannot dial the unspecified address, so the record has to replace it with concrete
  // interface addresses.
  for (const auto& a : e->address_record().addresses) {
    const auto& ep = std::get<Udp::endpoint>(a);
    EXPECT_FALSE(ep.address().is_unspecified());
    if (ep.address() == asio::ip::address_v4::loopback()) {
      loopback_listed = true;
      // Only the IPv4 loopback entry is compared with the first socket, since an IPv6 socket may
      // have been given another port.
      EXPECT_EQ(ep.port(), sockets[0].port());
    }
  }
  EXPECT_TRUE(loopback_listed);
}

// Each case spoils one field of otherwise usable options, so the error kind can be put down to
// that field.
TEST(Endpoint, bind_refuses_bad_options_with_a_reason) {
  Harness h;
  struct Case {
    const char* name;
    std::function<void(Options&)> spoil;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"short secret key", [](Options& o) { o.secret_key = crypto::SecureBytes(); },
       ErrorKind::invalid_options},
      {"no application protocol", [](Options& o) { o.alpns.clear(); }, ErrorKind::invalid_options},
      {"empty application protocol", [](Options& o) { o.alpns = {""}; },
       ErrorKind::invalid_options},
      {"address not on this machine",
       [](Options& o) {
         // This address is reserved for documentation, so no local interface is expected to hold
         // it. The option is well formed and the failure comes from binding, hence bind_failed and
         // not invalid_options.
         o.bind_addresses = {Udp::endpoint(asio::ip::make_address("192.0.2.1"), 0)};
       },
       ErrorKind::bind_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = loopback_options();
    c.spoil(options);
    auto e = Endpoint::bind(h.executor(), std::move(options));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_FALSE(e.error().message().empty());
  }
}

// The kernel may hand out, for port 0, a port that other sockets of ours share through
// SO_REUSEPORT; an endpoint that joined another's port would get part of its datagrams, or
// with steering none at all.
TEST(Endpoint, endpoints_bound_to_any_port_never_share_one) {
  Harness h;
  std::vector<Endpoint> endpoints;
  std::set<std::uint16_t> ports;
  constexpr int kEndpoints = 400;
  for (int i = 0; i < kEndpoints; ++i) {
    auto e = Endpoint::bind(h.executor(), loopback_options());
    ASSERT_TRUE(e) << e.error().message();
    ports.insert(e->bound_sockets().front().port());
    // Keeping each endpoint alive holds its port. If they were dropped in the loop, the kernel
    // could rightly hand the same port out again and the count below would prove nothing.
    endpoints.push_back(std::move(*e));
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kEndpoints));
  // Nor does one that asks for a port by number join another's.
  auto options = loopback_options();
  options.bind_addresses = {endpoints.front().bound_sockets().front()};
  // The first endpoint still holds this port, so the bind must fail outright.
  auto taken = Endpoint::bind(h.executor(), std::move(options));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::bind_failed);
}

TEST(Endpoint, library_logs_are_bridged_at_trace_level) {
  // The capture is set up before the endpoints exist, so that it covers the handshake, where the
  // expected lines may be logged.
  platform::log::CaptureForTests capture("platform::endpoint=trace");
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  auto echo = asio::co_spawn(h.io(), echo_one(*server), asio::use_future);
  auto conn = h.run(client->connect(addr_of(*server), "test/1"));
  ASSERT_TRUE(conn);
  conn->close(0, "done");
  // The server's side ends with the close; a test that ended first would leave its wait
  // holding the server.
  EXPECT_EQ(echo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  bool ngtcp2_line = false;
  for (const auto& line : capture.lines()) {
    // Both texts must stand in the same line: a trace line from another target, or an ngtcp2 line
    // at another level, does not count.
    if (line.find("platform::endpoint::ngtcp2") != std::string::npos &&
        line.find("\"TRACE\"") != std::string::npos) {
      ngtcp2_line = true;
    }
  }
  EXPECT_TRUE(ngtcp2_line);
}

}  // namespace
}  // namespace platform::endpoint
