// The UDP path: one socket of a shard, read and written in batches (recvmmsg, sendmmsg with
// segmentation offload where the kernel has it), with the kernel's count of datagrams dropped
// at the socket logged and, when asked for, each datagram's receive time. A UdpPath belongs
// to its shard and runs on its strand. (platform/quic's Inbox and Outbox do the batching for
// address discovery, without segmentation, drop counts or timestamps.)
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <tl/expected.hpp>

#include "batch_read.h"
#include "path.h"

namespace platform::endpoint::detail {

struct Core;
struct Shard;

class UdpPath final : public Path {
 public:
  UdpPath(std::size_t index, asio::ip::udp::socket socket, bool timestamps);
  ~UdpPath() override;
  const Address& local() const override { return local_; }
  void send(const Address& remote, std::span<const std::uint8_t> datagram) override;
  void send_batch(const std::uint8_t* base, std::span<const Outgoing> packets) override;
  void close() override;
  // Starts the receive loop on the shard; it holds `core` alive until the socket is closed.
  void start(std::shared_ptr<Core> core, Shard* shard);
  asio::ip::udp::endpoint local_endpoint() const { return local_.endpoint(); }
  std::size_t index() const { return index_; }
  // Set when the kernel hands each datagram to the socket of the shard its connection id names,
  // so a connection may live on any shard without a hop per datagram.
  void set_steered() { steered_.store(true, std::memory_order_relaxed); }
  bool steered() const { return steered_.load(std::memory_order_relaxed); }
  // Back to the kernel's spread by address, for the whole port (tests of the hop between shards).
  void stop_steering();

 private:
  struct Inbox;
  void receive(std::shared_ptr<Core> core, Shard* shard);
  int read_now();
  void take_batch(Shard& shard, std::size_t n);
  std::size_t index_;  // the same on every shard for the same bound address
  BatchReadSocket socket_;
  Address local_;
  // Datagrams larger than a slot are cut short and dropped; peers send at most ~1.5 KB.
  static constexpr std::size_t kBatch = 32;
  static constexpr int kRounds = 8;  // batches read in one turn of the shard at most
  static constexpr std::size_t kSlot = 2048;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kBatch * kSlot);
  std::unique_ptr<Inbox> inbox_;  // the message headers of the batch being read
  std::uint32_t drops_seen_ = 0;  // the kernel's count of datagrams dropped at this socket
  bool gso_ = true;               // UDP_SEGMENT until the kernel refuses it
  bool closed_ = false;
  std::atomic<bool> steered_{false};  // atomic only so that a test may turn it off
};

// A UDP socket on `addr` with large kernel buffers whose port later sockets may join through
// SO_REUSEPORT. With `join` it joins the port of such an earlier socket; without, it takes a
// port no socket holds, even one of ours: given port 0 with SO_REUSEPORT already set, the
// kernel may pick a port other reuseport sockets of this user share, and a port asked for by
// number could join a group another process of ours holds.
tl::expected<asio::ip::udp::socket, boost::system::error_code> open_udp_socket(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& addr, bool join);
// Makes the kernel pick, among the `shards` sockets sharing `first`'s port (bound in shard
// order), the one of the shard named by the first byte of a datagram's destination connection
// id, modulo `shards`. False where the kernel refuses; it then spreads datagrams by address.
bool steer_by_connection_id(asio::ip::udp::socket& first, std::size_t shards);

}  // namespace platform::endpoint::detail
