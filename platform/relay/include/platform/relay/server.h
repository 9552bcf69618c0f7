// The relay server: forwards datagrams between clients that proved their Ed25519 keys. Its
// HTTP service answers the relay's paths and takes over upgraded streams, either from its own
// plain listener or from a host's HTTP front. Every operation may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/relay/policy.h"
#include "platform/relay/qad.h"

namespace platform::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The byte stream of a connection whose upgrade request was answered 101: the plain socket or
// the TLS stream over it (exactly one is set), and the bytes already read past the request.
// `owner` keeps the stream alive; the relay holds it for as long as it uses the stream.
struct UpgradedStream {
  std::shared_ptr<void> owner;
  boost::asio::ip::tcp::socket* plain = nullptr;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls = nullptr;
  std::string leftover;
};

// What the relay tells the host about one upgraded stream it took over.
struct UpgradeCallbacks {
  std::function<void()> accepted;  // once ServerAccepted was written; at most once
  std::function<void()> ended;     // once the relay is done with the stream, whatever ended it
};

class HttpService {
 public:
  virtual ~HttpService() = default;
  // Answers GET "/relay" (101 when it asks for the upgrade, else 426), "/ping", "/healthz" and
  // "/generate_204"; anything else is 404.
  virtual boost::asio::awaitable<HttpResponse> serve(HttpRequest request) = 0;
  // After the caller wrote serve()'s 101 answer: the stream, the upgrade request's headers
  // (handed to the access policy) and the host's callbacks.
  virtual void take_over(UpgradedStream stream, Headers request_headers,
                         UpgradeCallbacks callbacks) = 0;
};

struct RateLimit {
  std::uint64_t bytes_per_second = 0;
  std::uint64_t burst_bytes = 0;
};

struct ServerConfig {
  // A plain HTTP listener of the relay's own (for example 127.0.0.1:0); none: reached only
  // through http_service().
  std::optional<boost::asio::ip::tcp::endpoint> http_listener;
  // The URLs clients reach this relay under, as they dial them (any http(s) spelling). A key
  // proof names the URL its client dialled and is accepted only for one of these or for the
  // own listener's served_url(), which is added by itself.
  std::vector<std::string> served_urls;
  std::shared_ptr<AccessPolicy> policy;  // null: AllowAll
  std::optional<RateLimit> client_rate;  // per client, on what it sends; none: unlimited
  // How many client keys the relay remembers (PeerGone pacing and the like); none: its default.
  std::optional<std::size_t> key_cache_capacity;
  std::optional<QadConfig> qad;
  // Bytes waiting to be written to one client, the write in progress included; a datagram
  // that does not fit is dropped. At least one whole frame.
  std::size_t client_queue_bytes = std::size_t{1} << 20;
  // Connections of the own listener at once, upgraded or not; more are closed on accept.
  std::size_t max_listener_connections = 64;
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds silence_timeout{std::chrono::seconds(45)};
  // A client whose writes make no progress this long is ended.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(15)};
};

// A listener's address as a relay URL: "http://127.0.0.1:8080/"; an unspecified address in its
// loopback form, so a listener on every address is named by one URL that works on this host.
std::string served_url(std::string_view scheme, const boost::asio::ip::tcp::endpoint& listener);

// What the relay holds for its clients' outgoing sides right now.
struct QueueStats {
  std::size_t connections = 0;  // forwarding connections
  std::size_t held_bytes = 0;   // queued or being written, over all of them
  std::size_t peak_bytes = 0;   // the most any one connection ever held, ended ones included
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds the listeners and starts serving on `executor`; a bind failure is the error.
  static tl::expected<std::shared_ptr<Server>, std::string> spawn(
      boost::asio::any_io_executor executor, ServerConfig config);

  virtual std::optional<boost::asio::ip::tcp::endpoint> http_address() const = 0;
  virtual std::optional<boost::asio::ip::udp::endpoint> qad_address() const = 0;
  virtual std::shared_ptr<HttpService> http_service() const = 0;
  virtual std::shared_ptr<Registry> registry() const = 0;
  virtual QueueStats queue_stats() const = 0;
  // Completes when the server has ended: by itself (a listener failed: the error) or after
  // shutdown() (ok). Any number of waiters.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> ended() = 0;
  // Stops the listeners and ends every client; idempotent.
  virtual void shutdown() = 0;
};

}  // namespace platform::relay
