// Output: what a connection has to send becomes packets in the shard's outbox, and the outbox
// leaves as one batched send per path. Every write of a round of input or timers shares that
// send. Runs on the shard; this is the hot path, so the steps of a write stay in this file
// where the compiler can inline them.
#include <algorithm>
#include <utility>

#include "core.h"

namespace platform::endpoint::detail {
namespace {

using platform::quic::kMaxDatagram;

// Packets written for one connection in one go; the rest waits for a flush of its own so
// that other connections get their turn.
constexpr int kMaxPacketsPerFlush = 64;
constexpr std::size_t kOutboxBytes = 256 * kMaxDatagram;
// Once a flush of many connections has this many packets waiting, they leave before the next
// connection is written: the first recipients of a fan-out need not wait for the last. One
// connection written again and again (a bulk transfer) still fills the whole outbox.
constexpr std::size_t kEarlySendPackets = 32;

// What the next packet may carry of a stream: its unsent bytes, pointed at where they lie in
// the send buffer, and whether the FIN goes with them.
struct StreamSlice {
  static constexpr std::size_t kMaxVecs = 16;
  ngtcp2_vec vecs[kMaxVecs];
  std::size_t nvec = 0;
  std::uint64_t total = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
};

// The first stream of the send queue with something to send that the peer's credit does not
// hold back (`blocked`). Streams with nothing more to send leave the queue on the way. The
// queue keeps the stream alive while the write uses it.
Stream* next_stream(Conn& c, const std::vector<const Stream*>& blocked) {
  for (auto it = c.send_queue.begin(); it != c.send_queue.end();) {
    Stream* found = it->get();
    if (found->closed || !found->has_unsent() || found->stop_code) {
      it = c.send_queue.erase(it);
      continue;
    }
    if (std::find(blocked.begin(), blocked.end(), found) != blocked.end()) {
      ++it;
      continue;
    }
    return found;
  }
  return nullptr;
}

void slice_unsent(Stream& s, StreamSlice& out) {
  std::size_t chunk = s.send_chunk, pos = s.send_pos;
  while (out.nvec < StreamSlice::kMaxVecs && chunk < s.sbuf.size()) {
    auto& v = s.sbuf[chunk];
    if (pos < v.size()) {
      out.vecs[out.nvec].base = v.data() + pos;
      out.vecs[out.nvec].len = v.size() - pos;
      out.total += out.vecs[out.nvec].len;
      ++out.nvec;
    }
    ++chunk;
    pos = 0;
  }
  if (s.fin_queued && s.sent + out.total == s.written) out.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
}

// ngtcp2 took `taken` bytes of the slice: the send position moves past them, and the FIN
// counts as sent once it went with the last of them.
void note_sent(Stream& s, std::uint64_t taken, const StreamSlice& slice) {
  s.sent += taken;
  for (std::uint64_t left = taken; left > 0;) {
    auto& v = s.sbuf[s.send_chunk];
    auto take = std::min<std::uint64_t>(left, v.size() - s.send_pos);
    s.send_pos += take;
    left -= take;
    if (s.send_pos == v.size() && s.send_chunk + 1 < s.sbuf.size()) {
      ++s.send_chunk;
      s.send_pos = 0;
    }
  }
  if ((slice.flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && taken == slice.total) {
    s.fin_sent = true;
    s.fin_standalone = taken == 0;
  }
}

// Whether the packet just written left nothing to send: the one stream with data gave all of
// it, and the packet has room for any frame ngtcp2 could have held back, since it puts its own
// frames before the stream's. The call that would find out costs a few microseconds, and a
// fan-out makes one packet per connection, so it is not made. During the handshake, and
// whenever this is not certain, the loop asks ngtcp2 again. Anything still pending leaves with
// the connection's next write, at the latest on the acknowledgement the packet just written
// asks for.
bool drained_by(Conn& c, const Stream* s, ngtcp2_ssize datalen, const StreamSlice& slice,
                std::size_t written) {
  constexpr std::size_t kRoomForFrames = 256;
  return c.state == ConnState::established && s != nullptr && datalen >= 0 &&
         static_cast<std::uint64_t>(datalen) == slice.total && !s->has_unsent() &&
         c.send_queue.size() <= 1 &&
         written + kRoomForFrames <= ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
}

// Round robin between streams with data: the one just served goes to the back.
void rotate_to_back(Conn& c, const Stream* s) {
  auto pos = c.queued(s);
  if (pos != c.send_queue.end()) std::rotate(pos, pos + 1, c.send_queue.end());
}

}  // namespace

void Shard::flush_pending() {
  while (!to_flush.empty()) {
    // Connections queued while this round writes wait for the next; the two lists trade places
    // so that neither is allocated again.
    auto batch = std::exchange(to_flush, std::move(flush_spare));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->flush_queued = false;
      write_packets(batch[i]);
      if (i + 1 < batch.size() && out_packets.size() >= kEarlySendPackets) send_outbox();
    }
    batch.clear();
    flush_spare = std::move(batch);
  }
  send_outbox();
}

void Shard::schedule_flush(const std::shared_ptr<Conn>& c) {
  queue_flush(c);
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
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i + 1;
    while (j < all.size() && out_paths[j] == out_paths[i]) ++j;
    out_paths[i]->send_batch(out_bytes.get(), all.subspan(i, j - i));
    i = j;
  }
  out_packets.clear();
  out_paths.clear();
  out_used = 0;
}

