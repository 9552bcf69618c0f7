// One relay client connection, from the challenge to its end. Everything here runs on the
// connection's strand; other connections reach it only through deliver() (its outbox lock,
// once per batch) and close() (a post). What waits to be written to the client, its own
// frames included, is counted in one byte total (held_) against the queue bound.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <map>

#include "hub.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/runtime/waker.h"

namespace platform::relay::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One read takes what the kernel has, up to a full frame and its header.
constexpr std::size_t kReadChunk = kMaxFramePayload + kFrameHeader;
// A rate-limited client is read again once this much (or its whole burst) is allowed.
constexpr std::size_t kPaceChunk = 16 * 1024;
// Past this many destinations in one read the batch is forwarded early, so grouping stays cheap.
constexpr std::size_t kMaxBatchTargets = 64;
constexpr auto kPeerGoneInterval = std::chrono::seconds(1);
// Outbox bytes a connection keeps allocated between writes.
constexpr std::size_t kRetainedBytes = 256 * 1024;
// The largest frame the relay writes; a queue with less room than this counts as full.
constexpr std::size_t kLargestFrame = kFrameHeader + kMaxFramePayload;

tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }

template <class Stream>
class Session final : public Peer, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Hub> hub, std::shared_ptr<void> owner, Stream& stream,
          std::string leftover, Headers headers, UpgradeCallbacks callbacks)
      : hub_(std::move(hub)),
        owner_(std::move(owner)),
        stream_(stream),
        strand_(asio::make_strand(lowest(stream).get_executor())),
        auth_timer_(strand_),
        watch_timer_(strand_),
        pace_timer_(strand_),
        headers_(std::move(headers)),
        callbacks_(std::move(callbacks)),
        id_(hub_->next_connection_id()),
        tracking_(hub_->next_tracking_id()) {
    reader_.append({reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size()});
    if (const auto& rate = hub_->settings().client_rate) {
      tokens_ = static_cast<double>(rate->burst_bytes);
    }
  }

  // Tracked from here, before the host lets go of the stream, so a shutdown cannot miss it.
  void start() {
    tracked_ = hub_->track(tracking_, this->weak_from_this());
    spawn(&Session::run);
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->end("closed by the relay"); });
  }

  void deliver(const Key& source,
               std::span<const std::span<const std::uint8_t>> datagrams) override {
    // Set before the connection was attached, so the registry's lock ordered it before us.
    if (reach_ && !reach_->allows(source)) return;
    {
      std::lock_guard lock(outbox_mutex_);
      if (outbox_closed_) return;
      std::size_t batch = 0;
      for (const auto& datagram : datagrams) batch += kFrameHeader + kKeyBytes + datagram.size();
      // Mostly the whole batch fits, counted at once; else datagram by datagram.
      const bool all_fit = reserve(batch);
      for (const auto& datagram : datagrams) {
        // Datagram semantics: the newest are dropped, the transport above recovers.
        if (!all_fit && !reserve(kFrameHeader + kKeyBytes + datagram.size())) break;
        append_frame(outbox_, FrameType::recv_packet, source, datagram);
      }
    }
    wake_.notify();
  }

  std::size_t held_bytes() const override { return held_.load(std::memory_order_relaxed); }
  std::size_t peak_bytes() const override { return peak_.load(std::memory_order_relaxed); }

 private:
  using Step = asio::awaitable<void> (Session::*)();

  // Runs one of the connection's coroutines on its strand; the last one to finish ends it.
  void spawn(Step step) {
    ++running_;
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, (self.get()->*step)(), [self](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& failure) {
          self->end(failure.what());
        } catch (...) {
          self->end("unknown failure");
        }
      }
      if (--self->running_ == 0) self->finish();
    });
  }

  asio::awaitable<void> run() {
    if (!tracked_) {
      end("relay is shutting down");
      co_return;
    }
    auto self = this->shared_from_this();
    auth_timer_.expires_after(hub_->settings().auth_timeout);
    auth_timer_.async_wait(asio::bind_executor(strand_, [self](boost::system::error_code ec) {
      if (!ec && !self->proved_) self->end("no key proof in time");
    }));

    boost::system::error_code no_address;
    source_ = lowest(stream_).remote_endpoint(no_address).address();
    const Nonce nonce = crypto::random_array<kNonceBytes>();
    std::array<std::uint8_t, 1 + kNonceBytes> challenge{kProtocolVersion};
    std::copy(nonce.begin(), nonce.end(), challenge.begin() + 1);
    std::vector<std::uint8_t> out;
    append_frame(out, FrameType::server_challenge, challenge);
    if (!co_await write_now(out)) co_return;

    // The answer may already sit in the leftover bytes, and frames may follow it.
    Frame first{};
    for (;;) {
      auto next = reader_.next();
      if (!next) {
        end(message(next.error()));
        co_return;
      }
      if (*next) {
        first = **next;
        break;
      }
      auto room = reader_.prepare(1024);
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      if (ec) {
        end(ec.message());
        co_return;
      }
      reader_.commit(n);
    }
    if (ending_) co_return;
    auto auth =
        first.type == FrameType::client_auth ? parse_client_auth(first.payload) : std::nullopt;
    if (!auth) {
      end("the first frame is not a key proof");
      co_return;
    }
    // The proof names the URL the client dialled, which must be one this relay is served
    // under; the client does not say which, so each is tried (a short list).
    bool verified = false;
    for (const std::string& url : hub_->settings().served_urls) {
      if (crypto::ed25519_verify(auth->key, auth_message(url, nonce), auth->signature)) {
        verified = true;
        break;
      }
    }
    if (!verified) {
      end("key proof failed");
      co_return;
    }
    proved_ = true;
    auth_timer_.cancel();
    key_ = auth->key;

    Decision decision = Refused{};
    try {
      Client client{key_, id_, std::move(headers_), source_};
      auto asked = hub_->settings().policy->admit(std::move(client));
      decision = co_await std::move(asked);
    } catch (const std::exception& failure) {
      end(std::string("access policy failed: ") + failure.what());
      co_return;
    }
    if (const auto* refused = std::get_if<Refused>(&decision)) {
      if (ending_) co_return;
      std::string_view reason = refused->reason;
      reason = reason.substr(0, kMaxFramePayload);
      out.clear();
      append_frame(out, FrameType::server_refused,
                   {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
      if (co_await write_now(out)) end("refused by the access policy");
      co_return;
    }
    // From here on the policy hears of this connection's end, whatever ends it.
    admitted_ = true;
    reach_ = std::get<Admitted>(decision).reach;
    if (ending_) co_return;
    attached_ = hub_->attach(key_, id_, self);
    if (!attached_) {
      end("relay is shutting down");
      co_return;
    }
    out.clear();
    append_frame(out, FrameType::server_accepted, {});
    if (!co_await write_now(out)) co_return;
    if (callbacks_.accepted) callbacks_.accepted();

    last_heard_ = Clock::now();
    spawn(&Session::write_loop);
    spawn(&Session::watch);
    co_await read_loop();
  }

  asio::awaitable<bool> write_now(const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    if (ec) end(ec.message());
    co_return !ec && !ending_;
  }

  asio::awaitable<void> read_loop() {
    while (!ending_) {
      if (!take_frames()) co_return;
      // A client that does not take what we write is not read meanwhile: its own sends back
      // up instead of its answers piling up here.
      while (!ending_ && outgoing_stalled()) {
        reader_waiting_ = true;
        co_await progress_.wait();
        reader_waiting_ = false;
        answer_owed_ping();
      }
      if (ending_) co_return;
      std::size_t room = kReadChunk;
      if (hub_->settings().client_rate) {
        room = co_await allowance();
        if (ending_) co_return;
      }
      auto buffer = reader_.prepare(room);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), room), kTuple);
      if (ec) {
        // A reset or a socket shut down under us is an ordinary end of the client.
        end(ec == asio::error::eof ? "closed by the client" : ec.message());
        co_return;
      }
      reader_.commit(n);
      last_heard_ = Clock::now();
      tokens_ -= static_cast<double>(n);
    }
  }

  // Takes every whole frame read so far; false once the connection ends.
  bool take_frames() {
    pending_.clear();
    targets_.clear();
    for (;;) {
      auto next = reader_.next();
      if (!next) {
        end(message(next.error()));
        return false;
      }
      if (!*next) break;
      const Frame frame = **next;
      switch (frame.type) {
        case FrameType::send_packet: {
          auto packet = parse_keyed_packet(frame.payload);
          if (!packet) {
            end("SendPacket without a datagram");
            return false;
          }
          add_pending(packet->key, packet->datagram);
          break;
        }
        case FrameType::ping:
          if (frame.payload.size() != kPingBytes) {
            end("Ping of the wrong size");
            return false;
          }
          // One Pong outstanding: a later Ping waits, the newest one, unread after it.
          std::copy(frame.payload.begin(), frame.payload.end(), owed_ping_.begin());
          has_owed_ping_ = true;
          answer_owed_ping();
          break;
        case FrameType::pong:
          break;
        case FrameType::client_auth:
          end("a second key proof");
          return false;
        default:
          end("a frame only the relay sends");
          return false;
      }
    }
    forward();
    if (!control_.empty()) wake_.notify();
    return true;
  }

  void add_pending(const Key& key, std::span<const std::uint8_t> datagram) {
    auto found = std::find(targets_.begin(), targets_.end(), key);
    if (found == targets_.end()) {
      if (targets_.size() == kMaxBatchTargets) {
        forward();
        pending_.clear();
        targets_.clear();
      }
      targets_.push_back(key);
      found = targets_.end() - 1;
    }
    pending_.push_back(Pending{static_cast<std::size_t>(found - targets_.begin()), datagram});
  }

  // Hands the batch to its receivers: one registry lookup and one outbox lock per receiver.
  void forward() {
    if (pending_.empty()) return;
    hub_->resolve(targets_, peers_);
    const auto now = Clock::now();
    for (std::size_t target = 0; target < targets_.size(); ++target) {
      // Out of reach: neither forwarded nor answered, so nothing tells who is connected.
      if (reach_ && !reach_->allows(targets_[target])) continue;
      if (!peers_[target]) {
        peer_gone(targets_[target], now);
        continue;
      }
      datagrams_.clear();
      for (const auto& pending : pending_) {
        if (pending.target == target) datagrams_.push_back(pending.datagram);
      }
      peers_[target]->deliver(key_, datagrams_);
    }
    peers_.clear();
  }

  // At most one PeerGone a second for each key, remembering a bounded number of keys.
  void peer_gone(const Key& key, Clock::time_point now) {
    if (held_.load(std::memory_order_relaxed) + kFrameHeader + kKeyBytes > queue_bytes()) return;
    auto found = gone_.find(key);
    if (found != gone_.end()) {
      if (now - found->second < kPeerGoneInterval) return;
      found->second = now;
    } else {
      if (gone_.size() >= hub_->settings().key_cache_capacity) {
        std::erase_if(gone_,
                      [now](const auto& entry) { return now - entry.second >= kPeerGoneInterval; });
        // Every remembered key was told within the second: stay quiet rather than forget one.
        if (gone_.size() >= hub_->settings().key_cache_capacity) return;
      }
      gone_.emplace(key, now);
    }
    queue_control(FrameType::peer_gone, key);
  }

  std::size_t queue_bytes() const { return hub_->settings().client_queue_bytes; }

  // Counts `bytes` into the queue when they fit; from any thread.
  bool reserve(std::size_t bytes) {
    const std::size_t bound = queue_bytes();
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held + bytes > bound) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    const std::size_t now_held = held + bytes;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now_held > peak &&
           !peak_.compare_exchange_weak(peak, now_held, std::memory_order_relaxed)) {
    }
    return true;
  }

  // A frame of our own, within the same bound as the datagrams; false when it does not fit.
  bool queue_control(FrameType type, std::span<const std::uint8_t> payload) {
    if (!reserve(kFrameHeader + payload.size())) return false;
    append_frame(control_, type, payload);
    return true;
  }

  // Answers the newest unanswered Ping once no Pong is outstanding and the Pong fits.
  void answer_owed_ping() {
    if (!has_owed_ping_ || pong_outstanding_) return;
    if (!queue_control(FrameType::pong, owed_ping_)) return;
    has_owed_ping_ = false;
    pong_outstanding_ = true;
    wake_.notify();
  }

  // The client is not taking what we write: a Pong waits behind the one outstanding, or the
  // queue has no room for another whole frame.
  bool outgoing_stalled() const {
    return has_owed_ping_ || held_.load(std::memory_order_relaxed) + kLargestFrame > queue_bytes();
  }

  // Waits until the client's bucket allows a useful read; the bytes it may send now.
  asio::awaitable<std::size_t> allowance() {
    const auto& rate = *hub_->settings().client_rate;
    const double per_second = static_cast<double>(rate.bytes_per_second);
    const double burst = static_cast<double>(rate.burst_bytes);
    auto refill = [&] {
      const auto now = Clock::now();
      tokens_ = std::min(
          burst, tokens_ + per_second * std::chrono::duration<double>(now - refilled_).count());
      refilled_ = now;
    };
    refill();
    const double wanted = std::min(burst, static_cast<double>(kPaceChunk));
    if (tokens_ < wanted) {
      // Not reading is the limit: the client's own sends back up, nothing is dropped.
      paused_ = true;
      pace_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>((wanted - tokens_) / per_second)));
      co_await pace_timer_.async_wait(kTuple);
      paused_ = false;
      last_heard_ = Clock::now();
      refill();
    }
    const double allowed = std::max(1.0, std::floor(tokens_));
    co_return std::min(kReadChunk, static_cast<std::size_t>(allowed));
  }

  asio::awaitable<void> write_loop() {
    const auto stall = hub_->settings().write_stall_timeout;
    while (!ending_) {
      writing_control_.clear();
      writing_data_.clear();
      std::swap(writing_control_, control_);
      {
        std::lock_guard lock(outbox_mutex_);
        std::swap(writing_data_, outbox_);
      }
      if (writing_control_.empty() && writing_data_.empty()) {
        co_await wake_.wait();
        continue;
      }
      // Nothing is taken out of the queue's count until the whole write is done: the bytes
      // being written are still ours.
      const bool carries_pong = pong_outstanding_;
      const std::size_t total = writing_control_.size() + writing_data_.size();
      writing_ = true;
      last_progress_ = Clock::now();
      // The watch may sleep past this write's stall deadline; let it look again.
      if (watch_timer_.expiry() > last_progress_ + stall) watch_timer_.cancel();
      std::size_t written = 0;
      while (written < total) {
        const std::size_t in_control = std::min(written, writing_control_.size());
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(writing_control_) + in_control,
            asio::buffer(writing_data_) + (written - in_control)};
        auto [ec, n] = co_await stream_.async_write_some(buffers, kTuple);
        if (ec) {
          end(ec.message());
          co_return;
        }
        written += n;
        last_progress_ = Clock::now();
      }
      writing_ = false;
      held_.fetch_sub(total, std::memory_order_relaxed);
      if (carries_pong) pong_outstanding_ = false;
      if (reader_waiting_) progress_.notify();
      // A burst may have grown the buffer far past a steady stream's needs; do not keep it.
      if (writing_data_.capacity() > kRetainedBytes)
        std::vector<std::uint8_t>().swap(writing_data_);
    }
  }

  // Pings the client, ends it once it has been silent too long or a write of ours has made
  // no progress too long.
  asio::awaitable<void> watch() {
    const auto& settings = hub_->settings();
    auto next_ping = Clock::now() + settings.ping_interval;
    while (!ending_) {
      auto wake_at = std::min(next_ping, last_heard_ + settings.silence_timeout);
      if (writing_) wake_at = std::min(wake_at, last_progress_ + settings.write_stall_timeout);
      watch_timer_.expires_at(wake_at);
      co_await watch_timer_.async_wait(kTuple);
      if (ending_) co_return;
      const auto now = Clock::now();
      if (writing_ && now >= last_progress_ + settings.write_stall_timeout) {
        end("writes made no progress");
        co_return;
      }
      // While reads are held back (the rate limit, or our own writes stalled), the client's
      // bytes wait unread: not silence.
      if (paused_ || reader_waiting_) last_heard_ = now;
      if (now >= last_heard_ + settings.silence_timeout) {
        end("silent for too long");
        co_return;
      }
      if (now >= next_ping) {
        const auto token = crypto::random_array<kPingBytes>();
        if (queue_control(FrameType::ping, token)) wake_.notify();
        next_ping = now + settings.ping_interval;
      }
    }
  }

  // Starts the end: the stream is closed so every pending step returns; finish() follows once
  // the last coroutine is out.
  void end(std::string_view reason) {
    if (ending_) return;
    ending_ = true;
    reason_ = reason;
    if (attached_) hub_->detach(key_, id_);
    {
      std::lock_guard lock(outbox_mutex_);
      outbox_closed_ = true;
    }
    auth_timer_.cancel();
    watch_timer_.cancel();
    pace_timer_.cancel();
    boost::system::error_code ignored;
    lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(stream_).close(ignored);
    wake_.notify();
    progress_.notify();
  }

  void finish() {
    end("ended");
    hub_->note_peak(peak_bytes());
    if (admitted_) hub_->settings().policy->release(key_, id_);
    log::debug(kTarget, "relay connection ended",
               {{"connection", id_}, {"admitted", admitted_}, {"reason", reason_}});
    hub_->untrack(tracking_);
    if (callbacks_.ended) callbacks_.ended();
    callbacks_ = {};
    owner_.reset();
  }

  struct Pending {
    std::size_t target;
    std::span<const std::uint8_t> datagram;
  };

  const std::shared_ptr<Hub> hub_;
  std::shared_ptr<void> owner_;
  Stream& stream_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer auth_timer_;
  asio::steady_timer watch_timer_;
  asio::steady_timer pace_timer_;
  Headers headers_;
  UpgradeCallbacks callbacks_;
  const ConnectionId id_;
  const std::uint64_t tracking_;

  // Strand only.
  int running_ = 0;
  bool tracked_ = false;
  bool ending_ = false;
  bool proved_ = false;
  bool admitted_ = false;
  bool attached_ = false;
  bool paused_ = false;
  bool writing_ = false;           // a write of the writer's is under way
  bool reader_waiting_ = false;    // the reader waits for the writer's progress
  bool pong_outstanding_ = false;  // queued or being written
  bool has_owed_ping_ = false;
  std::array<std::uint8_t, kPingBytes> owed_ping_{};
  Clock::time_point last_progress_ = Clock::now();
  std::string reason_;
  Key key_{};
  boost::asio::ip::address source_;
  // Set once admitted, before the connection is attached; read by senders after that.
  std::shared_ptr<const Reach> reach_;
  FrameReader reader_;
  Clock::time_point last_heard_ = Clock::now();
  double tokens_ = 0;
  Clock::time_point refilled_ = Clock::now();
  std::map<Key, Clock::time_point> gone_;
  // Reused batch buffers, so a steady stream allocates nothing per read.
  std::vector<Pending> pending_;
  std::vector<Key> targets_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::span<const std::uint8_t>> datagrams_;
  std::vector<std::uint8_t> control_;  // frames of our own: Pong, Ping, PeerGone
  runtime::Waker progress_;            // the reader's: a write completed
  std::vector<std::uint8_t> writing_control_;
  std::vector<std::uint8_t> writing_data_;

  std::mutex outbox_mutex_;  // guards the two below; taken once per batch by each sender
  std::vector<std::uint8_t> outbox_;
  bool outbox_closed_ = false;
  // Bytes in control_, outbox_ and the write under way; the most ever. Atomic, since senders
  // reserve while the writer gives back.
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  runtime::Waker wake_;  // the writer's: control frames or outbox bytes are waiting
};

