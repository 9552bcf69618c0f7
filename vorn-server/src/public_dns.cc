// The coordinator's public addresses: what its endpoint advertises, and the task that keeps
// them at the origin's resolution when the settings name none.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/time.h"
#include "vorn/server/stable.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace log = platform::log;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

// The wait after a failed lookup doubles from here until the first success, capped at
// kRefreshPeriod: 2, 4, 8, 16, 32, then 60 seconds.
constexpr auto kFirstRetry = 2s;
constexpr auto kRefreshPeriod = 60s;
// The most distinct, advertisable addresses one lookup may give. 32 are accepted; with 33 the
// whole lookup counts as failed rather than being cut short.
constexpr std::size_t kMaxOriginAddresses = 32;

std::string list_text(const std::vector<UdpAddress>& addresses) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out << ", ";
    out << addresses[i];
  }
  out << ']';
  return out.str();
}

std::string address_text(const UdpAddress& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

}  // namespace

std::string addresses_text(const ep::AddressRecord& record) {
  std::ostringstream out;
  out << '[';
  bool first = true;
  for (const auto& address : record.addresses) {
    if (!first) out << ", ";
    first = false;
    if (const auto* udp = std::get_if<ep::Udp::endpoint>(&address)) {
      out << *udp;
    } else {
      // Anything that is not a UDP endpoint is taken to be a relay URL; std::get would throw for
      // another alternative.
      out << std::get<ep::RelayUrl>(address).url;
    }
  }
  out << ']';
  return out.str();
}

// Returns a copy made under the shared lock, so a caller can walk the list while the refresh task
// replaces it.
std::vector<UdpAddress> PublicAddresses::get() const {
  std::shared_lock lock(lock_);
  return addresses_;
}

void PublicAddresses::replace(std::vector<UdpAddress> next) {
  std::unique_lock lock(lock_);
  // The swap leaves the old list in the parameter, which is destroyed after the lock, so readers
  // do not wait while it is freed.
  addresses_.swap(next);
}

// Builds the advertised list from the endpoint's own: its direct addresses are dropped, its relays
// are kept, and the current public addresses are appended. With no public addresses set, or none
// resolved yet, only relays remain.
std::vector<ep::TransportAddr> advertise_addresses(const AdvertisedAddresses& advertised,
                                                   std::vector<ep::TransportAddr> own) {
  std::vector<ep::TransportAddr> out;
  for (auto& address : own) {
    auto* relay = std::get_if<ep::RelayUrl>(&address);
    if (relay == nullptr) continue;
    // Peers must not be given the private relay URL, so an exact match is replaced by the public
    // one. Other relays pass through unchanged.
    if (advertised.private_relay_url && relay->url == *advertised.private_relay_url) {
      out.emplace_back(ep::RelayUrl{advertised.public_relay_url});
    } else {
      out.emplace_back(std::move(*relay));
    }
  }
  if (advertised.public_addresses) {
    for (const UdpAddress& address : advertised.public_addresses->get()) {
      out.emplace_back(address);
    }
  }
  return out;
}

