/*
 * Asks the configured relays where this endpoint's packets appear to come from and merges the
 * answers into the address record. start_discovery builds the targets and spawns run on a strand;
 * each round gathers answers through ask_once and hands them to Core::set_record, which calls back
 * into add_reflexive for the merge. The stop flag and signal belong to the strand and the two
 * answer lists to Core::mu, so stop_discovery posts its work, while add_reflexive expects the lock
 * to be held.
 */
#include "discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "platform/log/log.h"
#include "platform/relay/qad.h"
#include "platform/url/url.h"

namespace platform::endpoint::detail {

struct Discovery {
  explicit Discovery(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  // On the strand.
  asio::cancellation_signal stop;
  // Makes a second stop do nothing; run also checks it between rounds and before it publishes.
  bool stopped = false;
  // Under Core::mu.
  std::vector<Udp::endpoint> reflexive;  // the latest answers
  std::vector<Udp::endpoint> inserted;   // those of them the record holds because of us
};

namespace {

struct Target {
  std::string url;   // for the log
  std::string host;  // to resolve, and the name the certificate must carry
  std::uint16_t port;
};

std::string text_of(const Udp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

// Resolves the relay once, then queries it from one socket after another. A failed resolve or
// query is logged and only shortens the result.
asio::awaitable<std::vector<Udp::endpoint>> ask_once(const std::shared_ptr<Discovery>& d,
                                                     const Target& target,
                                                     const std::vector<Udp::endpoint>& sockets) {
  std::vector<Udp::endpoint> answers;
  Udp::resolver resolver(d->strand);
  auto [ec, resolved] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) {
    platform::log::debug(kLogTarget, "address discovery failed",
                         {{"relay", target.url}, {"error", ec.message()}});
    co_return answers;
  }
  for (const auto& own : sockets) {
    std::optional<Udp::endpoint> server;
    for (const auto& r : resolved) {
      if (r.endpoint().protocol() == own.protocol()) {
        server = r.endpoint();
        break;
      }
    }
    // An IPv6 socket is passed over when the name resolved to IPv4 addresses only.
    if (!server) continue;
    relay::QadQuery query;
    query.server = *server;
    query.server_name = target.host;
    query.local = own;
    auto answer = co_await relay::discover_address(d->strand, std::move(query));
    if (!answer) {
      platform::log::debug(kLogTarget, "address discovery failed",
                           {{"relay", target.url}, {"error", answer.error()}});
      continue;
    }
    platform::log::debug(kLogTarget, "reflexive address discovered",
                         {{"relay", target.url}, {"address", text_of(*answer)}});
    if (std::find(answers.begin(), answers.end(), *answer) == answers.end()) {
      answers.push_back(*answer);
    }
  }
  co_return answers;
}

// Core is held weakly so that this task does not keep the endpoint alive, and it is locked only to
// publish: no co_await happens while the mutex is held.
asio::awaitable<void> run(std::weak_ptr<Core> weak, std::shared_ptr<Discovery> d,
                          std::vector<Target> targets, std::vector<Udp::endpoint> sockets,
                          std::chrono::milliseconds interval) {
  asio::steady_timer timer(d->strand);
  try {
    while (!d->stopped) {
      std::vector<Udp::endpoint> answers;
      for (const auto& target : targets) {
        auto found = co_await ask_once(d, target, sockets);
        for (auto& a : found) {
          if (std::find(answers.begin(), answers.end(), a) == answers.end()) answers.push_back(a);
        }
      }
      // A round where every relay failed keeps what the last one found.
      if (!answers.empty() && !d->stopped) {
        // Declared before the lock, so the mutex is released before this reference, perhaps the
        // last one, goes.
        auto core = weak.lock();
        if (!core) co_return;
        std::lock_guard lock(core->mu);
        if (core->closed) co_return;
        d->reflexive = std::move(answers);
        // The same record goes in again on purpose: set_record merges the new answers and wakes
        // watchers only if the result differs.
        core->set_record(core->record);
      }
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // Stopped while waiting.
  }
}

}  // namespace

void start_discovery(const std::shared_ptr<Core>& core) {
  std::vector<Target> targets;
  for (const auto& relay : core->relays) {
    if (!relay.quic_port) continue;
    auto url = platform::url::Url::parse(relay.url);
    if (!url || url->host().empty()) {
      platform::log::debug(kLogTarget, "relay URL has no host to ask for our address",
                           {{"relay", relay.url}});
      continue;
    }
    std::string host = url->host();
    // An IPv6 literal loses its brackets here: of 13 characters, the 11 between them remain.
    if (url->host_kind() == platform::url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
    targets.push_back(Target{relay.url, std::move(host), *relay.quic_port});
  }
  // Each port is asked about once: every shard has a socket on it.
  std::vector<Udp::endpoint> sockets;
  for (const auto& p : core->shards[0]->paths) sockets.push_back(p->local_endpoint());
  // Core::discovery then stays null, which stop_discovery and add_reflexive take as nothing to do.
  if (targets.empty() || sockets.empty()) return;
  auto d = std::make_shared<Discovery>(core->ex);
  {
    std::lock_guard lock(core->mu);
    core->discovery = d;
  }
  asio::co_spawn(
      d->strand,
      run(core, d, std::move(targets), std::move(sockets), core->limits.address_discovery_interval),
      asio::bind_cancellation_slot(d->stop.slot(), asio::detached));
}

void stop_discovery(Core& core) {
  // Set by bind before anyone else had the endpoint, so no lock: closing may come from a
  // place that already holds Core::mu.
  auto d = core.discovery;
  if (!d) return;
  // A cancellation signal is not thread-safe, so it is emitted on the strand where the task runs.
  asio::post(d->strand, [d] {
    if (std::exchange(d->stopped, true)) return;
    d->stop.emit(asio::cancellation_type::terminal);
  });
}

void add_reflexive(Core& core, AddressRecord& record) {
  Discovery* d = core.discovery.get();
  if (d == nullptr) return;
  auto& list = record.addresses;
  // What we put in before goes first: the record handed in may be the published one.
  for (const auto& a : d->inserted) {
    auto it = std::find(list.begin(), list.end(), TransportAddr(a));
    if (it != list.end()) list.erase(it);
  }
  d->inserted.clear();
  auto last_direct = std::find_if(list.rbegin(), list.rend(), [](const TransportAddr& a) {
    return std::holds_alternative<Udp::endpoint>(a);
  });
  // base() is the place just past the last direct address, or the start of the list if there is
  // none. With two direct addresses and then a relay, insertion begins at index 2.
  auto at = last_direct.base();
  for (const auto& r : d->reflexive) {
    // An address the record has by itself is not noted in `inserted`, or the next call would
    // remove the endpoint's own entry.
    if (std::find(list.begin(), list.end(), TransportAddr(r)) != list.end()) continue;
    // insert may reallocate, so `at` is taken anew from its result; the step past it keeps the
    // answers in order.
    at = list.insert(at, TransportAddr(r)) + 1;
    d->inserted.push_back(r);
  }
}

}  // namespace platform::endpoint::detail
