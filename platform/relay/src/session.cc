// One relay client connection, from the challenge to its end. Everything here runs on the
// connection's strand; other connections reach it only through deliver() (its outbox lock,
// once per batch) and close() (a post).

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
    {
      std::lock_guard lock(outbox_mutex_);
      if (outbox_closed_) return;
      const std::size_t capacity = hub_->settings().client_queue;
      for (const auto& datagram : datagrams) {
        // Datagram semantics: the newest are dropped, the transport above recovers.
        if (queued_ >= capacity) break;
        append_frame(outbox_, FrameType::recv_packet, source, datagram);
        ++queued_;
      }
    }
    wake_.notify();
  }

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
    const auto message = auth_message(nonce);
    if (!crypto::ed25519_verify(auth->key, message, auth->signature)) {
      end("key proof failed");
      co_return;
    }
    proved_ = true;
    auth_timer_.cancel();
    key_ = auth->key;

    Decision decision = Refused{};
    try {
      Client client{key_, id_, std::move(headers_)};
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
          append_frame(control_, FrameType::pong, frame.payload);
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
    append_frame(control_, FrameType::peer_gone, key);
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
    while (!ending_) {
      writing_control_.clear();
      writing_data_.clear();
      std::swap(writing_control_, control_);
      {
        std::lock_guard lock(outbox_mutex_);
        std::swap(writing_data_, outbox_);
        queued_ = 0;
      }
      if (writing_control_.empty() && writing_data_.empty()) {
        co_await wake_.wait();
        continue;
      }
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(writing_control_),
                                                      asio::buffer(writing_data_)};
      auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
      if (ec) {
        end(ec.message());
        co_return;
      }
      // A burst may have grown the buffer far past a steady stream's needs; do not keep it.
      if (writing_data_.capacity() > kRetainedBytes)
        std::vector<std::uint8_t>().swap(writing_data_);
    }
  }

  // Pings the client and ends it once it has been silent too long.
  asio::awaitable<void> watch() {
    const auto& settings = hub_->settings();
    auto next_ping = Clock::now() + settings.ping_interval;
    while (!ending_) {
      watch_timer_.expires_at(std::min(next_ping, last_heard_ + settings.silence_timeout));
      co_await watch_timer_.async_wait(kTuple);
      if (ending_) co_return;
      const auto now = Clock::now();
      // While the rate limit holds reads back, the client's bytes wait unread: not silence.
      if (paused_) last_heard_ = now;
      if (now >= last_heard_ + settings.silence_timeout) {
        end("silent for too long");
        co_return;
      }
      if (now >= next_ping) {
        const auto token = crypto::random_array<kPingBytes>();
        append_frame(control_, FrameType::ping, token);
        wake_.notify();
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
  }

  void finish() {
    end("ended");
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
  std::string reason_;
  Key key_{};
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
  std::vector<std::uint8_t> writing_control_;
  std::vector<std::uint8_t> writing_data_;

  std::mutex outbox_mutex_;  // guards the three below; taken once per batch by each sender
  std::vector<std::uint8_t> outbox_;
  std::size_t queued_ = 0;
  bool outbox_closed_ = false;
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
