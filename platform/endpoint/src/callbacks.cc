// The ngtcp2 callbacks of a connection and what ngtcp2 is set up with. Everything here runs
// on the connection's shard: the callbacks inside an ngtcp2 call, the settings and transport
// parameters while the connection is made.
#include "callbacks.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core.h"
#include "frames.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace platform::endpoint::detail {
namespace {

Conn& self(void* user_data) { return *static_cast<Conn*>(user_data); }

// The stream a callback names: ngtcp2 hands back the pointer set when the stream was added, so
// the busiest callbacks (data in, acknowledgements) need no lookup. Null for a stream we do not
// serve. Valid for the callback: only stream_close removes a stream.
Stream* stream_of(Conn& c, std::int64_t id, void* stream_user_data) {
  if (stream_user_data != nullptr) return static_cast<Stream*>(stream_user_data);
  return c.find_stream(id).get();  // the map still holds it
}

// The connection whose packet is being read: the decrypt callback gets no user data.
thread_local Conn* reading = nullptr;

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                    noncelen, aad, aadlen);
  // Only 1-RTT (short header) packets carry STOP_SENDING here.
  if (rv != 0 || reading == nullptr || aadlen == 0 || (aad[0] & 0x80) != 0 ||
      ciphertextlen < aead->max_overhead) {
    return rv;
  }
  Conn& c = *reading;
  scan_stop_sending({dest, ciphertextlen - aead->max_overhead},
                    [&c](std::int64_t id, std::uint64_t code) {
                      auto it = c.streams.find(id);
                      if (it == c.streams.end() || it->second->stop_code) return;
                      it->second->stop_code = code;
                      c.shard->pump_write(*it->second);
                      c.shard->check_stopped(*it->second);
                    });
  return rv;
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user_data) {
  Conn& c = self(user_data);
  if (cidlen != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.shard->new_cid(*cid);
  platform::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  c.shard->register_cid(c.shared_from_this(), *cid);
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn& c = self(user_data);
  c.shard->unregister_cid(c.shared_from_this(), *cid);
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  Conn& c = self(user_data);
  if (!c.remote_id_set) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.shard->on_handshake_completed(c.shared_from_this());
  return 0;
}

int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  Conn& c = self(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto sp = c.shared_from_this();
  c.shard->add_stream(sp, stream_id);
  c.incoming_streams.push_back(stream_id);
  c.shard->deliver_accept_bi(sp);
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data,
                     void* stream_user_data) {
  Conn& c = self(user_data);
  Stream* s = stream_of(c, stream_id, stream_user_data);
  if (!s) {
    // Not a stream we serve (a unidirectional one): give the credit back and drop the bytes.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  if (s->read_stopped) {
    ngtcp2_conn_extend_max_offset(conn, datalen);
  } else if (datalen > 0) {
    // Small packets share larger chunks instead of one allocation each. A reader that keeps
    // up drains each chunk soon after it is made, so a chunk is sized by what is waiting:
    // small for a session's messages, doubling up to 64 KiB for a reader that lags.
    constexpr std::size_t kMinChunk = 4 * 1024;
    constexpr std::size_t kMaxChunk = 64 * 1024;
    if (s->rbuf.empty() || s->rbuf.back().size() + datalen > s->rbuf.back().capacity()) {
      s->rbuf.emplace_back();
      s->rbuf.back().reserve(
          std::max(datalen, std::clamp<std::size_t>(2 * s->rbuf_size, kMinChunk, kMaxChunk)));
    }
    s->rbuf.back().insert(s->rbuf.back().end(), data, data + datalen);
    s->rbuf_size += datalen;
    if (c.shard->arrival_ns != 0) s->arrival_ns = c.shard->arrival_ns;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.shard->pump_read(c.shared_from_this(), *s);
  return 0;
}

int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                 void* user_data, void*) {
  Conn& c = self(user_data);
  auto s = c.find_stream(stream_id);
  if (!s) return 0;
  s->reset_code = code;
  // Bytes not read yet are discarded with the reset; their connection credit comes back.
  ngtcp2_conn_extend_max_offset(conn, s->rbuf_size);
  s->rbuf.clear();
  s->rbuf_size = 0;
  s->rbuf_pos = 0;
  c.shard->pump_read(c.shared_from_this(), *s);
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t datalen, void* user_data, void* stream_user_data) {
  Conn& c = self(user_data);
  Stream* s = stream_of(c, stream_id, stream_user_data);
  if (!s) return 0;
  const std::uint64_t end = offset + datalen;
  if (end > s->acked) s->acked = end;
  // ngtcp2 reports an empty range only for an acknowledged frame carrying the FIN (its
  // offset is then the acknowledged prefix, which may still have a gap before it).
  if (s->fin_sent && datalen == 0) s->fin_frame_acked = true;
  // When the FIN rode on the last bytes, every frame holding the last byte carries it.
  if (s->fin_sent && !s->fin_standalone && end == s->written) s->fin_frame_acked = true;
  if (s->fin_frame_acked && s->acked == s->written) s->fin_acked = true;
  // Whole chunks below the acknowledged prefix are no longer referenced by ngtcp2.
  while (!s->sbuf.empty() && s->sbuf_base + s->sbuf.front().size() <= s->acked &&
         (s->send_chunk > 0 || s->send_pos >= s->sbuf.front().size())) {
    s->sbuf_base += s->sbuf.front().size();
    if (s->send_chunk > 0) {
      --s->send_chunk;
    } else {
      s->send_pos = 0;
    }
    s->sbuf.pop_front();
  }
  c.shard->check_stopped(*s);
  return 0;
}

int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                 std::uint64_t app_error_code, void* user_data, void*) {
  Conn& c = self(user_data);
  auto s = c.find_stream(stream_id);
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    // The peer may open another stream in its place.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  if (!s) return 0;
  s->closed = true;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    if (s->fin_sent) s->fin_acked = true;
  } else if (!s->stop_code && !s->fin_acked && !s->reset_code) {
    (void)app_error_code;
  }
  c.streams.erase(stream_id);
  auto sp = c.shared_from_this();
  c.shard->pump_read(sp, *s);
  c.shard->pump_write(*s);
  c.shard->check_stopped(*s);
  return 0;
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  Conn& c = self(user_data);
  c.shard->deliver_open_bi(c.shared_from_this());
  return 0;
}

