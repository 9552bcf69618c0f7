// Connections: ngtcp2 callbacks, packet input, the flush that writes packets, the deadline heap
// and the closing and draining periods. Everything here runs on the connection's shard.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "chunk_pool.h"
#include "core.h"
#include "frames.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/quic/retry.h"

namespace platform::endpoint::detail {
namespace {

// A connection that reaches this cap goes to the back of to_flush, so the others in the batch
// write before it gets its next 64 packets.
constexpr int kMaxPacketsPerFlush = 64;
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::uint32_t kMaxCloseResends = 16;
constexpr const char* kTarget = "platform::endpoint";

// The user pointer is the raw Conn given to ngtcp2 at creation. Callbacks that pass the connection
// on take an owning pointer with shared_from_this, which works because blank_conn creates it as a
// shared_ptr.
Conn& self(void* user_data) { return *static_cast<Conn*>(user_data); }

bool same_address(const Address& a, const Address& b) {
  return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

// The connection whose packet is being read: the decrypt callback gets no user data.
thread_local Conn* reading = nullptr;

// Wraps the library's decryption to read STOP_SENDING frames out of the plaintext before ngtcp2
// processes it. It depends on read_packet setting `reading` around the read; with no connection
// set it only decrypts.
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
            const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
            std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  // Decryption comes first because `dest` holds plaintext only once this returns 0.
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                    noncelen, aad, aadlen);
  // Only 1-RTT (short header) packets carry STOP_SENDING here.
  if (rv != 0 || reading == nullptr || aadlen == 0 || (aad[0] & 0x80) != 0 ||
      ciphertextlen < aead->max_overhead) {
    return rv;
  }
  Conn& c = *reading;
  // The plaintext is the ciphertext without its tag: with a 16-byte tag, 116 bytes leave 100 to
  // scan. The length check above keeps this subtraction from wrapping.
  scan_stop_sending({dest, ciphertextlen - aead->max_overhead},
                    [&c](std::int64_t id, std::uint64_t code) {
                      auto it = c.streams.find(id);
                      // The first code for a stream is kept; a repeated frame, or one for a stream
                      // not in the map, changes nothing.
                      if (it == c.streams.end() || it->second->stop_code) return;
                      // Stored before the two calls below so that they see it. From here on
                      // write_packets also drops the stream from the send queue.
                      it->second->stop_code = code;
                      c.shard->pump_write(*it->second);
                      c.shard->check_stopped(*it->second);
                    });
  return rv;
}

// Runs inside ngtcp2's own calls whenever it wants a spare id to offer the peer. The id is
// registered before returning, so a packet addressed to it already finds this connection.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user_data) {
  Conn& c = self(user_data);
  // Short headers do not state the length of their id and on_packet decodes them with kCidLen, so
  // an id of another length could not be routed.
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
  // The handshake must not complete for a peer whose identity was not recorded. The failure comes
  // back as an error from the ngtcp2 call in progress.
  if (!c.remote_id_set) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.shard->on_handshake_completed(c.shared_from_this());
  return 0;
}

int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  Conn& c = self(user_data);
  // Unidirectional streams get no Stream entry, which is how recv_stream_data recognises bytes to
  // drop.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto sp = c.shared_from_this();
  // The stream enters the map before its id is queued, so whoever takes the id from
  // incoming_streams can look it up.
  c.shard->add_stream(sp, stream_id);
  c.incoming_streams.push_back(stream_id);
  c.shard->deliver_accept_bi(sp);
  return 0;
}

// Returns an owning pointer, so a stream stays alive through a callback that erases it from the
// map. Null means the id is not one served here.
std::shared_ptr<Stream> find_stream(Conn& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// Appends received bytes to the stream's chunk list and then lets a waiting read proceed. No
// flow-control credit is returned here for bytes that are kept; that bounds what a slow reader can
// make us hold.
int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  Conn& c = self(user_data);
  auto s = find_stream(c, stream_id);
  if (!s) {
    // Not a stream we serve (a unidirectional one): give the credit back and drop the bytes.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    // Stream and connection windows are counted separately. Without this second call the dropped
    // bytes would use up the connection's window for good and stall the other streams.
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
    // A new chunk is started when the bytes do not fit the last one's spare capacity, so an append
    // does not reallocate a chunk and move what it holds.
    if (s->rbuf.empty() || s->rbuf.back().size() + datalen > s->rbuf.back().capacity()) {
      // With nothing waiting the chunk gets the 4 KiB minimum, with 10 KiB waiting it gets 20 KiB,
      // and with 40 KiB waiting the doubled 80 KiB is cut to 64 KiB. Data larger than that result
      // gets a chunk of its own size.
      s->rbuf.emplace_back();
      s->rbuf.back().reserve(
          std::max(datalen, std::clamp<std::size_t>(2 * s->rbuf_size, kMinChunk, kMaxChunk)));
    }
    s->rbuf.back().insert(s->rbuf.back().end(), data, data + datalen);
    s->rbuf_size += datalen;
    // Zero means the shard has no arrival time for the current packet; the stream then keeps the
    // stamp it had.
    if (c.shard->arrival_ns != 0) s->arrival_ns = c.shard->arrival_ns;
  }
  // A FIN may come without bytes, so it is recorded outside the branches above, and before
  // pump_read so that a waiting read can see the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.shard->pump_read(c.shared_from_this(), *s);
  return 0;
}

int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                 void* user_data, void*) {
  Conn& c = self(user_data);
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  // Set before pump_read runs, so a waiting read meets the reset and not just an empty buffer.
  s->reset_code = code;
  // Bytes not read yet are discarded with the reset; their connection credit comes back.
  ngtcp2_conn_extend_max_offset(conn, s->rbuf_size);
  s->rbuf.clear();
  // Cleared only after the credit above was returned, since that amount is read from this counter.
  s->rbuf_size = 0;
  s->rbuf_pos = 0;
  c.shard->pump_read(c.shared_from_this(), *s);
  return 0;
}

