// Stream data and stream ends: bulk transfers, small writes, flow control, FIN, reset,
// STOP_SENDING and a lost connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/endpoint/endpoint.h"
#include "support/harness.h"
#include "support/timing.h"
#include "test_access.h"

namespace platform::endpoint {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::connect_pair;
using testing::Harness;
using testing::loopback_options;
using testing::open_streams;
using testing::pattern;
using testing::read_n;
using testing::send_all;
using testing::sleep_for;
using testing::wait_until;

// Whether the write on `send` waits for the peer's credit, read on the connection's `shard`.
bool waits_for_credit(Harness& h, const asio::any_io_executor& shard, const SendStream& send) {
  // The credit state is read on the connection's own executor, not on the test's thread, so
  // polling this from wait_until does not race with the shard that changes it.
  return h.on(shard, [&] { return detail::TestAccess::write_waits_for_credit(send); });
}

TEST(Stream, sixteen_mebibytes_each_way_on_one_stream_arrive_intact) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  testing::expect_intact_both_ways(h, s.client, s.server, 16 << 20, std::chrono::seconds(60));
}

// Header protection of 1-RTT packets moves to the connection's own key schedules once each is
// matched to the context ngtcp2 installed, within the first packets; a wrong mask would lose
// every packet after it, and the mebibyte each way with it.
TEST(Stream, headers_are_protected_with_the_connections_own_keys_and_data_still_arrives) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  // The transfer has to come before the checks below: it supplies the packets within which the
  // connection moves to its own key schedules. Asked right after the handshake, header_keys_in_use
  // could still be false.
  testing::expect_intact_both_ways(h, s.client, s.server, 1 << 20, std::chrono::seconds(30));
  using detail::TestAccess;
  EXPECT_TRUE(h.on(p.client_conn.executor(),
                   [&] { return TestAccess::header_keys_in_use(s.client.send); }));
  EXPECT_TRUE(h.on(p.server_conn.executor(),
                   [&] { return TestAccess::header_keys_in_use(s.server.send); }));
  // Both ends of ours would agree on any mask; a peer of another make only on the right one.
  EXPECT_TRUE(h.on(p.client_conn.executor(),
                   [&] { return TestAccess::header_masks_agree_with_gnutls(s.client.send, 64); }));
  EXPECT_TRUE(h.on(p.server_conn.executor(),
                   [&] { return TestAccess::header_masks_agree_with_gnutls(s.server.send, 64); }));
}

TEST(Stream, many_small_writes_arrive_in_order) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  const auto data = pattern(200000, 3);
  auto got = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto writer = [&]() -> asio::awaitable<bool> {
      // Write sizes run 1, 2, 3 up to 97 and start again at 1, since 97 % 97 + 1 is 1. One cycle
      // carries 4753 bytes, so the 200000 bytes take 42 full cycles and 27 more writes, the last
      // cut to the 23 bytes left.
      std::size_t off = 0, step = 1;
      while (off < data.size()) {
        auto n = std::min(step, data.size() - off);
        if (!co_await s.client.send.write_all(std::span(data).subspan(off, n))) co_return false;
        off += n;
        step = step % 97 + 1;
      }
      co_return true;
    };
    // The operator && runs writer and reader at the same time and yields both results as a tuple.
    // Reading alongside keeps granting credit, so the writer is not left waiting for a reader that
    // has yet to start.
    auto [ok, out] = co_await (writer() && read_n(s.server.recv, data.size()));
    EXPECT_TRUE(ok);
    co_return out;
  }());
  EXPECT_TRUE(got == data);
}

