// Packet input: a datagram from a path is routed to its connection by connection id, to the
// shard that issued the id, or, for a new peer's Initial, through admission (the pending cap and
// Retry) to a new connection. Datagrams handed over by other shards and by relays arrive here
// in batches. Runs on the shard.
#include "callbacks.h"
#include "core.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/quic/retry.h"

namespace platform::endpoint::detail {
namespace {

// A peer that keeps sending after our close gets it again, up to this many times.
constexpr std::uint32_t kMaxCloseResends = 16;

}  // namespace

void Shard::on_packet(Path* p, std::size_t path_index, const Address& remote,
                      std::span<const std::uint8_t> data, bool forwarded) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closed) return;
    std::uint8_t buf[platform::quic::kMaxDatagram];
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    platform::crypto::random_bytes({&unused, 1});
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) p->send(remote, {buf, static_cast<std::size_t>(n)});
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    Address local = p->local();
    Address from = remote;
    if (c->alt_path != nullptr) {
      // The first answer picks the way; ngtcp2 goes on seeing the path it dialled.
      const bool on_alt = p == c->alt_path && remote == c->alt_remote;
      if (on_alt && !c->heard) c->via_alt = true;
      if (on_alt && c->via_alt) {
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
    forward_to(*core->shards[vc.dcid[0]], path_index, remote, data);
    return;
  }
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
  Shard* placed = this;  // where the connection opens
  if (!claimed_by) {
    auto admitted = admit_initial(p, remote, hd);
    if (!admitted) return;
    retried_from = *admitted;
    // Only where the kernel steers by connection id: elsewhere every later datagram of a
    // connection placed away would take a hop between threads.
    if (path_index != kRelayPathIndex && paths[path_index]->steered()) placed = &place_incoming();
    std::lock_guard lock(core->mu);
    auto [it, inserted] = core->initial_owner.emplace(initial, placed->index);
    if (!inserted) {
      claimed_by = it->second;
      placed = this;
    } else if (core->pending_incoming >= core->limits.max_pending_incoming) {
      // A peer admitted on another shard at the same moment took the last place.
      core->initial_owner.erase(it);
      return;
    } else {
      // Both counted under the check, not when the connection is made: neither peers admitted
      // on several shards at once nor Initials on their way to another shard pass the cap,
      // and a burst of peers does not all pick the same shard.
      ++core->pending_incoming;
      if (placed != this) placed->hosted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (placed != this) {
    hand_over(*placed,
              Forwarded{path_index, remote, {data.begin(), data.end()}, true, retried_from});
    return;
  }
  if (claimed_by) {
    if (*claimed_by == index) return;  // its connection is gone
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
    --core->pending_incoming;
    core->initial_owner.erase(initial);
    return;
  }
  c->initial_dcid = initial;
  read_packet(c, p->local(), remote, data);
}

Shard& Shard::place_incoming() {
  Shard* fewest = this;
  const std::size_t own = hosted.load(std::memory_order_relaxed);
  std::size_t least = own;
  for (const auto& shard : core->shards) {
    const std::size_t n = shard->hosted.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      fewest = shard.get();
    }
  }
  // A difference of one is not worth the hop.
  return own <= least + 1 ? *this : *fewest;
}

void Shard::open_placed(Forwarded& f) {
  ngtcp2_pkt_hd hd;
  // The placing shard parsed these bytes already; the endpoint may have begun closing since.
  const bool parsed = ngtcp2_accept(&hd, f.bytes.data(), f.bytes.size()) == 0;
  std::shared_ptr<Conn> c;
  if (parsed && !closed && f.path_index < paths.size()) {
    Path* p = paths[f.path_index].get();
    c = new_server_conn(p, p->local(), f.remote, hd, f.retried_from);
  }
  // The placement's count goes: a connection made counted itself, one not made is no more.
  hosted.fetch_sub(1, std::memory_order_relaxed);
  if (!c) {
    std::lock_guard lock(core->mu);
    --core->pending_incoming;
    if (parsed) core->initial_owner.erase(CidKey(hd.dcid.data, hd.dcid.datalen));
    return;
  }
  c->initial_dcid = CidKey(hd.dcid.data, hd.dcid.datalen);
  read_packet(c, c->local, f.remote, f.bytes);
}

std::optional<std::optional<ngtcp2_cid>> Shard::admit_initial(Path* p, const Address& remote,
                                                              const ngtcp2_pkt_hd& hd) {
  // A peer back from a Retry has shown it receives at its address.
  if (platform::quic::carries_retry_token(hd)) {
    const auto original = platform::quic::verify_retry_token(core->retry_secret, hd, remote);
    if (!original) {
      platform::log::debug(kLogTarget, "incoming connection ignored: bad Retry token");
      return std::nullopt;
    }
    std::lock_guard lock(core->mu);
    if (core->pending_incoming >= core->limits.max_pending_incoming) return std::nullopt;
    return std::optional<ngtcp2_cid>(*original);
  }
  bool retry = false;
  {
    std::lock_guard lock(core->mu);
    if (core->pending_incoming >= core->limits.max_pending_incoming) {
      platform::log::debug(kLogTarget, "incoming connection ignored: too many pending",
                           {{"pending", core->pending_incoming}});
      return std::nullopt;
    }
    retry = core->pending_incoming >= core->limits.retry_above_pending;
  }
  if (retry) {
    send_retry(p, remote, hd);
    return std::nullopt;
  }
  return std::optional<ngtcp2_cid>{};
}

void Shard::send_retry(Path* p, const Address& remote, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  new_cid(scid);
  std::uint8_t buf[platform::quic::kMaxDatagram];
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
    std::lock_guard lock(owner.handover.mu);
    owner.handover.add_relayed_locked(parts->first, parts->second, data);
    post = owner.handover.claim_drain_locked();
  }
  if (post) {
    asio::post(owner.strand, [keep = core->shared_from_this(), o = &owner] { o->drain_inbox(); });
  }
}