// Tracks how much of the stream the peer has acknowledged, decides when the FIN counts as
// acknowledged, and frees send chunks. ngtcp2 keeps pointers into sbuf for retransmission, so a
// chunk must stay in place until all its bytes are acknowledged.
int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t datalen, void* user_data, void*) {
  Conn& c = self(user_data);
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  const std::uint64_t end = offset + datalen;
  // The acknowledged prefix only grows; a range ending below it leaves it alone.
  if (end > s->acked) s->acked = end;
  // ngtcp2 reports an empty range only for an acknowledged frame carrying the FIN (its
  // offset is then the acknowledged prefix, which may still have a gap before it).
  if (s->fin_sent && datalen == 0) s->fin_frame_acked = true;
  // When the FIN rode on the last bytes, every frame holding the last byte carries it.
  if (s->fin_sent && !s->fin_standalone && end == s->written) s->fin_frame_acked = true;
  // Both conditions are needed. With 300 bytes written and 200 acknowledged, an acknowledged FIN
  // frame does not yet finish the stream; it does once `acked` reaches 300.
  if (s->fin_frame_acked && s->acked == s->written) s->fin_acked = true;
  // Whole chunks below the acknowledged prefix are no longer referenced by ngtcp2.
  while (!s->sbuf.empty() && s->sbuf_base + s->sbuf.front().size() <= s->acked &&
         (s->send_chunk > 0 || s->send_pos >= s->sbuf.front().size())) {
    // With three chunks of 100 bytes and 250 acknowledged, two are freed and sbuf_base becomes
    // 200; the third stays until `acked` reaches 300.
    s->sbuf_base += s->sbuf.front().size();
    if (s->send_chunk > 0) {
      // send_chunk is an index into sbuf, so removing the front shifts it down by one to keep it
      // on the same chunk.
      --s->send_chunk;
    } else {
      // The cursor stood at the end of the front chunk, which write_packets allows when no later
      // chunk exists. With that chunk gone, the next one appended is sent from its start.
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
  auto s = find_stream(c, stream_id);
  // Done before the null check, so the peer's stream allowance is renewed even when no Stream
  // entry is found.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    // The peer may open another stream in its place.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  if (!s) return 0;
  s->closed = true;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    // A close without an application error code counts as a clean end, so a FIN that was sent is
    // taken as acknowledged.
    if (s->fin_sent) s->fin_acked = true;
  } else if (!s->stop_code && !s->fin_acked && !s->reset_code) {
    (void)app_error_code;
  }
  // `s` keeps the object alive for the calls below. An id still in send_queue is harmless:
  // write_packets removes it when the lookup fails.
  c.streams.erase(stream_id);
  auto sp = c.shared_from_this();
  c.shard->pump_read(sp, *s);
  c.shard->pump_write(*s);
  c.shard->check_stopped(*s);
  return 0;
}

// The peer has raised its stream limit, so an open that was waiting for room is tried again. The
// new limit itself is not needed here.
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
  // vsnprintf returns the length it wanted, not what it stored: a line of 2000 characters gives
  // 2000 while the buffer holds 1023, so the view is cut to that.
  platform::log::library_record(platform::log::Level::trace, "platform::endpoint::ngtcp2",
                                std::string_view(buf, std::min<std::size_t>(n, sizeof(buf) - 1)));
}

// Starts from the shared crypto callbacks for this side and then sets the endpoint's own. The
// order matters for `decrypt`, which replaces the plain one from that table.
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

