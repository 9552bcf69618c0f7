// Test harness for the relay: a relay on loopback, a coroutine sleep, and an access policy
// that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/relay/policy.h"
#include "platform/relay/server.h"
#include "platform/testing/co_assert.h"
#include "platform/testing/io_threads.h"

namespace platform::relay::testing {

inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A relay with its private listener on 127.0.0.1, port chosen by the system.
inline std::shared_ptr<Server> spawn_local(platform::testing::IoThreads& io,
                                           ServerConfig config = {}) {
  config.http_listener =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto server = Server::spawn(io.executor(), std::move(config));
  if (!server) throw std::runtime_error(server.error());
  return *server;
}

// Shuts `relay` down and waits until every connection it served has ended, so that none
// outlives the threads that run it.
inline void stop(platform::testing::IoThreads& io, Server& relay) {
  relay.shutdown();
  io.run([&]() -> boost::asio::awaitable<void> {
    auto ended = co_await relay.ended();
    EXPECT_TRUE(ended) << ended.error();
  });
}

// Admits every client unless told to refuse; counts admits and releases per connection.
class RecordingPolicy final : public AccessPolicy {
 public:
  explicit RecordingPolicy(std::optional<std::string> refusal = std::nullopt)
      : refusal_(std::move(refusal)) {}

  boost::asio::awaitable<Decision> admit(Client client) override {
    std::lock_guard lock(mutex_);
    admitted_.push_back(client);
    if (refusal_) co_return Refused{*refusal_};
    co_return Admitted{};
  }
  void release(const EndpointId& endpoint, ConnectionId connection) override {
    std::lock_guard lock(mutex_);
    ++releases_[{endpoint, connection}];
    changed_.notify_all();
  }

  std::vector<Client> asked() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }
  // How many times each connection was released.
  std::map<std::pair<EndpointId, ConnectionId>, int> releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Waits (from a test thread, not an io thread) until `count` distinct releases happened.
  bool wait_releases(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return releases_.size() >= count; });
  }

 private:
  std::optional<std::string> refusal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Client> admitted_;
  std::map<std::pair<EndpointId, ConnectionId>, int> releases_;
};

}  // namespace platform::relay::testing
