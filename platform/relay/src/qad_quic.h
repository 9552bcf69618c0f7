// What the address discovery server and client share: the answer's encoding, the limits, and
// one QUIC connection's ngtcp2 and GnuTLS state on top of platform/quic. A Conn is driven by
// one thread (the server's strand, or the client's coroutine) with no lock.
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

#include "platform/quic/datagrams.h"
#include "platform/quic/tls.h"
#include "platform/relay/qad.h"

namespace platform::relay::qad {

using Udp = boost::asio::ip::udp;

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
inline constexpr std::uint64_t kHandshakeTimeout = 5 * NGTCP2_SECONDS;

using platform::quic::Address;
using platform::quic::crypto_callbacks;
using platform::quic::Inbox;
using platform::quic::kMaxDatagram;
using platform::quic::now_ns;
using platform::quic::Outbox;

// An IPv4-mapped IPv6 address is the IPv4 peer of a dual-stack socket: it is told as IPv4.
std::vector<std::uint8_t> encode_answer(const Udp::endpoint& seen);
tl::expected<Udp::endpoint, std::string> decode_answer(std::span<const std::uint8_t> bytes);

// One QUIC connection. The owner sets `conn` (ngtcp2 with this object as user data) and `alpns`,
// then calls platform::quic::attach_tls.
struct Conn : platform::quic::TlsConn {
  Address local;
  Address remote;
  std::vector<std::uint8_t> close_packet;

  // The one stream this side sends on, if any: its bytes stay here until the connection goes,
  // since ngtcp2 keeps pointers to them.
  std::int64_t send_stream = -1;
  std::vector<std::uint8_t> send_bytes;
  std::size_t send_offset = 0;  // taken by ngtcp2 so far
  bool send_done = false;       // every byte and the FIN taken

  Conn() = default;
  ~Conn() = default;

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

void fill_settings(ngtcp2_settings& settings, std::uint64_t handshake_timeout_ns);
void fill_params(ngtcp2_transport_params& params, std::uint64_t idle_timeout_ns);
void new_cid(ngtcp2_cid& cid);

// discover_address, offering `alpn` (tests offer others).
boost::asio::awaitable<tl::expected<Udp::endpoint, std::string>> ask(
    boost::asio::any_io_executor executor, QadQuery query, std::string alpn);

}  // namespace platform::relay::qad