// Local settings, which are not sent to the peer. The limits count milliseconds and ngtcp2 counts
// nanoseconds, so 30 ms becomes 30,000,000.
void fill_settings(const Core& core, ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times passed to later ngtcp2 calls, since ngtcp2 compares
  // them with each other.
  settings.initial_ts = now_ns();
  settings.initial_rtt =
      static_cast<ngtcp2_duration>(core.limits.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(core.limits.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // Fixed windows: memory per connection stays what the limits say.
  settings.max_stream_window = core.limits.stream_receive_window;
  // These maxima equal the initial windows advertised in fill_params, so ngtcp2's window tuning
  // has no room to grow them. Change both places together.
  settings.max_window = core.limits.connection_receive_window;
  if (core.trace_ngtcp2) settings.log_printf = log_printf;
}

// The transport parameters announced to the peer: what it may send before more credit is granted,
// and how many streams it may open.
void fill_params(const Core& core, ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = core.limits.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = core.limits.stream_receive_window;
  params.initial_max_stream_data_uni = core.limits.stream_receive_window;
  params.initial_max_data = core.limits.connection_receive_window;
  params.initial_max_streams_bidi = core.limits.max_remote_bidi_streams;
  params.initial_max_streams_uni = core.limits.max_remote_uni_streams;
  // In QUIC a value of zero means that this side sets no idle timeout.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(core.limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// What both sides of a connection start with, before ngtcp2 is told which side it is.
std::shared_ptr<Conn> blank_conn(Shard& shard, Path* p, const Address& local, const Address& remote,
                                 bool is_server) {
  auto c = std::make_shared<Conn>();
  c->shard = &shard;
  c->is_server = is_server;
  c->path = p;
  c->local = local;
  c->remote = remote;
  // Written without mirror_mu because no other thread can see the Conn yet; later changes go
  // through set_remote.
  c->remote_mirror = remote;
  c->remote_hold = shard.hold_relayed(remote);
  return c;
}

// Once ngtcp2 has the connection: its TLS session and the keep-alive.
tl::expected<void, std::string> attach_tls(Core& core, Conn& c) {
  // Needs c.conn, so it runs after ngtcp2 has created the connection and before any packet is read
  // or written. On failure the callers drop the Conn, which is not registered anywhere at that
  // point.
  if (auto attached = core.tls->attach_session(c); !attached) return attached;
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn,
      static_cast<ngtcp2_duration>(core.limits.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  return {};
}

using platform::quic::alert_name;

}  // namespace

ConnHandle::~ConnHandle() {
  // The last user handle is gone: close it on its shard (code 0) unless it ended already.
  // Always posted: the last handle may go inside the shard's own work on that connection.
  Shard* shard = conn->shard;
  // `shard` is a raw pointer, read before `conn` is moved; the captured `core` travels with the
  // task so that the shard is still there when it runs.
  asio::post(shard->strand, [core = std::move(core), conn = std::move(conn), shard] {
    shard->close_conn(conn, 0, {});
    shard->flush_pending();
  });
}

// Writes routing into the id: the shard's index, then the endpoint's two mark bytes, then random
// bytes. An id from shard 3 starts with 3, which lets on_packet on another shard forward a packet
// here. The index has to fit in one byte.
void Shard::new_cid(ngtcp2_cid& cid) {
  cid.datalen = kCidLen;
  cid.data[0] = static_cast<std::uint8_t>(index);
  cid.data[1] = core->cid_mark[0];
  cid.data[2] = core->cid_mark[1];
  platform::crypto::random_bytes({cid.data + 3, kCidLen - 3});
}

// The id goes both into the routing map and into the connection's own list, from which remove_conn
// later clears the map. The two must change together.
void Shard::register_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid) {
  CidKey key(cid.data, cid.datalen);
  by_cid[key] = c;
  c->cids.push_back(key);
}

void Shard::unregister_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid) {
  CidKey key(cid.data, cid.datalen);
  auto it = by_cid.find(key);
  // Erased only if the entry still belongs to this connection, because register_cid overwrites an
  // entry under the same key.
  if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  std::erase(c->cids, key);
}

void Shard::set_remote(Conn& c, const Address& remote) {
  if (remote.len == c.remote.len &&
      std::memcmp(&remote.storage, &c.remote.storage, remote.len) == 0) {
    // write_packets calls this after every round of writing, so an unchanged address returns
    // before the lock and the relay lookup.
    return;
  }
  c.remote = remote;
  // The new hold is obtained before the assignment lets go of the old one.
  c.remote_hold = hold_relayed(remote);
  // `remote` belongs to the shard; the mirror is a copy for readers on other threads, hence the
  // lock around this one field.
  std::lock_guard lock(c.mirror_mu);
  c.remote_mirror = remote;
}

// Creates the server side for a first packet and offers it to whoever accepts. It returns null
// before anything is registered or counted, so on failure the caller only has to give up its claim
// on the initial id.
std::shared_ptr<Conn> Shard::new_server_conn(Path* p, const Address& local, const Address& remote,
                                             const ngtcp2_pkt_hd& hd,
                                             const std::optional<ngtcp2_cid>& retried_from) {
  auto c = blank_conn(*this, p, local, remote, true);
  c->alpns = core->alpns;
  ngtcp2_path path{c->local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(*core, settings);
  ngtcp2_transport_params params;
  fill_params(*core, params);
  if (retried_from) {
    // After a Retry, hd.dcid is the id our Retry chose, no longer the client's first one. QUIC
    // clients check both ids against these parameters and abort the handshake if they differ.
    params.original_dcid = *retried_from;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  new_cid(scid);
  // Built on the first call and shared by later server connections. Initialisation of a local
  // static is thread-safe, so shards may arrive here together.
  static const ngtcp2_callbacks callbacks = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, ngtcp2_allocator(), c.get()) != 0) {
    return nullptr;
  }
  if (auto attached = attach_tls(*core, *c); !attached) {
    platform::log::debug(kTarget, "TLS session set-up failed", {{"error", attached.error()}});
    return nullptr;
  }
  // Both ids must route here: the client goes on addressing hd.dcid, its own choice, until our
  // first reply tells it scid.
  register_cid(c, scid);
  register_cid(c, hd.dcid);
  conns.push_back(c);
  // Marks that this connection is counted in pending_incoming. Whoever clears the flag,
  // on_handshake_completed or fail_conn, also lowers the count, so it is lowered once.
  c->counted_pending = true;
  std::lock_guard lock(core->mu);
  ++core->live_conns;
  ++core->pending_incoming;
  core->offer_incoming(c);
  return c;
}

// Prepares an outgoing connection and counts it, but writes no packet; the first one leaves when
// the caller has the connection flushed.
tl::expected<std::shared_ptr<Conn>, Error> Shard::new_client_conn(Path* p, const Address& remote,
                                                                  const EndpointId& expected,
                                                                  const std::string& alpn) {
  auto c = blank_conn(*this, p, p->local(), remote, false);
  c->alpns = {alpn};
  c->expected_id = expected;
  ngtcp2_path path{c->local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(*core, settings);
  ngtcp2_transport_params params;
  fill_params(*core, params);
  ngtcp2_cid scid, dcid;
  new_cid(scid);
  // A temporary id for the server, which answers with one of its own. Packets to us never carry
  // it, so it is not registered.
  dcid.datalen = kCidLen;
  platform::crypto::random_bytes({dcid.data, kCidLen});
  static const ngtcp2_callbacks callbacks = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, ngtcp2_allocator(), c.get());
  if (rv != 0) return tl::make_unexpected(Error{ErrorKind::tls_setup, ngtcp2_strerror(rv)});
  if (auto attached = attach_tls(*core, *c); !attached) {
    return tl::make_unexpected(Error{ErrorKind::tls_setup, std::move(attached.error())});
  }
  register_cid(c, scid);
  conns.push_back(c);
  std::lock_guard lock(core->mu);
  ++core->live_conns;
  return c;
}

// Routes one datagram, trying in turn an unsupported version, a known connection id, an id of
// another shard and finally a new connection. `forwarded` says that another shard already passed
// it here.
void Shard::on_packet(Path* p, std::size_t path_index, const Address& remote,
                      std::span<const std::uint8_t> data, bool forwarded) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closed) return;
    std::uint8_t buf[kMaxDatagram];
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    platform::crypto::random_bytes({&unused, 1});
    // The peer's source id becomes the destination of the answer and the reverse, so the peer can
    // match it to its attempt. The answer keeps no state.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) p->send(remote, {buf, static_cast<std::size_t>(n)});
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy of the pointer, since read_packet may remove the connection and with it this map
    // entry.
    auto c = it->second;
    Address local = p->local();
    Address from = remote;
    if (c->alt_path != nullptr) {
      // The first answer picks the way; ngtcp2 goes on seeing the path it dialled.
      const bool on_alt = p == c->alt_path && same_address(remote, c->alt_remote);
      // Decided once. If the first answer comes over the alternative path, via_alt is set and
      // stays; if it comes over the dialled one, `heard` becomes true with via_alt false and later
      // packets cannot switch it.
      if (on_alt && !c->heard) c->via_alt = true;
      if (on_alt && c->via_alt) {
        // The packet is presented as if it came over the dialled path, otherwise ngtcp2 would take
        // it for a peer that migrated.
        local = c->local;
        from = c->remote;
      }
      c->heard = true;
    }
    read_packet(c, local, from, data);
    return;
  }
  // An id we issued on another shard: a peer whose address changed lands on another socket.
  if (!forwarded && vc.dcidlen == kCidLen && vc.dcid[1] == core->cid_mark[0] &&
      vc.dcid[2] == core->cid_mark[1] && vc.dcid[0] != index && vc.dcid[0] < core->shards.size()) {
    // A packet is handed over at most once: the `forwarded` check keeps an id no longer known on
    // its own shard from going round between shards.
    forward_to(*core->shards[vc.dcid[0]], path_index, remote, data);
    return;
  }
  // A closing shard still serves the connections it has, which were handled above; it just takes
  // no new ones.
  if (closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // A dialler may send its first packets both directly and through a relay, and the copies
  // can land on different shards: the first claims the connection, the others follow it.
  const CidKey initial(hd.dcid.data, hd.dcid.datalen);
  std::optional<std::size_t> claimed_by;
  {
    std::lock_guard lock(core->mu);
    if (auto claimed = core->initial_owner.find(initial); claimed != core->initial_owner.end()) {
      claimed_by = claimed->second;
    }
  }
  std::optional<ngtcp2_cid> retried_from;
  if (!claimed_by) {
    // Runs between two separate locks because it takes core->mu itself. Another shard may
    // therefore claim the same id meanwhile, which the emplace below settles: the first to insert
    // owns it and the other forwards its copy.
    auto admitted = admit_initial(p, remote, hd);
    if (!admitted) return;
    retried_from = *admitted;
    std::lock_guard lock(core->mu);
    if (auto [it, inserted] = core->initial_owner.emplace(initial, index); !inserted) {
      claimed_by = it->second;
    }
  }
  if (claimed_by) {
    if (*claimed_by == index) return;  // its connection is gone
    // A relayed packet is passed on as relay and peer numbers, from which the owner rebuilds the
    // address and its own path to that relay. A socket packet needs just the path index.
    if (path_index == kRelayPathIndex) {
      forward_relayed(*core->shards[*claimed_by], remote, data);
    } else {
      forward_to(*core->shards[*claimed_by], path_index, remote, data);
    }
    return;
  }
  auto c = new_server_conn(p, p->local(), remote, hd, retried_from);
  if (!c) {
    std::lock_guard lock(core->mu);
    // Gives the claim back, so a retransmitted first packet can try again and is not dropped as
    // belonging to a connection that has gone.
    core->initial_owner.erase(initial);
    return;
  }
  // Set before the packet is read, because reading may already remove the connection, and
  // remove_conn needs this id to release the claim.
  c->initial_dcid = initial;
  read_packet(c, p->local(), remote, data);
}

