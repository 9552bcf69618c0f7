// The endpoint's private state, in two parts.
//
// A Shard owns sockets (one per bound address, all shards sharing each port through
// SO_REUSEPORT), connections, streams, their ngtcp2 and TLS state and one timer over a heap of
// connection deadlines. Everything of a shard is touched only on the shard's strand, with no
// lock: calls from other threads are posted there. The two exceptions are the datagrams other
// threads hand over (Handover::mu) and the copies of a connection's state that its handles read
// from any thread (Conn::mirror_mu). ngtcp2 callbacks run inside ngtcp2 calls on the shard;
// they never send, they only mark work for the flush that follows.
//
// The Core is what the shards share: the identity, the limits, the accept queue, the address
// record and the count of live connections, guarded by Core::mu. Those change once per
// connection or less, never per packet.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deadline_heap.h"
#include "path.h"
#include "platform/crypto/ed25519.h"
#include "platform/endpoint/endpoint.h"
#include "platform/quic/tls.h"
#include "platform/runtime/ring.h"
#include "relay.h"
#include "tls.h"
#include "udp_path.h"
#include "wait.h"

namespace platform::endpoint::detail {

using ReadResult = tl::expected<std::size_t, ReadError>;  // the bytes read
using WriteResult = tl::expected<void, WriteError>;
using StoppedResult = tl::expected<std::optional<std::uint64_t>, ConnectionLost>;
using ConnectResult = tl::expected<Connection, Error>;
using StreamResult = tl::expected<BiStream, Error>;

using platform::quic::now_ns;

inline constexpr const char* kLogTarget = "platform::endpoint";

// Connection ids we issue: the owning shard, two bytes that mark the id as ours, then random.
inline constexpr std::size_t kCidLen = 18;

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  CidKey() = default;
  CidKey(const std::uint8_t* bytes, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data.data(), bytes, n);
  }
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
  }
};

// Keyed per process: peers choose the ids of their first packets.
struct CidHash {
  std::size_t operator()(const CidKey& k) const;
};

struct Stream {
  std::int64_t id = -1;

  // Receive side: bytes the peer sent that no read has taken yet.
  runtime::Ring<std::vector<std::uint8_t>> rbuf;
  std::size_t rbuf_pos = 0;  // read position inside rbuf.front()
  std::size_t rbuf_size = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;
  std::shared_ptr<WaitOp<ReadResult>> read_op;
  std::span<std::uint8_t> read_target;
  std::size_t read_filled = 0;
  bool read_partial = false;    // read_some: done once any byte is in, or at the end
  std::int64_t arrival_ns = 0;  // kernel receive time of the datagram with the latest bytes

  // Send side: every byte stays here until acknowledged, ngtcp2 keeps pointers into it.
  runtime::Ring<std::vector<std::uint8_t>> sbuf;
  std::uint64_t sbuf_base = 0;   // stream offset of sbuf.front()[0]
  std::uint64_t written = 0;     // bytes queued in total
  std::uint64_t sent = 0;        // bytes handed to ngtcp2
  std::uint64_t acked = 0;       // contiguously acknowledged prefix
  std::uint64_t credit_end = 0;  // the peer's limit on the stream when last read; it only grows
  std::size_t send_chunk = 0;    // chunk holding offset `sent`
  std::size_t send_pos = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool fin_standalone = false;  // the FIN went out in a frame without data
  bool fin_frame_acked = false;
  bool fin_acked = false;  // the FIN and every byte before it
  std::optional<std::uint64_t> stop_code;
  std::shared_ptr<WaitOp<WriteResult>> write_op;
  std::uint64_t write_target = 0;
  std::vector<std::shared_ptr<WaitOp<StoppedResult>>> stopped_ops;

  bool closed = false;  // ngtcp2 forgot the stream

  bool has_unsent() const { return sent < written || (fin_queued && !fin_sent); }
};

enum class ConnState { handshaking, established, closing, draining, gone };

struct Core;
struct Shard;
struct ConnHandle;
struct Discovery;

