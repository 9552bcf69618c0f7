// Packet input and output. A Path carries datagrams between this endpoint and peers: a UDP
// socket (udp_path.h) or a connection to a relay server (RelayPath, relay.h), whose peers have
// addresses of their own kind. A path belongs to one shard and is driven on its strand;
// datagrams arrive in batches (Shard::on_datagram for each), then the shard flushes once.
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

}  // namespace platform::endpoint::detail
