// TLS test helpers on loopback: a minimal HTTPS listener that uses the client's resolver and
// acceptor as the web front does, a probing TLS client, and a runner for one test coroutine
// on a single-threaded io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki.h"
#include "platform/acme/acme.h"
#include "support/async.h"  // CO_ASSERT_TRUE

namespace platform::acme::testing {

// Runs `body` until it ends, failing the test after `limit`.
void run_io(std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> body,
            std::chrono::seconds limit = std::chrono::seconds(60));

// Answers HTTPS with "ok" through the resolver; challenge connections end after the handshake.
class TestListener {
 public:
  // Binds 127.0.0.1 on a free port; nothing is accepted before start().
  explicit TestListener(boost::asio::any_io_executor executor);
  ~TestListener() { stop(); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  std::uint16_t port() const { return port_; }
  void attach(const AcmeClient& client);
  // Accepts until stop(); each connection in a coroutine of its own. Once is enough.
  void start();
  void stop();

 private:
  boost::asio::ssl::context context_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

struct Probe {
  bool handshake = false;
  std::string error;
  std::string protocol;  // the ALPN the server chose
  pki::Cert peer;
  std::string response;  // what came back for a GET, when the handshake was not a challenge
};

struct ProbeRequest {
  std::uint16_t port = 0;
  std::string server_name;
  std::vector<std::string> protocols;
  std::optional<std::string> trusted_root_pem;  // verify the chain and the name when set
};

boost::asio::awaitable<Probe> probe(ProbeRequest request);

// The next item within `limit`, or nothing (the stream ended or the time ran out).
boost::asio::awaitable<std::optional<AcmeItem>> next_item(runtime::Receiver<AcmeItem>& events,
                                                          std::chrono::milliseconds limit);
// True when the stream ends within `limit`, skipping any items still buffered.
boost::asio::awaitable<bool> stream_ends(runtime::Receiver<AcmeItem>& events,
                                         std::chrono::milliseconds limit);

}  // namespace platform::acme::testing
