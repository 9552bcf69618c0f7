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
#include <tl/expected.hpp>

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
  std::shared_ptr<AccessPolicy> policy;  // null: AllowAll
  std::optional<RateLimit> client_rate;  // per client, on what it sends; none: unlimited
  // How many client keys the relay remembers (PeerGone pacing and the like); none: its default.
  std::optional<std::size_t> key_cache_capacity;
  std::optional<QadConfig> qad;
  // Datagrams waiting for one client; past it the newest are dropped.
  std::size_t client_queue = 512;
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds silence_timeout{std::chrono::seconds(45)};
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
  // Completes when the server has ended: by itself (a listener failed: the error) or after
  // shutdown() (ok). Any number of waiters.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> ended() = 0;
  // Stops the listeners and ends every client; idempotent.
  virtual void shutdown() = 0;
};

}  // namespace platform::relay
