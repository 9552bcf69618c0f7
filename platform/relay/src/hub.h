// The relay's shared state: the registry from client key to live connections, the set of
// everything the relay must end at shutdown, and the settings every connection reads. Each
// connection lives on a strand of its own; the hub is the one place several of them touch,
// behind one lock that a reader takes once per batch of frames, never per datagram.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/relay/policy.h"
#include "platform/relay/protocol.h"
#include "platform/relay/server.h"
#include "platform/runtime/cancel.h"

namespace platform::relay::detail {

inline constexpr std::string_view kTarget = "platform::relay";
inline constexpr std::size_t kDefaultKeyCache = 1024;

// Something the hub ends at shutdown: a relay connection or an HTTP connection of the private
// listener. close() may be called from any thread, any number of times.
class Tracked {
 public:
  virtual ~Tracked() = default;
  virtual void close() = 0;
};

// A registered relay connection as other connections see it.
class Peer : public Tracked {
 public:
  // Queues RecvPacket frames from `source`, one per datagram, dropping what does not fit the
  // queue; called from the sender's strand.
  virtual void deliver(const Key& source,
                       std::span<const std::span<const std::uint8_t>> datagrams) = 0;
  // What its outgoing side holds now, and the most it ever held; from any thread.
  virtual std::size_t held_bytes() const = 0;
  virtual std::size_t peak_bytes() const = 0;
};

struct Settings {
  std::shared_ptr<AccessPolicy> policy;
  std::vector<std::string> served_urls;  // in proof_url's form
  std::optional<RateLimit> client_rate;
  std::size_t key_cache_capacity = kDefaultKeyCache;
  std::size_t client_queue_bytes = 0;
  std::chrono::milliseconds auth_timeout{};
  std::chrono::milliseconds ping_interval{};
  std::chrono::milliseconds silence_timeout{};
  std::chrono::milliseconds write_stall_timeout{};
};

class Hub final : public Registry, public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }
  ConnectionId next_connection_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Starts serving one upgraded stream.
  void take_over(UpgradedStream stream, Headers headers, UpgradeCallbacks callbacks);

  // False once the hub is shut down: the caller ends at once. Every tracked object is untracked
  // exactly once, when it is done.
  bool track(std::uint64_t id, std::weak_ptr<Tracked> object);
  void untrack(std::uint64_t id);
  std::uint64_t next_tracking_id() { return next_tracking_.fetch_add(1); }

  // Makes a connection the receiver for its key; false once the hub is shut down.
  bool attach(const Key& key, ConnectionId id, std::shared_ptr<Peer> peer);
  void detach(const Key& key, ConnectionId id);

  // The receiver of each key, looked up under one lock hold; null where none is connected.
  void resolve(std::span<const Key> keys, std::vector<std::shared_ptr<Peer>>& out) const;

  QueueStats queue_stats() const;
  // An ended connection's peak, so the stats keep it.
  void note_peak(std::size_t bytes);

  bool close(const EndpointId& endpoint, ConnectionId connection) override;
  void shutdown() override;

  // Completes once the hub is shut down and everything it tracked is done.
  boost::asio::awaitable<void> drained() const;

 private:
  struct Attached {
    ConnectionId id;
    std::shared_ptr<Peer> peer;
  };

  const Settings settings_;
  std::atomic<ConnectionId> next_id_{1};
  std::atomic<std::uint64_t> next_tracking_{1};
  runtime::CancellationToken drained_;
  std::atomic<std::size_t> ended_peak_{0};

  mutable std::mutex mutex_;  // guards everything below
  bool shut_down_ = false;
  // Oldest first; the last one receives. Ordered, so crafted keys cannot flood a hash table.
  std::map<Key, std::vector<Attached>> clients_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Tracked>> tracked_;
};

}  // namespace platform::relay::detail
