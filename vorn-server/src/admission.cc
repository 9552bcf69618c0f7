// Relay admission and its sweeper.
#include "vorn/server/admission.h"

#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace runtime = platform::runtime;
using platform::relay::Admitted;
using platform::relay::ConnectionId;
using platform::relay::Decision;
using platform::relay::Refused;

constexpr std::string_view kTarget = "vorn_server::admission";

// Visible ASCII, space and tab: a value that can name a registration.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const platform::relay::Headers& headers,
                                             std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == name[i];
    }
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Admission> Admission::create(EndpointId coordinator, std::size_t max_connections,
                                             std::chrono::steady_clock::duration grace,
                                             Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<Admission>(
      new Admission(coordinator, max_connections, grace, std::move(clock)));
}

Admission::Admission(EndpointId coordinator, std::size_t max_connections,
                     std::chrono::steady_clock::duration grace, Clock clock)
    : coordinator_(coordinator),
      max_connections_(max_connections),
      grace_(grace),
      clock_(std::move(clock)) {}

std::string Admission::register_connection(ConnectionSignal signal) {
  // A fresh public key is as unguessable as any random token; its secret half goes at once.
  std::string key =
      platform::crypto::to_hex(platform::crypto::Ed25519KeyPair::generate().public_key());
  std::lock_guard lock(lock_);
  connections_.insert_or_assign(key, std::move(signal));
  return key;
}

void Admission::release_connection(std::string_view key) {
  std::lock_guard lock(lock_);
  if (auto found = connections_.find(key); found != connections_.end()) connections_.erase(found);
}

asio::awaitable<Decision> Admission::admit(platform::relay::Client client) {
  co_return admit_now(client);
}

Decision Admission::admit_now(const platform::relay::Client& client) {
  std::lock_guard lock(lock_);
  if (closed_) return Refused{std::string(kAdmissionRefused)};
  const bool is_coordinator = client.endpoint == coordinator_;
  if (!is_coordinator) {
    // The coordinator's own relay connection does not take a device's place.
    std::size_t others = 0;
    for (const auto& [id, entry] : admitted_) {
      if (entry.endpoint != coordinator_) ++others;
    }
    if (others >= max_connections_) return Refused{std::string(kAdmissionRefused)};
  }
  std::optional<ConnectionSignal> signal;
  if (auto value = first_header(client.headers, kInternalConnectionHeader);
      value && is_header_text(*value)) {
    if (auto found = connections_.find(*value); found != connections_.end()) {
      signal = std::move(found->second);
      connections_.erase(found);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!is_coordinator && !authenticated_.contains(client.endpoint)) deadline = now() + grace_;
  admitted_.insert_or_assign(client.connection,
                             AdmittedConnection{client.endpoint, std::move(signal), deadline});
  return Admitted{};
}

void Admission::release(const EndpointId& endpoint, ConnectionId connection) {
  std::optional<ConnectionSignal> signal;
  {
    std::lock_guard lock(lock_);
    auto found = admitted_.find(connection);
    if (found == admitted_.end() || found->second.endpoint != endpoint) return;
    signal = std::move(found->second.signal);
    admitted_.erase(found);
  }
  if (signal) signal->cancel();
}

void Admission::sweep(EndpointSet authenticated) {
  std::lock_guard lock(lock_);
  for (auto& [id, entry] : admitted_) {
    if (entry.endpoint == coordinator_ || authenticated.contains(entry.endpoint)) {
      entry.deadline.reset();
    } else if (!entry.deadline) {
      entry.deadline = now() + grace_;
    }
  }
  authenticated_ = std::move(authenticated);
}

std::vector<std::pair<EndpointId, ConnectionId>> Admission::expired() const {
  std::lock_guard lock(lock_);
  const auto at = now();
  std::vector<std::pair<EndpointId, ConnectionId>> out;
  for (const auto& [id, entry] : admitted_) {
    if (entry.deadline && *entry.deadline <= at) out.emplace_back(entry.endpoint, id);
  }
  return out;
}

void Admission::close() {
  std::vector<ConnectionSignal> signals;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    for (const auto& [id, entry] : admitted_) {
      if (entry.signal) signals.push_back(*entry.signal);
    }
  }
  for (const ConnectionSignal& signal : signals) signal.cancel();
}

std::ostream& operator<<(std::ostream& out, const Admission& admission) {
  return out << "Admission { coordinator: " << platform::crypto::to_hex(admission.coordinator_)
             << ", max_connections: " << admission.max_connections_ << " }";
}

asio::awaitable<tl::expected<void, std::string>> run_admission_sweeper(
    std::shared_ptr<Admission> admission, std::shared_ptr<platform::relay::Registry> registry,
    runtime::WatchReceiver<EndpointSet> authenticated, runtime::CancellationToken background,
    runtime::CancellationToken coordinator, std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  admission->sweep(*authenticated.borrow_and_update());
  runtime::Deadline tick(executor, std::chrono::steady_clock::now());
  for (;;) {
    auto next = co_await runtime::biased_select(background.on_cancelled(),
                                                authenticated.on_changed(), runtime::by_ref(tick));
    if (next.index() == 0) {
      admission->close();
      co_return tl::expected<void, std::string>{};
    }
    if (next.index() == 1) {
      if (!std::get<1>(next)) {
        // The coordinator's device set goes away at every orderly shutdown, once its own
        // token has been cancelled; only an end before that is a failure.
        if (coordinator.is_cancelled()) {
          co_await background.cancelled();
          admission->close();
          co_return tl::expected<void, std::string>{};
        }
        co_return tl::unexpected(std::string("coordinator session observer stopped"));
      }
      admission->sweep(*authenticated.borrow_and_update());
      continue;
    }
    tick = runtime::Deadline(executor, std::chrono::steady_clock::now() + period);
    for (const auto& [endpoint, connection] : admission->expired()) {
      if (registry->close(endpoint, connection)) {
        platform::log::debug(
            kTarget, "relay admission grace expired",
            {{"endpoint", platform::crypto::to_hex(endpoint)}, {"connection", connection}});
      }
    }
  }
}

}  // namespace vorn::server
