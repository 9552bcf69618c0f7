// Relay admission and its sweeper.
#include "vorn/server/admission.h"

#include <algorithm>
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

// Only the key is folded to lower case, so name must be passed in lower case. The first of several
// equal headers wins, and the returned view points into headers, which must outlive it.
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
                                             std::chrono::steady_clock::duration grace, Clock clock,
                                             GracePool pool) {
  // An empty clock means the steady clock; a caller can pass another one to control when deadlines
  // fall due.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // Strangers get a share of their own, so a burst of them never takes a device's place; the
  // cap per source keeps one address (or /64) from taking the whole share.
  if (pool.total == 0) pool.total = std::max<std::size_t>(1, max_connections / 4);
  // With max_connections 100 the total is 25 and each source may hold 6. With 1000 it is 250, and
  // the quarter of 62 is cut to 8. With 3 both come out as 1, so the share is not empty.
  if (pool.per_source == 0) {
    pool.per_source = std::clamp<std::size_t>(pool.total / 4, 1, 8);
  }
  return std::shared_ptr<Admission>(
      new Admission(coordinator, max_connections, grace, std::move(clock), pool));
}

// The limiter takes the cap per source first and the total second, the reverse of GracePool.
Admission::Admission(EndpointId coordinator, std::size_t max_connections,
                     std::chrono::steady_clock::duration grace, Clock clock, GracePool pool)
    : coordinator_(coordinator),
      max_connections_(max_connections),
      grace_(grace),
      clock_(std::move(clock)),
      grace_places_(platform::net::SourceLimiter::create({pool.per_source, pool.total})) {}

// Reads the limits back from the limiter, so the caller sees the values create derived rather than
// the zeros it may have passed.
GracePool Admission::grace_pool() const {
  const auto limits = grace_places_->limits();
  return GracePool{limits.total, limits.per_source};
}

// Stores the signal under a fresh key that a relay client can present in the internal connection
// header. admit_now takes the entry out when it matches, so a key works once; one that is not used
// has to be dropped with release_connection.
std::string Admission::register_connection(ConnectionSignal signal) {
  // A fresh public key is as unguessable as any random token; its secret half goes at once.
  std::string key =
      platform::crypto::to_hex(platform::crypto::Ed25519KeyPair::generate().public_key());
  std::lock_guard lock(lock_);
  connections_.insert_or_assign(key, std::move(signal));
  return key;
}

// A key that was already claimed or released is simply not found, so calling this after admission
// does no harm.
void Admission::release_connection(std::string_view key) {
  std::lock_guard lock(lock_);
  if (auto found = connections_.find(key); found != connections_.end()) connections_.erase(found);
}

asio::awaitable<Decision> Admission::admit(platform::relay::Client client) {
  co_return admit_now(client);
}

// Decides under a single hold of the lock, so places, signals and the closed flag cannot change
// midway. The refusals come first: a refused client leaves its registered signal in connections_
// and changes no count.
Decision Admission::admit_now(const platform::relay::Client& client) {
  std::lock_guard lock(lock_);
  if (closed_) return Refused{std::string(kAdmissionRefused)};
  const bool is_coordinator = client.endpoint == coordinator_;
  // This looks at the set from the last sweep. A device whose session opened since then is still
  // treated as a stranger and takes a grace place until the next sweep moves it.
  const bool has_session = authenticated_.contains(client.endpoint);
  AdmittedConnection entry{client.endpoint, std::nullopt, std::nullopt,
                           nullptr,         std::nullopt, false};
  if (!is_coordinator) {
    // The coordinator's own relay connection takes no place at all.
    if (has_session) {
      // The test is "at least" rather than "equal" because sweep may push the count past
      // max_connections_. The place itself is counted further down, once nothing can refuse any
      // more.
      if (device_places_ >= max_connections_) return Refused{std::string(kAdmissionRefused)};
      entry.device_place = true;
    } else {
      // The limiter's place is held by the entry and given back when it is reset or destroyed.
      entry.grace_place = grace_places_->try_acquire(client.source);
      if (!entry.grace_place) return Refused{std::string(kAdmissionRefused)};
      entry.deadline = now() + grace_;
    }
    // The grace exists so that a device can reach the coordinator to open its session.
    entry.reach = std::make_shared<platform::relay::Reach>(coordinator_, !has_session);
  }
  std::optional<ConnectionSignal> signal;
  if (auto value = first_header(client.headers, kInternalConnectionHeader);
      value && is_header_text(*value)) {
    // The signal is moved out and its key erased, so a second connection presenting the same key
    // is admitted without a signal.
    if (auto found = connections_.find(*value); found != connections_.end()) {
      signal = std::move(found->second);
      connections_.erase(found);
    }
  }
  entry.signal = std::move(signal);
  if (entry.device_place) ++device_places_;
  // Copied before the entry is moved into the map. The relay and the entry share one Reach, which
  // is how sweep can widen or narrow a connection that is already open. For the coordinator it is
  // null.
  std::shared_ptr<const platform::relay::Reach> reach = entry.reach;
  auto [at, inserted] = admitted_.try_emplace(client.connection);
  // A connection id that is already present is replaced, and the old entry must give back its
  // places first or device_places_ would stay too high.
  if (!inserted) forget(at->second);
  at->second = std::move(entry);
  return Admitted{std::move(reach)};
}