// The ngtcp2 connection, its TLS session, the accepted protocols and the TLS checks' reason
// live in the shared base.
struct Conn : platform::quic::TlsConn, std::enable_shared_from_this<Conn> {
  Shard* shard = nullptr;
  bool is_server = false;
  Path* path = nullptr;
  Address local;
  Address remote;
  PeerHold remote_hold;  // while `remote` is a relayed peer

  DeadlineSlot deadline;  // in the shard's deadline heap

  ConnState state = ConnState::handshaking;
  std::vector<CidKey> cids;  // every id this connection is found by
  EndpointId remote_id{};
  bool remote_id_set = false;
  std::optional<EndpointId> expected_id;  // client: the id dialled
  std::optional<CloseReason> close_reason;

  // Copies that other threads may read; written on the shard.
  mutable std::mutex mirror_mu;
  Address remote_mirror;                     // guarded by mirror_mu
  std::optional<CloseReason> closed_mirror;  // guarded by mirror_mu

  bool counted_pending = false;    // counts against max_pending_incoming
  bool delivered = false;          // handed to the application as a Connection
  std::weak_ptr<ConnHandle> user;  // the handle shared by every user object of it

  std::shared_ptr<WaitOp<ConnectResult>> handshake_op;
  std::shared_ptr<WaitOp<StreamResult>> accept_bi_op;
  std::shared_ptr<WaitOp<StreamResult>> open_bi_op;
  std::vector<std::shared_ptr<WaitOp<CloseReason>>> closed_ops;

  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  runtime::Ring<std::int64_t> incoming_streams;  // opened by the peer, not yet accepted
  // Streams with data or FIN to send, in turn. Held, not looked up: a write takes the next one
  // with no search of `streams`, and queueing costs no allocation once the vector has room.
  std::vector<std::shared_ptr<Stream>> send_queue;

  std::vector<std::uint8_t> close_packet;  // resent while in the closing period
  std::uint32_t close_resends = 0;
  std::uint64_t linger_until = 0;  // end of the closing or draining period

  bool flush_queued = false;  // in the shard's list of connections to flush

  // A client dialling a direct address and a relay at once: its first packets go both ways,
  // and the first answer decides. ngtcp2 keeps seeing the direct path; while `via_alt` its
  // packets really travel the relay.
  Path* alt_path = nullptr;
  Address alt_remote;
  PeerHold alt_hold;
  bool via_alt = false;
  bool heard = false;  // a packet from the peer has arrived
  // Server: the id of the peer's first Initial, claimed endpoint-wide so copies of it that
  // come by another way reach this connection.
  std::optional<CidKey> initial_dcid;

  std::shared_ptr<Stream> find_stream(std::int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  // Where `s` waits in the send queue, or the queue's end.
  std::vector<std::shared_ptr<Stream>>::iterator queued(const Stream* s) {
    return std::find_if(send_queue.begin(), send_queue.end(),
                        [s](const std::shared_ptr<Stream>& q) { return q.get() == s; });
  }
};

struct ConnHandle {
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  ~ConnHandle();
};

// A datagram that arrived at another shard's socket for a connection of this one.
struct Forwarded {
  std::size_t path_index;
  Address remote;
  std::vector<std::uint8_t> bytes;
  // A new peer's admitted Initial whose connection is to open on the receiving shard, with the
  // original destination id of its Retry token, if it had one.
  bool placed = false;
  std::optional<ngtcp2_cid> retried_from;
};

// Datagrams other threads hand to a shard: from another shard's socket (a peer whose address
// changed lands on another socket) and from relay connections. Producers add under `mu`; the
// shard takes everything in one drain, posted once per batch.
struct Handover {
  // Relayed datagrams are held within kMaxRelayed: a relay delivering faster than the shard
  // reads loses datagrams, as a full socket buffer would.
  static constexpr std::size_t kMaxRelayed = 4 << 20;
  static constexpr std::size_t relayed_cost(std::size_t packets, std::size_t bytes) {
    return bytes + packets * sizeof(RelayInbound);
  }

  std::mutex mu;  // guards every field below
  std::vector<Forwarded> forwarded;
  std::vector<RelayInbound> relayed;
  std::vector<std::uint8_t> relayed_bytes;
  std::size_t relayed_peak = 0;  // the most `relayed` held
  std::uint64_t relayed_dropped = 0;
  bool posted = false;  // a drain is on its way to the shard

