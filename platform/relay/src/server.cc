/*
 * Builds and runs a relay server. Spawning checks the configuration, binds the optional HTTP
 * listener and QAD server, collects the URLs clients may prove their keys against, then hands
 * everything to one server object and starts it. Accepted sockets pass from the accept loop to the
 * shared hub, which also receives connections upgraded by a host's own HTTP server. Stopping can
 * begin from a shutdown call or a listener failure; both go through one path that runs once, and
 * waiters are released after the accept loop and the hub have finished.
 */
#include "platform/relay/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <sstream>

#include "http.h"
#include "hub.h"
#include "platform/log/log.h"
#include "platform/runtime/cancel.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Lets an outside HTTP server feed this relay. It shares ownership of the hub, so a host still
// holding the service keeps the hub alive after the server object is gone.
class RelayHttpService final : public HttpService {
 public:
  explicit RelayHttpService(std::shared_ptr<detail::Hub> hub) : hub_(std::move(hub)) {}

  asio::awaitable<HttpResponse> serve(HttpRequest request) override {
    co_return detail::answer(request);
  }

  void take_over(UpgradedStream stream, Headers request_headers,
                 UpgradeCallbacks callbacks) override {
    hub_->take_over(std::move(stream), std::move(request_headers), std::move(callbacks));
  }

 private:
  std::shared_ptr<detail::Hub> hub_;
};

std::string describe(const tcp::endpoint& at) {
  std::ostringstream text;
  text << at;
  return text.str();
}

// The relay's own listener, bound before the relay is built so its URL can be served.
struct Listener {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // As bound, so a requested port 0 shows up here as the port the system picked.
  tcp::endpoint address;
};

// Each step runs only while ec is clear, so the error returned is that of the first step that
// failed. On failure the local acceptor closes its socket as it goes out of scope.
tl::expected<Listener, std::string> listen(const asio::any_io_executor& executor,
                                           const tcp::endpoint& at) {
  auto strand = asio::make_strand(executor);
  Listener listener{strand, tcp::acceptor(strand), {}};
  boost::system::error_code ec;
  listener.acceptor.open(at.protocol(), ec);
  if (!ec) listener.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.acceptor.bind(at, ec);
  if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener.address = listener.acceptor.local_endpoint(ec);
  if (ec) return tl::unexpected("relay HTTP listener on " + describe(at) + ": " + ec.message());
  return listener;
}

class RelayServer final : public Server, public std::enable_shared_from_this<RelayServer> {
 public:
  // Members initialise in declaration order: strand_ copies the executor before executor_ moves it
  // away, and takes the listener's strand so that acceptor and accept loop share one. Without a
  // listener the acceptor is created but never opened, which start() tests for.
  RelayServer(asio::any_io_executor executor, std::shared_ptr<detail::Hub> hub,
              std::optional<Listener> listener, std::size_t max_listener_connections)
      : strand_(listener ? listener->strand : asio::make_strand(executor)),
        executor_(std::move(executor)),
        hub_(std::move(hub)),
        service_(std::make_shared<RelayHttpService>(hub_)),
        acceptor_(listener ? std::move(listener->acceptor) : tcp::acceptor(strand_)),
        slots_(detail::ListenerSlots::create(max_listener_connections)) {
    if (listener) http_address_ = listener->address;
  }

  void start() {
    if (!acceptor_.is_open()) {
      // With no accept loop to wait for, this is what lets ended() get past its second wait.
      listener_done_.cancel();
      return;
    }
    auto self = shared_from_this();
    // The coroutine itself holds only a raw this; the completion handler's self keeps the server
    // alive until the loop has returned.
    asio::co_spawn(strand_, accept_loop(), [self](std::exception_ptr error) {
      if (error) self->stop("relay HTTP listener failed");
      self->listener_done_.cancel();
    });
  }

  std::optional<tcp::endpoint> http_address() const override { return http_address_; }
  std::optional<asio::ip::udp::endpoint> qad_address() const override {
    if (!qad_) return std::nullopt;
    return qad_->local_endpoint();
  }
  void serve_qad(std::unique_ptr<QadServer> qad) { qad_ = std::move(qad); }
  std::shared_ptr<HttpService> http_service() const override { return service_; }
  std::shared_ptr<Registry> registry() const override { return hub_; }
  QueueStats queue_stats() const override { return hub_->queue_stats(); }

  // Waits for the stop, then the accept loop, then the hub's connections. A stop without an error
  // yields success.
  asio::awaitable<tl::expected<void, std::string>> ended() override {
    co_await stopped_.cancelled();
    co_await listener_done_.cancelled();
    co_await hub_->drained();
    std::lock_guard lock(mutex_);
    if (error_) co_return tl::unexpected(*error_);
    co_return tl::expected<void, std::string>{};
  }