void Handover::add_relayed_locked(std::uint16_t relay, std::uint32_t peer,
                                  std::span<const std::uint8_t> data) {
  if (relayed_cost(relayed.size() + 1, relayed_bytes.size() + data.size()) > kMaxRelayed) {
    ++relayed_dropped;
    return;
  }
  relayed.push_back(RelayInbound{relay, peer, static_cast<std::uint32_t>(relayed_bytes.size()),
                                 static_cast<std::uint32_t>(data.size())});
  relayed_bytes.insert(relayed_bytes.end(), data.begin(), data.end());
  note_peak_locked();
}

void Handover::add_relayed_batch_locked(std::vector<RelayInbound>& packets,
                                        std::vector<std::uint8_t>& bytes) {
  if (relayed.empty() && relayed_cost(packets.size(), bytes.size()) <= kMaxRelayed) {
    relayed.swap(packets);
    relayed_bytes.swap(bytes);
    note_peak_locked();
    return;
  }
  for (const auto& p : packets)
    add_relayed_locked(p.relay, p.peer, {bytes.data() + p.offset, p.len});
}

PeerHold Shard::hold_relayed(const Address& remote) {
  auto parts = relay_address_parts(remote.sa(), remote.len);
  if (!parts) return {};
  RelayPath* p = relay_path(parts->first);
  return p != nullptr ? p->client().hold(parts->second) : PeerHold{};
}

RelayPath* Shard::relay_path(std::uint16_t relay) {
  if (relay >= relay_paths.size()) relay_paths.resize(relay + 1);
  auto& slot = relay_paths[relay];
  if (!slot) {
    auto client = core->relay_client(relay);
    if (!client) return nullptr;
    slot = std::make_unique<RelayPath>(std::move(client));
    if (closed) slot->close();
  }
  return slot.get();
}

void Shard::forward_to(Shard& owner, std::size_t path_index, const Address& remote,
                       std::span<const std::uint8_t> data) {
  hand_over(owner, Forwarded{path_index, remote, {data.begin(), data.end()}, false, std::nullopt});
}

void Shard::hand_over(Shard& owner, Forwarded f) {
  bool post = false;
  {
    std::lock_guard lock(owner.handover.mu);
    owner.handover.forwarded.push_back(std::move(f));
    post = owner.handover.claim_drain_locked();
  }
  // One hand-over per batch: the owner drains everything queued by then.
  if (post) {
    asio::post(owner.strand, [keep = core->shared_from_this(), o = &owner] { o->drain_inbox(); });
  }
}

void Shard::drain_inbox() {
  std::vector<Forwarded> batch;
  {
    std::lock_guard lock(handover.mu);
    batch.swap(handover.forwarded);
    handover.posted = false;
    relay_batch.swap(handover.relayed);
    relay_batch_bytes.swap(handover.relayed_bytes);
  }
  forwarded_in.fetch_add(batch.size(), std::memory_order_relaxed);
  for (auto& f : batch) {
    if (f.placed) {
      open_placed(f);
    } else if (f.path_index < paths.size()) {
      on_datagram(f.path_index, f.remote, f.bytes, true);
    }
  }
  for (const auto& r : relay_batch) {
    RelayPath* p = relay_path(r.relay);
    if (p == nullptr) continue;
    on_packet(p, kRelayPathIndex, relay_address(r.relay, r.peer),
              {relay_batch_bytes.data() + r.offset, r.len}, true);
  }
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
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  Address l = local, r = remote;
  ngtcp2_path path{l.addr(), r.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv;
  {
    ReadingPacket reading(*c);
    platform::quic::PacketScope scope(*c);
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns());
  }
  if (rv != 0) {
    handle_liberr(c, rv);
    return;
  }
  // Answered once the whole batch is in: acknowledgements and data of many packets together.
  queue_flush(c);
}

}  // namespace platform::endpoint::detail
