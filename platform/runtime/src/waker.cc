#include "platform/runtime/waker.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::runtime {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

class WaitRegistry;

struct PendingWait {
  Handler handler;
  asio::any_io_executor executor;
  WaitRegistry* registry;
};

struct Waker::State {
  std::mutex mutex;
  bool permit = false;
  std::optional<PendingWait> waiting;
};

// A suspended wait is owned by its waker, and the waker by the waiting frame: a cycle that
// nothing breaks if the wake-up never comes. The registry, one per execution context, drops
// every wait still pending when the context shuts down, so those frames are destroyed (and
// their destructors run) like frames waiting on Asio's own operations.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Waker::State>& state) {
    std::lock_guard lock(mutex_);
    waits_[state.get()] = state;
  }
  void remove(const Waker::State* state) {
    std::lock_guard lock(mutex_);
    waits_.erase(state);
  }

 private:
  void shutdown() override {
    for (;;) {
      std::unordered_map<const Waker::State*, std::weak_ptr<Waker::State>> waits;
      {
        std::lock_guard lock(mutex_);
        waits.swap(waits_);
      }
      if (waits.empty()) return;
      std::vector<std::optional<PendingWait>> dropped;
      for (auto& [key, weak] : waits) {
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mutex);
          dropped.emplace_back(std::exchange(state->waiting, std::nullopt));
        }
      }
      // Destroying the handlers destroys their frames, which may release further waits.
      dropped.clear();
    }
  }

  std::mutex mutex_;
  std::unordered_map<const Waker::State*, std::weak_ptr<Waker::State>> waits_;
};

namespace {

// A woken wait, resumed where it waits. It leaves its registry there too, so the thread that
// wakes many waits takes no registry's lock (each shared with the thread it wakes). Until then
// the entry stays, and the registry's shutdown finds nothing waiting in it.
struct Resume {
  Handler handler;
  boost::system::error_code ec;
  WaitRegistry* registry;
  const Waker::State* state;
  void operator()() {
    if (registry != nullptr) registry->remove(state);
    std::move(handler)(ec);
  }
};

// The wake-ups held back by this thread's WakeBatch, in the order they were made.
struct Deferred {
  asio::any_io_executor executor;
  Resume resume;
};
thread_local std::vector<Deferred>* deferred = nullptr;
// The outermost batch's list, kept between batches: a thread that fans out every few
// milliseconds would otherwise take and give back the same large block each time.
thread_local std::vector<Deferred> kept_wakes;
constexpr std::size_t kKeptWakes = 4096;

// Completion always goes through the handler's own executor, never inline: notify() is called
// with primitives' locks held, and a cancellation handler must not destroy itself by running
// the completion (which frees the slot it lives in).
void complete(const Waker::State* state, PendingWait pending, boost::system::error_code ec) {
  Resume resume{std::move(pending.handler), ec, pending.registry, state};
  if (deferred != nullptr) {
    deferred->push_back(Deferred{std::move(pending.executor), std::move(resume)});
    return;
  }
  asio::post(pending.executor, std::move(resume));
}

// One post per executor, each running its wake-ups in their order.
void post_grouped(std::vector<Deferred>& wakes) {
  std::vector<bool> taken(wakes.size(), false);
  for (std::size_t i = 0; i < wakes.size(); ++i) {
    if (taken[i]) continue;
    const asio::any_io_executor executor = wakes[i].executor;
    std::vector<Resume> group;
    // Usually the batch wakes the tasks of one shard, or of a few.
    group.reserve(wakes.size() - i);
    for (std::size_t j = i; j < wakes.size(); ++j) {
      if (!taken[j] && wakes[j].executor == executor) {
        taken[j] = true;
        group.push_back(std::move(wakes[j].resume));
      }
    }
    asio::post(executor, [group = std::move(group)]() mutable {
      for (auto& resume : group) resume();
    });
  }
  wakes.clear();
}

struct CancelWait {
  std::weak_ptr<Waker::State> state;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto s = state.lock();
    if (!s) return;
    std::optional<PendingWait> handler;
    {
      std::lock_guard lock(s->mutex);
      handler.swap(s->waiting);
    }
    if (handler) complete(s.get(), std::move(*handler), asio::error::operation_aborted);
  }
};

struct InitiateWait {
  std::shared_ptr<Waker::State> state;
  template <typename H>
  void operator()(H&& handler) const {
    auto executor = asio::any_io_executor(asio::get_associated_executor(handler));
    auto& registry =
        asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context));
    // The type-erased handler chains its own slot to the caller's; ours goes into that one.
    PendingWait pending{Handler(std::forward<H>(handler)), std::move(executor), nullptr};
    auto slot = asio::get_associated_cancellation_slot(pending.handler);
    std::unique_lock lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      lock.unlock();
      complete(state.get(), std::move(pending), {});
      return;
    }
    if (state->waiting) throw std::logic_error("two coroutines wait on one waker");
    pending.registry = &registry;
    registry.add(state);
    state->waiting.emplace(std::move(pending));
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{state});
  }
};

void notify_state(const std::shared_ptr<Waker::State>& state) {
  std::optional<PendingWait> handler;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiting) {
      handler.swap(state->waiting);
    } else {
      state->permit = true;
    }
  }
  if (handler) complete(state.get(), std::move(*handler), {});
}

}  // namespace

Waker::Waker() : state_(std::make_shared<State>()) {}

WakeBatch::WakeBatch() : outermost_(deferred == nullptr) {
  if (outermost_) deferred = &kept_wakes;
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  std::vector<Deferred> wakes;
  wakes.swap(kept_wakes);
  deferred = nullptr;
  post_grouped(wakes);
  // Kept for the next batch unless a rare burst made it large.
  if (wakes.capacity() <= kKeptWakes && kept_wakes.capacity() == 0) wakes.swap(kept_wakes);
}

void Waker::notify() const { notify_state(state_); }

void Waker::reset() const {
  std::lock_guard lock(state_->mutex);
  state_->permit = false;
}

// Not a coroutine itself: the fast path with a permit is taken inside the initiation.
asio::awaitable<void> Waker::wait() const {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      InitiateWait{state_}, asio::use_awaitable);
}

namespace detail {

namespace {
template <typename Drop>
void prune(Wakers& wakers, Drop drop) {
  wakers.erase(std::remove_if(wakers.begin(), wakers.end(), drop), wakers.end());
}
}  // namespace

void WakerList::add(const Waker& waker) {
  const auto& target = waker.state();
  bool present = false;
  prune(wakers_, [&](const std::weak_ptr<Waker::State>& w) {
    auto s = w.lock();
    if (!s) return true;
    if (s == target) present = true;
    return false;
  });
  if (!present) wakers_.push_back(target);
}

void WakerList::remove(const Waker& waker) {
  const auto& target = waker.state();
  prune(wakers_, [&](const std::weak_ptr<Waker::State>& w) {
    auto s = w.lock();
    return !s || s == target;
  });
}

bool WakerList::contains(const Waker& waker) const {
  for (const auto& w : wakers_) {
    if (!w.owner_before(waker.state()) && !waker.state().owner_before(w)) return true;
  }
  return false;
}

bool WakerList::notify_one() {
  while (!wakers_.empty()) {
    auto s = wakers_.front().lock();
    wakers_.erase(wakers_.begin());
    if (s) {
      notify_state(s);
      return true;
    }
  }
  return false;
}

void WakerList::notify_all() { detail::notify_all(take()); }

void notify_all(const Wakers& wakers) {
  for (const auto& w : wakers) {
    if (auto s = w.lock()) notify_state(s);
  }
}

}  // namespace detail
}  // namespace platform::runtime
