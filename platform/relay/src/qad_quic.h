// What the address discovery server and client share: the answer's encoding, socket addresses
// as ngtcp2 wants them, batched datagram I/O, the TLS 1.3 session set-up with the mandatory
// ALPN, and one QUIC connection's ngtcp2 and GnuTLS state. A Conn is driven by one thread (the
// server's strand, or the client's coroutine) with no lock.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/relay/qad.h"

namespace platform::relay::qad {

using Udp = boost::asio::ip::udp;

inline constexpr std::size_t kMaxDatagram = 1500;
inline constexpr std::size_t kCidLen = 18;
// Family, up to 16 address bytes, port.
inline constexpr std::size_t kMaxAnswer = 1 + 16 + 2;
// Handshakes cost memory and CPU before anyone is known, and a client's first flight draws
// three times its bytes from us to an address nobody has checked. Past kRetryAbove open
// handshakes, or once its source (IPv4 address, IPv6 /64) holds kFreshPerSource of them, a
// client without a token is sent a stateless Retry, no larger than what it sent. One back with
// a valid token has shown it receives at its address and draws from a share of its own,
// kValidatedPerSource per source, which spoofed packets cannot reach. Beyond kMaxHandshakes
// in all, new clients are ignored until some finish.
inline constexpr std::size_t kMaxHandshakes = 256;
inline constexpr std::size_t kRetryAbove = 16;
inline constexpr std::size_t kFreshPerSource = 4;
inline constexpr std::size_t kValidatedPerSource = 8;
inline constexpr std::uint64_t kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kHandshakeTimeout = 5 * NGTCP2_SECONDS;

std::uint64_t now_ns();

// An IPv4-mapped IPv6 address is the IPv4 peer of a dual-stack socket: it is told as IPv4.
std::vector<std::uint8_t> encode_answer(const Udp::endpoint& seen);
tl::expected<Udp::endpoint, std::string> decode_answer(std::span<const std::uint8_t> bytes);

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static Address from(const Udp::endpoint& ep) {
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
  Udp::endpoint endpoint() const {
    Udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Datagrams written over one round of work, sent together with as few system calls as the
// kernel allows.
class Outbox {
 public:
  Outbox() { bytes_.reserve(64 * kMaxDatagram); }
  // Room for one datagram at the end; commit() keeps `n` bytes of it for `to`.
  std::uint8_t* reserve() {
    bytes_.resize(used_ + kMaxDatagram);
    return bytes_.data() + used_;
  }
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

// One QUIC connection. The owner sets `conn` (ngtcp2 with this object as user data) and then
// calls attach_tls().
struct Conn {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  Address local;
  Address remote;
  std::string alpn;     // the one protocol both sides must agree on
  std::string failure;  // our own reason when a TLS check failed
  std::vector<std::uint8_t> close_packet;

  // The one stream this side sends on, if any: its bytes stay here until the connection goes,
  // since ngtcp2 keeps pointers to them.
  std::int64_t send_stream = -1;
  std::vector<std::uint8_t> send_bytes;
  std::size_t send_offset = 0;  // taken by ngtcp2 so far
  bool send_done = false;       // every byte and the FIN taken

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // TLS 1.3 with `alpn` as the only protocol, refused unless both agree on it.
  tl::expected<void, std::string> attach_tls(bool server);
  // Every packet ready now goes into the outbox. 0, or the ngtcp2 error that ends the
  // connection.
  int write(Outbox& out, std::uint64_t ts);
  // Builds close_packet for an ngtcp2 error (TLS errors carry their alert), and returns the
  // text of what went wrong.
  std::string close_for_error(int rv);
  // Builds close_packet for an orderly application close.
  void close_application(std::uint64_t code);
  // Why the peer closed (after NGTCP2_ERR_DRAINING).
  std::string peer_close_text() const;

 private:
  void write_close(const ngtcp2_connection_close_error& cc);
};

// The callbacks both sides take from ngtcp2_crypto, plus randomness and connection ids that no
// table records; the caller adds or replaces its own.
ngtcp2_callbacks crypto_callbacks(bool server);
void fill_settings(ngtcp2_settings& settings, std::uint64_t handshake_timeout_ns);
void fill_params(ngtcp2_transport_params& params, std::uint64_t idle_timeout_ns);
void new_cid(ngtcp2_cid& cid);

// discover_address, offering `alpn` (tests offer others).
boost::asio::awaitable<tl::expected<Udp::endpoint, std::string>> ask(
    boost::asio::any_io_executor executor, QadQuery query, std::string alpn);

}  // namespace platform::relay::qad