// The receive queue empties and refills many times over: reads of odd sizes with pauses, so
// its chunks grow for a reader that lags and start small again once it has caught up, and
// bursts of odd sizes with pauses on the writing side, so the send queue drains between them.
TEST(Stream, bytes_arrive_in_order_as_the_buffers_drain_and_refill) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  const auto data = pattern(600000, 7);
  auto got = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto writer = [&]() -> asio::awaitable<bool> {
      std::size_t off = 0, burst = 1;
      while (off < data.size()) {
        auto n = std::min(burst, data.size() - off);
        if (!co_await s.client.send.write_all(std::span(data).subspan(off, n))) co_return false;
        off += n;
        // Bursts grow about sevenfold and wrap at 150001, which keeps them between 1 and 150001:
        // 1, 8, 57, 400, 2801, 19608, 137257, then 60794. The sequence is fixed, so a failure can
        // be run again with the same sizes.
        burst = burst * 7 % 150001 + 1;
        // The pause depends on the running offset, so it falls irregularly: none at offset 1, then
        // one at 9 and at 66, none at 466, one again at 3267.
        if (off % 3 == 0) co_await sleep_for(std::chrono::milliseconds(2));
      }
      co_return true;
    };
    auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> out(data.size());
      std::size_t off = 0, step = 1;
      while (off < out.size()) {
        auto n = std::min(step, out.size() - off);
        if (!co_await s.server.recv.read_exact(std::span(out).subspan(off, n))) break;
        off += n;
        // Read sizes follow a different sequence from the bursts, so the two sides' boundaries
        // rarely line up: 1, 6, 31, 156, 781, 3906, 19531, then 7655 after the wrap at 90001. The
        // pause test below looks at the size of the next read, so the first pause comes just
        // before the read of 156 bytes.
        step = step * 5 % 90001 + 1;
        if (step % 4 == 0) co_await sleep_for(std::chrono::milliseconds(3));
      }
      // After a failed read only the bytes of the completed reads are kept, so the comparison at
      // the end fails on the length instead of comparing zeros that were never received.
      out.resize(off);
      co_return out;
    };
    auto [ok, out] = co_await (writer() && reader());
    EXPECT_TRUE(ok);
    co_return out;
  }());
  EXPECT_TRUE(got == data);
}

TEST(Stream, a_write_blocked_by_flow_control_proceeds_as_the_peer_reads) {
  Harness h;
  auto server_options = loopback_options();
  // With a single stream in use, the stream's 16 KiB run out well before the connection's 64 KiB,
  // so it is the stream's window that stops the writer.
  server_options.limits.stream_receive_window = 16 * 1024;
  server_options.limits.connection_receive_window = 64 * 1024;
  auto p = connect_pair(h, std::move(server_options));
  auto s = open_streams(h, p);
  const auto data = pattern(1 << 20, 4);
  std::atomic<bool> written{false};
  // The coroutine uses the lambda's captures by reference, so the lambda needs a name that
  // outlives it, as do data and written. Waiting for the flag at the end of the test keeps them
  // alive until the write has returned.
  auto writer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.client.send.write_all(data));
    written = true;
  };
  asio::co_spawn(h.io(), writer(), asio::detached);
  // The receiver's window holds 16 KiB: the writer stops there, the megabyte not gone out.
  const auto shard = p.client_conn.executor();
  // Waiting for the blocked state first gives the next check its meaning: without it, written
  // could be false merely because the writer had not started yet.
  EXPECT_TRUE(wait_until([&] { return waits_for_credit(h, shard, s.client.send); }));
  EXPECT_FALSE(written.load());
  auto got = h.run(read_n(s.server.recv, data.size()));
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(wait_until([&] { return written.load(); }));
}

