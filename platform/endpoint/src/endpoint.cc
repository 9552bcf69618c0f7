// The endpoint: binding, accept and connect, the address record and closing.
#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "core.h"
#include "discovery.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace platform::endpoint {
namespace detail {
namespace {

// Every interface address of one family, for a socket bound to the unspecified address.
std::vector<Udp::endpoint> interface_addresses(const Udp::endpoint& bound) {
  std::vector<Udp::endpoint> out;
  ifaddrs* list = nullptr;
  // Without the list the bound address itself stands in, so the record still names the socket's
  // port.
  if (getifaddrs(&list) != 0) return {bound};
  const int family = bound.address().is_v4() ? AF_INET : AF_INET6;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    Udp::endpoint ep;
    const auto size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Only entries of the wanted family get here, so the source is at least this large. resize
    // then tells the endpoint how much of its storage is in use.
    std::memcpy(ep.data(), it->ifa_addr, size);
    ep.resize(size);
    // A link-local address has a meaning only on its own link, so it is no use to peers elsewhere.
    if (ep.address().is_v6() && ep.address().to_v6().is_link_local()) continue;
    // Interfaces have no ports: for a socket on port 4433, each address is listed with 4433.
    ep.port(bound.port());
    out.push_back(ep);
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace

// Dropping the last handle does not wait for connections to finish, as Endpoint::close does: abort
// follows begin_close directly.
EndpointHandle::~EndpointHandle() { core->abort(); }

void Shard::execute(std::function<void()> fn) { run(std::move(fn)); }

// Takes no lock itself, so the caller must hold Core::mu. A waiting accept gets the connection at
// once; otherwise it queues in order of arrival. accept waits only when the queue is empty, so the
// two are not filled together.
void Core::offer_incoming(const std::shared_ptr<Conn>& c) {
  if (accept_op) {
    auto op = std::move(accept_op);
    op->complete(c->shard->make_incoming(c));
  } else {
    accept_queue.push_back(c);
  }
}

// Only the first call gets past the check of `closed`; it wakes the pending accept and the address
// watchers with nothing. The shards are told after the lock is released, so their work may take
// Core::mu itself.
void Core::begin_close() {
  stop_discovery(*this);
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (auto op = std::move(accept_op)) op->complete(std::nullopt);
    for (auto& op : std::exchange(record_ops, {})) op->complete(std::nullopt);
    accept_queue.clear();
    // With no connection left, none will end later to wake those waiting in close, so idleness is
    // checked here too.
    check_idle();
  }
  for (auto& s : shards) {
    s->run([keep = shared_from_this(), s] { s->begin_close(); });
  }
}

// `closed` is set before the relay list is copied, and relay_for tests it while holding relay_mu.
// A client being made meanwhile is therefore either in the copy and stopped, or refused. Stopping
// happens on the copy, outside relay_mu.
void Core::abort() {
  begin_close();
  for (auto& s : shards) {
    s->run([keep = shared_from_this(), s] { s->abort(); });
  }
  std::vector<std::shared_ptr<RelayClient>> relays;
  {
    std::lock_guard lock(relay_mu);
    relays = relay_clients;
  }
  for (auto& r : relays) r->stop();
}

// Replaces any relay entries of the record with `url`, or just removes them when `up` is false.
// After closing, an entry may still be taken out but none is put in. The edit is made on a copy
// because set_record compares it with the published record.
void Core::set_home_relay(const std::string& url, bool up) {
  std::lock_guard lock(mu);
  if (closed && up) return;
  AddressRecord rec = record;
  std::erase_if(rec.addresses,
                [](const TransportAddr& a) { return std::holds_alternative<RelayUrl>(a); });
  if (up) rec.addresses.emplace_back(RelayUrl{url});
  set_record(std::move(rec));
}

// The index is the client's place in relay_clients, so entries must not be moved or erased; an
// index past the end gives null.
std::shared_ptr<RelayClient> Core::relay_client(std::uint16_t index) {
  std::lock_guard lock(relay_mu);
  return index < relay_clients.size() ? relay_clients[index] : nullptr;
}

// Returns the existing client of a relay or makes one. URLs are compared in the form
// parse_relay_url gives them, and `home` counts only for the call that creates the client.
// relay_mu is held from the search to the push_back, so two callers cannot both create one for the
// same URL.
tl::expected<std::shared_ptr<RelayClient>, std::string> Core::relay_for(std::string_view url,
                                                                        bool home) {
  auto target = parse_relay_url(url);
  if (!target) return tl::unexpected(target.error());
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard lock(relay_mu);
    for (auto& r : relay_clients) {
      if (r->url() == target->url) return r;
    }
    // The size becomes the next 16-bit index: at 65534 clients the call is refused, so the highest
    // index given out is 65533.
    if (relay_clients.size() >= UINT16_MAX - 1) {
      return tl::unexpected(std::string("too many relays"));
    }
    {
      // The lock order is relay_mu, then mu; code that holds mu must not call relay_for.
      std::lock_guard closing(mu);
      if (closed) return tl::unexpected(std::string("endpoint is closed"));
    }
    client = std::make_shared<RelayClient>(*this, static_cast<std::uint16_t>(relay_clients.size()),
                                           std::move(*target), home);
    relay_clients.push_back(client);
  }
  client->start(shared_from_this());
  return client;
}

// Needs Core::mu. The exchange empties the list before the first op completes, so each waiting
// close is completed once.
void Core::check_idle() {
  if (!closed || live_conns != 0) return;
  for (auto& op : std::exchange(idle_ops, {})) op->complete(true);
}

// Needs Core::mu. Discovered addresses are merged first, so that complete records are compared; an
// equal one neither raises the version nor wakes a watcher. The version rises before the ops
// complete, so a woken changed() reads the new one.
void Core::set_record(AddressRecord rec) {
  add_reflexive(*this, rec);
  if (rec == record) return;
  record = std::move(rec);
  ++record_version;
  for (auto& op : std::exchange(record_ops, {})) op->complete(record);
}

}  // namespace detail