// The outer optional says whether to go on: empty means drop the packet, perhaps after answering
// with a Retry. The inner one holds the client's original id when it returned from a Retry and is
// empty otherwise.
std::optional<std::optional<ngtcp2_cid>> Shard::admit_initial(Path* p, const Address& remote,
                                                              const ngtcp2_pkt_hd& hd) {
  // A peer back from a Retry has shown it receives at its address.
  if (platform::quic::carries_retry_token(hd)) {
    const auto original = platform::quic::verify_retry_token(core->retry_secret, hd, remote);
    if (!original) {
      platform::log::debug(kTarget, "incoming connection ignored: bad Retry token");
      return std::nullopt;
    }
    std::lock_guard lock(core->mu);
    // A valid token spares the peer another Retry but not the hard limit.
    if (core->pending_incoming >= core->limits.max_pending_incoming) return std::nullopt;
    return std::optional<ngtcp2_cid>(*original);
  }
  bool retry = false;
  {
    std::lock_guard lock(core->mu);
    if (core->pending_incoming >= core->limits.max_pending_incoming) {
      platform::log::debug(kTarget, "incoming connection ignored: too many pending",
                           {{"pending", core->pending_incoming}});
      return std::nullopt;
    }
    // With retry_above_pending at 100 and max_pending_incoming at 1000, 50 pending connections
    // admit directly, 100 to 999 ask for a Retry and 1000 drops the packet.
    retry = core->pending_incoming >= core->limits.retry_above_pending;
  }
  if (retry) {
    send_retry(p, remote, hd);
    return std::nullopt;
  }
  return std::optional<ngtcp2_cid>{};
}

// Nothing about the peer is stored; what is needed to recognise it comes back in its token. The id
// from new_cid carries this shard's index, so the peer's next packet is forwarded here if it lands
// on another shard.
void Shard::send_retry(Path* p, const Address& remote, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  new_cid(scid);
  std::uint8_t buf[kMaxDatagram];
  const auto n = platform::quic::write_retry(core->retry_secret, hd, remote, scid, buf);
  if (n == 0) return;
  p->send(remote, {buf, n});
  retries_sent.fetch_add(1, std::memory_order_relaxed);
}

void Shard::forward_relayed(Shard& owner, const Address& remote,
                            std::span<const std::uint8_t> data) {
  auto parts = relay_address_parts(remote.sa(), remote.len);
  if (!parts) return;
  bool post = false;
  {
    std::lock_guard lock(owner.inbox_mu);
    owner.queue_relayed_locked(parts->first, parts->second, data);
    // Only the call that turns the flag on posts a drain; later packets join the batch already on
    // its way.
    post = !std::exchange(owner.inbox_posted, true);
  }
  if (post) {
    asio::post(owner.strand, [keep = core->shared_from_this(), o = &owner] { o->drain_inbox(); });
  }
}

// The caller holds this shard's inbox_mu. Packets lie end to end in one byte vector, with a small
// record each, instead of one allocation per packet.
void Shard::queue_relayed_locked(std::uint16_t relay, std::uint32_t peer,
                                 std::span<const std::uint8_t> data) {
  // The cost is worked out as if the packet were already queued, so the inbox stays within its
  // bound. A dropped packet looks like network loss and QUIC recovers from it.
  if (relay_inbox_cost(relay_inbox.size() + 1, relay_inbox_bytes.size() + data.size()) >
      kMaxRelayInbox) {
    ++relay_inbox_dropped;
    return;
  }
  // The record is made before the bytes are appended, so the current size is the packet's offset:
  // packets of 1200 and 80 bytes start at 0 and 1200.
  relay_inbox.push_back(RelayInbound{relay, peer,
                                     static_cast<std::uint32_t>(relay_inbox_bytes.size()),
                                     static_cast<std::uint32_t>(data.size())});
  relay_inbox_bytes.insert(relay_inbox_bytes.end(), data.begin(), data.end());
  note_relay_inbox_locked();
}

// Yields an empty hold for an address that is not a relayed one, or when the relay has no client.
PeerHold Shard::hold_relayed(const Address& remote) {
  auto parts = relay_address_parts(remote.sa(), remote.len);
  if (!parts) return {};
  RelayPath* p = relay_path(parts->first);
  return p != nullptr ? p->client().hold(parts->second) : PeerHold{};
}

RelayPath* Shard::relay_path(std::uint16_t relay) {
  // Slots are indexed by relay number, so relay 5 needs six of them. Growing the vector moves the
  // owning pointers but not the RelayPath objects, so Path pointers kept by connections stay
  // valid.
  if (relay >= relay_paths.size()) relay_paths.resize(relay + 1);
  auto& slot = relay_paths[relay];
  if (!slot) {
    auto client = core->relay_client(relay);
    // The slot stays empty, so the next call asks for a client again.
    if (!client) return nullptr;
    slot = std::make_unique<RelayPath>(std::move(client));
    if (closed) slot->close();
  }
  return slot.get();
}

