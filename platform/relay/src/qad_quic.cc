#include "qad_quic.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/crypto/random.h"
#include "platform/relay/qad.h"

namespace platform::relay::qad {
namespace {

// TLS 1.3 only, with the AEADs QUIC defines.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";

// Parsed once: parsing per session costs more than the rest of the set-up.
gnutls_priority_t priority() {
  static gnutls_priority_t parsed = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kPriority, nullptr) < 0) p = nullptr;
    return p;
  }();
  return parsed;
}

Conn& conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<Conn*>(ref->user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->conn;
}

// GNUTLS_ALPN_MANDATORY still lets a handshake without any ALPN through; this refuses it with
// no_application_protocol.
int require_alpn(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                 const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) == 0 &&
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == kQadAlpn) {
    return 0;
  }
  conn_of(session).failure = "no application protocol in common with the peer";
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

void random_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  platform::crypto::random_bytes({dest, len});
}

// A connection id nobody needs to find us by (the client's own socket carries its packets).
int plain_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                            void*) {
  cid->datalen = cidlen;
  platform::crypto::random_bytes({cid->data, cidlen});
  platform::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

std::string alert_name(std::uint64_t code) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
  return name != nullptr ? name : std::to_string(code & 0xff);
}

}  // namespace

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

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
  const std::size_t address_len = bytes[0] == 4 ? 4 : bytes[0] == 6 ? 16 : 0;
  if (address_len == 0) return malformed("unknown address family");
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

void Outbox::commit(const Address& to, std::size_t n) {
  packets_.push_back(Packet{to, used_, n});
  used_ += n;
  bytes_.resize(used_);
}

void Outbox::flush(int fd) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  for (std::size_t i = 0; i < packets_.size();) {
    const std::size_t n = std::min(kMax, packets_.size() - i);
    for (std::size_t j = 0; j < n; ++j) {
      Packet& p = packets_[i + j];
      iov[j] = {bytes_.data() + p.offset, p.len};
      msgs[j] = {};
      // A connected socket takes no destination.
      if (p.to.len != 0) {
        msgs[j].msg_hdr.msg_name = &p.to.storage;
        msgs[j].msg_hdr.msg_namelen = p.to.len;
      }
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    // Best effort: what the kernel refuses now is lost, and QUIC recovers.
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    i += sent > 0 ? static_cast<std::size_t>(sent) : n;
  }
  packets_.clear();
  bytes_.clear();
  used_ = 0;
}

int Inbox::receive(int fd) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov_[i] = {buf_.data() + i * kSlot, kSlot};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error_ = errno;
  return n < 0 ? 0 : n;
}

Conn::~Conn() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

tl::expected<void, std::string> Conn::attach_tls(bool server) {
  if (priority() == nullptr) return tl::make_unexpected(std::string("TLS 1.3 is not available"));
  int rv =
      gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    tls = nullptr;
    return tl::make_unexpected(std::string(gnutls_strerror(rv)));
  }
  if ((rv = gnutls_priority_set(tls, priority())) < 0) {
    return tl::make_unexpected(std::string(gnutls_strerror(rv)));
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rv != 0) return tl::make_unexpected(std::string("QUIC TLS set-up failed"));
  ref.get_conn = get_conn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()),
                       static_cast<unsigned>(alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
    return tl::make_unexpected(std::string(gnutls_strerror(rv)));
  }
  // The client sees the server's choice once EncryptedExtensions is processed, which is when
  // the Certificate hook fires; the server decides at the ClientHello.
  gnutls_handshake_set_hook_function(
      tls, server ? GNUTLS_HANDSHAKE_CLIENT_HELLO : GNUTLS_HANDSHAKE_CERTIFICATE_PKT,
      GNUTLS_HOOK_POST, require_alpn);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

int Conn::write(Outbox& out, std::uint64_t ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool blocked = false;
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
        blocked = true;
        continue;
      }
      if (with_stream && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        send_done = true;
        continue;
      }
      return static_cast<int>(n);
    }
    if (with_stream && taken >= 0) {
      send_offset += static_cast<std::size_t>(taken);
      if (send_offset == send_bytes.size()) send_done = true;
    }
    if (n == 0) break;
    out.commit(Address::from(ps.path.remote), static_cast<std::size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return 0;
}

std::string Conn::close_for_error(int rv) {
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
    text = !failure.empty() ? failure : "TLS handshake failed (alert " + alert_name(alert) + ")";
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
  if (cc.reason != nullptr) reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string text;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "closed by the peer (code " + std::to_string(cc.error_code) + ")";
  } else if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    text = "the peer refused the handshake (TLS alert " + alert_name(cc.error_code) + ")";
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(cc.error_code));
    text = std::string("the peer closed with transport error ") + hex;
  }
  return reason.empty() ? text : text + ": " + reason;
}

ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_cb;
  cb.get_new_connection_id = plain_new_connection_id;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, std::uint64_t handshake_timeout_ns) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  // ngtcp2's default (333 ms) makes its pacer hold back the second flight for ~22 ms.
  settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  settings.handshake_timeout = handshake_timeout_ns;
}

void fill_params(ngtcp2_transport_params& params, std::uint64_t idle_timeout_ns) {
  ngtcp2_transport_params_default(&params);
  // Nothing flows but the answer: a few bytes on one stream from the server.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.initial_max_data = 1024;
  params.initial_max_stream_data_uni = 64;
  params.max_idle_timeout = idle_timeout_ns;
}

void new_cid(ngtcp2_cid& cid) {
  cid.datalen = kCidLen;
  platform::crypto::random_bytes({cid.data, kCidLen});
}

}  // namespace platform::relay::qad