// The caller holds lock_. Clearing the flag and the grace place makes a second call on the same
// entry harmless.
void Admission::forget(AdmittedConnection& entry) {
  if (entry.device_place) --device_places_;
  entry.device_place = false;
  entry.grace_place.reset();
}

// Ends one admitted connection and frees its place. An unknown id, or one that belongs to another
// endpoint, is ignored.
void Admission::release(const EndpointId& endpoint, ConnectionId connection) {
  std::optional<ConnectionSignal> signal;
  {
    std::lock_guard lock(lock_);
    auto found = admitted_.find(connection);
    if (found == admitted_.end() || found->second.endpoint != endpoint) return;
    // Taken out so that cancel runs after the lock is dropped; whatever reacts to it may call back
    // into this object, and lock_ must not be held then.
    signal = std::move(found->second.signal);
    forget(found->second);
    admitted_.erase(found);
  }
  if (signal) signal->cancel();
}

// Brings each admitted connection in line with the new set of devices with a session. An entry
// whose deadline is already running is left alone, so repeated sweeps do not extend its grace. One
// that loses its session keeps its device place until release.
void Admission::sweep(EndpointSet authenticated) {
  std::lock_guard lock(lock_);
  for (auto& [id, entry] : admitted_) {
    if (entry.endpoint == coordinator_) {
      entry.deadline.reset();
    } else if (authenticated.contains(entry.endpoint)) {
      // A device now: free to reach anyone, and it moves from the grace share to the devices'
      // places (past max_connections if need be: its session already exists).
      entry.deadline.reset();
      entry.reach->limit(false);
      if (!entry.device_place) {
        entry.grace_place.reset();
        entry.device_place = true;
        ++device_places_;
      }
    } else if (!entry.deadline) {
      // The session is gone: back to reaching the coordinator only, until the grace ends.
      entry.deadline = now() + grace_;
      entry.reach->limit(true);
    }
  }
  // Stored under the same lock as the loop, so admit_now sees either the old set with the old
  // entries or the new set with the updated ones.
  authenticated_ = std::move(authenticated);
}

// Lists connections whose deadline has come, the exact instant included. Nothing is removed here,
// so a connection is listed again on later calls until release drops it or a sweep clears its
// deadline.
std::vector<std::pair<EndpointId, ConnectionId>> Admission::expired() const {
  std::lock_guard lock(lock_);
  const auto at = now();
  std::vector<std::pair<EndpointId, ConnectionId>> out;
  for (const auto& [id, entry] : admitted_) {
    if (entry.deadline && *entry.deadline <= at) out.emplace_back(entry.endpoint, id);
  }
  return out;
}

// Refuses all further admissions and then cancels the signals of the connections admitted so far.
// With closed_ set under the lock, no signal can be added after the copy is taken. The entries
// stay, so each release still settles its own place.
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

// Takes no lock, as it prints just two values set at construction.
std::ostream& operator<<(std::ostream& out, const Admission& admission) {
  return out << "Admission { coordinator: " << platform::crypto::to_hex(admission.coordinator_)
             << ", max_connections: " << admission.max_connections_ << " }";
}

asio::awaitable<tl::expected<void, std::string>> run_admission_sweeper(
    std::shared_ptr<Admission> admission, std::shared_ptr<platform::relay::Registry> registry,
    runtime::WatchReceiver<EndpointSet> authenticated, runtime::CancellationToken background,
    runtime::CancellationToken coordinator, std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  // The current set is applied before the first wait; otherwise devices that already have a
  // session would count as strangers until the next change.
  admission->sweep(*authenticated.borrow_and_update());
  runtime::Deadline tick(executor, std::chrono::steady_clock::now());
  for (;;) {
    // Earlier arguments win when several are ready: shutdown, then a changed set, then the tick.
    // So a device that has just authenticated is swept before its expired grace is acted on. The
    // timer is passed by reference, so a run of changes does not restart the period.
    auto next = co_await runtime::biased_select(background.on_cancelled(),
                                                authenticated.on_changed(), runtime::by_ref(tick));
    if (next.index() == 0) {
      admission->close();
      co_return tl::expected<void, std::string>{};
    }
    if (next.index() == 1) {
      // False means the sending side of the device set is gone.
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
    // Set anew from the present time, so a slow pass delays the next one instead of causing
    // several in a row.
    tick = runtime::Deadline(executor, std::chrono::steady_clock::now() + period);
    for (const auto& [endpoint, connection] : admission->expired()) {
      // Logged just when the registry reports that it closed the connection; expired may list one
      // that has already gone.
      if (registry->close(endpoint, connection)) {
        platform::log::debug(
            kTarget, "relay admission grace expired",
            {{"endpoint", platform::crypto::to_hex(endpoint)}, {"connection", connection}});
      }
    }
  }
}

}  // namespace vorn::server