template <class Stream>
void start_session(std::shared_ptr<Hub> hub, UpgradedStream& upgraded, Stream& stream,
                   Headers headers, UpgradeCallbacks callbacks) {
  auto session = std::make_shared<Session<Stream>>(std::move(hub), std::move(upgraded.owner),
                                                   stream, std::move(upgraded.leftover),
                                                   std::move(headers), std::move(callbacks));
  session->start();
}

}  // namespace

void Hub::take_over(UpgradedStream stream, Headers headers, UpgradeCallbacks callbacks) {
  // Relayed datagrams are small and latency-bound: Nagle's algorithm with delayed ACKs would
  // hold each one back for tens of milliseconds.
  boost::system::error_code ignored;
  if (stream.tls != nullptr) stream.tls->next_layer().set_option(tcp::no_delay(true), ignored);
  if (stream.plain != nullptr) stream.plain->set_option(tcp::no_delay(true), ignored);
  if (stream.tls != nullptr) {
    start_session(shared_from_this(), stream, *stream.tls, std::move(headers),
                  std::move(callbacks));
  } else if (stream.plain != nullptr) {
    start_session(shared_from_this(), stream, *stream.plain, std::move(headers),
                  std::move(callbacks));
  } else if (callbacks.ended) {
    callbacks.ended();
  }
}

}  // namespace platform::relay::detail
