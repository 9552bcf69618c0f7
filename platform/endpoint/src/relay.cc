// The relay client: the HTTP(S) upgrade, the key proof, the frame loop and reconnecting; and the
// synthetic addresses of relayed peers.
#include "relay.h"

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core.h"
#include "platform/log/log.h"
#include "platform/url/url.h"

namespace platform::endpoint::detail {
namespace {

namespace proto = platform::relay;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "platform::endpoint::relay";
// Limit on a response whose blank line has not arrived yet: at 16,384 bytes the client still waits
// for more, one byte further is an error.
constexpr std::size_t kMaxResponseHead = 16 * 1024;
// Covers an attempt from resolving the host to the relay's acceptance, because session moves the
// stream's deadline only after that.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kSilenceTimeout = std::chrono::seconds(45);
// After failed attempts in a row the waits are 1, 2, 4, 8, 16, 30 and again 30 seconds: run
// doubles the value and caps it.
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// fd76:6f72:6e72:656c:6179::/96, then the peer; the port is the relay's index plus one.
constexpr std::array<std::uint8_t, 12> kPrefix = {0xfd, 0x76, 0x6f, 0x72, 0x6e, 0x72,
                                                  0x65, 0x6c, 0x61, 0x79, 0x00, 0x00};

// Works on address literals only: make_address does no lookup, so "localhost" gives an error and
// counts as not loopback.
bool is_loopback(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Case-insensitive search for value inside a header's value. The key begins with the line break
// before the header, so the status line cannot match and "x-upgrade:" is not taken for "upgrade:".
// A repeated header is examined at each occurrence.
bool header_has(std::string_view head, std::string_view name, std::string_view value) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string text = lower(head);
  const std::string key = "\r\n" + lower(name) + ":";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t end = text.find("\r\n", at + key.size());
    if (text.substr(at + key.size(), end - at - key.size()).find(lower(value)) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Has three outcomes: an error, an empty optional when more bytes are needed, or the offset of the
// first byte after the head. The caller passes everything received so far each time. If the blank
// line starts at 120, the result is 124, and bytes from there on already belong to the first
// frames.
tl::expected<std::optional<std::size_t>, std::string> read_upgrade_response(
    std::string_view received) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (received.size() > kMaxResponseHead) {
      return tl::unexpected(std::string("response head too large"));
    }
    return std::nullopt;
  }
  const std::string_view status = received.substr(0, received.find("\r\n"));
  // The head is cut at end + 2, which leaves out the blank line but keeps the line break that
  // closes the last header.
  if (!status.starts_with("HTTP/1.1 101") ||
      !header_has(received.substr(0, end + 2), "upgrade", proto::kUpgradeProtocol)) {
    return tl::unexpected("the relay did not upgrade: " + std::string(status));
  }
  return end + 4;
}

tl::expected<RelayTarget, std::string> parse_relay_url(std::string_view text) {
  auto parsed = platform::url::Url::parse(text);
  if (!parsed) {
    return tl::unexpected("invalid relay URL \"" + std::string(text) +
                          "\": " + std::string(platform::url::message(parsed.error())));
  }
  RelayTarget t;
  t.url = parsed->text();
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return tl::unexpected("relay URL " + t.url + " must use https (or http to a loopback address)");
  }
  t.tls = parsed->scheme() == "https";
  const auto kind = parsed->host_kind();
  t.host_is_ip = kind == platform::url::HostKind::Ipv4 || kind == platform::url::HostKind::Ipv6;
  t.host = parsed->host();
  // An IPv6 host comes in brackets: "[::1]" becomes "::1" for resolving and certificate checks,
  // while authority keeps the brackets for the Host header.
  if (kind == platform::url::HostKind::Ipv6 && t.host.size() >= 2) {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return tl::unexpected("relay URL " + t.url + " has no host");
  auto port = parsed->port_or_known_default();
  if (!port || *port == 0) return tl::unexpected("relay URL " + t.url + " has no usable port");
  t.port = *port;
  t.authority = parsed->host();
  // The port appears in authority only when the URL states one; t.port is set either way.
  if (parsed->port()) t.authority += ":" + std::to_string(*parsed->port());
  if (!t.tls && !(t.host_is_ip && is_loopback(t.host))) {
    return tl::unexpected("plain HTTP relay URL " + t.url +
                          " refused: only a loopback address may be reached without TLS");
  }
  return t;
}

// Packs relay index and peer number into an IPv6 socket address, so that ngtcp2 can treat a
// relayed peer like one reached over UDP. Relay 2 and peer 0x01020304 give port 3 and an address
// ending in 01 02 03 04. The index must stay below 65535, or the port wraps to 0, which
// relay_address_parts rejects.
Address relay_address(std::uint16_t relay, std::uint32_t peer) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(relay + 1));
  std::memcpy(sa.sin6_addr.s6_addr, kPrefix.data(), kPrefix.size());
  const std::uint32_t be = htonl(peer);
  std::memcpy(sa.sin6_addr.s6_addr + kPrefix.size(), &be, sizeof be);
  Address a;
  std::memcpy(&a.storage, &sa, sizeof sa);
  a.len = sizeof sa;
  return a;
}

