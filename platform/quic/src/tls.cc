#include "platform/quic/tls.h"

#include <gnutls/crypto.h>
#include <nettle/aes.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/crypto/random.h"
#include "platform/crypto/secure.h"

namespace platform::quic {
namespace {

// Header protection with AES is one block encryption of a sample. GnuTLS does it on a CBC
// handle whose IV it resets first, and on a connection whose state is out of the cache the
// handle's two contexts cost several times the encryption. The 1-RTT keys, which protect
// nearly every packet, are kept in the connection as AES key schedules instead. ngtcp2 names a
// key only by the context it was installed with, and the header callback gets no connection,
// so a kept key is matched to its context once, on the first mask GnuTLS computes with it:
// equal 16-byte blocks for the same sample. A 1-RTT context lives as long as its connection.
thread_local TlsConn* current_conn = nullptr;

void encrypt_block(const HeaderKey& key, const std::uint8_t* sample, std::uint8_t* block) {
  if (key.wide) {
    aes256_encrypt(&key.schedule.aes256, 16, block, sample);
  } else {
    aes128_encrypt(&key.schedule.aes128, 16, block, sample);
  }
}

gnutls_cipher_algorithm_t algorithm_of(const ngtcp2_crypto_cipher& hp) {
  return static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(hp.native_handle));
}

bool is_aes_cbc(const ngtcp2_crypto_cipher& hp) {
  return algorithm_of(hp) == GNUTLS_CIPHER_AES_128_CBC ||
         algorithm_of(hp) == GNUTLS_CIPHER_AES_256_CBC;
}

// ngtcp2_crypto_gnutls's own secret handler (install the keys of a level), which also keeps the
// 1-RTT header keys when they are AES.
int install_secrets(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level,
                    const void* rx_secret, const void* tx_secret, std::size_t secretlen) {
  TlsConn& c = tls_conn_of(session);
  const ngtcp2_crypto_level level =
      ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
  const bool one_rtt = level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
  std::uint8_t hp_key[64];
  const void* secrets[2] = {rx_secret, tx_secret};
  decltype(&ngtcp2_crypto_derive_and_install_rx_key) const install[2] = {
      ngtcp2_crypto_derive_and_install_rx_key, ngtcp2_crypto_derive_and_install_tx_key};
  int rv = 0;
  for (int dir = 0; dir < 2 && rv == 0; ++dir) {
    if (secrets[dir] == nullptr) continue;
    rv = install[dir](c.conn, nullptr, nullptr, one_rtt ? hp_key : nullptr, level,
                      static_cast<const std::uint8_t*>(secrets[dir]), secretlen);
    const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c.conn);
    if (rv != 0 || !one_rtt || ctx == nullptr || !is_aes_cbc(ctx->hp)) continue;
    HeaderKey& key = c.header_keys[dir];
    key.wide = algorithm_of(ctx->hp) == GNUTLS_CIPHER_AES_256_CBC;
    if (key.wide) {
      aes256_set_encrypt_key(&key.schedule.aes256, hp_key);
    } else {
      aes128_set_encrypt_key(&key.schedule.aes128, hp_key);
    }
    key.kept = true;
    key.context = nullptr;
  }
  platform::crypto::wipe(hp_key, sizeof hp_key);
  return rv == 0 ? 0 : -1;
}

int header_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample) {
  TlsConn* c = current_conn;
  if (c == nullptr) return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  std::uint8_t block[16];
  for (const HeaderKey& key : c->header_keys) {
    if (key.context == hp_ctx->native_handle) {
      encrypt_block(key, sample, block);
      std::memcpy(dest, block, NGTCP2_HP_MASKLEN);
      return 0;
    }
  }
  const auto unmatched = [](const HeaderKey& key) { return key.kept && key.context == nullptr; };
  if (!std::any_of(std::begin(c->header_keys), std::end(c->header_keys), unmatched) ||
      !is_aes_cbc(*hp)) {
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  }
  // As ngtcp2_crypto_gnutls does it (CBC from a zero IV is one ECB block), whole.
  auto* handle = static_cast<gnutls_cipher_hd_t>(hp_ctx->native_handle);
  std::uint8_t iv[16] = {};
  std::uint8_t theirs[16];
  gnutls_cipher_set_iv(handle, iv, sizeof iv);
  if (gnutls_cipher_encrypt2(handle, sample, 16, theirs, sizeof theirs) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  for (HeaderKey& key : c->header_keys) {
    if (!unmatched(key)) continue;
    encrypt_block(key, sample, block);
    if (std::memcmp(block, theirs, sizeof block) == 0) {
      key.context = hp_ctx->native_handle;
      break;
    }
  }
  std::memcpy(dest, theirs, NGTCP2_HP_MASKLEN);
  return 0;
}

// TLS 1.3 only, with the AEADs QUIC defines. Two key-exchange groups: a client then sends one
// key share and the server computes one.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

// Parsed once: parsing per session costs more than the rest of the set-up.
gnutls_priority_t priority() {
  static const gnutls_priority_t parsed = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kPriority, nullptr) < 0) p = nullptr;
    return p;
  }();
  return parsed;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsConn*>(ref->user_data)->conn;
}

