// Socket addresses as ngtcp2 wants them, and datagrams read and written in batches with as few
// system calls as the kernel allows. An Inbox or Outbox belongs to the one thread that drives
// its socket.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace platform::quic {

inline constexpr std::size_t kMaxDatagram = 1500;

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static Address from(const boost::asio::ip::udp::endpoint& ep) {
    Address a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  static Address from(const ngtcp2_addr& addr) {
    Address a;
    std::memcpy(&a.storage, addr.addr, addr.addrlen);
    a.len = addr.addrlen;
    return a;
  }
  boost::asio::ip::udp::endpoint endpoint() const {
    boost::asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }

  // Byte equality over the used length: addresses come from the kernel, from ngtcp2 or from
  // the relay path's zero-filled synthetic addresses, which all write the same bytes for the
  // same peer.
  friend bool operator==(const Address& a, const Address& b) {
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
  }
  // The same byte equality with an address as ngtcp2 holds it, with nothing copied.
  bool same_as(const ngtcp2_addr& other) const {
    return len == other.addrlen && std::memcmp(&storage, other.addr, other.addrlen) == 0;
  }
};

// Datagrams written over one round of work, sent together.
class Outbox {
 public:
  Outbox() { bytes_.reserve(64 * kMaxDatagram); }
  // Room for one datagram at the end; commit() keeps `n` bytes of it for `to`.
  std::uint8_t* reserve() {
    bytes_.resize(used_ + kMaxDatagram);
    return bytes_.data() + used_;
  }
  // An empty `to` (for a connected socket) takes no destination.
  void commit(const Address& to, std::size_t n);
  void flush(int fd);
  bool empty() const { return packets_.empty(); }
  std::size_t bytes() const { return used_; }

 private:
  struct Packet {
    Address to;
    std::size_t offset;
    std::size_t len;
  };
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::vector<Packet> packets_;
};

// Reads what a non-blocking socket has queued, a batch per system call, and calls
// `fn(from, bytes)` for each datagram; at most `max_rounds` batches so others get a turn.
class Inbox {
 public:
  template <typename F>
  void drain(int fd, F&& fn, int max_rounds = 8) {
    for (int round = 0; round < max_rounds; ++round) {
      const int n = receive(fd);
      for (int i = 0; i < n; ++i) {
        if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // no QUIC datagram is that big
        Address from;
        std::memcpy(&from.storage, &from_[i], msgs_[i].msg_hdr.msg_namelen);
        from.len = msgs_[i].msg_hdr.msg_namelen;
        fn(from, std::span<const std::uint8_t>(buf_.data() + i * kSlot, msgs_[i].msg_len));
      }
      if (n < static_cast<int>(kBatch)) return;
    }
  }
  // The last receive error other than "nothing queued" (a refused port, say), then cleared.
  int take_error() { return std::exchange(error_, 0); }

 private:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kSlot = 2048;
  int receive(int fd);
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kBatch * kSlot);
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_storage, kBatch> from_{};
  int error_ = 0;
};

}  // namespace platform::quic
