// Test harness for the relay: an io_context on two threads, a bounded way to run a test's
// coroutine on a strand of it, and an access policy that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// ASSERT_* cannot leave a coroutine; this records the failure and co_returns.
#define CO_ASSERT(condition)                    \
  do {                                          \
    if (!(condition)) {                         \
      ADD_FAILURE() << "expected: " #condition; \
      co_return;                                \
    }                                           \
  } while (false)

namespace platform::relay::testing {

inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `body` on a strand of its own and waits for it, at most `bound`.
  template <typename Body>
  void run(Body body, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(body),
                          [&done](std::exception_ptr error) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value();
                            }
                          });
    ASSERT_EQ(finished.wait_for(bound), std::future_status::ready) << "test body timed out";
    finished.get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A relay with its private listener on 127.0.0.1, port chosen by the system.
inline std::shared_ptr<Server> spawn_local(IoThreads& io, ServerConfig config = {}) {
  config.http_listener =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto server = Server::spawn(io.executor(), std::move(config));
  if (!server) throw std::runtime_error(server.error());
  return *server;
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
