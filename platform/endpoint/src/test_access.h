// Reaches into an endpoint's internals, for tests that must present other certificates or
// check the bounds of its state.
#pragma once

#include <cstring>

#include "core.h"
#include "platform/crypto/random.h"

namespace platform::endpoint::detail {

struct TestAccess {
  static Core& core(const Endpoint& e) { return *e.handle_->core; }
  // Outgoing connections of `e` present `cred` (owned from now on) instead of its identity.
  static void set_client_credentials(const Endpoint& e, gnutls_certificate_credentials_t cred) {
    std::lock_guard lock(core(e).mu);
    core(e).tls->set_client_credentials(cred);
  }
  // Datagrams that reached a shard through another shard's socket.
  static std::uint64_t forwarded(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->forwarded_in.load();
    return n;
  }
  // The connections each shard hosts.
  static std::vector<std::size_t> hosted(const Endpoint& e) {
    std::vector<std::size_t> n;
    for (auto& s : core(e).shards) n.push_back(s->hosted.load());
    return n;
  }
  // The kernel spreads datagrams over the shards' sockets by address again, and new peers stay
  // where they land. Before any traffic.
  static void stop_steering(const Endpoint& e) {
    for (auto& s : core(e).shards) {
      for (auto& p : s->paths) p->stop_steering();
    }
  }
  static bool steered(const Endpoint& e) {
    const auto& shards = core(e).shards;
    return shards.size() > 1 && !shards[0]->paths.empty() && shards[0]->paths[0]->steered();
  }
  // Connection deadlines the endpoint's timers found due.
  static std::uint64_t deadlines_expired(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->deadlines_expired.load();
    return n;
  }
  // The counters and sizes of relay connection `index` (0: the home relay).
  static RelayStats relay_stats(const Endpoint& e, std::uint16_t index = 0) {
    auto client = core(e).relay_client(index);
    return client ? client->stats() : RelayStats{};
  }
  // The most any shard's relay inbox held, and the datagrams the inboxes dropped.
  static std::size_t relay_inbox_peak(const Endpoint& e) {
    std::size_t peak = 0;
    for (auto& s : core(e).shards) {
      std::lock_guard lock(s->handover.mu);
      peak = std::max(peak, s->handover.relayed_peak);
    }
    return peak;
  }
  static std::uint64_t relay_inbox_dropped(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) {
      std::lock_guard lock(s->handover.mu);
      n += s->handover.relayed_dropped;
    }
    return n;
  }
  // Whether a write on `s` waits for the peer's credit with bytes it could not send yet. Only
  // on the connection's shard.
  static bool write_waits_for_credit(const SendStream& s) {
    const Conn& c = *s.conn_->conn;
    const Stream& st = *s.stream_;
    return st.write_op && st.sent < st.written &&
           (ngtcp2_conn_get_max_stream_data_left(c.conn, st.id) == 0 ||
            ngtcp2_conn_get_max_data_left(c.conn) == 0);
  }
  // Whether the connection of `s` protects 1-RTT headers, both ways, with its own AES keys
  // rather than through GnuTLS. Only on the connection's shard.
  static bool header_keys_in_use(const SendStream& s) {
    const Conn& c = *s.conn_->conn;
    return c.header_keys[0].context != nullptr && c.header_keys[1].context != nullptr;
  }
  // Whether the masks the connection of `s` computes with its own keys are those GnuTLS
  // computes with the contexts ngtcp2 installed, for `samples` random samples each way. Only
  // on the connection's shard.
  static bool header_masks_agree_with_gnutls(const SendStream& s, int samples) {
    Conn& c = *s.conn_->conn;
    const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c.conn);
    const auto own_mask = platform::quic::crypto_callbacks(c.is_server).hp_mask;
    for (const auto& key : c.header_keys) {
      if (ctx == nullptr || key.context == nullptr) return false;
      const ngtcp2_crypto_cipher_ctx hp_ctx{const_cast<void*>(key.context)};
      for (int i = 0; i < samples; ++i) {
        std::uint8_t sample[NGTCP2_HP_SAMPLELEN];
        platform::crypto::random_bytes(sample);
        std::uint8_t ours[NGTCP2_HP_MASKLEN] = {};
        std::uint8_t theirs[NGTCP2_HP_MASKLEN] = {};
        {
          const platform::quic::PacketScope scope(c);
          if (own_mask(ours, &ctx->hp, &hp_ctx, sample) != 0) return false;
        }
        if (ngtcp2_crypto_hp_mask_cb(theirs, &ctx->hp, &hp_ctx, sample) != 0) return false;
        if (std::memcmp(ours, theirs, sizeof ours) != 0) return false;
      }
    }
    return true;
  }
  // Whether the connection of `s` still holds its TLS session. Only on the connection's shard.
  static bool holds_tls_session(const SendStream& s) { return s.conn_->conn->tls != nullptr; }
  // Sends `bytes` to the peer as TLS data at the 1-RTT level, which no endpoint of ours does.
  // Only on the connection's shard.
  static bool send_tls_data(const SendStream& s, std::span<const std::uint8_t> bytes) {
    const auto& c = s.conn_->conn;
    if (ngtcp2_conn_submit_crypto_data(c->conn, NGTCP2_CRYPTO_LEVEL_APPLICATION, bytes.data(),
                                       bytes.size()) != 0) {
      return false;
    }
    c->shard->schedule_flush(c);
    return true;
  }
  // Retry packets the endpoint sent.
  static std::uint64_t retries(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->retries_sent.load();
    return n;
  }
};

}  // namespace platform::endpoint::detail