  // Under mu. True when the caller is the one to post the drain.
  bool claim_drain_locked() { return !std::exchange(posted, true); }
  // Into the relayed datagrams, or dropped when they are full.
  void add_relayed_locked(std::uint16_t relay, std::uint32_t peer,
                          std::span<const std::uint8_t> data);
  // A relay connection's whole batch; taken by swapping when nothing is waiting.
  void add_relayed_batch_locked(std::vector<RelayInbound>& packets,
                                std::vector<std::uint8_t>& bytes);

 private:
  void note_peak_locked() {
    relayed_peak = std::max(relayed_peak, relayed_cost(relayed.size(), relayed_bytes.size()));
  }
};

// One shard of the endpoint. Its public part is what the endpoint, the stream halves, the
// paths, the relay clients and the ngtcp2 callbacks call; each group names the file that
// defines it (input.cc, flush.cc, open.cc, stream.cc, deadlines.cc, closing.cc; the strand's
// execute is in endpoint.cc).
struct Shard : Serializer, std::enable_shared_from_this<Shard> {
  Shard(Core* owner, std::size_t i, asio::any_io_executor ex)
      : core(owner), index(i), strand(asio::make_strand(ex)), timer(strand) {}

  // ---- Where it runs.
  Core* core = nullptr;  // owns the shard; every handler posted here keeps the core alive
  std::size_t index = 0;
  asio::strand<asio::any_io_executor> strand;

  bool on_shard() const { return strand.running_in_this_thread(); }
  void execute(std::function<void()> fn) override;
  asio::any_io_executor executor() const override { return strand; }
  // Runs `fn` on the shard: now when called there, else posted once.
  template <typename F>
  void run(F&& fn);

  // ---- Paths and packet input (input.cc).
  std::vector<std::unique_ptr<UdpPath>> paths;
  // The kernel's receive time of the datagram being read, when the endpoint keeps them.
  std::int64_t arrival_ns = 0;
  Handover handover;

  // A datagram of UDP path `path_index` (the same index on every shard).
  void on_datagram(std::size_t path_index, const Address& remote,
                   std::span<const std::uint8_t> data, bool forwarded) {
    on_packet(paths[path_index].get(), path_index, remote, data, forwarded);
  }
  // Everything other threads handed over, then one flush.
  void drain_inbox();
  // The path of relay `relay`, made when first used.
  RelayPath* relay_path(std::uint16_t relay);

  // ---- Output (flush.cc).
  // Writes what the connection has to send into the outbox, and sends the outbox.
  void flush(const std::shared_ptr<Conn>& c) {
    write_packets(c);
    send_outbox();
  }
  // After a batch of input: every connection that has something to send sends it.
  void flush_pending();
  // A flush of `c` on a later turn of the shard, one post for all connections asking.
  void schedule_flush(const std::shared_ptr<Conn>& c);