// Finds the path that sends from `local`, testing the usual one first. When nothing matches it
// returns `fallback`, which may be null if the caller passed null.
Path* Shard::path_for_local(const ngtcp2_addr& local, Path* fallback) {
  auto matches = [&](const Path& p) {
    return p.local().len == local.addrlen &&
           std::memcmp(&p.local().storage, local.addr, local.addrlen) == 0;
  };
  if (fallback != nullptr && matches(*fallback)) return fallback;
  if (auto parts = relay_address_parts(local.addr, local.addrlen)) {
    if (RelayPath* r = relay_path(parts->first)) return r;
    return fallback;
  }
  for (auto& p : paths) {
    if (matches(*p)) return p.get();
  }
  return fallback;
}

// Sends at once, past the outbox, which suits the close packets it is used for. Until the peer has
// been heard the datagram goes both ways, since either one may be the one that works.
void Shard::send_now(Conn& c, std::span<const std::uint8_t> datagram) {
  if (c.via_alt) {
    c.alt_path->send(c.alt_remote, datagram);
    return;
  }
  c.path->send(c.remote, datagram);
  if (c.alt_path != nullptr && !c.heard) c.alt_path->send(c.alt_remote, datagram);
}

void Shard::forward_to(Shard& owner, std::size_t path_index, const Address& remote,
                       std::span<const std::uint8_t> data) {
  bool post = false;
  {
    std::lock_guard lock(owner.inbox_mu);
    // The bytes are copied, as the span belongs to the caller and the owner reads them later on
    // its own strand.
    owner.inbox.push_back(Forwarded{path_index, remote, {data.begin(), data.end()}});
    post = !std::exchange(owner.inbox_posted, true);
  }
  // One hand-over per batch: the owner drains everything queued by then.
  if (post) {
    asio::post(owner.strand, [keep = core->shared_from_this(), o = &owner] { o->drain_inbox(); });
  }
}

// Takes everything queued in one swap and handles it without the lock, so other shards can go on
// queueing meanwhile.
void Shard::drain_inbox() {
  std::vector<Forwarded> batch;
  {
    std::lock_guard lock(inbox_mu);
    batch.swap(inbox);
    // Cleared under the same lock as the swap: a packet queued after it finds the flag off and
    // posts a new drain, so none is left waiting.
    inbox_posted = false;
    relay_batch.swap(relay_inbox);
    relay_batch_bytes.swap(relay_inbox_bytes);
  }
  forwarded_in.fetch_add(batch.size(), std::memory_order_relaxed);
  for (auto& f : batch) {
    // Passing true marks the datagram as forwarded, which keeps on_packet from sending it on
    // again.
    if (f.path_index < paths.size()) on_datagram(f.path_index, f.remote, f.bytes, true);
  }
  for (const auto& r : relay_batch) {
    RelayPath* p = relay_path(r.relay);
    if (p == nullptr) continue;
    on_packet(p, kRelayPathIndex, relay_address(r.relay, r.peer),
              {relay_batch_bytes.data() + r.offset, r.len}, true);
  }
  // Cleared, not freed: the next swap hands these buffers and their capacity back to the inbox.
  relay_batch.clear();
  relay_batch_bytes.clear();
  flush_pending();
}

void Shard::read_packet(const std::shared_ptr<Conn>& c, const Address& local, const Address& remote,
                        std::span<const std::uint8_t> data) {
  if (c->state == ConnState::closing) {
    // A peer still sending has not seen our close: repeat it, a bounded number of times.
    if (!c->close_packet.empty() && c->close_resends < kMaxCloseResends) {
      ++c->close_resends;
      send_now(*c, c->close_packet);
    }
    return;
  }
  // Draining and removed connections ignore input.
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  Address l = local, r = remote;
  ngtcp2_path path{l.addr(), r.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  // Set just around this call. If it stayed set, a later decryption could act on the streams of
  // the wrong connection.
  reading = c.get();
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns());
  reading = nullptr;
  if (rv != 0) {
    handle_liberr(c, rv);
    return;
  }
  // Answered once the whole batch is in: acknowledgements and data of many packets together.
  if (!c->flush_queued) {
    // The flag keeps a connection in to_flush once, however many of its packets a batch holds.
    // Nothing goes out until flush_pending runs.
    c->flush_queued = true;
    to_flush.push_back(c);
  }
}

void Shard::flush_pending() {
  while (!to_flush.empty()) {
    // The list is moved out because write_packets may add connections to to_flush while this batch
    // is walked; the outer loop then takes those too.
    auto batch = std::move(to_flush);
    to_flush.clear();
    for (auto& c : batch) {
      // Cleared before writing, so a connection that reaches its packet cap can queue itself
      // again.
      c->flush_queued = false;
      write_packets(c);
    }
  }
  // Sent after all connections have written, so packets of different connections on one path can
  // share a call.
  send_outbox();
}

// For work that starts outside a receive or timer round. Several requests before the posted task
// runs share one flush.
void Shard::schedule_flush(const std::shared_ptr<Conn>& c) {
  if (!c->flush_queued) {
    c->flush_queued = true;
    to_flush.push_back(c);
  }
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [keep = core->shared_from_this(), this] {
    flush_posted = false;
    flush_pending();
  });
}

void Shard::send_outbox() {
  // Consecutive packets of one path go in one call, straight from the outbox.
  const std::span<const Path::Outgoing> all(out_packets);
  // For paths A, A, B, A this makes three calls, of two, one and one packets: only neighbours are
  // joined, which keeps the order of sending.
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i + 1;
    while (j < all.size() && out_paths[j] == out_paths[i]) ++j;
    out_paths[i]->send_batch(out_bytes.data(), all.subspan(i, j - i));
    i = j;
  }
  out_packets.clear();
  out_paths.clear();
  out_bytes.clear();
}

