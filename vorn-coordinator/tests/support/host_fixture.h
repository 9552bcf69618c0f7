// A running Host on loopback for end-to-end tests: started on a fresh runtime, its run loop in
// a task of its own, stopped by cancelling its shutdown token. Also the runner that drives a
// test body as the async main of that runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/endpoint/endpoint.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "platform/testing/co_assert.h"
#include "vorn/coordinator/coordinator_config.h"
#include "vorn/coordinator/host.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/state.h"
#include "vorn/coordinator/testing/test_client.h"

namespace vorn::coordinator::testing {

// A community with one configured room, "lobby", and no device limit.
CoordinatorConfig community_config();
// The room of community_config().
const core::RoomId& lobby_id();
// Short bounds, so that the timing rules show within a test's time.
HostOptions fast_options();
// Options of an endpoint on 127.0.0.1 with a random key.
platform::endpoint::Options loopback_builder();

// An in-memory store for the key of `builder`, with the given access policy applied.
std::shared_ptr<StateStore> ephemeral_store(const platform::endpoint::Options& builder,
                                            AccessPolicy policy);

class RunningHost {
 public:
  // bind (no store) or start (with a store), then run in a task of its own.
  // (No default arguments on coroutines: g++ 12 mishandles them.)
  static boost::asio::awaitable<tl::expected<std::unique_ptr<RunningHost>, StartError>> start(
      CoordinatorConfig config, HostOptions options, std::shared_ptr<StateStore> store,
      platform::endpoint::Options builder);
  static boost::asio::awaitable<tl::expected<std::unique_ptr<RunningHost>, StartError>> start(
      CoordinatorConfig config, HostOptions options) {
    return start(std::move(config), options, nullptr, loopback_builder());
  }
  static boost::asio::awaitable<tl::expected<std::unique_ptr<RunningHost>, StartError>> start(
      CoordinatorConfig config) {
    return start(std::move(config), fast_options(), nullptr, loopback_builder());
  }

  // A host whose community lets every device in.
  static boost::asio::awaitable<std::unique_ptr<RunningHost>> start_open(CoordinatorConfig config,
                                                                         HostOptions options);
  static boost::asio::awaitable<std::unique_ptr<RunningHost>> start_open() {
    return start_open(community_config(), fast_options());
  }

  platform::endpoint::EndpointAddr address() const;
  const platform::endpoint::Endpoint& endpoint() const { return endpoint_; }
  CoordinatorHandle handle() const { return handle_; }
  DeviceSetReceiver authenticated_devices() const { return devices_; }
  const ReassemblyBudget& reassembly_budget() const { return reassembly_; }

  // A client of this host with a fresh key (or the given seed).
  boost::asio::awaitable<TestClient> client(ClientOptions options);
  boost::asio::awaitable<TestClient> client() { return client(ClientOptions{}); }

  // Cancels the shutdown token and waits until Host::run returned.
  boost::asio::awaitable<void> stop();
  // Waits until Host::run returned without cancelling anything; false when `timeout` passed.
  boost::asio::awaitable<bool> finished(std::chrono::milliseconds timeout);

  explicit RunningHost(boost::asio::any_io_executor executor, Host host);

 private:
  boost::asio::any_io_executor executor_;
  platform::endpoint::Endpoint endpoint_;
  CoordinatorHandle handle_;
  DeviceSetReceiver devices_;
  ReassemblyBudget reassembly_;
  platform::runtime::CancellationToken shutdown_;
  platform::runtime::TaskSet<void> tasks_;
  bool done_ = false;
};

// Runs `body()` as the async main of a fresh four-thread runtime.
template <typename Body>
void run_on_runtime(Body body) {
  auto runtime = platform::runtime::Runtime::create(platform::runtime::RuntimeOptions{4, 4});
  if (!runtime) throw std::runtime_error(runtime.error().message());
  (*runtime)->block_on(body());
}

// Expects the peer's close with code 0 and `reason` within `within`. (Coroutines move between
// threads, so cases are labelled in their messages rather than with SCOPED_TRACE.)
boost::asio::awaitable<void> expect_closed_with(TestClient& client, std::string_view reason,
                                                std::chrono::milliseconds within,
                                                std::string_view label);
boost::asio::awaitable<void> expect_closed_with(
    TestClient& client, std::string_view reason,
    std::chrono::milliseconds within = std::chrono::milliseconds(5000));

// A server message as it travels: serialised and framed.
std::vector<std::uint8_t> wire_bytes(const pb::ServerMessage& message);

}  // namespace vorn::coordinator::testing
