// The public listener and its connections: places shared out per source, public relay permits,
// one task per connection bounded in its HTTP phase and, tighter, until its first head, the
// admission registration whose guard can shut the socket down from outside, and the wait of an
// upgraded relay connection.
#include "vorn/server/http.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>

#include "accept.h"
#include "platform/log/log.h"
#include "platform/net/source.h"
#include "platform/runtime/fd.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace runtime = platform::runtime;
using tcp = asio::ip::tcp;
using Outcome = tl::expected<void, std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vorn_server::http";
constexpr std::string_view kHeadTimedOut = "no whole request head within its time bound";

// Removes the connection from relay admission when the task ends, after shutting the socket
// down through a descriptor of its own, which also ends a relay connection served on it.
class ConnectionRegistration {
 public:
  ConnectionRegistration(std::shared_ptr<Admission> admission, std::string key,
                         runtime::FileDescriptor duplicate)
      : admission_(std::move(admission)), key_(std::move(key)), duplicate_(std::move(duplicate)) {}
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  ~ConnectionRegistration() {
    (void)::shutdown(duplicate_.get(), SHUT_RDWR);
    admission_->release_connection(key_);
  }
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<Admission> admission_;
  std::string key_;
  runtime::FileDescriptor duplicate_;
};

// The body of the request being answered, read only when the handler asks for it.
template <class Stream>
class ParserBody final : public RequestBody {
 public:
  ParserBody(Stream& stream, boost::beast::flat_buffer& buffer,
             beast_http::request_parser<beast_http::string_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<tl::expected<std::string, BodyError>> read(
      std::size_t limit, std::chrono::steady_clock::duration timeout) override {
    if (parser_.is_done()) co_return std::string();
    if (parser_.content_length() && *parser_.content_length() > limit) {
      co_return tl::unexpected(BodyError::too_large);
    }
    parser_.body_limit(limit);
    auto collected = collect();
    auto timed = co_await runtime::with_timeout(std::move(collected), timeout);
    if (!timed) co_return tl::unexpected(BodyError::timed_out);
    if (*timed == beast_http::error::body_limit) co_return tl::unexpected(BodyError::too_large);
    if (*timed) co_return tl::unexpected(BodyError::invalid);
    std::string body = std::move(parser_.get().body());
    if (body.size() > limit) co_return tl::unexpected(BodyError::too_large);
    co_return body;
  }

  // True when nothing of this request is left unread on the stream.
  bool settled() const { return parser_.is_done(); }

 private:
  asio::awaitable<boost::system::error_code> collect() {
    boost::system::error_code ec;
    if (!continued_ &&
        beast_http::token_list(parser_.get()[beast_http::field::expect]).exists("100-continue")) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    co_await beast_http::async_read(stream_, buffer_, parser_,
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  beast_http::request_parser<beast_http::string_body>& parser_;
  bool continued_ = false;
};

template <class Stream>
asio::awaitable<boost::system::error_code> read_head(
    Stream& stream, boost::beast::flat_buffer& buffer,
    beast_http::request_parser<beast_http::string_body>& parser) {
  boost::system::error_code ec;
  co_await beast_http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<boost::system::error_code> handshake(ssl::stream<tcp::socket>& stream) {
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// HTTP/1.1 on an established stream until the client is done, the connection must close, or
// a request was answered with an upgrade. The first head must be whole by `head_by`; later
// ones have what is left of the connection's bound, as a kept-alive client may idle.
template <class Stream>
asio::awaitable<Outcome> serve_requests(Stream& stream, const HttpState& state, UpgradeSlot& slot,
                                        std::string_view key, std::string& leftover,
                                        Clock::time_point head_by) {
  boost::beast::flat_buffer buffer(kMaxHeaderBytes);
  bool first = true;
  for (;;) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The handler sets the limit once it knows what it reads; a length announced in the head
    // must not end the connection before the handler could answer it.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    if (first) {
      auto arrived =
          co_await runtime::with_timeout(read_head(stream, buffer, parser), head_by - Clock::now());
      if (!arrived) co_return tl::unexpected(std::string(kHeadTimedOut));
      ec = *arrived;
      first = false;
    } else {
      ec = co_await read_head(stream, buffer, parser);
    }
    if (ec == beast_http::error::end_of_stream) co_return Outcome{};
    if (ec) co_return tl::unexpected(ec.message());

    ParserBody<Stream> body(stream, buffer, parser);
    HttpResponse response = co_await handle_http_request(parser.get(), body, state, slot, key);
    const bool upgraded = response.result() == beast_http::status::switching_protocols;
    if (parser.get().method() == beast_http::verb::head) {
      // A HEAD answer announces its body's length without sending it.
      const std::size_t length = response.body().size();
      response.body().clear();
      response.content_length(length);
    }
    // Bytes of a body nobody read would parse as the next request: close instead.
    const bool keep_alive = upgraded || (parser.get().keep_alive() && body.settled());
    if (!upgraded) response.keep_alive(keep_alive);
    boost::system::error_code written;
    co_await beast_http::async_write(stream, response,
                                     asio::redirect_error(asio::use_awaitable, written));
    if (written) co_return tl::unexpected(written.message());
    if (upgraded) {
      // What the client sent past the request already belongs to the relay.
      leftover.assign(boost::beast::buffers_to_string(buffer.data()));
      co_return Outcome{};
    }
    if (!keep_alive) co_return Outcome{};
  }
}

struct Streams {
  explicit Streams(tcp::socket socket) : plain(std::move(socket)) {}
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
};

bool negotiated_acme(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return std::string_view(reinterpret_cast<const char*>(data), data ? length : 0) == kAcmeTlsAlpn;
}

// The HTTP phase: TLS when configured, HTTP/1.1, and for an upgraded relay connection the wait
// until the relay has accepted it.
asio::awaitable<Outcome> serve_http_connection(std::shared_ptr<Streams> streams,
                                               std::optional<TlsSettings> tls,
                                               std::shared_ptr<const HttpState> state,
                                               std::shared_ptr<UpgradeSlot> slot, std::string key,
                                               Clock::duration head_bound) {
  // Until its first whole head a connection has shown nothing; it gets a short bound.
  const Clock::time_point head_by = Clock::now() + head_bound;
  Outcome served;
  std::string leftover;
  if (!tls) {
    served = co_await serve_requests(*streams->plain, *state, *slot, key, leftover, head_by);
  } else {
    streams->tls.emplace(std::move(*streams->plain), *tls->http);
    streams->plain.reset();
    auto shaken = co_await runtime::with_timeout(handshake(*streams->tls), head_by - Clock::now());
    if (!shaken) co_return tl::unexpected(std::string(kHeadTimedOut));
    if (*shaken) co_return tl::unexpected(shaken->message());
    // A TLS-ALPN-01 validation ends with its handshake.
    if (negotiated_acme(streams->tls->native_handle())) co_return Outcome{};
    served = co_await serve_requests(*streams->tls, *state, *slot, key, leftover, head_by);
  }
  if (!served) co_return served;
  if (holds_relay_permit(*slot)) {
    std::shared_ptr<RelayHttpService> relay;
    platform::relay::Headers headers;
    {
      std::lock_guard lock(slot->lock);
      relay = slot->relay;
      headers = std::move(slot->upgrade_headers);
    }
    UpgradedStream upgraded{streams, streams->plain ? &*streams->plain : nullptr,
                            streams->tls ? &*streams->tls : nullptr, std::move(leftover)};
    platform::relay::UpgradeCallbacks callbacks{[accepted = slot->upgraded] { accepted.cancel(); },
                                                [ended = slot->relay_ended] { ended.cancel(); }};
    relay->take_over(std::move(upgraded), std::move(headers), std::move(callbacks));
    using namespace asio::experimental::awaitable_operators;
    // A relay that gives up on the stream before accepting it ends the connection now.
    co_await (slot->upgraded.cancelled() || slot->relay_ended.cancelled());
  }
  co_return Outcome{};
}

// An exception out of the HTTP phase is that connection's error; it must end the phase at once
// rather than leave it to the race against the web task token.
asio::awaitable<Outcome> contained(asio::awaitable<Outcome> phase) {
  try {
    co_return co_await std::move(phase);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) throw;
    co_return tl::unexpected(std::string(failure.what()));
  } catch (const std::exception& failure) {
    co_return tl::unexpected(std::string(failure.what()));
  }
}

asio::awaitable<void> run_http_connection(
    tcp::socket accepted, platform::net::SourceLimiter::Slot place, std::optional<TlsSettings> tls,
    std::shared_ptr<const HttpState> state, std::shared_ptr<Admission> admission,
    runtime::CancellationToken web_task, runtime::Semaphore relay_permits, HttpLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  (void)place;  // held for the connection's whole life
  std::optional<std::string> error;
  try {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const tcp protocol = accepted.local_endpoint(ec).protocol();
    runtime::FileDescriptor descriptor(ec ? -1 : accepted.release(ec));
    const int duplicate = descriptor.get() < 0 ? -1 : ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0);
    if (ec || duplicate < 0) {
      error = ec ? ec.message() : std::string(std::strerror(errno));
    } else {
      ConnectionSignal signal;
      ConnectionRegistration registration(admission, admission->register_connection(signal),
                                          runtime::FileDescriptor(duplicate));
      tcp::socket socket(executor);
      socket.assign(protocol, descriptor.release(), ec);
      if (ec) {
        error = ec.message();
      } else {
        auto streams = std::make_shared<Streams>(std::move(socket));
        auto slot = std::make_shared<UpgradeSlot>(relay_permits);
        auto phase = runtime::with_timeout(
            contained(serve_http_connection(streams, std::move(tls), state, slot,
                                            registration.key(), limits.head_bound)),
            limits.connection_bound);
        auto raced = co_await (std::move(phase) || web_task.cancelled());
        if (raced.index() == 0) {
          auto timed = std::get<0>(std::move(raced));
          if (!timed) {
            error = "HTTP connection exceeded its time bound";
          } else if (!*timed) {
            error = std::move(timed->error());
          } else if (holds_relay_permit(*slot) && !slot->relay_ended.is_cancelled()) {
            // A relay connection lives until admission lets it go, the relay is done with it
            // or the web front stops.
            co_await (signal.cancelled() || slot->relay_ended.cancelled() || web_task.cancelled());
          }
        }
      }
    }
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) throw;  // aborted by the listener
    error = failure.what();
  } catch (const std::exception& failure) {
    // A crafted request ends its own connection, never the listener.
    error = failure.what();
  }
  if (error) platform::log::debug(kTarget, "HTTP connection ended", {{"error", *error}});
}

