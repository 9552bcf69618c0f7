// The stable server: what serving with a [server] table starts (the web front, the embedded
// relay, the public addresses, the coordinator host and the background tasks), the wait for
// the first of them to end, and the ordered, bounded shutdown that follows. The serve sequence
// creates the shared handles (StableHandles), hands them to run_stable_service and, whatever
// it returned, stops everything with stop_stable_server. Everything runs on the caller's
// runtime; blocking work goes to its pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/endpoint/endpoint.h"
#include "platform/relay/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/signals.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/watch.h"
#include "vorn/coordinator/credential.h"
#include "vorn/coordinator/host.h"
#include "vorn/coordinator/state.h"
#include "vorn/server/admission.h"
#include "vorn/server/config.h"
#include "vorn/server/http.h"
#include "vorn/server/management.h"

namespace vorn::server {

inline constexpr std::string_view kStableTarget = "vorn_server::stable";

using UdpAddress = boost::asio::ip::udp::endpoint;

// The addresses the coordinator is reachable at from outside, each with the public port. One
// writer (the DNS refresh), any number of readers.
class PublicAddresses {
 public:
  explicit PublicAddresses(std::vector<UdpAddress> initial = {}) : addresses_(std::move(initial)) {}
  std::vector<UdpAddress> get() const;
  void replace(std::vector<UdpAddress> next);

 private:
  mutable std::shared_mutex lock_;  // guards addresses_
  std::vector<UdpAddress> addresses_;
};

// What the coordinator endpoint advertises in place of its own addresses.
struct AdvertisedAddresses {
  std::string public_relay_url;  // the origin
  std::shared_ptr<const PublicAddresses> public_addresses;
  std::optional<std::string> private_relay_url;  // the embedded relay's loopback URL
};

// An address record as a log field: "[direct, ..., relay, ...]".
std::string addresses_text(const platform::endpoint::AddressRecord& record);

// The endpoint's relay URLs (the private one replaced by the public one), then the public
// addresses; the endpoint's own direct addresses are never advertised.
std::vector<platform::endpoint::TransportAddr> advertise_addresses(
    const AdvertisedAddresses& advertised, std::vector<platform::endpoint::TransportAddr> own);

inline constexpr std::string_view kOriginAddressCount =
    "stable origin must resolve to 1..=32 public UDP addresses";

// One blocking name resolution of (host, port): the addresses, or the resolver's error.
using Resolver = std::function<tl::expected<std::vector<UdpAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;
tl::expected<std::vector<UdpAddress>, std::string> system_resolve(const std::string& host,
                                                                  std::uint16_t port);

// Seams of the DNS refresh; the defaults are the production ones.
struct DnsRefreshOptions {
  Resolver resolver = system_resolve;
  std::chrono::steady_clock::duration resolve_timeout = std::chrono::seconds(10);
  // Waits between attempts (raced against the background token).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

// One attempt: the sorted, distinct, advertisable addresses (1..=32 of them), a failure text,
// or std::monostate when `background` was cancelled first.
using OriginResolution = std::variant<std::vector<UdpAddress>, std::string, std::monostate>;
boost::asio::awaitable<OriginResolution> resolve_origin(
    std::string host, std::uint16_t port, platform::runtime::CancellationToken background,
    DnsRefreshOptions options);

// Keeps `addresses` at the origin's current resolution until `background` is cancelled:
// retries after 2, 4, 8, 16, 32, 60, 60... seconds until the first success, then every 60.
boost::asio::awaitable<void> run_public_dns_refresh(std::string host, std::uint16_t port,
                                                    std::shared_ptr<PublicAddresses> addresses,
                                                    platform::runtime::CancellationToken background,
                                                    DnsRefreshOptions options);

// A task of the stable task set: nothing when it ended as asked, or its error.
using StableResult = tl::expected<void, std::string>;
using StableTasks = platform::runtime::TaskSet<StableResult>;

using BootstrapSenderWatch = platform::runtime::WatchSender<std::optional<BootstrapDocument>>;
using RelayServiceSender = platform::runtime::WatchSender<std::shared_ptr<RelayHttpService>>;

// Both replace the watched value, wake every reader and return the previous value.
std::shared_ptr<RelayHttpService> publish_relay_service(const RelayServiceSender& watch,
                                                        std::shared_ptr<RelayHttpService> service);
std::optional<BootstrapDocument> publish_bootstrap_document(
    const BootstrapSenderWatch& watch, std::optional<BootstrapDocument> document);

// The embedded relay's HTTP service as the web front calls it.
std::shared_ptr<RelayHttpService> relay_http_service(
    std::shared_ptr<platform::relay::HttpService> service);

// The handles serve creates before the hand-over and uses at shutdown.
struct StableHandles {
  StableHandles(boost::asio::any_io_executor executor, std::shared_ptr<Admission> admission);