using detail::Core;
using detail::wait_for;
using detail::WaitOp;

std::optional<RelayUrl> AddressRecord::home_relay() const {
  for (const auto& a : addresses) {
    if (auto* r = std::get_if<RelayUrl>(&a)) return *r;
  }
  return std::nullopt;
}

std::string Error::message() const {
  switch (kind) {
    case ErrorKind::invalid_options:
      return "invalid endpoint options: " + detail;
    case ErrorKind::bind_failed:
      return "failed to bind UDP socket: " + detail;
    case ErrorKind::tls_setup:
      return "TLS set-up failed: " + detail;
    case ErrorKind::endpoint_closed:
      return "endpoint is closed";
    case ErrorKind::no_path:
      return "no usable path to the peer: " + detail;
    case ErrorKind::handshake_failed:
      return "handshake failed: " + detail;
    case ErrorKind::timed_out:
      return "handshake timed out";
    case ErrorKind::connection_lost:
      return "connection lost: " + detail;
    case ErrorKind::stream_limit:
      return "stream limit reached";
  }
  return detail;
}

std::string CloseReason::message() const {
  switch (kind) {
    case Kind::local:
      return reason.empty() ? "closed locally (code " + std::to_string(code) + ")"
                            : "closed locally (code " + std::to_string(code) + "): " + reason;
    case Kind::application:
      return reason.empty() ? "closed by peer (code " + std::to_string(code) + ")"
                            : "closed by peer (code " + std::to_string(code) + "): " + reason;
    case Kind::transport: {
      // The prefix takes 2 characters, a 64-bit code at most 16 digits and the terminator 1, so 19
      // of the 32 are enough. Code 266 reads 0x10a.
      char hex[32];
      std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(code));
      return std::string("transport error ") + hex + (reason.empty() ? "" : ": " + reason);
    }
    case Kind::timed_out:
      return reason.empty() ? "timed out" : "timed out: " + reason;
  }
  return reason;
}

std::string message(const ReadError& error) {
  struct V {
    std::string operator()(const FinishedEarly& f) const {
      return f.bytes_read == 0
                 ? "stream finished"
                 : "stream finished after " + std::to_string(f.bytes_read) + " bytes of the read";
    }
    std::string operator()(const Reset& r) const {
      return "stream reset by peer (code " + std::to_string(r.code) + ")";
    }
    std::string operator()(const ConnectionLost& l) const {
      return "connection lost: " + l.reason.message();
    }
    std::string operator()(const LocallyStopped&) const { return "stream stopped locally"; }
  };
  // std::visit needs an overload for each alternative, so a new kind of error does not compile
  // until it has its text.
  return std::visit(V{}, error);
}