// The inverse of relay_address. An ordinary address gives an empty result, which is how callers
// tell relayed peers from others. Port 3 gives back relay 2.
std::optional<std::pair<std::uint16_t, std::uint32_t>> relay_address_parts(const sockaddr* sa,
                                                                           socklen_t len) {
  if (sa->sa_family != AF_INET6 || len < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return std::nullopt;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (std::memcmp(in6->sin6_addr.s6_addr, kPrefix.data(), kPrefix.size()) != 0) return std::nullopt;
  const std::uint16_t port = ntohs(in6->sin6_port);
  if (port == 0) return std::nullopt;
  std::uint32_t be;
  std::memcpy(&be, in6->sin6_addr.s6_addr + kPrefix.size(), sizeof be);
  return std::make_pair(static_cast<std::uint16_t>(port - 1), ntohl(be));
}

PeerIndex::PeerIndex(std::size_t max_quiet, Clock::duration expiry)
    : max_quiet_(max_quiet), expiry_(expiry) {}

// A peer number holds its slot in the low bits and the slot's generation above them. Comparing the
// whole number rejects one given out before the slot was reused. Slot 0 is the head of the quiet
// list and belongs to no peer.
PeerIndex::Entry* PeerIndex::live(std::uint32_t peer) {
  const std::uint32_t slot = peer & kSlotMask;
  if (slot == 0 || slot >= entries_.size() || entries_[slot].peer != peer) return nullptr;
  return &entries_[slot];
}

// The quiet list is a ring through entries_[0], whose next is the most recently used slot and
// whose prev is the least recently used. It holds the entries with no holds, and quiet_ is its
// length. Linking slot 5 into an empty ring sets both links of slot 5 to 0 and both links of slot
// 0 to 5.
void PeerIndex::link_front(std::uint32_t slot) {
  Entry& e = entries_[slot];
  e.prev = 0;
  e.next = entries_[0].next;
  entries_[e.next].prev = slot;
  entries_[0].next = slot;
  ++quiet_;
}

// The entry must be on the quiet list. Its own links are left stale, so the caller has to relink
// it, hold it or free it.
void PeerIndex::unlink(std::uint32_t slot) {
  Entry& e = entries_[slot];
  entries_[e.prev].next = e.next;
  entries_[e.next].prev = e.prev;
  --quiet_;
}

// For quiet entries only, as unlink needs the entry on the list. Setting peer to 0 makes live
// reject the old number, and the generation is kept so that the slot's next user gets a different
// one.
void PeerIndex::forget(std::uint32_t slot) {
  Entry& e = entries_[slot];
  unlink(slot);
  by_key_.erase(e.key);
  e.peer = 0;
  free_.push_back(slot);
}

// Returns the number for a key, giving it one if it is new, and marks the key as just used. A new
// entry starts out quiet, so it can be evicted until hold is called on it. The result is empty
// when all slots are taken by held entries.
std::optional<std::uint32_t> PeerIndex::find_or_add(const RelayKey& key, Clock::time_point now) {
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    Entry& e = entries_[it->second];
    // Held entries are not on the quiet list, so only quiet ones move to its front.
    if (e.holds == 0) {
      unlink(it->second);
      link_front(it->second);
    }
    e.last = now;
    return e.peer;
  }
  // The longest quiet key makes room; a held one never does.
  if (quiet_ > 0 && (quiet_ >= max_quiet_ || (free_.empty() && entries_.size() > kSlotMask))) {
    forget(entries_[0].prev);
  }
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else if (entries_.size() <= kSlotMask) {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    return std::nullopt;
  }
  Entry& e = entries_[slot];
  e.key = key;
  // The generation is kept to the bits above the slot and wraps round there. Were kSlotBits 20,
  // generation 1 in slot 5 would give 0x100005. A peer number is not 0 even after a wrap, because
  // slots start at 1.
  e.generation = (e.generation + 1) & (UINT32_MAX >> kSlotBits);
  e.peer = (e.generation << kSlotBits) | slot;
  e.holds = 0;
  e.last = now;
  link_front(slot);
  by_key_.emplace(key, slot);
  return e.peer;
}