  std::shared_ptr<Admission> admission;
  StableTasks tasks;
  platform::runtime::CancellationToken background;
  platform::runtime::CancellationToken web_stop;
  platform::runtime::CancellationToken web_task;
  platform::runtime::CancellationToken coordinator;
  platform::runtime::CancellationToken storage_failure;
  BootstrapSenderWatch bootstrap;
  BootstrapWatch bootstrap_reader;
  RelayServiceSender relay_service;
  RelayServiceWatch relay_service_reader;

  // The embedded relay slot, its client registry and the task that waits for its end.
  std::shared_ptr<platform::relay::Server> relay;
  std::shared_ptr<platform::relay::Registry> relay_registry;
  platform::runtime::TaskSet<StableResult> relay_end;
  bool relay_stopped = false;
  // The coordinator task slot: the host loop, alone in its set.
  std::unique_ptr<platform::runtime::TaskSet<void>> host_task;
  // The Pkarr drain slot: the in-flight limiter and how many permits it has.
  struct PkarrDrain {
    platform::runtime::Semaphore in_flight;
    std::uint32_t max_in_flight = 0;
  };
  std::optional<PkarrDrain> pkarr_drain;

 private:
  StableHandles(boost::asio::any_io_executor executor, std::shared_ptr<Admission> admission,
                std::pair<BootstrapSenderWatch, BootstrapWatch> bootstrap_watch,
                std::pair<RelayServiceSender, RelayServiceWatch> relay_watch);
};

// The certificate the web front presents right now, as the relay's address discovery asks for
// it: the same object for as long as the resolver hands out the same key.
class CertificateResolver;
platform::relay::CertificateSource qad_certificate_source(
    std::shared_ptr<const CertificateResolver> resolver);

// Spawns the embedded relay; tests put a relay of their own in its place.
using RelaySpawner =
    std::function<tl::expected<std::shared_ptr<platform::relay::Server>, std::string>(
        boost::asio::any_io_executor, platform::relay::ServerConfig)>;

// What the stable service starts from, besides the handles.
struct StableInputs {
  ServerSettings server;
  coordinator::CoordinatorConfig coordinator;
  platform::url::Url origin;
  core::NetworkServices advertised;
  const coordinator::LockedCredential* credential = nullptr;  // owned by serve
  coordinator::StateStorePtr store;
  std::optional<AdminSocket> admin_socket;
  std::filesystem::path settings_path;
  platform::crypto::SecretString startup_text;
  platform::runtime::CancellationToken shutdown;
  // Test seams; empty means the production behaviour.
  RelaySpawner spawn_relay;
  DnsRefreshOptions dns;
  coordinator::HostOptions host_options;
};

// Starts everything in order and waits for the first of: the shutdown token (success), the
// storage failure token, the end of a stable task, of the coordinator host loop or of the
// embedded relay (each an error). Whatever it started is left in `handles`.
boost::asio::awaitable<StableResult> run_stable_service(StableInputs inputs,
                                                        StableHandles& handles);

// The bounds of the ordered shutdown; tests shorten them.
struct ShutdownBounds {
  std::chrono::steady_clock::duration coordinator = std::chrono::seconds(10);
  std::chrono::steady_clock::duration relay_registry = std::chrono::seconds(10);
  std::chrono::steady_clock::duration relay = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tasks = std::chrono::seconds(12);
  std::chrono::steady_clock::duration pkarr = std::chrono::seconds(12);
};

// Stops everything in `handles` in order, each step within its bound; overruns and failures
// are WARN events and change nothing else.
boost::asio::awaitable<void> stop_stable_server(StableHandles& handles, ShutdownBounds bounds);

// The stable hand-over: checks the settings again, creates the handles, runs the stable
// service and stops it in order; the service's result.
struct StableStart {
  LoadedSettings settings;
  const coordinator::LockedCredential* credential = nullptr;
  coordinator::StateStorePtr store;
  AdminSocket admin_socket;
  platform::runtime::CancellationToken shutdown;
};
struct StableSeams {
  RelaySpawner spawn_relay;
  DnsRefreshOptions dns;
  coordinator::HostOptions host_options;
  ShutdownBounds bounds;
};
boost::asio::awaitable<StableResult> serve_stable(StableStart start, StableSeams seams);

}  // namespace vorn::server