TEST(Stream, try_write_takes_exactly_what_the_peers_credit_covers) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.stream_receive_window = 16 * 1024;
  server_options.limits.connection_receive_window = 64 * 1024;
  auto p = connect_pair(h, std::move(server_options));
  // That leaves 16384 - 1 = 16383 bytes, the number on which the offsets below are built.
  auto s = open_streams(h, p);  // the marker byte used one byte of the credit
  const auto data = pattern(3 * 8192, 5);
  const std::span<const std::uint8_t> all(data);

  // Only where the connection lives can the credit be read.
  EXPECT_FALSE(s.client.send.try_write(all.subspan(0, 1)));
  const auto shard = p.client_conn.executor();
  h.on(shard, [&] {
    // Takes 8192 of the 16383 bytes and leaves 8191. These calls share one visit to the shard, and
    // nothing is read by the server meanwhile, so no new credit changes the sums between them.
    EXPECT_TRUE(s.client.send.try_write(all.subspan(0, 8192)));
    EXPECT_FALSE(s.client.send.try_write(all.subspan(8192, 8192)));  // one byte short
    // The refused call took nothing, so the same offset is tried again with one byte less, which
    // uses the credit up exactly. After it a single byte is refused, while an empty write still
    // succeeds because it needs no credit.
    EXPECT_TRUE(s.client.send.try_write(all.subspan(8192, 8191)));
    EXPECT_FALSE(s.client.send.try_write(all.subspan(16383, 1)));
    EXPECT_TRUE(s.client.send.try_write({}));
    return true;
  });

  // Reading grants more credit; the rest goes through once it has arrived.
  auto first = h.run(read_n(s.server.recv, 16383));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  // The remainder is 24576 - 16383 = 8193 bytes and goes in whole or not at all, so a refused
  // attempt can be repeated without sending part of it twice. The attempts run on the shard
  // because try_write refuses anywhere else.
  EXPECT_TRUE(h.run_on(
      shard, testing::co_wait_until([&] { return s.client.send.try_write(all.subspan(16383)); })));
  auto rest = h.run(read_n(s.server.recv, data.size() - 16383));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 16383));
}

TEST(Stream, try_write_refuses_behind_a_waiting_write_and_after_the_end) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.stream_receive_window = 16 * 1024;
  // The test opens three streams on this one connection, so the limit must not drop below three.
  server_options.limits.max_remote_bidi_streams = 4;
  auto p = connect_pair(h, std::move(server_options));
  auto s = open_streams(h, p);
  const auto big = pattern(64 * 1024, 6);

  // A write waiting for credit keeps its place: nothing may overtake it.
  std::atomic<bool> written{false};
  auto writer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.client.send.write_all(big));
    written = true;
  };
  asio::co_spawn(h.io(), writer(), asio::detached);
  const auto shard = p.client_conn.executor();
  EXPECT_TRUE(wait_until([&] { return waits_for_credit(h, shard, s.client.send); }));
  EXPECT_FALSE(written.load());
  const std::uint8_t one[1] = {1};
  // Running on the shard matters here: from another thread try_write refuses anyway, and the
  // refusals checked below would then prove nothing about the stream's state.
  auto try_one = [&](SendStream& send) { return h.on(shard, [&] { return send.try_write(one); }); };
  EXPECT_FALSE(try_one(s.client.send));
  auto got = h.run(read_n(s.server.recv, big.size()));
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(wait_until([&] { return written.load(); }));
  // Success here shows that the stream is still open and has credit again, so the refusal after
  // finish() comes from the finish itself.
  EXPECT_TRUE(try_one(s.client.send));

  s.client.send.finish();
  EXPECT_FALSE(try_one(s.client.send));

  auto other = open_streams(h, p);
  other.server.recv.stop(3);
  // Waits until the client has learnt of the stop. Without this the attempt could run before the
  // peer's STOP_SENDING arrived and be accepted.
  h.run(other.client.send.stopped());
  EXPECT_FALSE(try_one(other.client.send));

  // A fresh stream is needed because the first two already refuse for reasons of their own; only
  // on this one does the refusal show the effect of closing the connection.
  auto third = open_streams(h, p);
  p.client_conn.close(0, "done");
  EXPECT_FALSE(try_one(third.client.send));
}