void Shard::write_packets(const std::shared_ptr<Conn>& c) {
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  if (!out_bytes) out_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kOutboxBytes);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now_ns();
  std::vector<const Stream*> blocked;  // streams out of credit until the peer grants more
  const platform::quic::PacketScope scope(*c);
  int packets = 0;
  for (; packets < kMaxPacketsPerFlush; ++packets) {
    // Room for one more datagram; the outbox goes out when full.
    if (out_used + kMaxDatagram > kOutboxBytes) send_outbox();
    const std::size_t offset = out_used;
    Stream* s = next_stream(*c, blocked);
    StreamSlice slice;
    const std::int64_t sid = s ? s->id : -1;
    if (s) slice_unsent(*s, slice);
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out_bytes.get() + offset,
                                       kMaxDatagram, &datalen, slice.flags, sid,
                                       slice.nvec ? slice.vecs : nullptr, slice.nvec, ts);
    if (n < 0) {
      if (sid != -1 && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(s);
        --packets;
        continue;
      }
      if (sid != -1 && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        c->send_queue.erase(c->queued(s));  // reset or gone: nothing more goes out on it
        --packets;
        continue;
      }
      handle_liberr(c, static_cast<int>(n));
      return;
    }
    if (s && datalen >= 0) {
      note_sent(*s, static_cast<std::uint64_t>(datalen), slice);
      pump_write(*s);
      rotate_to_back(*c, s);
    }
    if (n == 0) break;
    out_used = offset + static_cast<std::size_t>(n);
    queue_packet(*c, ps.path, offset, static_cast<std::size_t>(n));
    if (drained_by(*c, s, datalen, slice, static_cast<std::size_t>(n))) {
      ++packets;
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
  follow_peer_path(*c);
  if (packets >= kMaxPacketsPerFlush) schedule_flush(c);
  arm_timer(c, packets < kMaxPacketsPerFlush ? ts : 0);
}

// The packet at `offset` of the outbox leaves by the way the connection's packets really
// travel: the relay once it answered first, else the path ngtcp2 wrote it for (a probe of a
// new path leaves by that path), and while a dial has heard nothing, the relay as well.
void Shard::queue_packet(Conn& c, const ngtcp2_path& path, std::size_t offset, std::size_t n) {
  Path::Outgoing packet{Address::from(path.remote), static_cast<std::uint32_t>(offset),
                        static_cast<std::uint32_t>(n)};
  if (c.via_alt) {
    packet.to = c.alt_remote;
    out_packets.push_back(packet);
    out_paths.push_back(c.alt_path);
    return;
  }
  out_packets.push_back(packet);
  out_paths.push_back(path_for_local(path.local, c.path));
  if (c.alt_path != nullptr && !c.heard) {
    packet.to = c.alt_remote;
    out_packets.push_back(packet);
    out_paths.push_back(c.alt_path);
  }
}

// A path the peer moved to is where it is reached from now on.
void Shard::follow_peer_path(Conn& c) {
  const ngtcp2_path* current = ngtcp2_conn_get_path(c.conn);
  if (current == nullptr) return;
  // Almost always the same path as at the last write: compared where it lies, nothing copied.
  if (c.remote.same_as(current->remote) &&
      (c.via_alt ||
       (c.path != nullptr && c.local.same_as(current->local) && c.local == c.path->local()))) {
    return;
  }
  set_remote(c, Address::from(current->remote));
  if (!c.via_alt) {
    c.path = path_for_local(current->local, c.path);
    c.local = c.path->local();
  }
}

Path* Shard::path_for_local(const ngtcp2_addr& local, Path* fallback) {
  auto matches = [&](const Path& p) { return p.local().same_as(local); };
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

void Shard::send_now(Conn& c, std::span<const std::uint8_t> datagram) {
  if (c.via_alt) {
    c.alt_path->send(c.alt_remote, datagram);
    return;
  }
  c.path->send(c.remote, datagram);
  if (c.alt_path != nullptr && !c.heard) c.alt_path->send(c.alt_remote, datagram);
}

}  // namespace platform::endpoint::detail