std::string message(const WriteError& error) {
  struct V {
    std::string operator()(const Stopped& s) const {
      return "stream stopped by peer (code " + std::to_string(s.code) + ")";
    }
    std::string operator()(const ConnectionLost& l) const {
      return "connection lost: " + l.reason.message();
    }
    std::string operator()(const AlreadyFinished&) const { return "stream already finished"; }
  };
  return std::visit(V{}, error);
}

// Options are checked before anything is opened. Until the paths start, a failure can just return,
// and dropping Core closes the sockets. Afterwards posted work refers to Core, so a failure of the
// home relay has to call abort.
tl::expected<Endpoint, Error> Endpoint::bind(asio::any_io_executor executor, Options options) {
  if (options.secret_key.size() != 32) {
    return tl::make_unexpected(
        Error{ErrorKind::invalid_options, "the secret key must be 32 bytes"});
  }
  if (options.alpns.empty()) {
    return tl::make_unexpected(
        Error{ErrorKind::invalid_options, "at least one application protocol is required"});
  }
  // TLS stores the length of a protocol name in one byte, and an empty name is not allowed.
  for (const auto& a : options.alpns) {
    if (a.empty() || a.size() > 255) {
      return tl::make_unexpected(
          Error{ErrorKind::invalid_options, "application protocols must be 1 to 255 bytes"});
    }
  }
  if (options.shards.size() > 255) {
    return tl::make_unexpected(Error{ErrorKind::invalid_options, "at most 255 shards"});
  }
  // Only the first relay gets a client in bind, but all are parsed now, so that a mistake in a
  // later one shows at once.
  for (const auto& relay : options.relays) {
    if (auto checked = detail::parse_relay_url(relay.url); !checked) {
      return tl::make_unexpected(Error{ErrorKind::invalid_options, checked.error()});
    }
  }
  auto core = std::make_shared<Core>(executor);
  core->limits = options.limits;
  core->alpns = options.alpns;
  core->relays = options.relays;
  core->advertise = options.advertise;
  core->trace_ngtcp2 =
      platform::log::enabled(platform::log::Level::trace, "platform::endpoint::ngtcp2");
  platform::crypto::random_bytes(core->cid_mark);
  platform::crypto::random_bytes(core->retry_secret);
  detail::install_gnutls_log_bridge();
  core->key.emplace(platform::crypto::Ed25519KeyPair::from_seed(
      std::span<const std::uint8_t, 32>(options.secret_key.data(), 32)));
  auto tls = detail::TlsIdentity::create(
      std::span<const std::uint8_t, 32>(options.secret_key.data(), 32), core->id);
  // Both uses of the seed, the key pair and the TLS identity, are done, so this comes before the
  // error check and holds on failure too.
  options.secret_key.release();
  if (!tls) return tl::make_unexpected(Error{ErrorKind::tls_setup, tls.error()});
  core->tls = std::move(*tls);

  auto executors = options.shards;
  if (executors.empty()) executors.push_back(executor);
  for (std::size_t i = 0; i < executors.size(); ++i) {
    // The shard gets a plain pointer because Core owns it; a shared one would be a cycle that
    // keeps both alive.
    core->shards.push_back(std::make_shared<detail::Shard>(core.get(), i, executors[i]));
  }

  const bool defaults = options.bind_addresses.empty();
  auto addresses = options.bind_addresses;
  if (defaults) {
    addresses = {Udp::endpoint(asio::ip::address_v4::any(), 0),
                 Udp::endpoint(asio::ip::address_v6::any(), 0)};
  }
  // Opens one socket per shard for each address: 4 shards and 2 addresses make 8. They are
  // gathered first and handed out only when all are open, so a failure halfway leaves no shard
  // with a path that the others lack. `addr` is a copy, since the chosen port is written into it.
  for (auto addr : addresses) {
    auto fail = [&](const Udp::endpoint& at, const boost::system::error_code& ec) {
      std::ostringstream text;
      text << at << ": " << ec.message();
      return tl::make_unexpected(Error{ErrorKind::bind_failed, text.str()});
    };
    boost::system::error_code ec;
    std::vector<Udp::socket> sockets;
    for (std::size_t i = 0; !ec && i < executors.size(); ++i) {
      auto socket = detail::open_udp_socket(executors[i], addr, i > 0);
      if (!socket) {
        ec = socket.error();
        break;
      }
      // The others join the port the first one got.
      if (i == 0) addr.port(socket->local_endpoint().port());
      sockets.push_back(std::move(*socket));
    }
    if (ec) {
      // Only the default pair may lose its IPv6 half; an address that the caller named must bind,
      // or the whole call fails.
      if (defaults && addr.address().is_v6()) continue;  // no IPv6 here
      return fail(addr, ec);
    }
    const bool steered = detail::steer_by_connection_id(sockets[0], sockets.size());
    // The shards' path lists grow together, so one index means the same address in all of them,
    // and shard 0's list can stand for the rest when ports are listed.
    const std::size_t index = core->shards[0]->paths.size();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      core->shards[i]->paths.push_back(std::make_unique<detail::UdpPath>(
          index, std::move(sockets[i]), options.receive_timestamps));
      if (steered) core->shards[i]->paths.back()->set_steered();
    }
  }

  AddressRecord record;
  for (const auto& p : core->shards[0]->paths) {
    auto ep = p->local_endpoint();
    // Peers cannot send to an unspecified address, so the interfaces' addresses replace it in the
    // record.
    if (ep.address().is_unspecified()) {
      for (auto& a : detail::interface_addresses(ep)) record.addresses.emplace_back(a);
    } else {
      record.addresses.emplace_back(ep);
    }
  }
  {
    std::lock_guard lock(core->mu);
    core->set_record(std::move(record));
  }
  for (auto& shard : core->shards) {
    shard->run([core, shard] {
      for (auto& p : shard->paths) p->start(core, shard.get());
    });
  }
  if (!core->relays.empty()) {
    if (auto home = core->relay_for(core->relays.front().url, true); !home) {
      core->abort();
      return tl::make_unexpected(Error{ErrorKind::invalid_options, home.error()});
    }
  }
  // Has to come before the handle exists, because stop_discovery reads the pointer without a lock.
  detail::start_discovery(core);
  Endpoint endpoint;
  // Copies of the endpoint share this handle, and its destructor aborts Core. Background work
  // refers to Core and not to the handle, so it cannot keep an abandoned endpoint open.
  endpoint.handle_ = std::shared_ptr<detail::EndpointHandle>(new detail::EndpointHandle{core});
  platform::log::debug(detail::kLogTarget, "endpoint bound",
                       {{"sockets", static_cast<std::uint64_t>(core->shards[0]->paths.size())},
                        {"shards", static_cast<std::uint64_t>(core->shards.size())}});
  return endpoint;
}