TEST(Stream, the_reader_sees_how_the_stream_ended) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.max_remote_bidi_streams = 8;
  auto p = connect_pair(h, std::move(server_options));
  struct Case {
    const char* name;
    std::function<void(BiStream&)> end;  // what the client does after writing 10 bytes
    std::size_t read_size;
    std::function<void(const tl::expected<void, ReadError>&)> check;
  };
  // Ten bytes are written in each case. A read of 10 is satisfied by them alone, while a read of
  // 25 lacks 15 and can only complete through the stream's end, which is then reported as
  // FinishedEarly with 10 bytes or as Reset with code 42.
  const Case cases[] = {
      {"FIN after a whole message", [](BiStream& s) { s.send.finish(); }, 10,
       [](const auto& r) { EXPECT_TRUE(r); }},
      {"FIN in the middle of a read", [](BiStream& s) { s.send.finish(); }, 25,
       [](const auto& r) {
         // A fatal assertion returns from this lambda only, not from the test, so the loop goes on
         // to the next case. It still protects the lines after it from reading an error that is
         // not there.
         ASSERT_FALSE(r);
         auto* f = std::get_if<FinishedEarly>(&r.error());
         ASSERT_NE(f, nullptr) << message(r.error());
         EXPECT_EQ(f->bytes_read, 10u);
       }},
      {"reset", [](BiStream& s) { s.send.reset(42); }, 25,
       [](const auto& r) {
         ASSERT_FALSE(r);
         auto* f = std::get_if<Reset>(&r.error());
         ASSERT_NE(f, nullptr) << message(r.error());
         EXPECT_EQ(f->code, 42u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_streams(h, p);
    auto first = h.run([&]() -> asio::awaitable<tl::expected<void, ReadError>> {
      const auto bytes = pattern(10);
      EXPECT_TRUE(co_await s.client.send.write_all(bytes));
      c.end(s.client);
      std::vector<std::uint8_t> out(c.read_size);
      co_return co_await s.server.recv.read_exact(out);
    }());
    c.check(first);
  }
  // After a whole message and its FIN, the next read reports a clean end (0 bytes).
  auto s = open_streams(h, p);
  // Nothing but the marker byte from open_streams went over this stream, and that has been read
  // already. A count of 0 is what tells an end between messages from one in the middle, where the
  // case above got 10.
  auto next = h.run([&]() -> asio::awaitable<tl::expected<void, ReadError>> {
    s.client.send.finish();
    std::uint8_t b[4];
    co_return co_await s.server.recv.read_exact(b);
  }());
  ASSERT_FALSE(next);
  ASSERT_TRUE(std::holds_alternative<FinishedEarly>(next.error()));
  EXPECT_EQ(std::get<FinishedEarly>(next.error()).bytes_read, 0u);
}

// read_some hands over what has arrived without waiting to fill its buffer, never more than
// the buffer, in order, and reports a clean end as a read of nothing and a reset as an error.
TEST(Stream, read_some_takes_what_has_arrived_and_sees_how_the_stream_ended) {
  Harness h;
  auto server_options = loopback_options();
  server_options.limits.max_remote_bidi_streams = 8;
  auto p = connect_pair(h, std::move(server_options));
  {
    SCOPED_TRACE("a short message, a long transfer, then FIN");
    auto s = open_streams(h, p);
    const auto first = pattern(10, 1);
    const auto bulk = pattern(300000, 2);
    auto short_read = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      EXPECT_TRUE(co_await s.client.send.write_all(first));
      // The buffer is larger than the 10 bytes sent and the stream stays open, so a read that
      // waited to fill all 64 would not return.
      std::vector<std::uint8_t> out(64);
      auto n = co_await s.server.recv.read_some(out);
      EXPECT_TRUE(n) << message(n.error());
      out.resize(n ? *n : 0);
      co_return out;
    }());
    EXPECT_TRUE(short_read == first);
    auto rest = h.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto writer = [&]() -> asio::awaitable<bool> {
        const bool ok = static_cast<bool>(co_await s.client.send.write_all(bulk));
        s.client.send.finish();
        co_return ok;
      };
      auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> all;
        // At 4096 bytes a read, the 300000 bytes need at least 74 reads, plus the one that returns
        // 0 for the FIN. The buffer is reused, so only its first *n bytes belong to the current
        // read.
        std::vector<std::uint8_t> chunk(4096);
        for (;;) {
          auto n = co_await s.server.recv.read_some(chunk);
          if (!n) {
            ADD_FAILURE() << message(n.error());
            break;
          }
          EXPECT_LE(*n, chunk.size());
          if (*n == 0) break;
          all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return all;
      };
      auto [ok, all] = co_await (writer() && reader());
      EXPECT_TRUE(ok);
      co_return all;
    }());
    EXPECT_TRUE(rest == bulk) << rest.size() << " bytes of " << bulk.size();
  }
  {
    SCOPED_TRACE("bytes, then a reset");
    auto s = open_streams(h, p);
    auto reads = h.run([&]() -> asio::awaitable<std::pair<std::size_t, ReadError>> {
      EXPECT_TRUE(co_await s.client.send.write_all(pattern(10)));
      std::vector<std::uint8_t> out(64);
      auto n = co_await s.server.recv.read_some(out);
      // The reset follows the first read on purpose. Sent earlier, it could overtake the ten bytes
      // or cause them to be dropped, and the first read might report the reset instead.
      s.client.send.reset(42);
      auto after = co_await s.server.recv.read_some(out);
      EXPECT_FALSE(after);
      // Each side of the pair checks its result first, because error() may only be asked of a
      // failed read and the value only of a successful one.
      co_return std::pair{n ? *n : 0, after ? ReadError{} : after.error()};
    }());
    EXPECT_EQ(reads.first, 10u);
    auto* reset = std::get_if<Reset>(&reads.second);
    ASSERT_NE(reset, nullptr) << message(reads.second);
    EXPECT_EQ(reset->code, 42u);
  }
}

