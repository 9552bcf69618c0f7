// One pending asynchronous operation of the endpoint layer. It is completed at most once,
// always under the endpoint mutex, either by an event or by cancellation of the awaiting
// coroutine; the handler is then posted to its own executor, never invoked inline.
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

template <typename R>
class WaitOp {
 public:
  using Signature = void(boost::system::error_code, R);

  // Completes with `result`; false when already completed.
  bool complete(R result) { return finish({}, std::move(result)); }
  bool done() const { return done_; }
  // Called under the mutex when the op is cancelled, to unlink it from its owner.
  std::function<void()> on_cancel;

  template <typename Handler>
  static std::shared_ptr<WaitOp> make(Handler&& handler, const asio::any_io_executor& fallback,
                                      std::recursive_mutex& mu) {
    auto op = std::shared_ptr<WaitOp>(new WaitOp(mu));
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
  explicit WaitOp(std::recursive_mutex& mu) : mu_(mu) {}

  void cancel() {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (on_cancel) on_cancel();
    finish(asio::error::operation_aborted, R{});
  }
  bool finish(boost::system::error_code ec, R result) {
    if (done_) return false;
    done_ = true;
    on_cancel = nullptr;
    auto impl = std::move(impl_);
    impl->post(ec, std::move(result));
    return true;
  }

  std::recursive_mutex& mu_;
  bool done_ = false;
  std::unique_ptr<Base> impl_;
};

// Starts an operation: `start` runs under the owner's mutex with the new op and either
// completes it at once or stores it where an event will complete it. Once the op completes
// the awaiting coroutine may resume on another thread and free its frame while `start` is
// still running, so `start` must own everything it uses (capture by value).
template <typename R, typename Owner, typename Start>
asio::awaitable<R> wait_for(std::shared_ptr<Owner> owner, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename WaitOp<R>::Signature>(
      [owner = std::move(owner), start = std::move(start)](auto handler) mutable {
        // Moved to this stack: the initiation object lives in the frame that may go.
        auto keep = std::move(owner);
        auto fn = std::move(start);
        std::lock_guard lock(keep->mu);
        auto op = WaitOp<R>::make(std::move(handler), keep->ex, keep->mu);
        fn(op);
      },
      asio::use_awaitable);
}

}  // namespace platform::endpoint::detail