const EndpointId& Endpoint::id() const { return handle_->core->id; }

std::vector<Udp::endpoint> Endpoint::bound_sockets() const {
  std::vector<Udp::endpoint> out;
  for (const auto& p : handle_->core->shards[0]->paths) out.push_back(p->local_endpoint());
  return out;
}

AddressRecord Endpoint::address_record() const {
  std::lock_guard lock(handle_->core->mu);
  return handle_->core->record;
}

std::vector<TransportAddr> Endpoint::advertised_addresses() const {
  auto own = address_record().addresses;
  const auto& hook = handle_->core->advertise;
  // `own` is a copy and Core::mu is already released, so the hook may call back into the endpoint.
  return hook ? hook(std::move(own)) : own;
}

AddressWatch Endpoint::watch_addresses() const {
  AddressWatch w;
  w.core_ = handle_->core;
  std::lock_guard lock(w.core_->mu);
  // The watch starts at the present version, so the first changed() reports only later changes;
  // current() gives the starting state.
  w.seen_version_ = w.core_->record_version;
  return w;
}

RelayCounters Endpoint::relay_counters() const {
  std::vector<std::shared_ptr<detail::RelayClient>> relays;
  {
    std::lock_guard lock(handle_->core->relay_mu);
    // Copied so that relay_mu is not held while the clients are asked for their counts.
    relays = handle_->core->relay_clients;
  }
  RelayCounters total;
  for (const auto& r : relays) {
    const auto s = r->stats();
    total.sent += s.sent;
    total.received += s.received;
    total.dropped += s.dropped;
  }
  return total;
}

AddressRecord AddressWatch::current() const {
  std::lock_guard lock(core_->mu);
  return core_->record;
}