  // ---- Connections (open.cc, closing.cc; the handles in stream.cc).
  tl::expected<std::shared_ptr<Conn>, Error> new_client_conn(Path* path, const Address& remote,
                                                             const EndpointId& expected,
                                                             const std::string& alpn);
  void on_handshake_completed(const std::shared_ptr<Conn>& c);
  void new_cid(ngtcp2_cid& cid);
  void register_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid);
  void unregister_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid);
  void close_conn(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason);
  Connection make_connection(const std::shared_ptr<Conn>& c);
  Incoming make_incoming(const std::shared_ptr<Conn>& c);

  // ---- Streams (stream.cc).
  std::shared_ptr<Stream> add_stream(const std::shared_ptr<Conn>& c, std::int64_t id);
  void pump_read(const std::shared_ptr<Conn>& c, Stream& s);
  void pump_write(Stream& s);
  void check_stopped(Stream& s);
  void queue_send(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s);
  void deliver_accept_bi(const std::shared_ptr<Conn>& c);
  void deliver_open_bi(const std::shared_ptr<Conn>& c);

  // ---- The endpoint's close, per shard (closing.cc).
  bool closed = false;  // the endpoint is closing
  void begin_close();
  void abort();

  // ---- Counters, read from any thread.
  // Connections that live here or are on their way here (counted when placed); new peers go
  // to the shard with the fewest, so that no thread carries more than its share of the fan-out.
  std::atomic<std::size_t> hosted{0};
  std::atomic<std::uint64_t> forwarded_in{0};
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> deadlines_expired{0};  // connections the timer found due

 private:
  // Packet input: routing by connection id, admission of new peers, hand-over to the shard
  // that owns a connection. `path_index` names a UDP path, or is kRelayPathIndex.
  static constexpr std::size_t kRelayPathIndex = SIZE_MAX;
  void on_packet(Path* p, std::size_t path_index, const Address& remote,
                 std::span<const std::uint8_t> data, bool forwarded);
  void read_packet(const std::shared_ptr<Conn>& c, const Address& local, const Address& remote,
                   std::span<const std::uint8_t> data);
  // Whether an Initial may open a connection: nothing when it is dropped or answered with a
  // Retry, else the original destination id its Retry token carried (if any).
  std::optional<std::optional<ngtcp2_cid>> admit_initial(Path* path, const Address& remote,
                                                         const ngtcp2_pkt_hd& hd);
  void send_retry(Path* path, const Address& remote, const ngtcp2_pkt_hd& hd);
  void forward_to(Shard& owner, std::size_t path_index, const Address& remote,
                  std::span<const std::uint8_t> data);
  void hand_over(Shard& owner, Forwarded f);
  void forward_relayed(Shard& owner, const Address& remote, std::span<const std::uint8_t> data);
  // Where a new peer's connection opens: here, unless another shard hosts fewer by more than
  // one.
  Shard& place_incoming();
  // The connection of an Initial another shard admitted and placed here.
  void open_placed(Forwarded& f);
  // Holds the relayed peer of `remote` in its relay's index; empty for any other address.
  PeerHold hold_relayed(const Address& remote);

  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;             // every live connection of this shard
  std::vector<std::unique_ptr<RelayPath>> relay_paths;  // by relay index
  std::vector<RelayInbound> relay_batch;                // the hand-over being drained
  std::vector<std::uint8_t> relay_batch_bytes;

  // Opening. `retried_from` is the original destination id of a peer that came back with a
  // valid Retry token. Its place among the pending connections was taken when it was admitted;
  // a failure gives it back.
  std::shared_ptr<Conn> new_server_conn(Path* path, const Address& local, const Address& remote,
                                        const ngtcp2_pkt_hd& hd,
                                        const std::optional<ngtcp2_cid>& retried_from);
  void set_remote(Conn& c, const Address& remote);
  BiStream make_bistream(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s);

  // Output. Packets written by flushes are sent together by send_outbox: one system call per
  // batch rather than per connection.
  void write_packets(const std::shared_ptr<Conn>& c);
  void queue_packet(Conn& c, const ngtcp2_path& path, std::size_t offset, std::size_t n);
  void follow_peer_path(Conn& c);
  void send_outbox();
  // The path whose local address is `local` (ngtcp2 names paths by their addresses).
  Path* path_for_local(const ngtcp2_addr& local, Path* fallback);
  // A datagram of the connection sent at once, on the way its packets really travel.
  void send_now(Conn& c, std::span<const std::uint8_t> datagram);

  // The outbox's bytes, taken once and never zeroed: every packet is written over its room.
  std::unique_ptr<std::uint8_t[]> out_bytes;
  std::size_t out_used = 0;
  std::vector<Path::Outgoing> out_packets;
  std::vector<Path*> out_paths;  // the path of each packet, beside it
  // Connections with work to send, flushed once per drain of the sockets or of the posts.
  std::vector<std::shared_ptr<Conn>> to_flush;
  std::vector<std::shared_ptr<Conn>> flush_spare;  // the last round's list, kept for its room
  bool flush_posted = false;
  void queue_flush(const std::shared_ptr<Conn>& c) {
    if (c->flush_queued) return;
    c->flush_queued = true;
    to_flush.push_back(c);
  }

  // Deadlines: one timer for every connection of the shard.
  // `drained_at`: when a write that found nothing more to send ran (0: none just did).
  void arm_timer(const std::shared_ptr<Conn>& c, std::uint64_t drained_at = 0);
  void set_deadline(Conn& c, std::uint64_t deadline);
  void rearm();
  void on_shard_timer();
  void on_timer(const std::shared_ptr<Conn>& c);

  DeadlineHeap<Conn, &Conn::deadline> deadlines;
  asio::steady_timer timer;
  std::uint64_t armed_at = UINT64_MAX;
  bool rearm_posted = false;

  // Closing.
  void handle_liberr(const std::shared_ptr<Conn>& c, int rv);
  void start_closing(const std::shared_ptr<Conn>& c, const ngtcp2_connection_close_error& cc,
                     CloseReason reason);
  void enter_draining(const std::shared_ptr<Conn>& c);
  void fail_conn(const std::shared_ptr<Conn>& c, CloseReason reason);  // ended, wake everyone
  void remove_conn(const std::shared_ptr<Conn>& c);
};