tl::expected<std::vector<UdpAddress>, std::string> system_resolve(const std::string& host,
                                                                  std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for datagram sockets keeps getaddrinfo from listing each address once per socket type.
  // AF_UNSPEC admits both IPv4 and IPv6, and AI_NUMERICSERV avoids a service name lookup, as the
  // port is already a number.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    return tl::unexpected("failed to resolve " + host + ": " + ::gai_strerror(status));
  }
  std::vector<UdpAddress> out;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    UdpAddress address;
    // The copy below writes into the endpoint's fixed buffer, so an entry longer than that buffer
    // has to be skipped first.
    if (at->ai_addrlen > address.capacity()) continue;
    std::memcpy(address.data(), at->ai_addr, at->ai_addrlen);
    address.resize(at->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

// Gives one of three outcomes: nothing when cancelled, a string when the lookup failed, or a
// sorted list of 1 to kMaxOriginAddresses distinct addresses.
asio::awaitable<OriginResolution> resolve_origin(std::string host, std::uint16_t port,
                                                 rt::CancellationToken background,
                                                 DnsRefreshOptions options) {
  using namespace asio::experimental::awaitable_operators;
  Resolver resolver = options.resolver ? options.resolver : Resolver(system_resolve);
  // The job captures copies, so it holds no reference into this coroutine if it is still running
  // when the timeout or cancellation ends the wait.
  auto job = rt::spawn_blocking([resolver, host, port] { return resolver(host, port); });
  auto bounded = rt::with_timeout(std::move(job), options.resolve_timeout);
  auto cancelled = background.cancelled();
  auto raced = co_await (std::move(bounded) || std::move(cancelled));
  // The index follows the operand order above: 0 is the bounded lookup, 1 is cancellation. What
  // index 0 holds is then unwrapped in layers: the timeout, the blocking job, and last the
  // resolver's own result.
  if (raced.index() == 1) co_return std::monostate{};
  auto timed = std::get<0>(std::move(raced));
  if (!timed) {
    co_return "resolving " + host + " timed out";
  }
  if (!*timed) co_return timed->error().message();
  auto resolved = std::move(**timed);
  if (!resolved) co_return std::move(resolved.error());

  // A DNS answer gets the checks configured addresses get: peers are never sent to a
  // loopback, unspecified or multicast address.
  std::vector<UdpAddress> addresses;
  for (const UdpAddress& address : *resolved) {
    if (is_advertisable_address(address.address())) {
      addresses.push_back(address);
    } else {
      log::warn(kStableTarget, "public DNS answer is not advertisable; skipped",
                {{"host", host}, {"address", address_text(address)}});
    }
  }
  // std::unique removes only adjacent duplicates, hence the sort: B, A, B becomes A, B. The count
  // is tested after this, so rejected and repeated answers do not use up the limit, and an answer
  // with nothing left is a failure, not an empty list.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.empty() || addresses.size() > kMaxOriginAddresses) {
    co_return std::string(kOriginAddressCount);
  }
  co_return addresses;
}

// Runs until the token is cancelled; a failed lookup does not end it. Before the first success,
// failures are retried with a growing delay. After it, success and failure alike wait
// kRefreshPeriod.
asio::awaitable<void> run_public_dns_refresh(std::string host, std::uint16_t port,
                                             std::shared_ptr<PublicAddresses> addresses,
                                             rt::CancellationToken background,
                                             DnsRefreshOptions options) {
  using namespace asio::experimental::awaitable_operators;
  std::chrono::steady_clock::duration retry = kFirstRetry;
  bool resolved_once = false;
  while (!background.is_cancelled()) {
    auto attempt = resolve_origin(host, port, background, options);
    OriginResolution outcome = co_await std::move(attempt);
    if (std::holds_alternative<std::monostate>(outcome)) co_return;

    std::chrono::steady_clock::duration wait = kRefreshPeriod;
    if (auto* resolved = std::get_if<std::vector<UdpAddress>>(&outcome)) {
      if (!resolved_once) {
        log::info(kStableTarget, "public DNS resolved",
                  {{"host", host}, {"addresses", list_text(*resolved)}});
      }
      resolved_once = true;
      // Swaps in the whole list, so addresses gone from DNS go too. It comes after the log line
      // because the move empties the result. The failure branches do not call it, which is what
      // keeps the last good addresses.
      addresses->replace(std::move(*resolved));
    } else if (resolved_once) {
      log::warn(kStableTarget, "public DNS refresh failed; retaining last addresses",
                {{"error", std::get<std::string>(outcome)}});
    } else {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry).count();
      log::warn(kStableTarget,
                "public DNS lookup failed; advertising relay addresses only until it resolves",
                {{"host", host},
                 {"error", std::get<std::string>(outcome)},
                 {"retry_seconds", static_cast<std::uint64_t>(seconds)}});
      wait = retry;
      retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kRefreshPeriod);
    }

    // A sleep supplied in the options takes the place of the real timer. Either one is raced with
    // cancellation, so a stop does not have to wait out the period.
    auto sleeping = options.sleep ? options.sleep(wait) : rt::sleep_for(wait);
    auto cancelled = background.cancelled();
    auto raced = co_await (std::move(sleeping) || std::move(cancelled));
    if (raced.index() == 1) co_return;
  }
}

}  // namespace vorn::server