// Counts as a use, so sending to a quiet peer keeps it from being the next evicted. The pointer
// leads into entries_, so use it under the same lock and before the index is changed.
const RelayKey* PeerIndex::key_of(std::uint32_t peer, Clock::time_point now) {
  Entry* e = live(peer);
  if (e == nullptr) return nullptr;
  if (e->holds == 0) {
    const std::uint32_t slot = peer & kSlotMask;
    unlink(slot);
    link_front(slot);
  }
  e->last = now;
  return &e->key;
}

bool PeerIndex::hold(std::uint32_t peer) {
  Entry* e = live(peer);
  if (e == nullptr) return false;
  // The first hold takes the entry off the quiet list, out of reach of eviction and expiry;
  // further holds just count.
  if (e->holds++ == 0) unlink(peer & kSlotMask);
  return true;
}

void PeerIndex::release(std::uint32_t peer, Clock::time_point now) {
  Entry* e = live(peer);
  // A number no longer live, or one without holds, is ignored. Only the last release goes on to
  // make the entry quiet again.
  if (e == nullptr || e->holds == 0 || --e->holds > 0) return;
  e->last = now;
  link_front(peer & kSlotMask);
  // Returning to the list can exceed the limit: with a limit of 2 and two quiet keys already
  // there, this one makes three and the oldest is forgotten.
  if (quiet_ > max_quiet_) forget(entries_[0].prev);
}

// The list is in order of last use, because an entry's time is renewed when it goes to the front.
// The scan can therefore stop at the first entry that is young enough.
void PeerIndex::expire(Clock::time_point now) {
  while (quiet_ > 0 && now - entries_[entries_[0].prev].last > expiry_) {
    forget(entries_[0].prev);
  }
}

// Held entries keep their numbers, so the addresses that live connections use remain valid across
// a reconnect.
void PeerIndex::drop_unheld() {
  while (quiet_ > 0) forget(entries_[0].prev);
}

// Gives up its own hold before taking over the other's, and leaves the source empty so that one
// hold is released once. The self-check stops an object from releasing what it is about to keep.
PeerHold& PeerHold::operator=(PeerHold&& o) noexcept {
  if (this != &o) {
    reset();
    client_ = std::move(o.client_);
    peer_ = std::exchange(o.peer_, 0);
  }
  return *this;
}

// Does nothing on an empty hold. RelayClient::release locks the client's mu_, so a hold must not
// be dropped by code that already has that lock.
void PeerHold::reset() {
  if (!client_) return;
  client_->release(peer_);
  client_.reset();
  peer_ = 0;
}

// One connection attempt's byte stream: plain TCP or TLS over it.
struct RelayClient::Stream {
  // session creates one of these two once the host is resolved; until then both are null and
  // socket() must not be called.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;
  // Read by the watchdog and moved forward by session, both on the strand, so it needs no lock.
  Clock::time_point deadline = Clock::now() + kHandshakeTimeout;
  bool closed = false;
  bool timed_out = false;