struct Core : Serializer, std::enable_shared_from_this<Core> {
  asio::any_io_executor ex;  // bind's executor: endpoint-wide waits complete from here
  EndpointId id{};
  Limits limits;
  std::vector<std::string> alpns;
  std::vector<RelayEntry> relays;
  std::function<std::vector<TransportAddr>(std::vector<TransportAddr>)> advertise;
  // Asks relays for our reflexive addresses (discovery.h); set once at bind, if at all.
  std::shared_ptr<Discovery> discovery;
  std::unique_ptr<TlsIdentity> tls;
  bool trace_ngtcp2 = false;
  std::optional<platform::crypto::Ed25519KeyPair> key;  // proves our id to relays
  std::array<std::uint8_t, 2> cid_mark{};  // marks connection ids as issued by this endpoint
  // Keys the Retry tokens; it lives as long as the endpoint, as do the tokens it made.
  std::array<std::uint8_t, 32> retry_secret{};
  std::vector<std::shared_ptr<Shard>> shards;
  std::atomic<std::size_t> next_dial_shard{0};

  std::mutex mu;  // guards everything below
  std::deque<std::shared_ptr<Conn>> accept_queue;
  std::shared_ptr<WaitOp<std::optional<Incoming>>> accept_op;
  std::size_t pending_incoming = 0;
  std::size_t live_conns = 0;  // over every shard
  bool closed = false;
  std::vector<std::shared_ptr<WaitOp<bool>>> idle_ops;  // close(): waiting for no connections
  AddressRecord record;
  std::uint64_t record_version = 1;
  std::vector<std::shared_ptr<WaitOp<std::optional<AddressRecord>>>> record_ops;
  // Initial connection ids of incoming connections still alive, and their shards.
  std::unordered_map<CidKey, std::size_t, CidHash> initial_owner;

  std::mutex relay_mu;  // guards relay_clients
  // The relays in use, by index; the home relay (first of Options::relays) is index 0.
  std::vector<std::shared_ptr<RelayClient>> relay_clients;

  explicit Core(asio::any_io_executor executor) : ex(std::move(executor)) {}

  void execute(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    fn();
  }
  asio::any_io_executor executor() const override { return ex; }

  // Under mu.
  void offer_incoming(const std::shared_ptr<Conn>& c);  // to accept() or the accept queue
  void check_idle();
  void set_record(AddressRecord rec);
  // Not under mu.
  void set_home_relay(const std::string& url, bool up);
  std::shared_ptr<RelayClient> relay_client(std::uint16_t index);
  // The relay of `url`, connected from now on if it was not yet.
  tl::expected<std::shared_ptr<RelayClient>, std::string> relay_for(std::string_view url,
                                                                    bool home = false);
  // Not under mu: every shard closes its connections / drops everything.
  void begin_close();
  void abort();
};

struct EndpointHandle {
  std::shared_ptr<Core> core;
  ~EndpointHandle();
};

template <typename F>
void Shard::run(F&& fn) {
  if (on_shard()) {
    fn();
    return;
  }
  asio::post(strand, std::forward<F>(fn));
}

}  // namespace platform::endpoint::detail
