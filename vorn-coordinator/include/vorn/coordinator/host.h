// The coordinator host: binds the peer-to-peer endpoint for `vorn/control/0`, ties it to the
// state database, restores the live state, and runs the host loop (the coordinator's run loop,
// incoming connections, finished connection tasks) until shutdown, when it drains the
// connections for a bounded time and closes the endpoint. A Host is owned by whoever started
// it; `run` and `close` consume it. `run` must be awaited on a strand (a task of a TaskSet, or
// Runtime::block_on), because the run loop shares its line of execution.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"
#include "platform/endpoint/endpoint.h"
#include "platform/runtime/cancel.h"
#include "vorn/coordinator/connection.h"
#include "vorn/coordinator/coordinator_config.h"
#include "vorn/coordinator/link.h"
#include "vorn/coordinator/state.h"

namespace vorn::coordinator {

class Coordinator;

// Coroutines here take no default arguments: g++ 12 mishandles them (the caller's temporary
// and the frame's copy can both be destroyed). Overloads supply the defaults instead.

// Bounds of the host and of its connections. The defaults are the production values; tests
// shorten them.
struct HostOptions {
  ConnectionTimeouts connection;
  std::chrono::milliseconds drain{std::chrono::seconds(5)};
  // Connections without an open session, at once; the others wait in the endpoint's pending
  // cap. Such a connection costs its handshake state and nothing more until it sends.
  std::size_t max_opening_connections = 2048;
  // Of those, what one source may hold (an IPv4 address, an IPv6 /64): enough for the devices
  // behind one NAT that come back together after a restart.
  std::size_t max_openings_per_source = 64;
  // The memory of control messages being received, shared by every connection.
  std::size_t reassembly_budget = kReassemblyBudget;
  // Endpoint shards when the endpoint options name none: at most this many of the runtime's
  // (0: one per runtime worker).
  unsigned endpoint_shards = 0;
};

// The control protocol's endpoint limits, the one place they are set: the streams a peer may
// open (bind applies these to any limits it is given), the unread data held per stream and
// per connection, the connections in their handshake and how long a handshake may take.
platform::endpoint::Limits control_endpoint_limits();

class Host {
 public:
  // A host whose state lives only in memory (an ephemeral store for the endpoint's own key).
  static boost::asio::awaitable<tl::expected<Host, StartError>> bind(
      platform::endpoint::Options builder, CoordinatorConfig config, HostOptions options);
  static boost::asio::awaitable<tl::expected<Host, StartError>> bind(
      platform::endpoint::Options builder, CoordinatorConfig config) {
    return bind(std::move(builder), std::move(config), HostOptions{});
  }
  // Like bind, but tied to `store` and restored from it alone. The server's entry point.
  static boost::asio::awaitable<tl::expected<Host, StartError>> start(
      platform::endpoint::Options builder, CoordinatorConfig config,
      std::shared_ptr<StateStore> store, HostOptions options);
  static boost::asio::awaitable<tl::expected<Host, StartError>> start(
      platform::endpoint::Options builder, CoordinatorConfig config,
      std::shared_ptr<StateStore> store) {
    return start(std::move(builder), std::move(config), std::move(store), HostOptions{});
  }
  // start with an endpoint built from the defaults: all addresses, no relays, no publication.
  static boost::asio::awaitable<tl::expected<Host, StartError>> start_with_key(
      CoordinatorConfig config, platform::crypto::SecureBytes secret_key,
      std::shared_ptr<StateStore> store, HostOptions options);
  static boost::asio::awaitable<tl::expected<Host, StartError>> start_with_key(
      CoordinatorConfig config, platform::crypto::SecureBytes secret_key,
      std::shared_ptr<StateStore> store) {
    return start_with_key(std::move(config), std::move(secret_key), std::move(store),
                          HostOptions{});
  }

  // Runs until `shutdown` is cancelled, the run loop ends or the endpoint is closed; then
  // drains and closes the endpoint. `shutdown` is only read.
  static boost::asio::awaitable<void> run(Host host, platform::runtime::CancellationToken shutdown);
  // For a host that will not run: releases the live state and closes the endpoint.
  static boost::asio::awaitable<void> close(Host host);

  Host(Host&&) noexcept;
  Host& operator=(Host&&) noexcept;
  ~Host();

  // One more sender into the coordinator's inbox. Take them before `run`.
  CoordinatorHandle handle() const;
  // The bound endpoint (a shared handle): addresses, address record, id.
  const platform::endpoint::Endpoint& endpoint() const { return endpoint_; }
  // A receiver of the set of device keys with a live session.
  DeviceSetReceiver authenticated_devices() const { return devices_; }
  const CoordinatorConfig& config() const { return config_; }
  // What the connections draw from for messages being received.
  const ReassemblyBudget& reassembly_budget() const { return reassembly_; }

 private:
  Host(CoordinatorConfig config, HostOptions options, std::shared_ptr<Coordinator> coordinator,
       platform::endpoint::Endpoint endpoint);

  // The checked configuration's coordinator and the bound endpoint, with nothing restored.
  static boost::asio::awaitable<tl::expected<Host, StartError>> bind_endpoint(
      platform::endpoint::Options builder, CoordinatorConfig config, HostOptions options);

  CoordinatorConfig config_;
  HostOptions options_;
  std::shared_ptr<Coordinator> coordinator_;
  platform::endpoint::Endpoint endpoint_;
  DeviceSetReceiver devices_;
  ReassemblyBudget reassembly_;
};

}  // namespace vorn::coordinator