  explicit Stream(asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  // Can be called repeatedly. Cancelling the timer wakes the watchdog, which then sees closed and
  // ends; closing the socket makes a waiting read or write fail, and that ends the session.
  void close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    if (!plain && !tls) return;  // still resolving: no socket yet
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec) {
    if (tls)
      co_return co_await tls->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await plain->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(asio::const_buffer b, boost::system::error_code& ec) {
    if (tls) {
      co_await asio::async_write(*tls, b, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(*plain, b, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// The shards must exist by now: staged_ gets one entry for each, and deliver_locked and hand_over
// index it by shard number.
RelayClient::RelayClient(Core& core, std::uint16_t index, RelayTarget target, bool home)
    : core_(core),
      index_(index),
      target_(std::move(target)),
      home_(home),
      strand_(asio::make_strand(core.ex)),
      staged_(core.shards.size()) {
  if (!target_.tls) return;
  tls_context_.emplace(asio::ssl::context::tls_client);
  // The system's trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR first.
  boost::system::error_code ec;
  tls_context_->set_default_verify_paths(ec);
  tls_context_->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls_context_->native_handle(), TLS1_2_VERSION);
}

// The coroutine owns references to the core and to this client, so both live until run returns,
// which it does once stop has been called.
void RelayClient::start(std::shared_ptr<Core> core) {
  asio::co_spawn(strand_, run(std::move(core), shared_from_this()), asio::detached);
}

void RelayClient::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    pending_.clear();
  }
  // The socket and timers belong to the strand, so closing is posted there. run does not suspend
  // between checking stopped_ and setting stream_, nor between its later check and the back-off
  // wait. This handler therefore finds whatever run is waiting on.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stream_) self->stream_->close();
    if (self->backoff_timer_) self->backoff_timer_->cancel();
  });
}

bool RelayClient::accepted() const {
  std::lock_guard lock(mu_);
  return up_;
}

RelayStats RelayClient::stats() const {
  std::lock_guard lock(mu_);
  auto s = stats_;
  // received_ is an atomic kept apart from stats_, so it is copied in here.
  s.received = received_.load(std::memory_order_relaxed);
  s.peers = peers_.size();
  return s;
}

// Takes a key not heard from before and gives it a number. Finding and holding happen under one
// lock, so the entry cannot be evicted in between. The hold is empty when no slot can be had.
PeerHold RelayClient::hold(const RelayKey& key) {
  std::lock_guard lock(mu_);
  auto peer = peers_.find_or_add(key, Clock::now());
  if (!peer || !peers_.hold(*peer)) return {};
  return PeerHold(shared_from_this(), *peer);
}

// Works only for a number still in the index; a forgotten one gives an empty hold and is not added
// again.
PeerHold RelayClient::hold(std::uint32_t peer) {
  std::lock_guard lock(mu_);
  if (!peers_.hold(peer)) return {};
  return PeerHold(shared_from_this(), peer);
}

void RelayClient::release(std::uint32_t peer) {
  std::lock_guard lock(mu_);
  peers_.release(peer, Clock::now());
}

// Queues a datagram whole or counts it as dropped. Datagrams are accepted while an attempt is
// under way, and set_up(true) sends them; between attempts they are refused, so stale packets do
// not pile up during the back-off.
void RelayClient::append_locked(const RelayKey& key, std::span<const std::uint8_t> datagram) {
  if (stopped_ || !(up_ || connecting_) || pending_.size() + datagram.size() > kMaxPending ||
      datagram.empty() || datagram.size() + proto::kKeyBytes > proto::kMaxFramePayload) {
    ++stats_.dropped;
    return;
  }
  proto::append_frame(pending_, proto::FrameType::send_packet, key, datagram);
  stats_.pending_peak = std::max(stats_.pending_peak, pending_.size());
  ++stats_.sent;
}

// Posts at most one write_more at a time, however many datagrams are queued meanwhile. While the
// relay is not up nothing is posted, and set_up calls this again later.
void RelayClient::kick_locked() {
  if (!up_ || kick_posted_ || pending_.empty()) return;
  kick_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->write_more(); });
}

