// The bootstrap publisher: every 250 ms it looks at the coordinator endpoint's home relay and
// places the matching bootstrap document in the bootstrap watch, waking readers only on a
// change. It is the watch's only writer while the server runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/endpoint/endpoint.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/watch.h"
#include "vorn/server/config.h"

namespace vorn::server {

using BootstrapSender = platform::runtime::WatchSender<std::optional<BootstrapDocument>>;
// Reads the endpoint's current address record without waiting.
using AddressSource = std::function<platform::endpoint::AddressRecord()>;

// Replaces the watched document only when `next` differs; true when it did.
bool publish_if_changed(const BootstrapSender& sender, std::optional<BootstrapDocument> next);

// The document for what the endpoint shows now. With the embedded relay (`private_relay_url`)
// a document exists only while the home relay is that relay, and then names the origin.
std::optional<BootstrapDocument> bootstrap_for(const BootstrapDocument& template_document,
                                               const platform::endpoint::AddressRecord& record,
                                               const std::string& origin,
                                               const std::optional<std::string>& private_relay_url);

// Publishes at once and then every `period` until `web_stop` is cancelled.
boost::asio::awaitable<void> run_bootstrap_publisher(
    AddressSource addresses, platform::runtime::CancellationToken web_stop, BootstrapSender sender,
    BootstrapDocument template_document, std::string origin,
    std::optional<std::string> private_relay_url,
    std::chrono::steady_clock::duration period = std::chrono::milliseconds(250));

}  // namespace vorn::server
