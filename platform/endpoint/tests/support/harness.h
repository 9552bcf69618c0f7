// Test harness: an io_context run by several threads (as in the server), loopback endpoints
// and a way to run a coroutine to completion from a test body.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"

namespace platform::endpoint::testing {

namespace asio = boost::asio;

class Harness {
 public:
  explicit Harness(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Harness() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the io_context and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline Options loopback_options(std::vector<std::string> alpns = {"test/1"}) {
  Options o;
  auto seed = platform::crypto::random_array<32>();
  o.secret_key = platform::crypto::SecureBytes(seed);
  o.alpns = std::move(alpns);
  o.bind_addresses = {Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  return o;
}

inline EndpointAddr addr_of(const Endpoint& e) {
  return EndpointAddr{e.id(), e.bound_sockets(), std::nullopt};
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

}  // namespace platform::endpoint::testing