TEST(Stream, a_pending_read_fails_when_the_connection_is_lost) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  auto r = h.run([&]() -> asio::awaitable<tl::expected<void, ReadError>> {
    std::uint8_t b[8];
    auto read = s.server.recv.read_exact(b);
    p.client_conn.close(7, "going away");
    co_return co_await std::move(read);
  }());
  ASSERT_FALSE(r);
  auto* lost = std::get_if<ConnectionLost>(&r.error());
  ASSERT_NE(lost, nullptr) << message(r.error());
  // The server sees the very code and text the client passed to close(), with the kind marking it
  // as a close by the application.
  EXPECT_EQ(lost->reason.kind, CloseReason::Kind::application);
  EXPECT_EQ(lost->reason.code, 7u);
  EXPECT_EQ(lost->reason.reason, "going away");
  // The writer's side fails the same way.
  auto w = h.run(s.server.send.write_all(pattern(10)));
  ASSERT_FALSE(w);
  EXPECT_TRUE(std::holds_alternative<ConnectionLost>(w.error()));
}

TEST(Stream, stopped_completes_after_the_fin_is_acknowledged) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  auto r =
      h.run([&]() -> asio::awaitable<tl::expected<std::optional<std::uint64_t>, ConnectionLost>> {
        // Nothing reads until this write returns, so its size must stay within the credit the
        // default options give. A larger one would wait for credit that no read is there to grant.
        EXPECT_TRUE(co_await s.client.send.write_all(pattern(100000)));
        s.client.send.finish();
        auto [stopped, data] = co_await (s.client.send.stopped() && read_n(s.server.recv, 100000));
        EXPECT_EQ(data.size(), 100000u);
        co_return stopped;
      }());
  // The result has two layers: the outer one fails only when the connection is lost, the inner
  // optional holds the peer's stop code. Empty means that the stream ended without being stopped.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(Stream, stop_sending_ends_the_writer) {
  Harness h;
  auto p = connect_pair(h);
  auto s = open_streams(h, p);
  auto r =
      h.run([&]() -> asio::awaitable<tl::expected<std::optional<std::uint64_t>, ConnectionLost>> {
        s.server.recv.stop(9);
        co_return co_await s.client.send.stopped();
      }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::uint64_t>(9));
  // The stop is remembered by the stream: a write begun after stopped() has already reported it
  // fails too, and with the same code 9.
  auto w = h.run(s.client.send.write_all(pattern(10)));
  ASSERT_FALSE(w);
  ASSERT_TRUE(std::holds_alternative<Stopped>(w.error())) << message(w.error());
  EXPECT_EQ(std::get<Stopped>(w.error()).code, 9u);
}

}  // namespace
}  // namespace platform::endpoint
