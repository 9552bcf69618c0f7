// Relay admission: the access policy of the embedded relay. It admits relay clients while open
// and within capacity, ties each admitted relay connection to the HTTP connection that carried
// its upgrade, and closes the relay connection of a device without a coordinator session once
// its grace period has passed. During its grace a connection reaches the coordinator only and
// holds a place of the grace pool (capped per source), never a device's place. Shared between
// the web front, the relay and the sweeper; every operation takes one lock for its whole,
// short duration and never waits while holding it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/net/source.h"
#include "platform/relay/policy.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/watch.h"

namespace vorn::server {

// A one-shot notification shared by one HTTP connection and relay admission: raising it ends
// the connection.
using ConnectionSignal = platform::runtime::CancellationToken;

using platform::relay::EndpointId;
using EndpointSet = std::set<EndpointId>;

inline constexpr std::string_view kInternalConnectionHeader = "x-vorn-internal-connection";
inline constexpr std::string_view kAdmissionRefused = "relay is unavailable or at capacity";
inline constexpr std::chrono::seconds kAdmissionGrace{10};

// Places for relay connections in their grace, apart from the devices' places; zero: derived
// from max_connections (a quarter of it, at most 8 from one source).
struct GracePool {
  std::size_t total = 0;
  std::size_t per_source = 0;
};

class Admission final : public platform::relay::AccessPolicy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `max_connections` counts the relay clients of devices with a session (the coordinator is
  // always admitted besides). Tests shorten `grace` and drive `clock`.
  static std::shared_ptr<Admission> create(
      EndpointId coordinator, std::size_t max_connections,
      std::chrono::steady_clock::duration grace = kAdmissionGrace, Clock clock = nullptr,
      GracePool pool = {});

  // Remembers an HTTP connection under a fresh random key (64 lowercase hex characters).
  std::string register_connection(ConnectionSignal signal);
  void release_connection(std::string_view key);

  boost::asio::awaitable<platform::relay::Decision> admit(platform::relay::Client client) override;
  // The same decision without the coroutine frame.
  platform::relay::Decision admit_now(const platform::relay::Client& client);
  void release(const EndpointId& endpoint, platform::relay::ConnectionId connection) override;

  // Replaces the authenticated device set and recomputes every grace deadline.
  void sweep(EndpointSet authenticated);
  // The admitted connections whose grace has run out; they stay until released.
  std::vector<std::pair<EndpointId, platform::relay::ConnectionId>> expired() const;
  // Refuses every later client and raises the signal of every admitted connection.
  void close();

  const EndpointId& coordinator() const { return coordinator_; }
  std::size_t max_connections() const { return max_connections_; }
  GracePool grace_pool() const;
  friend std::ostream& operator<<(std::ostream& out, const Admission& admission);

 private:
  struct AdmittedConnection {
    EndpointId endpoint;
    std::optional<ConnectionSignal> signal;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Limited to the coordinator while in grace; null for the coordinator itself.
    std::shared_ptr<platform::relay::Reach> reach;
    // Admitted in grace: its grace place, until the device set holds its key; from then on
    // (or when admitted with a session) it holds one of the max_connections places.
    std::optional<platform::net::SourceLimiter::Slot> grace_place;
    bool device_place = false;
  };

  Admission(EndpointId coordinator, std::size_t max_connections,
            std::chrono::steady_clock::duration grace, Clock clock, GracePool pool);
  void forget(AdmittedConnection& entry);
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  const EndpointId coordinator_;
  const std::size_t max_connections_;
  const std::chrono::steady_clock::duration grace_;
  const Clock clock_;
  const std::shared_ptr<platform::net::SourceLimiter> grace_places_;

  mutable std::mutex lock_;  // guards the members below
  std::map<platform::relay::ConnectionId, AdmittedConnection> admitted_;
  std::size_t device_places_ = 0;  // entries holding a device's place
  std::map<std::string, ConnectionSignal, std::less<>> connections_;
  EndpointSet authenticated_;
  bool closed_ = false;
};

// Keeps admission in step with the coordinator's authenticated devices and closes relay
// connections whose grace ran out (checked every `period`). Ends when `background` is
// cancelled (closing admission), or with "coordinator session observer stopped" when the
// device set goes away while `coordinator` has not been cancelled.
boost::asio::awaitable<tl::expected<void, std::string>> run_admission_sweeper(
    std::shared_ptr<Admission> admission, std::shared_ptr<platform::relay::Registry> registry,
    platform::runtime::WatchReceiver<EndpointSet> authenticated,
    platform::runtime::CancellationToken background,
    platform::runtime::CancellationToken coordinator,
    std::chrono::steady_clock::duration period = std::chrono::milliseconds(250));

}  // namespace vorn::server