// Fills the outbox with this connection's packets until ngtcp2 has nothing more to send, the cap
// is reached or an error ends it. Each round picks a stream, offers its unsent chunks, records
// what was taken and queues the packet; afterwards path and timer are brought up to date.
void Shard::write_packets(const std::shared_ptr<Conn>& c) {
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  constexpr std::size_t kOutboxBytes = 256 * kMaxDatagram;
  if (out_bytes.capacity() < kOutboxBytes) out_bytes.reserve(kOutboxBytes);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now_ns();
  // Streams blocked by flow control in this call. They stay in send_queue for later but are passed
  // over here, or the loop would pick the same one again.
  std::vector<std::int64_t> skipped;
  int packets = 0;
  for (; packets < kMaxPacketsPerFlush; ++packets) {
    // Room for one more datagram; the outbox goes out when full.
    if (out_bytes.size() + kMaxDatagram > kOutboxBytes) send_outbox();
    const std::size_t offset = out_bytes.size();
    // Claims a full datagram of space, cut to the real size after the write. The capacity was
    // reserved above, so growing does not move packets already stored.
    out_bytes.resize(offset + kMaxDatagram);
    std::uint8_t* buf = out_bytes.data() + offset;
    std::shared_ptr<Stream> s;
    for (auto it = c->send_queue.begin(); it != c->send_queue.end();) {
      auto found = find_stream(*c, *it);
      if (!found || found->closed || !found->has_unsent() || found->stop_code) {
        it = c->send_queue.erase(it);
        continue;
      }
      if (std::find(skipped.begin(), skipped.end(), *it) != skipped.end()) {
        ++it;
        continue;
      }
      s = std::move(found);
      break;
    }
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint64_t vec_total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With stream id -1 ngtcp2 still writes acknowledgements, handshake data, probes and
    // retransmissions, so the loop goes on without stream data.
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::size_t chunk = s->send_chunk, pos = s->send_pos;
      while (nvec < 16 && chunk < s->sbuf.size()) {
        auto& v = s->sbuf[chunk];
        // The cursor may rest at the end of a fully sent chunk, which gives no bytes; the next
        // chunk is then read from its start.
        if (pos < v.size()) {
          vecs[nvec].base = v.data() + pos;
          vecs[nvec].len = v.size() - pos;
          vec_total += vecs[nvec].len;
          ++nvec;
        }
        ++chunk;
        pos = 0;
      }
      // With 5000 bytes written and 3000 sent, a gathered 2000 reaches the end and may carry the
      // FIN. If 16 pieces do not reach it, the FIN waits for a later packet.
      if (s->fin_queued && s->sent + vec_total == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when the packet holds no frame of this stream. Zero is different: an empty frame
    // went out, which can carry the FIN.
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf, kMaxDatagram, &datalen, flags,
                                       sid, nvec ? vecs : nullptr, nvec, ts);
    if (n <= 0) out_bytes.resize(offset);
    if (n < 0) {
      if (sid != -1 && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        skipped.push_back(sid);  // until the peer grants more credit
        // Cancels the loop's increment, since no packet was made and the attempt should not use up
        // the cap.
        --packets;
        continue;
      }
      if (sid != -1 && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        c->send_queue.remove(sid);  // reset or gone: nothing more goes out on it
        --packets;
        continue;
      }
      // Packets of earlier rounds remain in the outbox and still leave. The timer is not armed
      // here, because handle_liberr either arms it for the closing period or removes the
      // connection.
      handle_liberr(c, static_cast<int>(n));
      return;
    }
    if (s && datalen >= 0) {
      auto left = static_cast<std::uint64_t>(datalen);
      s->sent += left;
      // Moves the cursor over the accepted bytes: from the start of chunks of 100 and 200 bytes,
      // 150 taken leaves it in the second chunk at 50.
      while (left > 0) {
        auto& v = s->sbuf[s->send_chunk];
        auto take = std::min<std::uint64_t>(left, v.size() - s->send_pos);
        s->send_pos += take;
        left -= take;
        // After the last chunk the cursor stays at its end and does not step past it. The freeing
        // loop in acked_stream_data_offset relies on this.
        if (s->send_pos == v.size() && s->send_chunk + 1 < s->sbuf.size()) {
          ++s->send_chunk;
          s->send_pos = 0;
        }
      }
      // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so it counts as sent
      // only when all of them went.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
          static_cast<std::uint64_t>(datalen) == vec_total) {
        s->fin_sent = true;
        s->fin_standalone = datalen == 0;
      }
      pump_write(*s);
      // Round robin between streams with data.
      auto pos = std::find(c->send_queue.begin(), c->send_queue.end(), s->id);
      if (pos != c->send_queue.end()) c->send_queue.splice(c->send_queue.end(), c->send_queue, pos);
    }
    if (n == 0) break;
    out_bytes.resize(offset + static_cast<std::size_t>(n));
    // Holds an offset into out_bytes and not a pointer; send_batch gets the base address when the
    // outbox is sent.
    Path::Outgoing packet{{}, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(n)};
    std::memcpy(&packet.to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    packet.to.len = ps.path.remote.addrlen;
    if (c->via_alt) {
      packet.to = c->alt_remote;
      out_packets.push_back(packet);
      out_paths.push_back(c->alt_path);
      continue;
    }
    // A probe of a new path leaves by that path.
    out_packets.push_back(packet);
    out_paths.push_back(path_for_local(ps.path.local, c->path));
    // Until the first answer the same packet is queued a second time for the other way. Both
    // entries share one offset, so the bytes are stored once.
    if (c->alt_path != nullptr && !c->heard) {
      packet.to = c->alt_remote;
      out_packets.push_back(packet);
      out_paths.push_back(c->alt_path);
    }
  }
  // Tells ngtcp2's pacing that the burst is over. It gets the same time as the writes above.
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
  // A path the peer moved to is where it is reached from now on.
  if (const ngtcp2_path* current = ngtcp2_conn_get_path(c->conn)) {
    Address at;
    std::memcpy(&at.storage, current->remote.addr, current->remote.addrlen);
    at.len = current->remote.addrlen;
    set_remote(*c, at);
    // With via_alt set, ngtcp2 only knows the dialled path, so its current path says nothing about
    // where packets really go.
    if (!c->via_alt) {
      c->path = path_for_local(current->local, c->path);
      c->local = c->path->local();
    }
  }
  if (packets >= kMaxPacketsPerFlush) schedule_flush(c);
  // The time is passed only if the loop ended for lack of anything to send. After a full 64
  // packets there may be more, so 0 turns arm_timer's shortcut off.
  arm_timer(c, packets < kMaxPacketsPerFlush ? ts : 0);
}

// ---- The deadline heap: one timer per shard, whatever the number of connections ----

void Shard::heap_up(std::size_t i) {
  // The earliest deadline is at the front, and the parent of slot 5 is slot 2. Equal deadlines are
  // left in place.
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (heap[parent]->deadline <= heap[i]->deadline) break;
    std::swap(heap[parent], heap[i]);
    // Each swap must update both indexes, because heap_remove and set_deadline find a connection's
    // slot through heap_index.
    heap[parent]->heap_index = parent;
    heap[i]->heap_index = i;
    i = parent;
  }
}

