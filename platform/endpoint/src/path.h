// Packet input and output. A Path carries datagrams between this endpoint and peers; today
// that is a UDP socket, later a relay connection sits beside it behind the same interface.
// A path belongs to one shard and is driven on its strand; the receive loop calls
// Shard::on_datagram for each datagram of a batch, then lets the shard flush once.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/quic/datagrams.h"

namespace platform::endpoint::detail {

namespace asio = boost::asio;

// A socket address as ngtcp2 wants it, with stable storage.
using platform::quic::Address;

class Path {
 public:
  virtual ~Path() = default;
  virtual const Address& local() const = 0;
  // Best effort: a datagram that cannot be sent now is dropped; QUIC recovers.
  virtual void send(const Address& remote, std::span<const std::uint8_t> datagram) = 0;
  // Datagrams queued by a shard's flushes, in order; consecutive ones to one peer are back
  // to back in the shard's buffer, so a run of them can leave as one segmented send.
  struct Outgoing {
    Address to;
    std::uint32_t offset;  // into the buffer
    std::uint32_t len;
  };
  virtual void send_batch(const std::uint8_t* base, std::span<const Outgoing> packets) {
    for (const auto& p : packets) send(p.to, {base + p.offset, p.len});
  }
  virtual void close() = 0;
};

struct Core;
struct Shard;

class UdpPath final : public Path {
 public:
  UdpPath(std::size_t index, asio::ip::udp::socket socket, bool timestamps);
  const Address& local() const override { return local_; }
  void send(const Address& remote, std::span<const std::uint8_t> datagram) override;
  void send_batch(const std::uint8_t* base, std::span<const Outgoing> packets) override;
  void close() override;
  // Starts the receive loop on the shard; it holds `core` alive until the socket is closed.
  void start(std::shared_ptr<Core> core, Shard* shard);
  asio::ip::udp::endpoint local_endpoint() const { return local_.endpoint(); }
  std::size_t index() const { return index_; }

 private:
  void receive(std::shared_ptr<Core> core, Shard* shard);
  void read_batch(Shard& shard);
  std::size_t index_;  // the same on every shard for the same bound address
  asio::ip::udp::socket socket_;
  Address local_;
  // Datagrams larger than a slot are cut short and dropped; peers send at most ~1.5 KB.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kSlot = 2048;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kBatch * kSlot);
  std::uint32_t drops_seen_ = 0;  // the kernel's count of datagrams dropped at this socket
  bool gso_ = true;               // UDP_SEGMENT until the kernel refuses it
  bool closed_ = false;
};

}  // namespace platform::endpoint::detail
