// What every QUIC connection of the process shares with ngtcp2 and GnuTLS, so that a fix lands
// once: the clock ngtcp2 is driven by, the callbacks ngtcp2_crypto supplies, the TLS 1.3
// session set-up with its one priority string and the ALPN check, and alert names. A TlsConn
// belongs to the one thread that drives its connection; nothing here takes a lock.
#pragma once

#include <gnutls/gnutls.h>
#include <nettle/aes.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace platform::quic {

// CLOCK_MONOTONIC in nanoseconds, the timestamps ngtcp2 is given.
std::uint64_t now_ns();

// The callbacks both sides take from ngtcp2_crypto, randomness, and connection ids that no
// table records; the caller replaces or adds its own.
ngtcp2_callbacks crypto_callbacks(bool server);

// The name of the TLS alert in a QUIC crypto error code (0x100 + alert), or its number.
std::string alert_name(std::uint64_t code);

// A 1-RTT header protection key as a plain AES key schedule, and the ngtcp2 context it was
// found to stand for; see tls.cc.
struct HeaderKey {
  const void* context = nullptr;
  bool kept = false;
  bool wide = false;  // AES-256
  union {
    aes128_ctx aes128;
    aes256_ctx aes256;
  } schedule;
};

// The part of a connection that the TLS set-up and its checks work with; a connection type
// derives from it. The GnuTLS session's pointer (which ngtcp2_crypto reads) leads back here.
struct TlsConn {
  ngtcp2_conn* conn = nullptr;  // created by the owner before attach_tls
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::vector<std::string> alpns;  // the protocols this side accepts
  std::string alpn;                // the one both sides agreed on
  std::string tls_failure;         // our own reason when a TLS check failed
  HeaderKey header_keys[2];        // receive, send

  TlsConn() = default;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

 protected:
  ~TlsConn();
};

// The connection a session was attached for.
TlsConn& tls_conn_of(gnutls_session_t session);

// Creates the TLS 1.3 session of `c`, presenting `credentials`, and attaches it to its ngtcp2
// connection. ALPN is mandatory and checked: a handshake without a protocol of `c.alpns` on
// both sides fails with no_application_protocol. Peer checks are the caller's to add.
tl::expected<void, std::string> attach_tls(TlsConn& c, bool server,
                                           gnutls_certificate_credentials_t credentials);

// Names the connection whose packets this thread reads or writes until the scope ends, so
// that header protection can use its own keys (ngtcp2 hands that callback no user data).
class PacketScope {
 public:
  explicit PacketScope(TlsConn& c) noexcept;
  ~PacketScope();
  PacketScope(const PacketScope&) = delete;
  PacketScope& operator=(const PacketScope&) = delete;

 private:
  TlsConn* outer_;
};

// Lets go of a server's TLS session once its handshake is complete. The session keeps about
// 12 KiB of handshake buffers for the connection's whole life, and a QUIC server has no
// use for it afterwards: the keys live in ngtcp2 (which copied what TLS gave it to send) and a
// client sends no TLS message after its Finished. CRYPTO data that still arrives closes the
// connection with unexpected_message. Not from inside a call into ngtcp2 or GnuTLS.
void release_tls(TlsConn& c);

}  // namespace platform::quic