// Moves an entry down past the earlier of its two children, in slots 5 and 6 for slot 2, until
// neither is earlier than it.
void Shard::heap_down(std::size_t i) {
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < heap.size() && heap[l]->deadline < heap[least]->deadline) least = l;
    if (r < heap.size() && heap[r]->deadline < heap[least]->deadline) least = r;
    if (least == i) return;
    std::swap(heap[least], heap[i]);
    heap[least]->heap_index = least;
    heap[i]->heap_index = i;
    i = least;
  }
}

void Shard::heap_remove(Conn& c) {
  // SIZE_MAX means not in the heap, so removing a connection twice does nothing.
  if (c.heap_index == SIZE_MAX) return;
  const std::size_t i = c.heap_index;
  c.heap_index = SIZE_MAX;
  c.deadline = UINT64_MAX;
  if (i + 1 == heap.size()) {
    heap.pop_back();
    return;
  }
  heap[i] = heap.back();
  heap[i]->heap_index = i;
  heap.pop_back();
  // The last entry fills the gap and may be later than its new children or earlier than its new
  // parent. Both directions are tried and at most one moves anything.
  heap_down(i);
  heap_up(i);
}

void Shard::set_deadline(Conn& c, std::uint64_t deadline) {
  // UINT64_MAX stands for no deadline, and such connections are kept out of the heap.
  if (deadline == UINT64_MAX) {
    heap_remove(c);
    return;
  }
  if (c.heap_index == SIZE_MAX) {
    c.deadline = deadline;
    c.heap_index = heap.size();
    heap.push_back(&c);
    heap_up(c.heap_index);
  } else {
    // Compared before the field is overwritten, since it decides which way the entry can move.
    const bool earlier = deadline < c.deadline;
    c.deadline = deadline;
    if (earlier) {
      heap_up(c.heap_index);
    } else {
      heap_down(c.heap_index);
    }
  }
  // The timer moves at most once per round of work, never once per connection, and not for a
  // deadline that the armed one serves within a millisecond (timers may fire that late).
  constexpr std::uint64_t kSlack = NGTCP2_MILLISECONDS;
  // With the timer armed for 10 ms, a new front at 9.5 ms leaves it alone, while one at 8 ms posts
  // a rearm. With no timer armed, armed_at is UINT64_MAX and any ordinary deadline posts one.
  if (heap.front()->deadline + kSlack < armed_at && !rearm_posted) {
    rearm_posted = true;
    asio::post(strand, [keep = core->shared_from_this(), this] {
      rearm_posted = false;
      rearm();
    });
  }
}

void Shard::rearm() {
  if (heap.empty()) return;
  // Deadlines less than a millisecond apart share one wake-up.
  const std::uint64_t next = std::max(heap.front()->deadline, now_ns() + NGTCP2_MILLISECONDS / 2);
  // The timer is only moved earlier here. If the front has become later, the old wake-up still
  // fires, may find nothing due, and on_shard_timer arms the next.
  if (next >= armed_at) return;
  armed_at = next;
  // Deadlines are read as steady_clock time, so now_ns must count from that clock's epoch.
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  timer.async_wait([keep = core->shared_from_this(), this](boost::system::error_code ec) {
    if (ec) return;  // moved earlier, or the shard is going
    on_shard_timer();
  });
}

void Shard::on_shard_timer() {
  // No timer is armed any more. Without this reset the rearm at the end would compare with the
  // time that has just passed and set nothing.
  armed_at = UINT64_MAX;
  const std::uint64_t now = now_ns();
  while (!heap.empty() && heap.front()->deadline <= now) {
    // An owning pointer, because on_timer may remove the connection from the shard while it is
    // still in use here.
    auto c = heap.front()->shared_from_this();
    // Taken out first, so a connection that lives on must get a new deadline from on_timer, which
    // reaches arm_timer through its branches.
    heap_remove(*c);
    deadlines_expired.fetch_add(1, std::memory_order_relaxed);
    on_timer(c);
  }
  flush_pending();
  rearm();
}

// Gives the connection its next deadline: the end of its lingering when it is closing or draining,
// otherwise what ngtcp2 asks for. A nonzero `drained_at` is the time of a write that left nothing
// to send.
void Shard::arm_timer(const std::shared_ptr<Conn>& c, std::uint64_t drained_at) {
  if (c->state == ConnState::gone) return;
  if (c->state == ConnState::closing || c->state == ConnState::draining) {
    set_deadline(*c, c->linger_until);
    return;
  }
  std::uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
  // ngtcp2 paces the packet after a write by the time its bytes take at the current rate, a
  // few nanoseconds for one small packet, and lets a delay under a millisecond pass by itself
  // at the next write. Once a write found nothing more to send, that delay would still become
  // the deadline and cost every packet a timer round that writes nothing. When it is the only
  // deadline due within the millisecond, it ends here, as that round would have ended it:
  // nothing else is due by `drained_at`. Should the call fail all the same, the deadline stays
  // and the timer round reports it.
  if (drained_at != 0 && expiry > drained_at && expiry <= drained_at + NGTCP2_MILLISECONDS &&
      ngtcp2_conn_handle_expiry(c->conn, drained_at) == 0) {
    // Read again, since the call has used up the short pacing delay and the next real deadline now
    // shows.
    expiry = ngtcp2_conn_get_expiry(c->conn);
  }
  set_deadline(*c, expiry);
}

void Shard::on_timer(const std::shared_ptr<Conn>& c) {
  if (c->state == ConnState::gone) return;
  const auto now = now_ns();
  if (c->state == ConnState::closing || c->state == ConnState::draining) {
    if (now >= c->linger_until) {
      remove_conn(c);
    } else {
      arm_timer(c);
    }
    return;
  }
  // Covers loss detection, idle and handshake timeouts. It only updates ngtcp2's state;
  // write_packets below sends what became due and sets the next deadline.
  int rv = ngtcp2_conn_handle_expiry(c->conn, now);
  if (rv != 0) {
    handle_liberr(c, rv);
    return;
  }
  write_packets(c);  // the timer's round sends them all together
}