struct Accepted {
  boost::system::error_code error;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Accepted> accept_once(std::shared_ptr<tcp::acceptor> listener) {
  Accepted out;
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, out.error));
  if (!out.error) out.socket.emplace(std::move(socket));
  co_return out;
}

}  // namespace

std::size_t public_relay_permits(std::uint64_t max_connections) {
  return static_cast<std::size_t>(max_connections - (max_connections + 7) / 8);
}

asio::awaitable<Outcome> run_http_listener(tcp::acceptor listener, std::optional<TlsSettings> tls,
                                           std::shared_ptr<const HttpState> state,
                                           std::shared_ptr<Admission> admission,
                                           runtime::CancellationToken web_stop,
                                           runtime::CancellationToken web_task,
                                           std::uint64_t max_connections, HttpLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  // One source can hold only its share of the connections, so it cannot lock the rest out.
  auto places = platform::net::SourceLimiter::create(
      {limits.connections_per_source, static_cast<std::size_t>(max_connections)});
  runtime::Semaphore relay_permits(public_relay_permits(max_connections));
  runtime::TaskSet<void> connections(executor);
  auto shared = std::make_shared<tcp::acceptor>(std::move(listener));
  runtime::BackgroundRead<Accepted> accept([shared] { return accept_once(shared); });
  runtime::Deadline pause(executor, std::chrono::steady_clock::now());
  bool stopped = false;
  bool pausing = false;
  Outcome result;

  for (;;) {
    const bool accepting = !stopped && !pausing;
    if (accepting) co_await accept.start();
    auto next = co_await runtime::biased_select(
        web_task.on_cancelled(), runtime::only_if(!stopped, web_stop.on_cancelled()),
        runtime::only_if(!connections.empty(), connections.on_join()),
        runtime::only_if(accepting, accept.on_result()),
        runtime::only_if(pausing && !stopped, runtime::by_ref(pause)));
    if (next.index() == 0) break;
    if (next.index() == 1) {
      stopped = true;
      co_await accept.stop();
      continue;
    }
    if (next.index() == 2) {
      auto finished = std::get<2>(std::move(next));
      if (finished && finished->failed()) {
        result = tl::unexpected(finished->message());
        break;
      }
      continue;
    }
    if (next.index() == 4) {
      pausing = false;
      continue;
    }
    Accepted accepted = std::get<3>(std::move(next));
    if (accepted.error) {
      if (!passing_accept_error(accepted.error)) {
        result = tl::unexpected(accepted.error.message());
        break;
      }
      platform::log::warn(kTarget, "HTTP accept failed; retrying",
                          {{"error", accepted.error.message()}});
      pause = runtime::Deadline(executor, std::chrono::steady_clock::now() + limits.accept_pause);
      pausing = true;
      continue;
    }
    boost::system::error_code gone;
    const tcp::endpoint peer = accepted.socket->remote_endpoint(gone);
    if (gone) continue;
    std::optional<platform::net::SourceLimiter::Slot> place = places->try_acquire(peer.address());
    if (!place) continue;  // closed unanswered as the socket goes
    connections.spawn(run_http_connection(std::move(*accepted.socket), std::move(*place), tls,
                                          state, admission, web_task, relay_permits, limits));
  }
  co_await accept.stop();
  co_await connections.shutdown();
  co_return result;
}

}  // namespace vorn::server