void log_printf(void*, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (n < 0) return;
  platform::log::library_record(platform::log::Level::trace, "platform::endpoint::ngtcp2",
                                std::string_view(buf, std::min<std::size_t>(n, sizeof(buf) - 1)));
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb = platform::quic::crypto_callbacks(server);
  cb.decrypt = decrypt;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.handshake_completed = handshake_completed;
  cb.stream_open = stream_open;
  cb.recv_stream_data = recv_stream_data;
  cb.stream_reset = stream_reset;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_close = stream_close;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  return cb;
}

}  // namespace

const ngtcp2_callbacks& connection_callbacks(bool server) {
  static const ngtcp2_callbacks server_callbacks = make_callbacks(true);
  static const ngtcp2_callbacks client_callbacks = make_callbacks(false);
  return server ? server_callbacks : client_callbacks;
}

ReadingPacket::ReadingPacket(Conn& c) { reading = &c; }
ReadingPacket::~ReadingPacket() { reading = nullptr; }

void fill_settings(const Core& core, ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.initial_rtt =
      static_cast<ngtcp2_duration>(core.limits.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(core.limits.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // Fixed windows: memory per connection stays what the limits say.
  settings.max_stream_window = core.limits.stream_receive_window;
  settings.max_window = core.limits.connection_receive_window;
  if (core.trace_ngtcp2) settings.log_printf = log_printf;
}

void fill_params(const Core& core, ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = core.limits.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = core.limits.stream_receive_window;
  params.initial_max_stream_data_uni = core.limits.stream_receive_window;
  params.initial_max_data = core.limits.connection_receive_window;
  params.initial_max_streams_bidi = core.limits.max_remote_bidi_streams;
  params.initial_max_streams_uni = core.limits.max_remote_uni_streams;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(core.limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace platform::endpoint::detail