// Turns an ngtcp2 error into an ending. A peer's close leads to draining; timeouts and dropped
// connections end without a packet; other errors send a CONNECTION_CLOSE and linger.
void Shard::handle_liberr(const std::shared_ptr<Conn>& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining(c);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail_conn(c, CloseReason{CloseReason::Kind::timed_out, 0,
                             rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timeout"});
    remove_conn(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    fail_conn(c, CloseReason{CloseReason::Kind::transport, 0, "connection dropped"});
    remove_conn(c);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  CloseReason reason{CloseReason::Kind::transport, 0, {}};
  if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    // A failure text recorded earlier is more exact than the alert and is kept; this one is filled
    // in only when there is none.
    if (c->tls_failure.empty() && alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
      c->tls_failure = "no application protocol in common with the peer";
    }
    reason.reason = !c->tls_failure.empty()
                        ? c->tls_failure
                        : "TLS handshake failed (alert " + alert_name(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    reason.reason = ngtcp2_strerror(rv);
  }
  // The wire code for a TLS alert is 0x100 plus the alert, so alert 120, no application protocol,
  // gives 0x178.
  reason.code = cc.error_code;
  std::uint8_t buf[kMaxDatagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &cc, now_ns());
  fail_conn(c, std::move(reason));
  if (n > 0) {
    // Kept so read_packet can repeat the same bytes to a peer that is still sending.
    c->close_packet.assign(buf, buf + n);
    send_now(*c, c->close_packet);
    c->state = ConnState::closing;
    // QUIC asks for at least three probe timeouts: with one of 100 ms the connection lingers for
    // 300 ms. Set before arm_timer, which reads both the state and this time.
    c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
    arm_timer(c);
  } else {
    remove_conn(c);
  }
}

// Ends a live connection with an application code and reason. Calls on one that is already ending
// return at once, so the first close decides the reason.
void Shard::close_conn(const std::shared_ptr<Conn>& c, std::uint64_t code,
                       std::string_view reason) {
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  if (c->close_reason) return;  // already ending
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text(reason);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::uint8_t buf[kMaxDatagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &cc, now_ns());
  // `cc` points into `text`, so the string may be moved away only now, after the packet has been
  // written.
  fail_conn(c, CloseReason{CloseReason::Kind::local, code, std::move(text)});
  if (n > 0) {
    c->close_packet.assign(buf, buf + n);
    send_now(*c, c->close_packet);
    c->state = ConnState::closing;
    c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
    arm_timer(c);
  } else {
    remove_conn(c);
  }
}

// The peer has closed: nothing is sent any more, and the connection stays only to absorb late
// packets. The peer's code and text become the reason.
void Shard::enter_draining(const std::shared_ptr<Conn>& c) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(c->conn, &cc);
  CloseReason reason;
  reason.code = cc.error_code;
  if (cc.reason != nullptr) {
    // Copied because the bytes belong to ngtcp2, and the reason may be read after its connection
    // is gone.
    reason.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  }
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    reason.kind = CloseReason::Kind::application;
  } else {
    reason.kind = CloseReason::Kind::transport;
    // This range holds TLS alerts, with the alert in the low byte: 0x178 is alert 0x78, or 120. A
    // text sent by the peer takes precedence over this one.
    if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff && reason.reason.empty()) {
      reason.reason = "peer refused the handshake (TLS alert " + alert_name(cc.error_code) + ")";
    }
  }
  fail_conn(c, std::move(reason));
  c->state = ConnState::draining;
  c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

// Records why the connection ended and completes every wait on it and its streams with that
// reason. It may run more than once: the first reason stays, and each operation is moved out
// before it completes, so none completes twice.
void Shard::fail_conn(const std::shared_ptr<Conn>& c, CloseReason reason) {
  if (!c->close_reason) {
    c->close_reason = std::move(reason);
    {
      // close_reason itself belongs to the shard; other threads read this copy under the lock.
      std::lock_guard lock(c->mirror_mu);
      c->closed_mirror = c->close_reason;
    }
    platform::log::debug(kTarget, "connection ended",
                         {{"reason", c->close_reason->message()}, {"server", c->is_server}});
  }
  const CloseReason& why = *c->close_reason;
  if (c->counted_pending) {
    c->counted_pending = false;
    std::lock_guard lock(core->mu);
    --core->pending_incoming;
  }
  // A handshake still waiting gets its own error kind, so the caller can tell a timeout from a
  // refusal and from a connection lost later.
  if (auto op = std::move(c->handshake_op)) {
    ErrorKind kind = why.kind == CloseReason::Kind::timed_out ? ErrorKind::timed_out
                                                              : ErrorKind::handshake_failed;
    std::string detail = !c->tls_failure.empty() ? c->tls_failure : why.message();
    op->complete(tl::make_unexpected(Error{kind, std::move(detail)}));
  }
  Error lost{ErrorKind::connection_lost, why.message()};
  if (auto op = std::move(c->accept_bi_op)) op->complete(tl::make_unexpected(lost));
  if (auto op = std::move(c->open_bi_op)) op->complete(tl::make_unexpected(lost));
  // The list is emptied before the first completion, so the loop walks its own copy.
  for (auto& op : std::exchange(c->closed_ops, {})) op->complete(why);
  for (auto& [id, s] : c->streams) {
    if (auto op = std::move(s->read_op)) op->complete(tl::make_unexpected(ConnectionLost{why}));
    if (auto op = std::move(s->write_op)) op->complete(tl::make_unexpected(ConnectionLost{why}));
    for (auto& op : std::exchange(s->stopped_ops, {})) {
      op->complete(tl::make_unexpected(ConnectionLost{why}));
    }
  }
}

// Takes the connection out of the routing map, the heap, the shard's list and the endpoint's
// counts. Handles may still own the object, but no packet or timer reaches it.
void Shard::remove_conn(const std::shared_ptr<Conn>& c) {
  if (c->state == ConnState::gone) return;
  // Set first, so a second call made while this one is under way returns at once.
  c->state = ConnState::gone;
  for (const auto& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  heap_remove(*c);
  std::erase(conns, c);
  c->remote_hold.reset();  // user handles may keep the Conn; its peers need not stay
  c->alt_hold.reset();
  // Comes before the lock below because fail_conn may take core->mu itself.
  if (!c->close_reason) fail_conn(c, CloseReason{CloseReason::Kind::local, 0, "endpoint closed"});
  std::lock_guard lock(core->mu);
  if (c->initial_dcid) core->initial_owner.erase(*c->initial_dcid);
  std::erase(core->accept_queue, c);
  --core->live_conns;
  // Called under the lock and after the count has dropped, so it sees the connection as gone.
  core->check_idle();
}

// Hands the finished connection to the waiting handshake operation. If none waits yet, the
// connection stays established and still counts as pending, so connections nobody takes keep
// filling the limit on incoming ones.
void Shard::on_handshake_completed(const std::shared_ptr<Conn>& c) {
  c->state = ConnState::established;
  if (auto op = std::move(c->handshake_op)) {
    if (c->counted_pending) {
      c->counted_pending = false;
      std::lock_guard lock(core->mu);
      --core->pending_incoming;
    }
    // Set before completing, so the flag is already true when the receiver of the connection runs.
    c->delivered = true;
    op->complete(make_connection(c));
  }
}

}  // namespace platform::endpoint::detail
