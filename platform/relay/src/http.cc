/*
 * Answers the relay's fixed HTTP paths and runs the connections of the private listener. A
 * connection loops on its own strand: read a request, pass it to the pure answer(), write the
 * result, and go on while the client keeps the connection alive. A 101 leaves that loop, and the
 * socket goes to the hub with the bytes read past the request. The hub tracks the connection
 * meanwhile, so a shutdown reaches it through close(), and a timer bounds the whole HTTP phase.
 */
#include "http.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

namespace platform::relay::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so run() has to test them
// after each await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxHeaderBytes = 16384;
constexpr std::size_t kMaxBodyBytes = 16384;
// A connection of the private listener that is not upgraded by then is cut; one that has not
// sent a whole first request by the shorter bound is cut sooner, since the one client this
// listener exists for sends its request at once.
constexpr auto kHttpPhaseBound = std::chrono::seconds(30);
constexpr auto kFirstRequestBound = std::chrono::seconds(5);

// prepare_payload() derives the length fields from the body, so it comes after the body is set. An
// empty body, as the 204 answer has, gets no content type.
HttpResponse text_response(const HttpRequest& request, http::status status, std::string_view body) {
  HttpResponse response(status, request.version());
  response.set(http::field::cache_control, "no-store");
  if (!body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(body);
  response.prepare_payload();
  return response;
}

// Connection is read as a token list, so "keep-alive, Upgrade" qualifies too; an absent header
// reads as empty and fails the test.
bool asks_for_relay(const HttpRequest& request) {
  if (request.method() != http::verb::get) return false;
  if (!http::token_list(request[http::field::connection]).exists("upgrade")) return false;
  return boost::algorithm::iequals(request[http::field::upgrade], kUpgradeProtocol);
}

// One connection of the private listener; the owner of its socket, also once upgraded.
class HttpConnection final : public Tracked, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<Hub> hub, tcp::socket socket, ListenerSlots::Slot slot)
      : hub_(std::move(hub)),
        slot_(std::move(slot)),
        socket_(std::move(socket)),
        strand_(asio::make_strand(socket_.get_executor())),
        bound_(strand_),
        tracking_(hub_->next_tracking_id()) {}

  // The completion handler runs however run() ends, an exception included, and holds the object
  // until then. After a hand-over its stop() does nothing, but the object is still untracked.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, run(), [self](std::exception_ptr) {
      self->stop();
      self->hub_->untrack(self->tracking_);
    });
  }

  // Posted because the socket and the flags belong to the strand, while the hub may call from any
  // thread.
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->stop(); });
  }

 private:
  asio::awaitable<void> run() {
    if (!hub_->track(tracking_, weak_from_this())) co_return;
    auto self = shared_from_this();
    // Fixed once, so further requests do not extend it: a first request complete after 4 seconds
    // leaves 26 for the rest of the phase.
    const auto phase_end = std::chrono::steady_clock::now() + kHttpPhaseBound;
    arm_bound(std::chrono::steady_clock::now() + kFirstRequestBound);
    // Lives outside the loop, since bytes read past one request are the start of the next, or of
    // the relay stream after an upgrade.
    boost::beast::flat_buffer buffer(kMaxHeaderBytes + kMaxBodyBytes);
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      auto [read_error, read] = co_await http::async_read(socket_, buffer, parser, kTuple);
      // stopped_ is tested as well because a stop can run on the strand between the read's success
      // and this resumption.
      if (read_error || stopped_) co_return;
      if (first) arm_bound(phase_end);
      HttpRequest request = parser.release();
      HttpResponse response = answer(request);
      const bool upgraded = response.result() == http::status::switching_protocols;
      const bool keep_alive = upgraded || request.keep_alive();
      // keep_alive() rewrites the Connection field, which in a 101 has to go on naming Upgrade.
      if (!upgraded) response.keep_alive(keep_alive);
      auto [write_error, written] = co_await http::async_write(socket_, response, kTuple);
      if (write_error || stopped_) co_return;
      if (upgraded) {
        // From here the relay connection owns the socket's life; this object only holds it.
        handed_over_ = true;
        // A bound that expired just before this may still have its handler queued; it ends in
        // stop(), which the flag set above turns into a no-op.
        bound_.cancel();
        // `self` as the owner keeps this object, and with it the socket and the listener slot,
        // alive until the relay lets go of the stream.
        UpgradedStream stream{self, &socket_, nullptr,
                              boost::beast::buffers_to_string(buffer.data())};
        hub_->take_over(std::move(stream), request_headers(request), UpgradeCallbacks{});
        co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  // Setting a new expiry aborts the earlier wait, whose handler then sees an error and stops
  // nothing.
  void arm_bound(std::chrono::steady_clock::time_point at) {
    bound_.expires_at(at);
    bound_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->stop();
        }));
  }

  // Closing the socket makes a pending read or write fail, which is how run() comes to return. The
  // timer is cancelled too, as its handler would otherwise hold the object and its slot until the
  // bound.
  void stop() {
    if (handed_over_) return;
    stopped_ = true;
    bound_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::shared_ptr<Hub> hub_;
  // Declared before socket_ and so destroyed after it: the place frees up only once the socket is
  // closed.
  ListenerSlots::Slot slot_;  // given back with the socket
  tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer bound_;
  const std::uint64_t tracking_;
  bool stopped_ = false;      // strand only
  bool handed_over_ = false;  // strand only
};

}  // namespace

// The whole target is compared, query included, so "/ping?x" is a 404.
HttpResponse answer(const HttpRequest& request) {
  const std::string_view target = request.target();
  if (target == kRelayPath) {
    if (!asks_for_relay(request)) {
      auto response = text_response(request, http::status::upgrade_required,
                                    "relay connections need the vorn-relay/1 upgrade");
      response.set(http::field::upgrade, kUpgradeProtocol);
      response.set(http::field::connection, "Upgrade");
      return response;
    }
    HttpResponse response(http::status::switching_protocols, request.version());
    response.set(http::field::upgrade, kUpgradeProtocol);
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::cache_control, "no-store");
    return response;
  }
  if (target == "/ping") return text_response(request, http::status::ok, "pong");
  if (target == "/healthz") return text_response(request, http::status::ok, "ok");
  if (target == "/generate_204") return text_response(request, http::status::no_content, "");
  return text_response(request, http::status::not_found, "not found");
}

Headers request_headers(const HttpRequest& request) {
  Headers headers;
  for (const auto& field : request) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

// Needs a shared_ptr from the start, because start() calls shared_from_this(); afterwards the
// coroutine's handler keeps the connection alive.
void serve_connection(std::shared_ptr<Hub> hub, tcp::socket socket, ListenerSlots::Slot slot) {
  std::make_shared<HttpConnection>(std::move(hub), std::move(socket), std::move(slot))->start();
}

}  // namespace platform::relay::detail