  void shutdown() override { stop(std::nullopt); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Every accepted socket gets a strand of its own, so connections do not queue behind the
      // acceptor or one another.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_),
                                                          asio::as_tuple(asio::use_awaitable));
      // Tested before ec: closing the acceptor makes the pending accept fail, and that must end
      // the loop quietly instead of counting as a listener failure.
      if (stopping()) co_return;
      // The peer gave up before being accepted; the listener itself still works.
      if (ec == asio::error::connection_aborted) continue;
      if (ec) {
        stop("relay HTTP listener failed: " + ec.message());
        co_return;
      }
      auto slot = slots_->try_take();
      if (!slot) {
        // Full: this one goes at once, so whoever holds the places cannot also hold a queue.
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      detail::serve_connection(hub_, std::move(socket), std::move(*slot));
    }
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // The first caller wins and its error, or lack of one, is what ended() reports; later calls
  // return at once. The lock is released before the hub and the tokens are called.
  void stop(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      error_ = std::move(error);
    }
    if (error_) log::warn(detail::kTarget, "relay stopped", {{"error", *error_}});
    // An acceptor must not be used from two threads at once, so the close is posted to the strand
    // the accept loop runs on.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    if (qad_) qad_->close();
    hub_->shutdown();
    stopped_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;  // the acceptor's
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Hub> hub_;
  std::shared_ptr<RelayHttpService> service_;
  tcp::acceptor acceptor_;
  std::optional<tcp::endpoint> http_address_;
  const std::shared_ptr<detail::ListenerSlots> slots_;
  std::unique_ptr<QadServer> qad_;  // set before start, closed by stop
  runtime::CancellationToken stopped_;
  runtime::CancellationToken listener_done_;

  mutable std::mutex mutex_;  // guards the two below
  bool stopping_ = false;
  std::optional<std::string> error_;
};

}  // namespace

std::string served_url(std::string_view scheme, const tcp::endpoint& listener) {
  asio::ip::address address = listener.address();
  if (address.is_unspecified()) {
    address = address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  }
  std::string text(scheme);
  text.append("://");
  if (address.is_v6()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text.append(address.to_string());
  }
  text.append(":").append(std::to_string(listener.port())).append("/");
  auto normal = proof_url(text);
  return normal ? *normal : text;
}

tl::expected<std::shared_ptr<Server>, std::string> Server::spawn(asio::any_io_executor executor,
                                                                 ServerConfig config) {
  // Sessions divide by the rate to work out how long to pause reading, so zero would give no
  // finite wait.
  if (config.client_rate &&
      (config.client_rate->bytes_per_second == 0 || config.client_rate->burst_bytes == 0)) {
    return tl::unexpected(std::string("relay client rate limit needs a non-zero rate and burst"));
  }
  // Room for a whole frame while another is being written.
  if (config.client_queue_bytes < 2 * (kFrameHeader + kMaxFramePayload)) {
    std::string text = "relay client queue needs at least ";
    text.append(std::to_string(2 * (kFrameHeader + kMaxFramePayload))).append(" bytes");
    return tl::unexpected(std::move(text));
  }
  if (config.max_listener_connections == 0) {
    return tl::unexpected(std::string("relay listener needs room for a connection"));
  }
  std::vector<std::string> served;
  for (const std::string& url : config.served_urls) {
    auto normal = proof_url(url);
    if (!normal) return tl::unexpected(normal.error());
    served.push_back(std::move(*normal));
  }
  std::optional<Listener> listener;
  if (config.http_listener) {
    auto bound = listen(executor, *config.http_listener);
    if (!bound) return tl::unexpected(bound.error());
    listener = std::move(*bound);
    // Added after binding, since only then is the real port known.
    served.push_back(served_url("http", listener->address));
  }
  // unique() drops only adjacent repeats, hence the sort. Each duplicate left in would cost
  // another signature check when a proof fails.
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());
  std::unique_ptr<QadServer> qad;
  if (config.qad) {
    auto bound = QadServer::bind(executor, std::move(*config.qad));
    if (!bound) return tl::unexpected(bound.error());
    qad = std::move(*bound);
  }
  detail::Settings settings;
  // Sessions call the policy without a null check, so one must be set.
  settings.policy = config.policy ? config.policy : std::make_shared<AllowAll>();
  settings.served_urls = std::move(served);
  settings.client_rate = config.client_rate;
  settings.key_cache_capacity = config.key_cache_capacity.value_or(detail::kDefaultKeyCache);
  settings.client_queue_bytes = config.client_queue_bytes;
  settings.auth_timeout = config.auth_timeout;
  settings.ping_interval = config.ping_interval;
  settings.silence_timeout = config.silence_timeout;
  settings.write_stall_timeout = config.write_stall_timeout;
  auto hub = std::make_shared<detail::Hub>(std::move(settings));
  auto server = std::make_shared<RelayServer>(executor, std::move(hub), std::move(listener),
                                              config.max_listener_connections);
  // Must precede start(): stop() reads qad_ without the lock, and the accept loop may call it as
  // soon as it runs.
  server->serve_qad(std::move(qad));
  server->start();
  return server;
}

}  // namespace platform::relay
