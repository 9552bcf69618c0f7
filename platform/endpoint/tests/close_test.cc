// Closing: connection close codes and reasons, dropped handles, idle timeouts and keep-alive,
// closing and dropping whole endpoints.
#include <gtest/gtest.h>

#include "platform/endpoint/endpoint.h"
#include "support/harness.h"
#include "support/timing.h"
#include "test_access.h"

namespace platform::endpoint {
namespace {

using testing::addr_of;
using testing::connect_pair;
using testing::Harness;
using testing::loopback_options;
using testing::open_streams;
using testing::sleep_for;
using testing::wait_until;

TEST(Close, code_and_reason_reach_the_peer_and_the_closer_sees_its_own) {
  Harness h;
  auto p = connect_pair(h);
  p.client_conn.close(0, "control session ended");
  auto server_side = h.run(p.server_conn.closed());
  EXPECT_EQ(server_side.kind, CloseReason::Kind::application);
  EXPECT_EQ(server_side.code, 0u);
  EXPECT_EQ(server_side.reason, "control session ended");
  auto client_side = h.run(p.client_conn.closed());
  EXPECT_EQ(client_side.kind, CloseReason::Kind::local);
  EXPECT_EQ(client_side.reason, "control session ended");
  // Streams cannot be opened on a closed connection.
  auto opened = h.run(p.client_conn.open_bi());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::connection_lost);
}

// A server lets go of its TLS session once the handshake is done, and its streams go on
// without it. TLS data a client sends afterwards (no client of ours does) closes the
// connection with unexpected_message instead of reaching the session that is gone.
TEST(Close, a_server_keeps_no_tls_session_after_the_handshake_and_closes_on_later_tls_data) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  const auto server_shard = p.server_conn.executor();
  const auto client_shard = p.client_conn.executor();
  using detail::TestAccess;
  EXPECT_TRUE(wait_until([&] {
    return !h.on(server_shard, [&] { return TestAccess::holds_tls_session(s.server.send); });
  }));
  // The client keeps its own: a server may still send it TLS data.
  EXPECT_TRUE(h.on(client_shard, [&] { return TestAccess::holds_tls_session(s.client.send); }));
  const auto echoed = h.run([&]() -> asio::awaitable<bool> {
    const std::uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    if (!co_await s.client.send.write_all(ping)) co_return false;
    std::uint8_t got[4] = {};
    if (!co_await s.server.recv.read_exact(got)) co_return false;
    if (!co_await s.server.send.write_all(got)) co_return false;
    std::uint8_t back[4] = {};
    co_return co_await s.client.recv.read_exact(back) && back[3] == 'g';
  }());
  EXPECT_TRUE(echoed);

  // A TLS handshake message header (a NewSessionTicket of one byte) and its byte.
  const std::uint8_t tls_message[5] = {4, 0, 0, 1, 0};
  EXPECT_TRUE(
      h.on(client_shard, [&] { return TestAccess::send_tls_data(s.client.send, tls_message); }));
  auto client_side = h.run(p.client_conn.closed());
  EXPECT_EQ(client_side.kind, CloseReason::Kind::transport) << client_side.message();
  EXPECT_EQ(client_side.code, 0x100u + GNUTLS_A_UNEXPECTED_MESSAGE) << client_side.message();
  auto server_side = h.run(p.server_conn.closed());
  EXPECT_NE(server_side.kind, CloseReason::Kind::application) << server_side.message();
}

TEST(Close, a_close_just_before_the_handle_is_dropped_still_reaches_the_peer) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  s = {};
  p.server_conn.close(5, "session opening required");
  p.server_conn = Connection();
  auto why = h.run(p.client_conn.closed());
  EXPECT_EQ(why.kind, CloseReason::Kind::application);
  EXPECT_EQ(why.code, 5u);
  EXPECT_EQ(why.reason, "session opening required");
}

TEST(Close, dropping_every_handle_closes_the_connection) {
  Harness h;
  auto p = connect_pair(h);
  p.client_conn = Connection();
  auto why = h.run(p.server_conn.closed());
  EXPECT_EQ(why.kind, CloseReason::Kind::application);
  EXPECT_EQ(why.code, 0u);
}

