// The web front: the public HTTP(S) listener, one task per connection (TLS, HTTP/1.1 with
// upgrades, a bound on the HTTP phase, the relay hand-over) and the request handler that
// answers the bootstrap document, the Pkarr relay and the embedded relay's paths. Every task
// runs on the caller's executor; `HttpState` is shared read-only by all connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/relay/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/watch.h"
#include "vorn/server/admission.h"
#include "vorn/server/config.h"
#include "vorn/server/pkarr.h"
#include "vorn/server/tls.h"

namespace vorn::server {

namespace beast_http = boost::beast::http;
using HttpRequestHead = beast_http::request_header<>;
using HttpRequest = beast_http::request<beast_http::string_body>;
using HttpResponse = beast_http::response<beast_http::string_body>;

inline constexpr std::string_view kBootstrapPath = "/.well-known/vorn/bootstrap";
inline constexpr std::size_t kMaxHeaderBytes = 16384;
inline constexpr std::chrono::seconds kConnectionBound{30};
inline constexpr std::chrono::seconds kHeadBound{5};
inline constexpr std::size_t kConnectionsPerSource = 32;

// The byte stream of a connection after its GET "/relay" was answered 101.
using UpgradedStream = platform::relay::UpgradedStream;

// The embedded relay's HTTP service as the web front calls it.
class RelayHttpService {
 public:
  virtual ~RelayHttpService() = default;
  // Answers one request. An error becomes a 500.
  virtual boost::asio::awaitable<tl::expected<HttpResponse, std::string>> serve(
      HttpRequest request) = 0;
  // Receives the stream of a connection it answered with 101, once that answer is written,
  // with the upgrade request's headers as forwarded. `callbacks.accepted` tells that the relay
  // took the client on, `callbacks.ended` that it is done with the stream.
  virtual void take_over(UpgradedStream stream, platform::relay::Headers headers,
                         platform::relay::UpgradeCallbacks callbacks) = 0;
};

using BootstrapWatch = platform::runtime::WatchReceiver<std::optional<BootstrapDocument>>;
using RelayServiceWatch = platform::runtime::WatchReceiver<std::shared_ptr<RelayHttpService>>;

// What every request reads.
struct HttpState {
  BootstrapWatch bootstrap;
  RelayServiceWatch relay_service;
  platform::runtime::CancellationToken storage_failure;
  platform::runtime::CancellationToken web_stop;
  std::shared_ptr<PkarrRelay> pkarr;  // absent without [server.pkarr]
};

// Shared by one connection task and its request handler.
struct UpgradeSlot {
  explicit UpgradeSlot(platform::runtime::Semaphore permits) : relay_permits(std::move(permits)) {}
  ConnectionSignal upgraded;     // the relay accepted the upgraded connection
  ConnectionSignal relay_ended;  // the relay is done with it, accepted or not
  platform::runtime::Semaphore relay_permits;
  std::mutex lock;                                   // guards the three below
  std::optional<platform::runtime::Permit> upgrade;  // held once "/relay" answered 101
  std::shared_ptr<RelayHttpService> relay;           // the service that answered it
  platform::relay::Headers upgrade_headers;          // the upgrade request as forwarded
};
bool holds_relay_permit(UpgradeSlot& slot);

// The answers the web front makes itself: "cache-control: no-store", "x-content-type-options:
// nosniff" and no content type.
HttpResponse static_response(beast_http::status status, std::string_view body);
HttpResponse static_bytes_response(beast_http::status status, std::string body);
HttpResponse empty_response(beast_http::status status);

// How a request body is collected, once the handler has decided it wants one.
enum class BodyError { timed_out, too_large, invalid };
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, at most `limit` bytes, all within `timeout`.
  virtual boost::asio::awaitable<tl::expected<std::string, BodyError>> read(
      std::size_t limit, std::chrono::steady_clock::duration timeout) = 0;
};

boost::asio::awaitable<HttpResponse> handle_http_request(const HttpRequestHead& request,
                                                         RequestBody& body, const HttpState& state,
                                                         UpgradeSlot& slot,
                                                         std::string_view admission_key);

// The Pkarr part of the handler, for paths below "/pkarr/".
boost::asio::awaitable<HttpResponse> handle_pkarr_request(const HttpRequestHead& request,
                                                          std::string_view key_text,
                                                          RequestBody& body,
                                                          const HttpState& state);

// Tunables of the listener that tests shorten.
struct HttpLimits {
  // The whole HTTP phase of a connection.
  std::chrono::steady_clock::duration connection_bound = kConnectionBound;
  // From acceptance (TLS handshake included) until the first whole request head.
  std::chrono::steady_clock::duration head_bound = kHeadBound;
  // Live connections of one IPv4 address or IPv6 /64, relay connections included.
  std::size_t connections_per_source = kConnectionsPerSource;
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
};

// max_connections minus an eighth of it (rounded up) kept back for other requests.
std::size_t public_relay_permits(std::uint64_t max_connections);

// Serves the listener until `web_task` is cancelled (`web_stop` stops accepting), or fails
// with the error of a connection task that broke an invariant. `tls` is absent for plain HTTP.
boost::asio::awaitable<tl::expected<void, std::string>> run_http_listener(
    boost::asio::ip::tcp::acceptor listener, std::optional<TlsSettings> tls,
    std::shared_ptr<const HttpState> state, std::shared_ptr<Admission> admission,
    platform::runtime::CancellationToken web_stop, platform::runtime::CancellationToken web_task,
    std::uint64_t max_connections, HttpLimits limits = {});

}  // namespace vorn::server
