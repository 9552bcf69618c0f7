// The batched read through the reactor: a burst larger than a batch is read whole, batch after
// batch; a datagram that arrives after a read drained the socket still wakes the wait (the
// reactor was told the socket is empty, so it must not miss the next arrival); closing the
// socket ends a pending wait with an error; and a context destroyed with a wait pending frees
// it without calling it.
#include "batch_read.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::endpoint::detail {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

constexpr std::size_t kBatch = 8;

struct Receiver {
  explicit Receiver(asio::io_context& io)
      : socket(Udp::socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0))) {}

  // Reads what is queued, up to a batch, as the endpoint does.
  int read() {
    int n = 0;
    std::array<std::uint8_t, 64> buf{};
    while (static_cast<std::size_t>(n) < kBatch) {
      const auto got = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) break;
      ++n;
    }
    ++reads;
    return n;
  }

  // Waits again after every batch, until `until` datagrams came or the wait failed.
  void start(std::size_t until) {
    socket.async_read_batch(
        kBatch, [this] { return read(); },
        [this, until](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            error = ec;
            return;
          }
          batches.push_back(n);
          received += n;
          if (received < until) start(until);
        });
  }

  BatchReadSocket socket;
  std::size_t received = 0;
  int reads = 0;
  std::vector<std::size_t> batches;
  boost::system::error_code error;
};

void send_datagrams(const Udp::endpoint& to, int count) {
  asio::io_context io;
  Udp::socket sender(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t byte = 1;
  for (int i = 0; i < count; ++i) sender.send_to(asio::buffer(&byte, 1), to);
}

// Runs the context until `done` holds, at most a few seconds.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

TEST(BatchRead, ABurstIsReadWholeAndAnArrivalAfterADrainStillWakesTheWait) {
  asio::io_context io;
  Receiver r(io);
  const auto to = r.socket.local_endpoint();
  send_datagrams(to, 3 * kBatch + 3);
  r.start(3 * kBatch + 3 + 2);
  run_until(io, [&] { return r.received >= 3 * kBatch + 3; });
  ASSERT_EQ(r.received, 3 * kBatch + 3);
  // Full batches first, then the rest.
  ASSERT_GE(r.batches.size(), 4u);
  EXPECT_EQ(r.batches.front(), kBatch);

  // The socket is drained and the wait is queued: later datagrams must still be seen.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // a while with nothing to read
  const int reads_idle = r.reads;
  send_datagrams(to, 1);
  run_until(io, [&] { return r.received >= 3 * kBatch + 4; });
  EXPECT_EQ(r.received, 3 * kBatch + 4);
  send_datagrams(to, 1);
  run_until(io, [&] { return r.received >= 3 * kBatch + 5; });
  EXPECT_EQ(r.received, 3 * kBatch + 5);
  // Idle, the wait read nothing: no read runs without an arrival.
  EXPECT_LE(r.reads - reads_idle, 4);
  EXPECT_FALSE(r.error);
}

TEST(BatchRead, ClosingTheSocketEndsAPendingWaitWithAnError) {
  asio::io_context io;
  Receiver r(io);
  r.start(1);
  io.poll();
  EXPECT_EQ(r.received, 0u);
  r.socket.close();
  run_until(io, [&] { return static_cast<bool>(r.error); });
  EXPECT_EQ(r.error, asio::error::operation_aborted);
}

TEST(BatchRead, AContextDestroyedWithAWaitPendingFreesItWithoutCallingIt) {
  auto called = std::make_shared<bool>(false);
  auto held = std::make_shared<int>(0);
  {
    asio::io_context io;
    BatchReadSocket socket(Udp::socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    socket.async_read_batch(
        kBatch, [] { return 0; },
        [called, held](boost::system::error_code, std::size_t) { *called = true; });
    io.poll();
    EXPECT_EQ(held.use_count(), 2);
    // The socket goes first here, which aborts the wait; its completion is then dropped with
    // the context, as at shutdown.
  }
  EXPECT_FALSE(*called);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace platform::endpoint::detail
