// One pending asynchronous operation of the endpoint layer. It is completed at most once, by
// its owner (a shard, on its strand, or the endpoint-wide state, under its mutex), either by an
// event or by cancellation of the awaiting coroutine; the handler is then posted to its own
// executor, never invoked inline.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::endpoint::detail {

namespace asio = boost::asio;

// Where an operation's state lives: execute() runs a function there (on the shard's strand, or
// under the endpoint-wide mutex); executor() is where completions go when the awaiting side
// has no executor of its own.
struct Serializer {
  virtual ~Serializer() = default;
  virtual void execute(std::function<void()> fn) = 0;
  virtual asio::any_io_executor executor() const = 0;
};

template <typename R>
class WaitOp {
 public:
  using Signature = void(boost::system::error_code, R);

  // Completes with `result`; false when already completed.
  bool complete(R result) { return finish({}, std::move(result)); }
  bool done() const { return done_; }
  // Called by the owner when the op is cancelled, to unlink it.
  std::function<void()> on_cancel;

  template <typename Handler>
  static std::shared_ptr<WaitOp> make(Handler&& handler, std::weak_ptr<Serializer> owner,
                                      const asio::any_io_executor& fallback) {
    auto op = std::shared_ptr<WaitOp>(new WaitOp(std::move(owner)));
    using H = std::decay_t<Handler>;
    struct Impl : Base {
      explicit Impl(H&& h, asio::any_io_executor ex) : handler(std::move(h)), ex(std::move(ex)) {}
      void post(boost::system::error_code ec, R result) override {
        asio::post(ex, [h = std::move(handler), ec, r = std::move(result)]() mutable {
          std::move(h)(ec, std::move(r));
        });
      }
      H handler;
      asio::any_io_executor ex;
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, fallback),
                                            asio::execution::outstanding_work.tracked);
    op->impl_ = std::make_unique<Impl>(std::move(handler), std::move(ex));
    op->self_ = op;
    if (slot.is_connected()) {
      std::weak_ptr<WaitOp> weak = op;
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    return op;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(boost::system::error_code ec, R result) = 0;
  };
  explicit WaitOp(std::weak_ptr<Serializer> owner) : owner_(std::move(owner)) {}

  // From the cancelling thread: the unlinking and the completion happen at the owner.
  void cancel() {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->execute([self = this->shared_from_this_op()] {
      if (self->done_) return;
      if (self->on_cancel) self->on_cancel();
      self->finish(asio::error::operation_aborted, R{});
    });
  }
  std::shared_ptr<WaitOp> shared_from_this_op() { return self_.lock(); }
  bool finish(boost::system::error_code ec, R result) {
    if (done_) return false;
    done_ = true;
    on_cancel = nullptr;
    auto impl = std::move(impl_);
    impl->post(ec, std::move(result));
    return true;
  }

  std::weak_ptr<Serializer> owner_;
  std::weak_ptr<WaitOp> self_;
  bool done_ = false;
  std::unique_ptr<Base> impl_;
};

// Starts an operation: `start` runs at the owner (at once when the caller is already there,
// else posted) with the new op and either completes it at once or stores it where an event
// will complete it. Once the op completes the awaiting coroutine may resume on another thread
// and free its frame while `start` is still running, so `start` must own everything it uses
// (capture by value). `keep` holds what the owner needs alive until `start` has run.
template <typename R, typename Start>
asio::awaitable<R> wait_for(std::shared_ptr<Serializer> owner, std::shared_ptr<void> keep,
                            Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename WaitOp<R>::Signature>(
      [owner = std::move(owner), keep = std::move(keep),
       start = std::move(start)](auto handler) mutable {
        // Moved to this stack: the initiation object lives in the frame that may go.
        auto at = std::move(owner);
        auto held = std::move(keep);
        auto fn = std::move(start);
        auto op = WaitOp<R>::make(std::move(handler), at, at->executor());
        at->execute([op, fn = std::move(fn), held]() mutable { fn(op); });
      },
      asio::use_awaitable);
}

}  // namespace platform::endpoint::detail
