// The bootstrap publisher.
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/select.h"
#include "vorn/server/bootstrap.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace runtime = platform::runtime;

// Replaces the published document and wakes receivers just when it differs, and returns whether it
// did. An empty next is a value too: it withdraws a document published earlier.
bool publish_if_changed(const BootstrapSender& sender, std::optional<BootstrapDocument> next) {
  return sender.send_if_modified([&next](std::optional<BootstrapDocument>& current) {
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

std::optional<BootstrapDocument> bootstrap_for(
    const BootstrapDocument& template_document, const platform::endpoint::AddressRecord& record,
    const std::string& origin, const std::optional<std::string>& private_relay_url) {
  const std::optional<platform::endpoint::RelayUrl> home = record.home_relay();
  BootstrapDocument document = template_document;
  if (private_relay_url) {
    // With a private relay the document is held back until the endpoint is homed on exactly that
    // relay. Clients are then given the public origin instead of the private URL.
    if (!home || home->url != *private_relay_url) return std::nullopt;
    document.coordinator.home_relay_url = origin;
  } else if (home) {
    document.coordinator.home_relay_url = home->url;
  } else {
    // Clears whatever home relay the template carried, so clients are not pointed at a relay the
    // endpoint is not using.
    document.coordinator.home_relay_url.reset();
  }
  return document;
}

asio::awaitable<void> run_bootstrap_publisher(
    AddressSource addresses, runtime::CancellationToken web_stop, BootstrapSender sender,
    BootstrapDocument template_document, std::string origin,
    std::optional<std::string> private_relay_url, std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  // The first deadline is the present moment, so the first document is published without waiting a
  // period.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // The stop token comes first and wins when a tick is due as well, so nothing is published
    // after the stop is seen.
    auto next = co_await runtime::biased_select(web_stop.on_cancelled(),
                                                runtime::Deadline(executor, next_tick));
    if (next.index() == 0) co_return;
    // Counted from the previous deadline rather than from now, so the time spent publishing does
    // not make the schedule drift.
    next_tick += period;
    publish_if_changed(sender,
                       bootstrap_for(template_document, addresses(), origin, private_relay_url));
  }
}

}  // namespace vorn::server