// GNUTLS_ALPN_MANDATORY still lets a handshake without any ALPN through; this refuses it with
// no_application_protocol.
int check_alpn(gnutls_session_t session, unsigned int, unsigned, unsigned int,
               const gnutls_datum_t*) {
  TlsConn& c = tls_conn_of(session);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
    std::string proto(reinterpret_cast<const char*>(selected.data), selected.size);
    if (std::find(c.alpns.begin(), c.alpns.end(), proto) != c.alpns.end()) {
      c.alpn = std::move(proto);
      return 0;
    }
  }
  c.tls_failure = "no application protocol in common with the peer";
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// ngtcp2_crypto's handler, for a connection that still has its TLS session.
int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                     const std::uint8_t* data, std::size_t datalen, void* user_data) {
  if (ngtcp2_conn_get_tls_native_handle(conn) == nullptr) {
    ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
    return NGTCP2_ERR_CRYPTO;
  }
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
}

void random_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  platform::crypto::random_bytes({dest, len});
}

int plain_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                            void*) {
  cid->datalen = cidlen;
  platform::crypto::random_bytes({cid->data, cidlen});
  platform::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

}  // namespace

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = header_mask;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_cb;
  cb.get_new_connection_id = plain_new_connection_id;
  return cb;
}

std::string alert_name(std::uint64_t code) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
  return name != nullptr ? name : std::to_string(code & 0xff);
}

PacketScope::PacketScope(TlsConn& c) noexcept : outer_(current_conn) { current_conn = &c; }
PacketScope::~PacketScope() { current_conn = outer_; }

TlsConn::~TlsConn() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
  platform::crypto::wipe(header_keys, sizeof header_keys);
}

TlsConn& tls_conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<TlsConn*>(ref->user_data);
}

tl::expected<void, std::string> attach_tls(TlsConn& c, bool server,
                                           gnutls_certificate_credentials_t credentials) {
  if (priority() == nullptr) return tl::make_unexpected(std::string("TLS 1.3 is not available"));
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return tl::make_unexpected(std::string(gnutls_strerror(rv)));
  auto fail = [&](std::string text) {
    gnutls_deinit(s);
    return tl::make_unexpected(std::move(text));
  };
  if ((rv = gnutls_priority_set(s, priority())) < 0) return fail(gnutls_strerror(rv));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("QUIC TLS set-up failed");
  gnutls_handshake_set_secret_function(s, install_secrets);
  c.conn_ref.get_conn = get_conn;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(s, &c.conn_ref);
  if (credentials != nullptr &&
      (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials)) < 0) {
    return fail(gnutls_strerror(rv));
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : c.alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0) {
    return fail(gnutls_strerror(rv));
  }
  // The server decides at the ClientHello. The client sees the server's choice once
  // EncryptedExtensions is processed, which is when its Certificate hook fires (a hook on
  // EncryptedExtensions itself fires before the message is read).
  gnutls_handshake_set_hook_function(
      s, server ? GNUTLS_HANDSHAKE_CLIENT_HELLO : GNUTLS_HANDSHAKE_CERTIFICATE_PKT,
      GNUTLS_HOOK_POST, check_alpn);
  c.tls = s;
  ngtcp2_conn_set_tls_native_handle(c.conn, s);
  return {};
}

void release_tls(TlsConn& c) {
  if (c.tls == nullptr) return;
  if (c.conn != nullptr) ngtcp2_conn_set_tls_native_handle(c.conn, nullptr);
  gnutls_deinit(c.tls);
  c.tls = nullptr;
}

}  // namespace platform::quic
