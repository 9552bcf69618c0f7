/*
 * Carries what both ends of address discovery share: the answer's byte layout, the connection
 * settings, and a connection's outgoing packets and close. An owner fills settings, parameters and
 * ids before creating the connection, then feeds packets to ngtcp2 and calls Conn::write to queue
 * what is due. A non-zero result goes to close_for_error, which returns the reason and may leave a
 * packet in close_packet that the owner must send itself. encode_answer and decode_answer have to
 * change together, as they are the two ends of one format.
 */
#include "qad_quic.h"

#include <algorithm>
#include <cstdio>

#include "platform/crypto/random.h"
#include "platform/relay/qad.h"

namespace platform::relay::qad {

namespace quic = platform::quic;

// The layout is a family byte (4 or 6), the address in network order and a big-endian port: 7
// bytes for IPv4, 19 for IPv6. Port 4433 (0x1151) ends the answer with 11 51.
std::vector<std::uint8_t> encode_answer(const Udp::endpoint& seen) {
  auto address = seen.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  const bool v4 = address.is_v4();
  std::vector<std::uint8_t> out(v4 ? 1 + 4 + 2 : 1 + 16 + 2);
  out[0] = v4 ? 4 : 6;
  if (v4) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  }
  out[out.size() - 2] = static_cast<std::uint8_t>(seen.port() >> 8);
  out[out.size() - 1] = static_cast<std::uint8_t>(seen.port());
  return out;
}

tl::expected<Udp::endpoint, std::string> decode_answer(std::span<const std::uint8_t> bytes) {
  auto malformed = [](const char* why) {
    return tl::make_unexpected(std::string("malformed address discovery answer: ") + why);
  };
  if (bytes.empty()) return malformed("empty");
  // The family byte decides the expected length, so it is checked first; 0 stands for an unknown
  // family.
  const std::size_t address_len = bytes[0] == 4 ? 4 : bytes[0] == 6 ? 16 : 0;
  if (address_len == 0) return malformed("unknown address family");
  // The length must match exactly, so trailing bytes are refused as well as missing ones.
  if (bytes.size() != 1 + address_len + 2) return malformed("wrong length");
  boost::asio::ip::address address;
  if (address_len == 4) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::copy_n(bytes.begin() + 1, 4, v4.begin());
    address = boost::asio::ip::address_v4(v4);
  } else {
    boost::asio::ip::address_v6::bytes_type v6;
    std::copy_n(bytes.begin() + 1, 16, v6.begin());
    address = boost::asio::ip::address_v6(v6);
  }
  const auto port =
      static_cast<std::uint16_t>(bytes[1 + address_len] << 8 | bytes[2 + address_len]);
  return Udp::endpoint(address, port);
}

// Stream data is offered while there is some, but ngtcp2 is called either way, since handshake
// data, acknowledgements and retransmissions also leave through here.
int Conn::write(Outbox& out, std::uint64_t ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool blocked = false;
  // At most 32 rounds per call, so one connection cannot fill the outbox without end; anything
  // left waits for a later call.
  for (int packets = 0; packets < 32; ++packets) {
    std::uint8_t* buf = out.reserve();
    const bool with_stream = send_stream >= 0 && !send_done && !blocked;
    ngtcp2_vec vec{send_bytes.data() + send_offset, send_bytes.size() - send_offset};
    ngtcp2_ssize taken = -1;
    const auto n = ngtcp2_conn_writev_stream(
        conn, &ps.path, &pi, buf, kMaxDatagram, &taken,
        with_stream ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
        with_stream ? send_stream : -1, with_stream && vec.len > 0 ? &vec : nullptr,
        with_stream && vec.len > 0 ? 1 : 0, ts);
    if (n < 0) {
      if (with_stream && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Flow control holds back only the stream. The next rounds go without it so that other
        // frames still leave, and a later call offers it again.
        blocked = true;
        continue;
      }
      if (with_stream && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The stream is gone but the connection is not, so stop offering data and carry on.
        send_done = true;
        continue;
      }
      return static_cast<int>(n);
    }
    // ngtcp2 leaves taken at -1 when the packet holds no stream data. For a 7-byte answer taken in
    // one go, send_offset goes from 0 to 7 and send_done is set.
    if (with_stream && taken >= 0) {
      send_offset += static_cast<std::size_t>(taken);
      if (send_offset == send_bytes.size()) send_done = true;
    }
    if (n == 0) break;
    out.commit(Address::from(ps.path.remote), static_cast<std::size_t>(n));
  }
  // Called once after the whole burst; ngtcp2's pacer works out from it when the next packets may
  // go.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return 0;
}

std::string Conn::close_for_error(int rv) {
  // Stays empty for the early returns below, where no close is to be sent. State::fail reads that
  // emptiness as a sign to drain or forget the connection.
  close_packet.clear();
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return "idle timeout";
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return "handshake timed out";
  if (rv == NGTCP2_ERR_DRAINING) return peer_close_text();
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) return "connection dropped";
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    text = !tls_failure.empty() ? tls_failure
                                : "TLS handshake failed (alert " + quic::alert_name(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    text = ngtcp2_strerror(rv);
  }
  write_close(cc);
  return text;
}

void Conn::close_application(std::uint64_t code) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
  write_close(cc);
}

// Sizes close_packet for a full datagram, then cuts it to what was written. On failure it ends up
// empty, which senders must treat as nothing to send.
void Conn::write_close(const ngtcp2_connection_close_error& cc) {
  close_packet.resize(kMaxDatagram);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet.data(),
                                                    close_packet.size(), &cc, now_ns());
  close_packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string Conn::peer_close_text() const {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason;
  // The reason is a counted byte range without a terminator, hence the explicit length.
  if (cc.reason != nullptr) reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string text;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "closed by the peer (code " + std::to_string(cc.error_code) + ")";
  } else if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    // QUIC sets codes 0x100 to 0x1ff aside for TLS alerts, with the alert in the low byte: 0x178
    // is alert 120, no_application_protocol.
    text = "the peer refused the handshake (TLS alert " + quic::alert_name(cc.error_code) + ")";
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(cc.error_code));
    text = std::string("the peer closed with transport error ") + hex;
  }
  return reason.empty() ? text : text + ": " + reason;
}

void fill_settings(ngtcp2_settings& settings, std::uint64_t handshake_timeout_ns) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps later passed to write and to packet reads.
  settings.initial_ts = now_ns();
  // ngtcp2's default (333 ms) makes its pacer hold back the second flight for ~22 ms.
  settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  settings.handshake_timeout = handshake_timeout_ns;
}

void fill_params(ngtcp2_transport_params& params, std::uint64_t idle_timeout_ns) {
  ngtcp2_transport_params_default(&params);
  // Nothing flows but the answer: a few bytes on one stream from the server.
  params.initial_max_streams_bidi = 0;
  // The client raises this to one for the answer; the server keeps zero, so its clients can open
  // no stream.
  params.initial_max_streams_uni = 0;
  params.initial_max_data = 1024;
  params.initial_max_stream_data_uni = 64;
  params.max_idle_timeout = idle_timeout_ns;
}

void new_cid(ngtcp2_cid& cid) {
  // The length is fixed because short packet headers do not carry it: the server parses them
  // assuming kCidLen.
  cid.datalen = kCidLen;
  platform::crypto::random_bytes({cid.data, kCidLen});
}

}  // namespace platform::relay::qad
