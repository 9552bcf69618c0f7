/*
 * Keeps two tables under one mutex: the connections attached to a client key, and weak references
 * to whatever shutdown has to end. Once shut_down_ is set, track() and attach() refuse newcomers,
 * and the last untrack() fires drained_. Calls to close() on a connection are made after the lock
 * is released.
 */
#include "hub.h"

#include <algorithm>

namespace platform::relay::detail {

// Flag and insertion share one lock hold, so an object is either seen by shutdown() or refused
// here.
bool Hub::track(std::uint64_t id, std::weak_ptr<Tracked> object) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  tracked_.emplace(id, std::move(object));
  return true;
}

void Hub::untrack(std::uint64_t id) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    tracked_.erase(id);
    drained = shut_down_ && tracked_.empty();
  }
  if (drained) drained_.cancel();
}

bool Hub::attach(const Key& key, ConnectionId id, std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  clients_[key].push_back(Attached{id, std::move(peer)});
  return true;
}

void Hub::detach(const Key& key, ConnectionId id) {
  std::lock_guard lock(mutex_);
  auto found = clients_.find(key);
  if (found == clients_.end()) return;
  auto& list = found->second;
  std::erase_if(list, [id](const Attached& a) { return a.id == id; });
  // resolve() calls back() on any list it finds, so an empty one must not stay. With ids 3 and 7
  // attached, removing 7 makes 3 the receiver again.
  if (list.empty()) clients_.erase(found);
}

// out[i] answers keys[i], nulls included.
void Hub::resolve(std::span<const Key> keys, std::vector<std::shared_ptr<Peer>>& out) const {
  out.clear();
  std::lock_guard lock(mutex_);
  for (const Key& key : keys) {
    auto found = clients_.find(key);
    out.push_back(found == clients_.end() ? nullptr : found->second.back().peer);
  }
}

// A failed exchange reloads `peak`: noting 800 while another thread stores 900 ends the loop and
// keeps 900.
void Hub::note_peak(std::size_t bytes) {
  std::size_t peak = ended_peak_.load(std::memory_order_relaxed);
  while (bytes > peak &&
         !ended_peak_.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
  }
}

QueueStats Hub::queue_stats() const {
  QueueStats stats;
  stats.peak_bytes = ended_peak_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  for (const auto& [key, list] : clients_) {
    for (const auto& attached : list) {
      ++stats.connections;
      // Called with the mutex held, so a peer's counters must not call back into the hub.
      stats.held_bytes += attached.peer->held_bytes();
      stats.peak_bytes = std::max(stats.peak_bytes, attached.peer->peak_bytes());
    }
  }
  return stats;
}

// Key and id must both match, so a stale id cannot end a newer connection of the same key.
bool Hub::close(const EndpointId& endpoint, ConnectionId connection) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(endpoint);
    if (found == clients_.end()) return false;
    for (const auto& attached : found->second) {
      if (attached.id == connection) peer = attached.peer;
    }
  }
  if (!peer) return false;
  peer->close();
  return true;
}

void Hub::shutdown() {
  std::vector<std::shared_ptr<Tracked>> live;
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    for (auto& [id, weak] : tracked_) {
      if (auto object = weak.lock()) live.push_back(std::move(object));
    }
    // Counts entries whose object has already expired too; those still await their untrack().
    drained = tracked_.empty();
  }
  // Outside the lock: closing posts to each connection's strand, which may untrack at once.
  for (auto& object : live) object->close();
  if (drained) drained_.cancel();
}

boost::asio::awaitable<void> Hub::drained() const { co_await drained_.cancelled(); }

}  // namespace platform::relay::detail
