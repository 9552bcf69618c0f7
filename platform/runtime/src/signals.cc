#include "platform/runtime/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <mutex>

namespace platform::runtime {

namespace asio = boost::asio;

int signal_number(SignalKind kind) {
  switch (kind) {
    case SignalKind::Interrupt:
      return SIGINT;
    case SignalKind::Terminate:
      return SIGTERM;
    case SignalKind::Hangup:
      return SIGHUP;
  }
  return SIGTERM;
}

std::string_view signal_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::Interrupt:
      return "SIGINT";
    case SignalKind::Terminate:
      return "SIGTERM";
    case SignalKind::Hangup:
      return "SIGHUP";
  }
  return "SIGTERM";
}

void install_process_signal_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    // Asio restores a signal's default action when its last signal_set goes away. This set,
    // on a context that never runs, is never destroyed: the handlers stay for the process's
    // life and every listener's set hears the signals through Asio's own fan-out.
    auto* holder = new asio::io_context(1);
    auto* keeper = new asio::signal_set(*holder);
    keeper->add(SIGINT);
    keeper->add(SIGTERM);
    keeper->add(SIGHUP);
  });
}

tl::expected<SignalListener, std::error_code> SignalListener::create(asio::any_io_executor executor,
                                                                     SignalKind kind) {
  try {
    install_process_signal_handling();
  } catch (const std::system_error& e) {
    return tl::unexpected(e.code());
  }
  auto set = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  set->add(signal_number(kind), ec);
  if (ec) return tl::unexpected(std::error_code(ec));
  return SignalListener(std::move(set), kind);
}

asio::awaitable<void> SignalListener::next() { co_await set_->async_wait(asio::use_awaitable); }

}  // namespace platform::runtime