void RelayClient::send(const Address& to, std::span<const std::uint8_t> datagram) {
  auto parts = relay_address_parts(to.sa(), to.len);
  // An address of another kind, or of another relay, is skipped without being counted as dropped.
  if (!parts || parts->first != index_) return;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  const RelayKey* key = peers_.key_of(parts->second, now);
  if (key == nullptr) {
    ++stats_.dropped;  // a peer forgotten: nobody held it and it was quiet
    return;
  }
  append_locked(*key, datagram);
  kick_locked();
}

// Takes the lock, reads the clock and kicks once for the whole batch, so its datagrams can leave
// in one write.
void RelayClient::send_batch(const std::uint8_t* base, std::span<const Path::Outgoing> packets) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (const auto& p : packets) {
    auto parts = relay_address_parts(p.to.sa(), p.to.len);
    if (!parts || parts->first != index_) continue;
    const RelayKey* key = peers_.key_of(parts->second, now);
    if (key == nullptr) {
      ++stats_.dropped;
      continue;
    }
    append_locked(*key, {base + p.offset, p.len});
  }
  kick_locked();
}

// On the strand: one write at a time, of everything queued by then.
void RelayClient::write_more() {
  if (write_active_) return;  // its completion comes back here
  {
    std::lock_guard lock(mu_);
    // Cleared before the early return below, or later kicks would find it set and post nothing.
    kick_posted_ = false;
    if (!up_ || pending_.empty() || !stream_ || stream_->closed) return;
    // writing_ must stay unchanged until the write completes, so new datagrams go to the other
    // buffer. Swapping hands over the bytes without copying them.
    writing_.swap(pending_);
    pending_.clear();
    // The pong's state moves along with its bytes, from waiting to being written, so pong_locked
    // still sees one outstanding.
    writing_pong_ = std::exchange(pong_pending_, false);
  }
  write_active_ = true;
  auto stream = stream_;
  // Holds its own reference to the stream, because run may have reset stream_ by the time the
  // write ends. bind_executor brings it back to the strand, where write_active_ is read and
  // changed.
  auto done = [self = shared_from_this(), stream](boost::system::error_code ec, std::size_t) {
    self->write_active_ = false;
    self->writing_pong_ = false;
    self->writing_.clear();
    if (ec) {
      // Closing makes the session's read fail, and run then reconnects.
      stream->close();
      return;
    }
    self->write_more();
  };
  if (stream->tls) {
    asio::async_write(*stream->tls, asio::buffer(writing_), asio::bind_executor(strand_, done));
  } else {
    asio::async_write(*stream->plain, asio::buffer(writing_), asio::bind_executor(strand_, done));
  }
}

void RelayClient::set_up(bool up) {
  {
    std::lock_guard lock(mu_);
    // Without a change nothing happens, so the core hears of transitions only.
    if (up_ == up) return;
    up_ = up;
    if (up) {
      // A write that failed on the last connection may have left this flag set, and kick_locked
      // would then not post.
      kick_posted_ = false;
      kick_locked();
    } else {
      pending_.clear();
      pong_pending_ = false;
    }
  }
  // Outside the block above, so the core is called without mu_ held.
  if (home_) core_.set_home_relay(target_.url, up);
}

// A datagram from the relay, staged for the shard that owns its connection: the shard named
// by a connection id we issued, else one fixed by the sender's key, so a peer's first packets
// all reach the shard that made its connection.
void RelayClient::deliver_locked(std::span<const std::uint8_t> payload, Clock::time_point now) {
  auto packet = proto::parse_keyed_packet(payload);
  // Lengths are stored in 32 bits below.
  if (!packet || packet->datagram.size() > UINT32_MAX) return;
  received_.fetch_add(1, std::memory_order_relaxed);
  auto found = peers_.find_or_add(packet->key, now);
  if (!found) return;  // every number held by a live connection
  const std::uint32_t peer = *found;
  const auto& data = packet->datagram;
  const std::size_t shards = core_.shards.size();
  std::size_t shard = KeyHash{}(packet->key) % shards;
  ngtcp2_version_cid vc;
  // kCidLen tells the decoder how long the id is in short-header packets, which do not carry the
  // length. The mark separates ids made by Shard::new_cid from ones a client chose. With 4 shards,
  // an id starting 02 and the mark goes to shard 2; one starting 07 and the mark falls back to the
  // key's shard.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) == 0 &&
      vc.dcidlen == kCidLen && vc.dcid[1] == core_.cid_mark[0] && vc.dcid[2] == core_.cid_mark[1] &&
      vc.dcid[0] < shards) {
    shard = vc.dcid[0];
  }
  Staged& s = staged_[shard];
  // The offset is the buffer's size before the bytes are added, so this must precede the insert.
  // Two datagrams of 1200 bytes get offsets 0 and 1200.
  s.packets.push_back(RelayInbound{index_, peer, static_cast<std::uint32_t>(s.bytes.size()),
                                   static_cast<std::uint32_t>(data.size())});
  s.bytes.insert(s.bytes.end(), data.begin(), data.end());
}

