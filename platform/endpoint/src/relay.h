// Relay paths. An endpoint keeps one connection per relay it uses (the home relay from bind,
// others when a dial names them) and runs it on a strand of its own. Each (relay, peer key)
// pair is shown to ngtcp2 as an IPv6 address in a unique-local /96 that no socket of ours
// uses: the port says which relay, the last 32 bits which peer, so ngtcp2's path handling
// works on relayed paths unchanged.
//
// Shards hand a round's datagrams to the relay connection in one locked append and at most one
// post; the relay connection hands what one read brought to each shard the same way.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "path.h"
#include "platform/crypto/short_hash.h"
#include "platform/endpoint/endpoint.h"
#include "platform/relay/protocol.h"

namespace platform::endpoint::detail {

struct Core;

using RelayKey = platform::relay::Key;

// Where a relay URL says to connect, checked: https anywhere, plain http only to a loopback
// address.
struct RelayTarget {
  std::string url;   // canonical text: the relay's identity within an endpoint
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  bool tls = true;
  bool host_is_ip = false;
  std::string authority;  // the Host header
};
tl::expected<RelayTarget, std::string> parse_relay_url(std::string_view text);

// The relay's answer to the upgrade request, as much of it as has arrived: nothing while its
// head is incomplete, the offset of the first frame once a whole 101 head is in, or why the
// relay did not upgrade (a head past its bound included).
tl::expected<std::optional<std::size_t>, std::string> read_upgrade_response(
    std::string_view received);

// The synthetic addresses of relayed peers. Peer 0 is the relay path's own local address.
Address relay_address(std::uint16_t relay, std::uint32_t peer);
// The relay and peer of a synthetic address; nothing for any other address.
std::optional<std::pair<std::uint16_t, std::uint32_t>> relay_address_parts(const sockaddr* sa,
                                                                           socklen_t len);
inline bool is_relay_address(const Address& a) {
  return relay_address_parts(a.sa(), a.len).has_value();
}

// A relayed datagram waiting in a shard's inbox; its bytes are in the inbox's buffer.
struct RelayInbound {
  std::uint16_t relay;
  std::uint32_t peer;
  std::uint32_t offset;
  std::uint32_t len;
};

struct RelayStats {
  std::uint64_t sent = 0;        // datagrams framed for the relay
  std::uint64_t received = 0;    // datagrams the relay delivered
  std::uint64_t dropped = 0;     // datagrams dropped: no relay connection or its queue full
  std::size_t peers = 0;         // keys in the peer index
  std::size_t pending_peak = 0;  // the most bytes ever waiting for the relay connection
};

// Keyed: a relay chooses the source keys it sends us, so it could pick colliding ones.
struct KeyHash {
  std::size_t operator()(const RelayKey& k) const {
    return static_cast<std::size_t>(platform::crypto::short_hash(k));
  }
};

// The peers of one relay connection by number: the number is what a peer's synthetic address
// carries. A key stays while a connection holds it (one live or in its handshake); a key
// nobody holds stays while it has traffic, at most kMaxQuietPeers of them, the longest quiet
// going first, none quiet for longer than kQuietExpiry. A number is a slot and the slot's
// generation, so an address left over from a key that went never reaches the key that took
// its slot. Not thread-safe: its relay client guards it.
class PeerIndex {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxQuietPeers = 4096;
  static constexpr Clock::duration kQuietExpiry = std::chrono::seconds(30);

  explicit PeerIndex(std::size_t max_quiet = kMaxQuietPeers, Clock::duration expiry = kQuietExpiry);

  // The number of `key`, given it now if it has none; nothing when every slot is held.
  std::optional<std::uint32_t> find_or_add(const RelayKey& key, Clock::time_point now);
  // The key numbered `peer`, which has traffic; nullptr for a number no longer given.
  const RelayKey* key_of(std::uint32_t peer, Clock::time_point now);
  // Keeps `peer` until release(); false for a number no longer given.
  bool hold(std::uint32_t peer);
  void release(std::uint32_t peer, Clock::time_point now);
  // Forgets the keys nobody holds that are quiet for too long, or all of them.
  void expire(Clock::time_point now);
  void drop_unheld();

  std::size_t size() const { return by_key_.size(); }
  std::size_t quiet() const { return quiet_; }

 private:
  static constexpr unsigned kSlotBits = 20;
  static constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
  struct Entry {
    RelayKey key{};
    std::uint32_t peer = 0;  // 0 while the slot is free
    std::uint32_t generation = 0;
    std::uint32_t holds = 0;
    std::uint32_t prev = 0;  // the quiet list, while nobody holds it
    std::uint32_t next = 0;
    Clock::time_point last{};
  };
  Entry* live(std::uint32_t peer);
  void link_front(std::uint32_t slot);
  void unlink(std::uint32_t slot);
  void forget(std::uint32_t slot);

