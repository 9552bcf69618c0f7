// Opening connections, both sides, and the connection ids they are found by. Runs on the
// connection's shard; CidHash also keys the core's table of first connection ids, under its
// lock, from any shard.
#include "callbacks.h"
#include "chunk_pool.h"
#include "core.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/quic/retry.h"

namespace platform::endpoint::detail {
namespace {

// What both sides of a connection start with, before ngtcp2 is told which side it is.
std::shared_ptr<Conn> blank_conn(Shard& shard, Path* p, const Address& local, const Address& remote,
                                 PeerHold hold, bool is_server) {
  auto c = std::make_shared<Conn>();
  c->shard = &shard;
  c->is_server = is_server;
  c->path = p;
  c->local = local;
  c->remote = remote;
  // Written without mirror_mu, unlike in set_remote: the object has just been made and no other
  // thread can reach it yet.
  c->remote_mirror = remote;
  c->remote_hold = std::move(hold);
  return c;
}

// Once ngtcp2 has the connection: its TLS session and the keep-alive.
tl::expected<void, std::string> attach_tls(Core& core, Conn& c) {
  if (auto attached = core.tls->attach_session(c); !attached) return attached;
  // The interval's count is taken as milliseconds and scaled to ngtcp2's nanoseconds: a count of
  // 5000 becomes 5,000,000,000.
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn,
      static_cast<ngtcp2_duration>(core.limits.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  return {};
}

}  // namespace

std::size_t CidHash::operator()(const CidKey& k) const {
  // Drawn once, on the first call, and shared by all CidHash objects in the process, so separate
  // tables agree on a hash while two runs do not. C++ lets one thread initialise it while others
  // wait, which matters because shards can hash at the same time. Clients choose some of the ids
  // hashed here; the key keeps them from working out which ids collide.
  static const std::uint64_t key = [] {
    std::uint64_t v = 0;
    platform::crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  }();
  // FNV-1a over the bytes, keyed and finished with a multiply-xorshift.
  std::uint64_t h = 14695981039346656037ull ^ key;
  for (std::size_t i = 0; i < k.len; ++i) {
    h ^= k.data[i];
    h *= 1099511628211ull;
  }
  // Multiplying carries bits upwards only, so the shifts bring the high half back down for tables
  // that pick a bucket by the low bits.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// Lays out an id as shard index, two mark bytes, then random bytes; on shard 2 it starts 02,
// cid_mark[0], cid_mark[1]. RelayClient::deliver_locked reads these three back to pick a shard, so
// the two must change together. The index gets one byte, which fits shards 0 to 255.
void Shard::new_cid(ngtcp2_cid& cid) {
  cid.datalen = kCidLen;
  cid.data[0] = static_cast<std::uint8_t>(index);
  cid.data[1] = core->cid_mark[0];
  cid.data[2] = core->cid_mark[1];
  platform::crypto::random_bytes({cid.data + 3, kCidLen - 3});
}

// An id already in the table is taken over by c; the former owner's list is not touched, which is
// why unregister_cid compares owners.
void Shard::register_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid) {
  CidKey key(cid.data, cid.datalen);
  by_cid[key] = c;
  c->cids.push_back(key);
}

void Shard::unregister_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid) {
  CidKey key(cid.data, cid.datalen);
  auto it = by_cid.find(key);
  // The id may since have been registered for another connection, and that newer entry has to
  // stay.
  if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  std::erase(c->cids, key);
}

void Shard::set_remote(Conn& c, const Address& remote) {
  if (remote == c.remote) return;
  c.remote = remote;
  // hold_relayed returns the new hold before the assignment releases the old one.
  c.remote_hold = hold_relayed(remote);
  std::lock_guard lock(c.mirror_mu);
  c.remote_mirror = remote;
}

// Returns null if ngtcp2 or the TLS set-up fails. The id table and conns are filled after both
// have succeeded, so a failed attempt leaves no entry in them.
std::shared_ptr<Conn> Shard::new_server_conn(Path* p, const Address& local, const Address& remote,
                                             const ngtcp2_pkt_hd& hd,
                                             const std::optional<ngtcp2_cid>& retried_from) {
  auto c = blank_conn(*this, p, local, remote, hold_relayed(remote), true);
  c->alpns = core->alpns;
  ngtcp2_path path{c->local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(*core, settings);
  ngtcp2_transport_params params;
  fill_params(*core, params);
  // Both structs are uninitialised until the fills above, so this has to follow them.
  platform::quic::set_original_ids(hd, retried_from, settings, params);
  ngtcp2_cid scid;
  new_cid(scid);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version,
                             &connection_callbacks(true), &settings, &params, ngtcp2_allocator(),
                             c.get()) != 0) {
    return nullptr;
  }
  if (auto attached = attach_tls(*core, *c); !attached) {
    platform::log::debug(kLogTarget, "TLS session set-up failed", {{"error", attached.error()}});
    return nullptr;
  }
  register_cid(c, scid);
  // The client keeps sending to the id it made up until it has seen ours, so both must lead to
  // this connection.
  register_cid(c, hd.dcid);
  conns.push_back(c);
  hosted.fetch_add(1, std::memory_order_relaxed);
  c->counted_pending = true;  // its place was taken when it was admitted
  // Offering comes last: by now the connection has its ids and its place in conns.
  std::lock_guard lock(core->mu);
  ++core->live_conns;
  core->offer_incoming(c);
  return c;
}

tl::expected<std::shared_ptr<Conn>, Error> Shard::new_client_conn(Path* p, const Address& remote,
                                                                  const EndpointId& expected,
                                                                  const std::string& alpn) {
  auto c = blank_conn(*this, p, p->local(), remote, hold_relayed(remote), false);
  c->alpns = {alpn};
  c->expected_id = expected;
  ngtcp2_path path{c->local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(*core, settings);
  ngtcp2_transport_params params;
  fill_params(*core, params);
  ngtcp2_cid scid, dcid;
  new_cid(scid);
  // A random provisional id, which the server replaces with one of its own. It is not registered,
  // since replies are addressed to scid.
  dcid.datalen = kCidLen;
  platform::crypto::random_bytes({dcid.data, kCidLen});
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  &connection_callbacks(false), &settings, &params,
                                  ngtcp2_allocator(), c.get());
  if (rv != 0) return tl::make_unexpected(Error{ErrorKind::tls_setup, ngtcp2_strerror(rv)});
  if (auto attached = attach_tls(*core, *c); !attached) {
    return tl::make_unexpected(Error{ErrorKind::tls_setup, std::move(attached.error())});
  }
  register_cid(c, scid);
  conns.push_back(c);
  hosted.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(core->mu);
  ++core->live_conns;
  return c;
}

void Shard::on_handshake_completed(const std::shared_ptr<Conn>& c) {
  c->state = ConnState::established;
  // ngtcp2 calls this while the client's Finished is still being handled: the TLS session
  // goes once the packet is done.
  if (c->is_server) {
    // Capturing the core keeps the shard and its strand alive until the handler has run.
    asio::post(strand, [keep = core->shared_from_this(), c] { platform::quic::release_tls(*c); });
  }
  // With no operation waiting, the pending count and the delivered flag stay as they are.
  if (auto op = std::move(c->handshake_op)) {
    if (c->counted_pending) {
      // Cleared so that the place is given back once. The lock ends with this block, so
      // op->complete below runs without core->mu.
      c->counted_pending = false;
      std::lock_guard lock(core->mu);
      --core->pending_incoming;
    }
    c->delivered = true;
    op->complete(make_connection(c));
  }
}

}  // namespace platform::endpoint::detail
