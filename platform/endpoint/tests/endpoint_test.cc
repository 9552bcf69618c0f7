#include "platform/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace platform::endpoint {
namespace {

using testing::addr_of;
using testing::Harness;
using testing::loopback_options;
using testing::pattern;

// Accepts one connection and echoes its first stream back, then waits for the peer to close.
asio::awaitable<void> echo_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto conn = co_await incoming->accept();
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = co_await stream->recv.read_exact(buf);
    if (r) {
      co_await stream->send.write_all(buf);
      continue;
    }
    if (auto* f = std::get_if<FinishedEarly>(&r.error())) {
      co_await stream->send.write_all(std::span(buf).first(f->bytes_read));
    }
    break;
  }
  stream->send.finish();
  co_await conn->closed();
}

TEST(Endpoint, handshake_and_echo_round_trip) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server) << server.error().message();
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(client) << client.error().message();
  asio::co_spawn(h.io(), echo_one(*server), asio::detached);

  const auto data = pattern(100000);
  auto got = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await client->connect(addr_of(*server), "test/1");
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return std::vector<std::uint8_t>{};
    EXPECT_EQ(conn->remote_id(), server->id());
    EXPECT_EQ(conn->alpn(), "test/1");
    auto stream = co_await conn->open_bi();
    EXPECT_TRUE(stream);
    EXPECT_TRUE(co_await stream->send.write_all(data));
    stream->send.finish();
    std::vector<std::uint8_t> out(data.size());
    auto r = co_await stream->recv.read_exact(out);
    EXPECT_TRUE(r) << to_string(r.error());
    std::uint8_t extra[1];
    auto end = co_await stream->recv.read_exact(extra);
    EXPECT_FALSE(end);
    conn->close(0, "done");
    co_return out;
  }());
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace platform::endpoint
