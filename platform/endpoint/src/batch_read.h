// A UDP socket read in batches through Asio's reactor. `async_wait` re-registers the socket with
// epoll (an epoll_ctl call) every time it is started, so a socket woken once per datagram or
// two paid a second system call per wake-up for nothing. Here the first read of a wake-up is the
// reactor's own operation: a read that leaves the socket drained tells the reactor so, and the
// next wait is queued without a call until the kernel signals a new arrival; a read that filled
// its batch runs again at once. Built on the reactor interface of the Boost version we build
// with; any other falls back to `async_wait` and a read in the handler.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <utility>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IOCP) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define PLATFORM_ENDPOINT_REACTOR_READ 1
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#endif

namespace platform::endpoint::detail {

class BatchReadSocket : public boost::asio::ip::udp::socket {
 public:
  explicit BatchReadSocket(boost::asio::ip::udp::socket socket)
      : boost::asio::ip::udp::socket(std::move(socket)) {}

  // Once the socket is readable (at once if it may already be), calls `read()` on the thread
  // that runs the socket's context; it reads without blocking and returns how many datagrams
  // it took (0: none were there, below zero: an error). A read that took none waits on. Then
  // `done(ec, n)` runs with what the read returned (never below zero); ec is set only when the
  // wait was cancelled, the socket closed. `full` is the batch size: a read that returns less
  // left the socket drained.
  template <typename Read, typename Done>
  void async_read_batch(std::size_t full, Read read, Done done) {
#ifdef PLATFORM_ENDPOINT_REACTOR_READ
    namespace ad = boost::asio::detail;
    auto& context = boost::asio::query(get_executor(), boost::asio::execution::context);
    auto& reactor = boost::asio::use_service<ad::reactor>(context);
    auto& impl = impl_.get_implementation();
    auto* op = new Op<Read, Done>(full, std::move(read), std::move(done));
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
#else
    (void)full;  // the wait re-registers every time: a drain needs no telling
    async_wait(wait_read, [read = std::move(read),
                           done = std::move(done)](boost::system::error_code ec) mutable {
      if (ec) {
        done(ec, 0);
        return;
      }
      const int n = read();
      done(ec, n > 0 ? static_cast<std::size_t>(n) : 0);
    });
#endif
  }

 private:
#ifdef PLATFORM_ENDPOINT_REACTOR_READ
  template <typename Read, typename Done>
  class Op : public boost::asio::detail::reactor_op {
   public:
    Op(std::size_t full, Read read, Done done)
        : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
          full_(full),
          read_(std::move(read)),
          done_(std::move(done)) {}

   private:
    static status perform(reactor_op* base) {
      auto* self = static_cast<Op*>(base);
      const int n = self->read_();
      if (n == 0) return not_done;  // nothing yet: the wait goes on
      self->bytes_transferred_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      // An error or a short batch: nothing more until the kernel signals again.
      return n > 0 && static_cast<std::size_t>(n) >= self->full_ ? done : done_and_exhausted;
    }

    // `owner` is null when the context is destroyed with the operation still queued.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
      auto* self = static_cast<Op*>(base);
      Done done = std::move(self->done_);
      const boost::system::error_code ec = self->ec_;
      const std::size_t n = self->bytes_transferred_;
      delete self;
      if (owner != nullptr) done(ec, n);
    }

    std::size_t full_;
    Read read_;
    Done done_;
  };
#endif
};

}  // namespace platform::endpoint::detail