  const std::size_t max_quiet_;
  const Clock::duration expiry_;
  // By slot. Entry 0 heads the quiet list: next is the latest heard, prev the longest quiet.
  std::vector<Entry> entries_ = std::vector<Entry>(1);
  std::vector<std::uint32_t> free_;
  std::unordered_map<RelayKey, std::uint32_t, KeyHash> by_key_;  // to the slot
  std::size_t quiet_ = 0;
};

class RelayClient;

// A relayed peer kept in its relay's index for as long as this lives. A connection holds one
// for each relayed address it uses, so its peer's key is never forgotten under it.
class PeerHold {
 public:
  PeerHold() = default;
  PeerHold(PeerHold&& o) noexcept
      : client_(std::move(o.client_)), peer_(std::exchange(o.peer_, 0)) {}
  PeerHold& operator=(PeerHold&& o) noexcept;
  ~PeerHold() { reset(); }
  void reset();
  explicit operator bool() const { return client_ != nullptr; }
  std::uint32_t peer() const { return peer_; }

 private:
  friend class RelayClient;
  PeerHold(std::shared_ptr<RelayClient> client, std::uint32_t peer)
      : client_(std::move(client)), peer_(peer) {}
  std::shared_ptr<RelayClient> client_;
  std::uint32_t peer_ = 0;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // What may wait for the relay connection: beyond it datagrams are dropped and QUIC resends.
  static constexpr std::size_t kMaxPending = 4 << 20;

  RelayClient(Core& core, std::uint16_t index, RelayTarget target, bool home);

  // Runs the connection, reconnecting with backoff, until stop(); holds `core` until then.
  void start(std::shared_ptr<Core> core);
  void stop();

  std::uint16_t index() const { return index_; }
  const std::string& url() const { return target_.url; }
  bool accepted() const;

  // Holds `key` in the peer index, numbered as its synthetic address says; empty when the
  // index is full of held keys.
  PeerHold hold(const RelayKey& key);
  // Holds the peer numbered `peer`; empty for a number no longer given.
  PeerHold hold(std::uint32_t peer);

  // From any shard: frames the datagrams for the relay. Dropped while no connection is
  // accepted, beyond what may wait for it.
  void send(const Address& to, std::span<const std::uint8_t> datagram);
  void send_batch(const std::uint8_t* base, std::span<const Path::Outgoing> packets);

  RelayStats stats() const;

 private:
  struct Stream;
  asio::awaitable<void> run(std::shared_ptr<Core> core, std::shared_ptr<RelayClient> self);
  asio::awaitable<tl::expected<void, std::string>> session(Stream& stream);
  asio::awaitable<void> watchdog(std::shared_ptr<Stream> stream, std::shared_ptr<RelayClient> self);
  void append_locked(const RelayKey& key, std::span<const std::uint8_t> datagram);
  void kick_locked();
  void write_more();
  void set_up(bool up);
  void deliver_locked(std::span<const std::uint8_t> payload, PeerIndex::Clock::time_point now);
  void pong_locked(std::span<const std::uint8_t> ping);
  void hand_over();
  friend class PeerHold;
  void release(std::uint32_t peer);

  Core& core_;
  const std::uint16_t index_;
  const RelayTarget target_;
  const bool home_;
  asio::strand<asio::any_io_executor> strand_;
  // HTTPS relays only: loading the trust store costs milliseconds and most of a megabyte.
  std::optional<asio::ssl::context> tls_context_;

  // On the strand.
  std::shared_ptr<Stream> stream_;
  std::vector<std::uint8_t> writing_;
  bool write_active_ = false;
  bool writing_pong_ = false;  // writing_ holds a Pong
  struct Staged {
    std::vector<std::uint8_t> bytes;
    std::vector<RelayInbound> packets;
  };
  std::vector<Staged> staged_;  // per shard, for one read's datagrams
  std::unique_ptr<asio::steady_timer> backoff_timer_;

  mutable std::mutex mu_;  // guards everything below
  bool stopped_ = false;
  bool up_ = false;  // ServerAccepted seen on the live connection
  bool connecting_ = false;
  std::vector<std::uint8_t> pending_;  // frames for the relay, not yet written
  // A relay that pings faster than it reads gets one Pong at a time: a Pong waits in pending_
  // or is being written, and Pings meanwhile go unanswered.
  bool pong_pending_ = false;
  bool kick_posted_ = false;
  PeerIndex peers_;
  RelayStats stats_;
  std::atomic<std::uint64_t> received_{0};
};

// One relay connection as seen by a shard.
class RelayPath final : public Path {
 public:
  explicit RelayPath(std::shared_ptr<RelayClient> client)
      : client_(std::move(client)), local_(relay_address(client_->index(), 0)) {}
  const Address& local() const override { return local_; }
  void send(const Address& remote, std::span<const std::uint8_t> datagram) override {
    if (!closed_) client_->send(remote, datagram);
  }
  void send_batch(const std::uint8_t* base, std::span<const Outgoing> packets) override {
    if (!closed_) client_->send_batch(base, packets);
  }
  void close() override { closed_ = true; }
  RelayClient& client() { return *client_; }

 private:
  std::shared_ptr<RelayClient> client_;
  Address local_;
  bool closed_ = false;
};

}  // namespace platform::endpoint::detail
