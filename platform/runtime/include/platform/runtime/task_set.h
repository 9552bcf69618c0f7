// TaskSet: an unbounded set of spawned coroutines and their outcomes.
// Each task runs on a strand of its own over the given executor, or on an executor of its own
// choosing that runs one handler at a time. An exception leaving a task
// is captured as its outcome (Failed, with the exception's text); it never reaches the
// io_context. `abort_all()` delivers Asio terminal cancellation, which a task sees at its next
// suspension point; an aborted task that ends by an exception is Cancelled. Destroying the set
// aborts what is still running without waiting. The set itself is used by one coroutine at a
// time (spawn, join_next, shutdown); tasks finish on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/waker.h"

namespace platform::runtime {

struct TaskFailed {
  std::string error;  // the exception's text
};
struct TaskCancelled {};

// The text that describes an exception, for task and job failures.
std::string describe_exception(std::exception_ptr error);

template <typename T = void>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::variant<Value, TaskFailed, TaskCancelled> result;

  bool ok() const { return result.index() == 0; }
  bool failed() const { return result.index() == 1; }
  bool cancelled() const { return result.index() == 2; }
  Value& value() { return std::get<0>(result); }
  // The failure's display text: the exception's text, or "task was cancelled".
  std::string message() const {
    if (failed()) return std::get<1>(result).error;
    if (cancelled()) return "task was cancelled";
    return {};
  }
};

template <typename T = void>
class TaskSet {
 public:
  using Outcome = TaskOutcome<T>;

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(boost::asio::awaitable<T> task) {
    spawn_on(boost::asio::make_strand(executor_), std::move(task));
  }

  // Runs the task on `executor`, which must run one handler at a time (a strand, or a shard's
  // own single-threaded context): the task then lives where the work it serves is.
  void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    auto entry = std::make_shared<Entry>(std::move(executor));
    {
      std::lock_guard lock(state_->mutex);
      state_->running.emplace(entry.get(), entry);
      ++state_->unjoined;
    }
    auto finish = [state = state_, entry](std::exception_ptr error) {
      Outcome outcome = make_outcome(*entry, error);
      detail::Wakers wakers;
      {
        std::lock_guard lock(state->mutex);
        state->running.erase(entry.get());
        entry->done = true;
        state->finished.push_back(std::move(outcome));
        wakers = state->joiners.take();
      }
      detail::notify_all(wakers);
    };
    // Posted rather than started inline, so spawn() never runs the task on the caller's stack.
    // The value travels through the entry, so `T` needs no default constructor.
    auto body = [](boost::asio::awaitable<T> task,
                   std::shared_ptr<Entry> entry) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        entry->value.emplace(co_await std::move(task));
      }
    };
    auto started = body(std::move(task), entry);
    boost::asio::post(entry->strand, [entry, task = std::move(started), finish]() mutable {
      if (entry->aborted) {
        finish(std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::operation_aborted)));
        return;
      }
      boost::asio::co_spawn(
          entry->strand, std::move(task),
          boost::asio::bind_cancellation_slot(entry->signal.slot(),
                                              boost::asio::bind_executor(entry->strand, finish)));
    });
  }

  // Tasks spawned and not yet returned by join_next, finished or not.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->unjoined;
  }
  bool empty() const { return size() == 0; }

  // The outcome of the next task to finish (in finishing order); nothing when the set is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
    Waker waker;
    for (;;) {
      if (auto polled = poll_join(waker)) co_return std::move(*polled);
      co_await waker.wait();
    }
  }

  // Ready: an outcome, or nothing when the set is empty. Pending: the waker is kept.
  std::optional<std::optional<Outcome>> poll_join(const Waker& waker) {
    std::lock_guard lock(state_->mutex);
    if (!state_->finished.empty()) {
      Outcome outcome = std::move(state_->finished.front());
      state_->finished.pop_front();
      --state_->unjoined;
      return std::optional<std::optional<Outcome>>(std::in_place, std::move(outcome));
    }
    if (state_->unjoined == 0) return std::optional<std::optional<Outcome>>(std::in_place);
    state_->joiners.add(waker);
    return std::nullopt;
  }

  // Asks every running task to stop at its next suspension point; does not wait.
  void abort_all() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [key, entry] : state_->running) entries.push_back(entry);
    }
    for (auto& entry : entries) {
      // On the task's own strand, so the signal never races the task or its completion.
      boost::asio::dispatch(entry->strand, [entry] {
        entry->aborted = true;
        if (!entry->done) entry->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  // Aborts every task and waits until each has ended; their outcomes are discarded.
  boost::asio::awaitable<void> shutdown() {
    abort_all();
    for (;;) {
      auto next = co_await join_next();
      if (!next) break;
    }
  }

  // Select source: the next outcome. Ready with nothing when the set is empty; guard it with
  // only_if(!tasks.empty(), ...) where an empty set must not count as ready.
  struct JoinSource {
    TaskSet* tasks;
    std::optional<std::optional<Outcome>> poll(const Waker& waker) const {
      return tasks->poll_join(waker);
    }
  };
  JoinSource on_join() { return JoinSource{this}; }

 private:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor s) : strand(std::move(s)) {}
    boost::asio::any_io_executor strand;  // runs one handler at a time
    boost::asio::cancellation_signal signal;
    bool aborted = false;  // strand only
    bool done = false;     // strand only
    std::optional<typename Outcome::Value> value;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<const Entry*, std::shared_ptr<Entry>> running;
    std::deque<Outcome> finished;
    std::size_t unjoined = 0;
    detail::WakerList joiners;
  };

  static Outcome make_outcome(Entry& entry, std::exception_ptr error) {
    if (!error) {
      if constexpr (std::is_void_v<T>) {
        return Outcome{std::monostate{}};
      } else {
        return Outcome{std::move(*entry.value)};
      }
    }
    if (entry.aborted) return Outcome{TaskCancelled{}};
    return Outcome{TaskFailed{describe_exception(error)}};
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
