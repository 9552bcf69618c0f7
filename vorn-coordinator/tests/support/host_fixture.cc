// The running-host fixture.
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/runtime/time.h"
#include "vorn/coordinator/access.h"

namespace vorn::coordinator::testing {
namespace {
namespace asio = boost::asio;
namespace ep = platform::endpoint;
}  // namespace

// Builds a live coordinator host on loopback for tests and checks how it closes connections.
// Configuration, options and store are prepared first and moved into start(), which creates the
// Host and wraps it in a RunningHost. The constructor hands the Host to a background task, and
// clients then connect through address(). Tests end the run with stop(), or wait for it to end by
// itself with finished(); both collect the same single task. Setup failures throw, while failures
// seen later are recorded as test failures.
const core::RoomId& lobby_id() {
  // Initialised on the first call and then fixed for the process, so the configured room and the
  // id a test joins with agree.
  static const core::RoomId id = core::RoomId::random();
  return id;
}

CoordinatorConfig community_config() {
  CoordinatorConfig config;
  config.host_version = "2026.2";
  config.layout = CoordinatorConfig::Community{
      std::vector<ConfiguredRoom>{ConfiguredRoom{lobby_id(), "lobby", std::nullopt}}};
  return config;
}

HostOptions fast_options() {
  HostOptions options;
  options.connection.stream_open = std::chrono::milliseconds(1000);
  options.connection.opening = std::chrono::milliseconds(1000);
  options.connection.frame_write = std::chrono::milliseconds(1000);
  options.connection.finish = std::chrono::milliseconds(500);
  options.drain = std::chrono::milliseconds(1000);
  return options;
}

ep::Options loopback_builder() {
  ep::Options options;
  options.secret_key = platform::crypto::SecureBytes(platform::crypto::random_array<32>());
  // Port 0 lets the system pick a free port, so hosts running side by side do not collide;
  // address() reports the port actually bound.
  options.bind_addresses = {ep::Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  options.limits = control_endpoint_limits();
  return options;
}

std::shared_ptr<StateStore> ephemeral_store(const ep::Options& builder, AccessPolicy policy) {
  // The endpoint's secret key serves as the seed here, so the store is bound to the same identity
  // the host will present.
  const auto keys = platform::crypto::Ed25519KeyPair::from_seed(
      std::span<const std::uint8_t, 32>(builder.secret_key.data(), 32));
  auto store = StateStore::ephemeral(keys.public_key());
  if (auto configured = configure_access(*store, policy); !configured) {
    throw std::runtime_error("configuring the test store failed");
  }
  return store;
}

asio::awaitable<std::unique_ptr<RunningHost>> RunningHost::start_open(CoordinatorConfig config,
                                                                      HostOptions options) {
  auto builder = loopback_builder();
  // The store must be made before `builder` is moved away below, because it is derived from the
  // builder's key.
  auto store = ephemeral_store(builder, AccessPolicy{AccessMode::Open, std::nullopt, false});
  auto host = co_await start(std::move(config), options, std::move(store), std::move(builder));
  if (!host) throw std::runtime_error("host failed to start: " + host.error().message());
  co_return std::move(*host);
}

// The initialisers take what tests need from `host` while it is still whole; the body then moves
// it into the run task.
RunningHost::RunningHost(asio::any_io_executor executor, Host host)
    : executor_(executor),
      endpoint_(host.endpoint()),
      handle_(host.handle()),
      devices_(host.authenticated_devices()),
      reassembly_(host.reassembly_budget()),
      tasks_(executor) {
  tasks_.spawn(Host::run(std::move(host), shutdown_));
}

asio::awaitable<tl::expected<std::unique_ptr<RunningHost>, StartError>> RunningHost::start(
    CoordinatorConfig config, HostOptions options, std::shared_ptr<StateStore> store,
    ep::Options builder) {
  // The one-shard run of these tests sets VORN_TEST_SHARDS=1; otherwise a shard per worker.
  if (const char* shards = std::getenv("VORN_TEST_SHARDS");
      shards != nullptr && options.endpoint_shards == 0) {
    // Reached only when the caller left the shard count at 0, so an explicit option wins. "1"
    // gives one shard; text without a leading number gives 0, which leaves the option unchanged.
    options.endpoint_shards = static_cast<unsigned>(std::strtoul(shards, nullptr, 10));
  }
  auto executor = co_await asio::this_coro::executor;
  // Two statements: g++ 12 mishandles co_await inside a conditional expression.
  std::optional<tl::expected<Host, StartError>> host;
  if (store) {
    host.emplace(
        co_await Host::start(std::move(builder), std::move(config), std::move(store), options));
  } else {
    host.emplace(co_await Host::bind(std::move(builder), std::move(config), options));
  }
  // `host` is an optional around an expected: one dereference reaches the result, a second the
  // Host itself.
  if (!*host) co_return tl::make_unexpected(host->error());
  co_return std::make_unique<RunningHost>(executor, std::move(**host));
}

ep::EndpointAddr RunningHost::address() const {
  return ep::EndpointAddr{endpoint_.id(), endpoint_.bound_sockets(), std::nullopt};
}

asio::awaitable<TestClient> RunningHost::client(ClientOptions options) {
  auto host = address();
  auto client = co_await TestClient::connect(executor_, std::move(host), std::move(options));
  if (!client) throw std::runtime_error("test client failed to connect: " + client.error());
  co_return std::move(*client);
}

asio::awaitable<void> RunningHost::stop() {
  shutdown_.cancel();
  co_await finished(std::chrono::milliseconds(30000));
}

asio::awaitable<bool> RunningHost::finished(std::chrono::milliseconds timeout) {
  // The set only ever holds the one run task, so once it has been joined later calls answer from
  // the flag.
  if (done_) co_return true;
  auto outcome = co_await platform::runtime::with_timeout(tasks_.join_next(), timeout);
  // On a timeout done_ stays false, so a later stop() still waits for the task.
  if (!outcome) co_return false;
  done_ = true;
  // The outer optional is empty on timeout, the inner one when no task result was there to
  // collect; only a result that is not ok fails the test.
  if (*outcome && !(*outcome)->ok()) ADD_FAILURE() << "host failed: " << (*outcome)->message();
  co_return true;
}

asio::awaitable<void> expect_closed_with(TestClient& client, std::string_view reason,
                                         std::chrono::milliseconds within, std::string_view label) {
  auto closed = co_await client.closed(within);
  if (!closed) {
    ADD_FAILURE() << label << ": the connection did not close";
    // Leaves early because `closed` is dereferenced below; gtest's ASSERT macros use a plain
    // return, which a coroutine does not allow.
    co_return;
  }
  EXPECT_EQ(closed->kind, ep::CloseReason::Kind::application) << label << ": " << closed->message();
  EXPECT_EQ(closed->code, 0u) << label;
  EXPECT_EQ(closed->reason, reason) << label;
}

asio::awaitable<void> expect_closed_with(TestClient& client, std::string_view reason,
                                         std::chrono::milliseconds within) {
  // Not a coroutine itself: it passes on the other overload's awaitable, so `client` and the text
  // behind `reason` must outlive the await.
  return expect_closed_with(client, reason, within, "");
}

std::vector<std::uint8_t> wire_bytes(const pb::ServerMessage& message) {
  const std::string encoded = message.SerializeAsString();
  return framed(std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
}

}  // namespace vorn::coordinator::testing