// Under mu_, on the strand. Pongs wait with the datagrams, within the same bound.
void RelayClient::pong_locked(std::span<const std::uint8_t> ping) {
  // One pong at a time, whether queued or being written; a ping that arrives meanwhile gets no
  // answer of its own. This keeps pings from filling the queue when writing is slow.
  if (pong_pending_ || writing_pong_ ||
      pending_.size() + proto::kFrameHeader + ping.size() > kMaxPending) {
    return;
  }
  proto::append_frame(pending_, proto::FrameType::pong, ping);
  stats_.pending_peak = std::max(stats_.pending_peak, pending_.size());
  pong_pending_ = true;
  kick_locked();
}

// After a read: one hand-over per shard for everything it brought.
void RelayClient::hand_over() {
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    Staged& s = staged_[i];
    if (s.packets.empty()) continue;
    Shard& shard = *core_.shards[i];
    bool post = false;
    {
      std::lock_guard lock(shard.handover.mu);
      shard.handover.add_relayed_batch_locked(s.packets, s.bytes);
      // A true result means that this thread has to post the drain; otherwise nothing is posted.
      post = shard.handover.claim_drain_locked();
    }
    s.packets.clear();
    s.bytes.clear();
    if (post) {
      // The lambda has a bare pointer to the shard, so it keeps the core, which owns the shards,
      // alive as well.
      asio::post(shard.strand, [keep = core_.shared_from_this(), o = &shard] { o->drain_inbox(); });
    }
  }
}

// Reads only move the deadline and leave the timer alone; this loop re-arms it on waking. If a
// relay accepts at 1 s, the deadline becomes 46 s: the timer still fires at 10 s, finds time left
// and sleeps until 46 s. The unnamed parameter keeps the client alive meanwhile.
asio::awaitable<void> RelayClient::watchdog(std::shared_ptr<Stream> stream,
                                            std::shared_ptr<RelayClient>) {
  while (!stream->closed) {
    stream->timer.expires_at(stream->deadline);
    boost::system::error_code ec;
    co_await stream->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stream->closed) break;
    if (Clock::now() >= stream->deadline) {
      stream->timed_out = true;
      stream->close();
    }
  }
}

// `self` and `core` stay alive while it runs; when it ends, the core may go with it.
asio::awaitable<void> RelayClient::run(std::shared_ptr<Core> core,
                                       std::shared_ptr<RelayClient> self) {
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      // From here append_locked queues datagrams for the connection being made.
      connecting_ = true;
    }
    auto stream = std::make_shared<Stream>(strand_);
    stream_ = stream;
    asio::co_spawn(strand_, watchdog(stream, self), asio::detached);
    auto result = co_await session(*stream);
    // Read before set_up(false) clears it; the back-off and the log text depend on it.
    const bool was_up = accepted();
    {
      std::lock_guard lock(mu_);
      connecting_ = false;
      // set_up(false) returns early if the relay was not up, so the queue of a failed attempt has
      // to be emptied here.
      if (!up_) pending_.clear();  // waited for an attempt that failed
    }
    set_up(false);
    stream->close();
    stream_.reset();
    {
      std::lock_guard lock(mu_);
      // The keys heard on it go; those of live connections stay for when it is back.
      peers_.drop_unheld();
      if (stopped_) break;
    }
    // A connection that was accepted starts the waits over at 1 second; attempts that fail before
    // that go on doubling.
    if (was_up) backoff = kFirstBackoff;
    // An empty success from session means that the relay ended the stream.
    std::string why = result ? std::string("closed by the relay") : result.error();
    // A timeout shows up in session as a failed operation, so its text is replaced here. The 45
    // must follow kSilenceTimeout.
    if (stream->timed_out) why = was_up ? "silent for 45 s" : "timed out connecting";
    platform::log::warn(kTarget, was_up ? "relay connection lost" : "relay connection failed",
                        {{"relay", target_.url},
                         {"error", why},
                         {"retry_ms", static_cast<std::uint64_t>(backoff.count())}});
    if (!backoff_timer_) backoff_timer_ = std::make_unique<asio::steady_timer>(strand_);
    backoff_timer_->expires_after(backoff);
    boost::system::error_code ec;
    // Cancelling by stop also ends the wait; the check at the top of the loop then leaves.
    co_await backoff_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
  core.reset();
}

