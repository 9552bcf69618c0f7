// Process signals: interrupt, termination and hang-up.
// `install_process_signal_handling()` (idempotent; the Runtime calls it) ignores SIGPIPE and
// keeps SIGINT, SIGTERM and SIGHUP registered for the rest of the process, so a signal that
// arrives while nobody listens is dropped instead of taking the default action (which would end
// the process). A SignalListener hears every signal of its kind raised after it was created;
// signals raised between two waits are kept for the next wait. A listener belongs to one
// coroutine at a time; create and destroy it on its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace platform::runtime {

enum class SignalKind { Interrupt, Terminate, Hangup };

int signal_number(SignalKind kind);
std::string_view signal_name(SignalKind kind);  // "SIGINT", "SIGTERM", "SIGHUP"

// Throws std::system_error when the registration fails.
void install_process_signal_handling();

class SignalListener {
 public:
  static tl::expected<SignalListener, std::error_code> create(boost::asio::any_io_executor executor,
                                                              SignalKind kind);

  // Completes at the next signal of this kind; throws operation_aborted when cancelled.
  boost::asio::awaitable<void> next();

  SignalKind kind() const { return kind_; }

 private:
  SignalListener(std::unique_ptr<boost::asio::signal_set> set, SignalKind kind)
      : set_(std::move(set)), kind_(kind) {}

  std::unique_ptr<boost::asio::signal_set> set_;
  SignalKind kind_;
};

}  // namespace platform::runtime