// Waits until the record's version passes the one last seen. Several changes between two calls
// come back as one: with 3 seen and 5 reached, the call returns the latest record at once. Nothing
// is returned when the endpoint closes.
asio::awaitable<std::optional<AddressRecord>> AddressWatch::changed() {
  auto core = core_;
  using R = std::optional<AddressRecord>;
  const auto seen = seen_version_;
  auto start = [core, seen](const std::shared_ptr<WaitOp<R>>& op) {
    if (core->record_version > seen) {
      op->complete(core->record);
      return;
    }
    // Tested second, so a record newer than the last one seen is still delivered after closing.
    if (core->closed) {
      op->complete(std::nullopt);
      return;
    }
    core->record_ops.push_back(op);
    std::weak_ptr<Core> weak = core;
    // The op stores on_cancel, so a shared pointer to the op in there would keep it alive for
    // good; the plain one serves only for comparison. Core is weak because its list holds the op.
    WaitOp<R>* raw = op.get();
    op->on_cancel = [weak, raw] {
      if (auto c = weak.lock()) {
        std::erase_if(c->record_ops, [raw](const auto& o) { return o.get() == raw; });
      }
    };
  };
  auto result = co_await wait_for<R>(core, core, std::move(start));
  {
    std::lock_guard lock(core->mu);
    seen_version_ = core->record_version;
  }
  co_return result;
}

// The start step runs under Core::mu, so no connection can slip in between the look at the queue
// and the registering of the op. Once the endpoint is closed the result is empty.
asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = handle_->core;
  using R = std::optional<Incoming>;
  auto start = [core](const std::shared_ptr<WaitOp<R>>& op) {
    if (core->closed) {
      op->complete(std::nullopt);
      return;
    }
    if (!core->accept_queue.empty()) {
      auto c = core->accept_queue.front();
      core->accept_queue.pop_front();
      op->complete(c->shard->make_incoming(c));
      return;
    }
    // There is one slot for a waiting accept; a second op would overwrite the first, which would
    // then never be woken.
    if (core->accept_op) throw std::logic_error("two accepts at once on one endpoint");
    core->accept_op = op;
    std::weak_ptr<Core> weak = core;
    op->on_cancel = [weak] {
      // A cancelled accept frees the slot; otherwise the next connection would be handed to a
      // caller that has gone.
      if (auto c = weak.lock()) c->accept_op.reset();
    };
  };
  co_return co_await wait_for<R>(core, core, std::move(start));
}