asio::awaitable<tl::expected<void, std::string>> RelayClient::session(Stream& stream) {
  using R = tl::expected<void, std::string>;
  // Shared by the steps below, including next_frame, which captures it by reference.
  boost::system::error_code ec;
  tcp::resolver resolver(strand_);
  auto endpoints = co_await resolver.async_resolve(target_.host, std::to_string(target_.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return R(tl::unexpect, "cannot resolve " + target_.host + ": " + ec.message());
  if (target_.tls) {
    stream.tls = std::make_unique<asio::ssl::stream<tcp::socket>>(strand_, *tls_context_);
  } else {
    stream.plain = std::make_unique<tcp::socket>(strand_);
  }
  // stop or the watchdog may have closed the stream during resolving, when there was no socket to
  // close. Without this check the connection would still be opened.
  if (stream.closed) co_return R(tl::unexpect, "stopped");
  co_await asio::async_connect(stream.socket(), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return R(tl::unexpect, "cannot connect: " + ec.message());
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (stream.tls) {
    // The TLS server name extension carries host names, not address literals.
    if (!target_.host_is_ip)
      SSL_set_tlsext_host_name(stream.tls->native_handle(), target_.host.c_str());
    // Has to be set before the handshake, during which the certificate is checked against the
    // host.
    stream.tls->set_verify_callback(asio::ssl::host_name_verification(target_.host));
    co_await stream.tls->async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return R(tl::unexpect, "TLS handshake failed: " + ec.message());
  }

  std::string request =
      "GET " + std::string(proto::kRelayPath) + " HTTP/1.1\r\nHost: " + target_.authority +
      "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(proto::kUpgradeProtocol) + "\r\n\r\n";
  co_await stream.write(asio::buffer(request), ec);
  if (ec) co_return R(tl::unexpect, "cannot send the upgrade request: " + ec.message());

  // The response head; what follows it is the first frames.
  std::string head;
  std::size_t frames_at = 0;
  // The first pass sees an empty head, which asks for more, and so leads to the first read.
  for (;;) {
    auto upgraded = read_upgrade_response(head);
    if (!upgraded) co_return R(tl::unexpect, upgraded.error());
    if (*upgraded) {
      frames_at = **upgraded;
      break;
    }
    char buf[4096];
    auto n = co_await stream.read_some(asio::buffer(buf), ec);
    if (ec) co_return R(tl::unexpect, "no upgrade response: " + ec.message());
    head.append(buf, n);
  }
  proto::FrameReader reader;
  // A read can bring frames right behind the head; without passing them on, the challenge could be
  // lost.
  reader.append(
      {reinterpret_cast<const std::uint8_t*>(head.data()) + frames_at, head.size() - frames_at});

  // Frames until one is complete; a fault of the stream is the error.
  auto next_frame = [&]() -> asio::awaitable<tl::expected<proto::Frame, std::string>> {
    // The reader gives an error, nothing yet, or a frame. Bytes left over from an earlier read are
    // used before the socket is read again.
    for (;;) {
      auto frame = reader.next();
      if (!frame) co_return tl::unexpected(std::string(proto::message(frame.error())));
      if (*frame) co_return **frame;
      auto room = reader.prepare(proto::kFrameHeader + proto::kMaxFramePayload);
      auto n = co_await stream.read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec) co_return tl::unexpected("read failed: " + ec.message());
      reader.commit(n);
    }
  };

  auto challenge_frame = co_await next_frame();
  if (!challenge_frame) co_return R(tl::unexpect, challenge_frame.error());
  // A frame of another type and a challenge that cannot be parsed both end up empty, and so in the
  // same error.
  auto challenge = challenge_frame->type == proto::FrameType::server_challenge
                       ? proto::parse_challenge(challenge_frame->payload)
                       : std::nullopt;
  if (!challenge) co_return R(tl::unexpect, "expected the relay's challenge");
  if (challenge->version != proto::kProtocolVersion) {
    co_return R(tl::unexpect,
                "unsupported relay protocol version " + std::to_string(challenge->version));
  }
  // The proof names the relay we dialled, so no other relay can pass it on as its own.
  auto proof_url = proto::proof_url(target_.url);
  if (!proof_url) co_return R(tl::unexpect, proof_url.error());
  // The signature also covers the nonce from this challenge, which ties the proof to this
  // connection.
  const auto signature = core_.key->sign(proto::auth_message(*proof_url, challenge->nonce));
  std::vector<std::uint8_t> auth;
  proto::append_frame(auth, proto::FrameType::client_auth, core_.key->public_key(), signature);
  co_await stream.write(asio::buffer(auth), ec);
  if (ec) co_return R(tl::unexpect, "cannot send the key proof: " + ec.message());

  auto answer = co_await next_frame();
  if (!answer) co_return R(tl::unexpect, answer.error());
  if (answer->type == proto::FrameType::server_refused) {
    std::string reason(reinterpret_cast<const char*>(answer->payload.data()),
                       answer->payload.size());
    co_return R(tl::unexpect, "refused by the relay: " + reason);
  }
  if (answer->type != proto::FrameType::server_accepted) {
    co_return R(tl::unexpect, "expected the relay's answer to the key proof");
  }
  // The connecting limit ends here; from now on the limit is on silence. Without this the watchdog
  // would close an accepted connection 10 seconds after the attempt began.
  stream.deadline = Clock::now() + kSilenceTimeout;
  set_up(true);
  platform::log::info(kTarget, "relay connection accepted", {{"relay", target_.url}});

  // The frame loop: everything one read brought is handed to the shards together, and the
  // peer index is locked once for it.
  for (;;) {
    // Must be released before the next co_await, or other threads would wait on mu_ for as long as
    // the relay is silent. An early co_return releases it through the destructor. The first pass
    // handles frames that arrived with the relay's answer, before reading again.
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    for (;;) {
      auto frame = reader.next();
      if (!frame) co_return R(tl::unexpect, std::string(proto::message(frame.error())));
      if (!*frame) break;
      const auto& f = **frame;
      switch (f.type) {
        case proto::FrameType::recv_packet:
          deliver_locked(f.payload, now);
          break;
        case proto::FrameType::ping:
          if (f.payload.size() != proto::kPingBytes) co_return R(tl::unexpect, "bad ping");
          pong_locked(f.payload);
          break;
        case proto::FrameType::pong:
        case proto::FrameType::peer_gone:
          break;  // a peer gone is QUIC's to find out: its connection times out
        case proto::FrameType::server_refused:
          co_return R(tl::unexpect, "closed by the relay: " +
                                        std::string(reinterpret_cast<const char*>(f.payload.data()),
                                                    f.payload.size()));
        default:
          co_return R(tl::unexpect,
                      "unexpected relay frame type " + std::to_string(static_cast<int>(f.type)));
      }
    }
    // Expiry runs once per read, with the same time the frames were handled at.
    peers_.expire(now);
    lock.unlock();
    hand_over();
    auto room = reader.prepare(proto::kFrameHeader + proto::kMaxFramePayload);
    auto n = co_await stream.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec) {
      // A TLS stream cut off without a closing message is treated like an ordinary end, not as an
      // error.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return R{};
      co_return R(tl::unexpect, ec.message());
    }
    reader.commit(n);
    // Any bytes count as a sign of life, even part of a frame.
    stream.deadline = Clock::now() + kSilenceTimeout;
  }
}

}  // namespace platform::endpoint::detail
