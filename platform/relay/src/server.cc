#include "platform/relay/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "http.h"
#include "hub.h"
#include "platform/log/log.h"
#include "platform/runtime/cancel.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

class RelayServer final : public Server, public std::enable_shared_from_this<RelayServer> {
 public:
  RelayServer(asio::any_io_executor executor, std::shared_ptr<detail::Hub> hub)
      : strand_(asio::make_strand(executor)),
        executor_(std::move(executor)),
        hub_(std::move(hub)),
        service_(std::make_shared<RelayHttpService>(hub_)),
        acceptor_(strand_) {}

  tl::expected<void, std::string> listen(const tcp::endpoint& at) {
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) http_address_ = acceptor_.local_endpoint(ec);
    if (ec) return tl::unexpected("relay HTTP listener on " + describe(at) + ": " + ec.message());
    return {};
  }

  void start() {
    if (!acceptor_.is_open()) {
      listener_done_.cancel();
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(strand_, accept_loop(), [self](std::exception_ptr error) {
      if (error) self->stop("relay HTTP listener failed");
      self->listener_done_.cancel();
    });
  }

  std::optional<tcp::endpoint> http_address() const override { return http_address_; }
  std::optional<asio::ip::udp::endpoint> qad_address() const override { return std::nullopt; }
  std::shared_ptr<HttpService> http_service() const override { return service_; }
  std::shared_ptr<Registry> registry() const override { return hub_; }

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
  static std::string describe(const tcp::endpoint& at) {
    std::ostringstream text;
    text << at;
    return text.str();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (stopping()) co_return;
      if (ec == asio::error::connection_aborted) continue;
      if (ec) {
        stop("relay HTTP listener failed: " + ec.message());
        co_return;
      }
      detail::serve_connection(hub_, std::move(socket));
    }
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void stop(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      error_ = std::move(error);
    }
    if (error_) log::warn(detail::kTarget, "relay stopped", {{"error", *error_}});
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    hub_->shutdown();
    stopped_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;  // the acceptor's
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Hub> hub_;
  std::shared_ptr<RelayHttpService> service_;
  tcp::acceptor acceptor_;
  std::optional<tcp::endpoint> http_address_;
  runtime::CancellationToken stopped_;
  runtime::CancellationToken listener_done_;

  mutable std::mutex mutex_;  // guards the two below
  bool stopping_ = false;
  std::optional<std::string> error_;
};

}  // namespace

tl::expected<std::shared_ptr<Server>, std::string> Server::spawn(asio::any_io_executor executor,
                                                                 ServerConfig config) {
  if (config.client_rate &&
      (config.client_rate->bytes_per_second == 0 || config.client_rate->burst_bytes == 0)) {
    return tl::unexpected(std::string("relay client rate limit needs a non-zero rate and burst"));
  }
  if (config.qad) {
    return tl::unexpected(std::string("relay QUIC address discovery is not available"));
  }
  detail::Settings settings;
  settings.policy = config.policy ? config.policy : std::make_shared<AllowAll>();
  settings.client_rate = config.client_rate;
  settings.key_cache_capacity = config.key_cache_capacity.value_or(detail::kDefaultKeyCache);
  settings.client_queue = config.client_queue;
  settings.auth_timeout = config.auth_timeout;
  settings.ping_interval = config.ping_interval;
  settings.silence_timeout = config.silence_timeout;
  auto hub = std::make_shared<detail::Hub>(std::move(settings));
  auto server = std::make_shared<RelayServer>(executor, std::move(hub));
  if (config.http_listener) {
    auto listening = server->listen(*config.http_listener);
    if (!listening) return tl::unexpected(listening.error());
  }
  server->start();
  return server;
}

}  // namespace platform::relay
