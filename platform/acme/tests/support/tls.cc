#include "support/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/time.h"

namespace platform::acme::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tcp_tls = asio::ssl::stream<tcp::socket>;

int select_http(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                unsigned int in_size, void*) {
  static const unsigned char http[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, http, sizeof http, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> serve(std::shared_ptr<tcp_tls> stream) {
  boost::system::error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || AcmeAcceptor::is_challenge(stream->native_handle())) {
    stream->lowest_layer().close(ec);
    co_return;
  }
  asio::streambuf request;
  co_await asio::async_read_until(*stream, request, "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(*stream, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  stream->lowest_layer().close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  asio::ssl::context* context) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto stream = std::make_shared<tcp_tls>(std::move(socket), *context);
    asio::co_spawn(acceptor->get_executor(), serve(stream), asio::detached);
  }
}

}  // namespace

void run_io(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
            std::chrono::seconds limit) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) {
    done = true;
    failure = error;
    io.stop();
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "the test coroutine did not finish within " << limit.count() << " s";
}

TestListener::TestListener(asio::any_io_executor executor)
    : context_(asio::ssl::context::tls_server),
      acceptor_(std::make_shared<tcp::acceptor>(
          executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
  port_ = acceptor_->local_endpoint().port();
  SSL_CTX_set_alpn_select_cb(context_.native_handle(), select_http, nullptr);
}

void TestListener::attach(const AcmeClient& client) {
  client.resolver().install(context_.native_handle());
  client.acceptor().install(context_.native_handle());
}

void TestListener::start() {
  if (std::exchange(started_, true)) return;
  asio::co_spawn(acceptor_->get_executor(), accept_loop(acceptor_, &context_), asio::detached);
}

void TestListener::stop() {
  boost::system::error_code ec;
  acceptor_->close(ec);
}

asio::awaitable<Probe> probe(ProbeRequest request) {
  Probe result;
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (request.trusted_root_pem) {
    context.add_certificate_authority(asio::buffer(*request.trusted_root_pem));
    context.set_verify_mode(asio::ssl::verify_peer);
  } else {
    context.set_verify_mode(asio::ssl::verify_none);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp_tls stream(executor, context);
  if (request.trusted_root_pem) {
    stream.set_verify_callback(asio::ssl::host_name_verification(request.server_name));
  }
  SSL_set_tlsext_host_name(stream.native_handle(), request.server_name.c_str());
  std::string wire;
  for (const auto& name : request.protocols) wire += static_cast<char>(name.size()) + name;
  if (!wire.empty()) {
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  boost::system::error_code ec;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), request.port);
  co_await stream.lowest_layer().async_connect(server,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    result.error = ec.message();
    co_return result;
  }
  result.handshake = true;
  const unsigned char* chosen = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &chosen, &size);
  if (chosen != nullptr) result.protocol.assign(reinterpret_cast<const char*>(chosen), size);
  result.peer.reset(SSL_get1_peer_certificate(stream.native_handle()));
  if (result.protocol != "acme-tls/1") {
    std::string get = "GET / HTTP/1.1\r\nHost: " + request.server_name + "\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(get),
                               asio::redirect_error(asio::use_awaitable, ec));
    asio::streambuf answer;
    co_await asio::async_read_until(stream, answer, "ok",
                                    asio::redirect_error(asio::use_awaitable, ec));
    result.response.assign(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  }
  stream.lowest_layer().close(ec);
  co_return result;
}

asio::awaitable<std::optional<AcmeItem>> next_item(runtime::Receiver<AcmeItem>& events,
                                                   std::chrono::milliseconds limit) {
  auto item = co_await runtime::with_timeout(events.recv(), limit);
  if (!item || !*item) co_return std::nullopt;
  co_return std::move(**item);
}

asio::awaitable<bool> stream_ends(runtime::Receiver<AcmeItem>& events,
                                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto item = co_await runtime::with_timeout(events.recv(), left);
    if (!item) co_return false;
    if (!*item) co_return true;
  }
  co_return false;
}

}  // namespace platform::acme::testing