asio::awaitable<tl::expected<Connection, Error>> Endpoint::connect(EndpointAddr addr,
                                                                   std::string alpn) {
  auto core = handle_->core;
  // A dial from one of our shards stays there; any other spreads over them.
  std::shared_ptr<detail::Shard> shard;
  for (auto& s : core->shards) {
    if (s->on_shard()) shard = s;
  }
  // Takes the shards in turn: with 3 of them and the counter at 7, the dial goes to shard 1 and
  // the next one to shard 2.
  if (!shard) shard = core->shards[core->next_dial_shard++ % core->shards.size()];
  using R = tl::expected<Connection, Error>;
  auto start = [core, shard, dial = addr, proto = alpn](const std::shared_ptr<WaitOp<R>>& op) {
    if (shard->closed) {
      op->complete(tl::make_unexpected(Error{ErrorKind::endpoint_closed, {}}));
      return;
    }
    if (proto.empty() || proto.size() > 255) {
      op->complete(tl::make_unexpected(
          Error{ErrorKind::invalid_options, "application protocols must be 1 to 255 bytes"}));
      return;
    }
    // The first direct address that one of our sockets can reach.
    detail::UdpPath* path = nullptr;
    Udp::endpoint target;
    // The caller's order decides: an IPv6 address listed first is skipped if only IPv4 sockets are
    // bound, and the search ends at the first match. Only the family is compared, not whether the
    // peer answers.
    for (const auto& a : dial.direct_addresses) {
      for (auto& p : shard->paths) {
        if (p->local_endpoint().protocol() == a.protocol()) {
          path = p.get();
          target = a;
          break;
        }
      }
      if (path != nullptr) break;
    }
    // The peer's relay, tried beside the direct address (or alone: a peer behind NAT).
    detail::RelayPath* relay = nullptr;
    detail::Address relayed;
    detail::PeerHold relay_hold;
    std::string relay_error;
    if (dial.relay_url) {
      auto client = core->relay_for(dial.relay_url->url);
      // The hold is empty when the client has no peer number left. The relayed address is built
      // from the client's index and that number, so the hold has to go along with the address.
      if (client) relay_hold = (*client)->hold(dial.id);
      if (relay_hold) {
        relay = shard->relay_path((*client)->index());
        relayed = detail::relay_address((*client)->index(), relay_hold.peer());
      } else {
        // Relay trouble is only a warning while a direct path is left; without one, this text
        // joins the no_path error.
        relay_error = client ? "every peer number of the relay is in use" : client.error();
        platform::log::warn(detail::kLogTarget, "relay of the peer not used",
                            {{"error", relay_error}});
      }
    }
    if (path == nullptr && relay == nullptr) {
      std::string why = dial.direct_addresses.empty() ? "no direct address"
                                                      : "no bound socket of the address family";
      if (!relay_error.empty()) why += "; " + relay_error;
      op->complete(tl::make_unexpected(Error{ErrorKind::no_path, std::move(why)}));
      return;
    }
    // A direct path comes first when there is one, and the relay is then attached below as the
    // alternative. With no direct path the relay is the connection's main path.
    auto c = path != nullptr
                 ? shard->new_client_conn(path, detail::Address::from(target), dial.id, proto)
                 : shard->new_client_conn(relay, relayed, dial.id, proto);
    if (!c) {
      op->complete(tl::make_unexpected(c.error()));
      return;
    }
    if (path != nullptr && relay != nullptr) {
      (*c)->alt_path = relay;
      (*c)->alt_remote = relayed;
      (*c)->alt_hold = std::move(relay_hold);
    }
    auto conn = *c;
    conn->handshake_op = op;
    // Keeps the attempt owned by a handle: if the caller gives up, the handle goes and the
    // attempt is closed.
    auto handle = shard->make_connection(conn).handle_;
    std::weak_ptr<detail::Conn> weak = conn;
    // The waiter is detached before the handle goes, so the closing that follows no longer finds
    // an op whose caller has left.
    op->on_cancel = [weak, handle]() mutable {
      if (auto cn = weak.lock()) cn->handshake_op.reset();
      handle.reset();
    };
    // Comes last, so that the op and its cancel step are in place before the handshake's first
    // packets are written.
    shard->flush(conn);
  };
  co_return co_await wait_for<R>(shard, core, std::move(start));
}

// Closes in three steps: begin_close stops new work, then the connections get up to close_timeout
// to end, and finally the shards abort whatever remains. A repeated call skips the first step but
// still waits and aborts.
asio::awaitable<void> Endpoint::close() {
  using namespace asio::experimental::awaitable_operators;
  auto core = handle_->core;
  auto ex = co_await asio::this_coro::executor;
  // Started before begin_close, so the limit covers the whole closing.
  asio::steady_timer timer(ex, core->limits.close_timeout);
  core->begin_close();
  auto start = [core](const std::shared_ptr<WaitOp<bool>>& op) {
    // If the connections are gone already, no later event would complete the op.
    if (core->live_conns == 0) {
      op->complete(true);
      return;
    }
    core->idle_ops.push_back(op);
    std::weak_ptr<Core> weak = core;
    WaitOp<bool>* raw = op.get();
    op->on_cancel = [weak, raw] {
      if (auto c = weak.lock()) {
        std::erase_if(c->idle_ops, [raw](const auto& o) { return o.get() == raw; });
      }
    };
  };
  auto idle = wait_for<bool>(core, core, std::move(start));
  // Whichever finishes first cancels the other; if that is the timer, the cancelled wait takes its
  // op out of idle_ops.
  co_await (std::move(idle) || timer.async_wait(asio::use_awaitable));
  // Every shard drops what is left and releases its sockets before close() returns.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(core->shards.size());
  auto aborted = [core, remaining](const std::shared_ptr<WaitOp<bool>>& op) {
    // Posted, never inline: this runs under the endpoint-wide mutex.
    for (auto& s : core->shards) {
      asio::post(s->strand, [core, s, remaining, op] {
        s->abort();
        // With 3 shards the count goes to 2, 1 and 0. The decrement is atomic, so exactly one
        // shard sees 0, and it completes the op through Core, where the op is waited for.
        if (--*remaining == 0) core->execute([op] { op->complete(true); });
      });
    }
  };
  co_await wait_for<bool>(core, core, std::move(aborted));
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(handle_->core->mu);
  return handle_->core->closed;
}

}  // namespace platform::endpoint