TEST(Close, keep_alive_holds_an_idle_connection_open_and_silence_times_it_out) {
  Harness h;
  auto server_options = loopback_options();
  auto client_options = loopback_options();
  for (auto* o : {&server_options, &client_options}) {
    o->limits.idle_timeout = std::chrono::milliseconds(300);
    o->limits.keep_alive_interval = std::chrono::milliseconds(100);
  }
  auto p = connect_pair(h, std::move(server_options), std::move(client_options));
  // Over three idle timeouts without application data the connection does not end: a close
  // would end this wait at once and fail it.
  auto outlived = h.run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (p.client_conn.closed() || sleep_for(std::chrono::milliseconds(1000)));
    co_return first.index() == 1;
  }());
  EXPECT_TRUE(outlived);
  EXPECT_FALSE(p.client_conn.close_reason());
  EXPECT_FALSE(p.server_conn.close_reason());
  auto s = open_streams(h, p);  // still carries data

  // Without keep-alive on either side, the same silence ends the connection.
  auto quiet_server = loopback_options();
  auto quiet_client = loopback_options();
  for (auto* o : {&quiet_server, &quiet_client}) {
    o->limits.idle_timeout = std::chrono::milliseconds(300);
    o->limits.keep_alive_interval = std::chrono::milliseconds(0);
  }
  auto q = connect_pair(h, std::move(quiet_server), std::move(quiet_client));
  auto why = h.run(q.client_conn.closed());
  EXPECT_EQ(why.kind, CloseReason::Kind::timed_out);
}

TEST(Close, closing_the_endpoint_closes_its_connections_and_ends_accept) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server);
  std::vector<Endpoint> clients;
  std::vector<Connection> conns;
  std::vector<Connection> accepted;
  for (int i = 0; i < 3; ++i) {
    auto c = Endpoint::bind(h.executor(), loopback_options());
    ASSERT_TRUE(c);
    clients.push_back(*c);
    h.run([&]() -> asio::awaitable<void> {
      auto conn = co_await clients.back().connect(addr_of(*server), "test/1");
      EXPECT_TRUE(conn);
      auto in = co_await server->accept();
      auto a = co_await in->accept();
      EXPECT_TRUE(a);
      if (conn) conns.push_back(*conn);
      if (a) accepted.push_back(*a);
    }());
  }
  ASSERT_EQ(conns.size(), 3u);
  h.run([&]() -> asio::awaitable<void> {
    // An accept already waiting is ended by the close as well.
    auto waiting =
        asio::co_spawn(co_await asio::this_coro::executor, server->accept(), asio::use_awaitable);
    co_await server->close();
    EXPECT_FALSE(co_await std::move(waiting));
  }());
  EXPECT_TRUE(server->is_closed());
  for (auto& c : conns) {
    auto why = h.run(c.closed());
    EXPECT_EQ(why.kind, CloseReason::Kind::application);
    EXPECT_EQ(why.code, 0u);
  }
  EXPECT_FALSE(h.run(server->accept()));
  auto again = h.run(server->connect(addr_of(clients[0]), "test/1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::endpoint_closed);
  EXPECT_TRUE(accepted[0].close_reason());
}

TEST(Close, dropping_an_endpoint_without_close_is_safe_and_tells_the_peers) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  // A named lambda: the coroutine refers to its captures after co_spawn returns.
  auto reader = [&]() -> asio::awaitable<tl::expected<void, ReadError>> {
    std::uint8_t b[4];
    co_return co_await s.server.recv.read_exact(b);
  };
  auto read = asio::co_spawn(h.io(), reader(), asio::use_future);
  p.server = Endpoint();  // the last endpoint handle; connections and streams still exist
  auto local = read.get();
  ASSERT_FALSE(local);
  EXPECT_TRUE(std::holds_alternative<ConnectionLost>(local.error()));
  auto why = h.run(p.client_conn.closed());
  EXPECT_EQ(why.kind, CloseReason::Kind::application);
  // Handles that outlive the endpoint fail cleanly.
  EXPECT_FALSE(h.run(p.server_conn.open_bi()));
  EXPECT_FALSE(h.run(s.server.send.write_all(std::vector<std::uint8_t>(3))));
}

}  // namespace
}  // namespace platform::endpoint
