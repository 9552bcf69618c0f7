// Relays on loopback for endpoint tests: an honest relay server, endpoints homed on it, waits
// on the address record, and a connection checked with a round trip.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/endpoint/endpoint.h"
#include "platform/relay/server.h"
#include "support/harness.h"

namespace platform::endpoint::testing {

using tcp = asio::ip::tcp;

struct Relay {
  std::shared_ptr<platform::relay::Server> server;
  std::string url;

  // Shuts the relay down and waits until every connection it served has ended, so that none
  // outlives the harness that runs it.
  void stop(Harness& h) {
    server->shutdown();
    auto ended = h.run(server->ended());
    EXPECT_TRUE(ended) << ended.error();
  }
};

// A relay on loopback; on `port` when given (a restart), retried while the old socket lingers.
inline Relay spawn_relay(Harness& h, std::uint16_t port = 0,
                         platform::relay::ServerConfig config = {}) {
  config.http_listener = tcp::endpoint(asio::ip::address_v4::loopback(), port);
  for (int attempt = 0;; ++attempt) {
    auto server = platform::relay::Server::spawn(h.executor(), config);
    if (server) {
      const auto at = (*server)->http_address();
      EXPECT_TRUE(at.has_value());
      return Relay{*server, "http://127.0.0.1:" + std::to_string(at->port()) + "/"};
    }
    if (attempt == 50) {
      ADD_FAILURE() << "relay did not start: " << server.error();
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline Options relayed_options(const std::string& url) {
  auto o = loopback_options();
  o.relays = {RelayEntry{url, std::nullopt}};
  return o;
}

inline bool has_relay(const AddressRecord& r, const std::string& url) {
  return r.home_relay() == RelayUrl{url};
}

// Waits, through the address watch, until `pred` holds for the record.
inline bool wait_record(Harness& h, const Endpoint& e,
                        std::function<bool(const AddressRecord&)> pred,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  using namespace asio::experimental::awaitable_operators;
  return h.run([&]() -> asio::awaitable<bool> {
    auto watch = e.watch_addresses();
    if (pred(watch.current())) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      auto next = co_await (watch.changed() || timer.async_wait(asio::use_awaitable));
      if (next.index() == 1) co_return false;
      auto record = std::get<0>(std::move(next));
      if (!record) co_return false;
      if (pred(*record)) co_return true;
    }
  }());
}

// Connects `client` to `server` through the given address, and checks a round trip of bytes.
struct Linked {
  Connection client;
  Connection server;
  BiStream client_stream;
  BiStream server_stream;
};

inline Linked link(Harness& h, Endpoint& client, Endpoint& server, EndpointAddr addr) {
  return h.run([&]() -> asio::awaitable<Linked> {
    Linked l;
    auto dialled = co_await client.connect(addr, "test/1");
    EXPECT_TRUE(dialled) << dialled.error().message();
    if (!dialled) co_return l;
    auto incoming = co_await server.accept();
    EXPECT_TRUE(incoming);
    auto accepted = co_await incoming->accept();
    EXPECT_TRUE(accepted) << accepted.error().message();
    if (!accepted) co_return l;
    l.client = *dialled;
    l.server = *accepted;
    auto opened = co_await l.client.open_bi();
    EXPECT_TRUE(opened);
    l.client_stream = *opened;
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE(co_await l.client_stream.send.write_all(hello));
    auto taken = co_await l.server.accept_bi();
    EXPECT_TRUE(taken);
    l.server_stream = *taken;
    std::uint8_t got[2] = {};
    EXPECT_TRUE(co_await l.server_stream.recv.read_exact(got));
    EXPECT_EQ(got[0], 'h');
    EXPECT_EQ(got[1], 'i');
    co_return l;
  }());
}

}  // namespace platform::endpoint::testing
