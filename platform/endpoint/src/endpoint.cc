// The endpoint: binding, the UDP path, accept and connect, the address record and closing.
#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "core.h"
#include "platform/log/log.h"

namespace platform::endpoint {
namespace detail {
namespace {

constexpr const char* kTarget = "platform::endpoint";

// Every interface address of one family, for a socket bound to the unspecified address.
std::vector<Udp::endpoint> interface_addresses(const Udp::endpoint& bound) {
  std::vector<Udp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {bound};
  const int family = bound.address().is_v4() ? AF_INET : AF_INET6;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    Udp::endpoint ep;
    const auto size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(ep.data(), it->ifa_addr, size);
    ep.resize(size);
    if (ep.address().is_v6() && ep.address().to_v6().is_link_local()) continue;
    ep.port(bound.port());
    out.push_back(ep);
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace

UdpPath::UdpPath(asio::any_io_executor, Udp::socket socket) : socket_(std::move(socket)) {
  local_ = Address::from(socket_.local_endpoint());
}

void UdpPath::send(const Address& remote, std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT, remote.sa(),
           remote.len);
}

void UdpPath::send_many(const Address& remote, const std::uint8_t* base, std::size_t stride,
                        const std::size_t* lens, std::size_t count) {
  if (closed_) return;
  constexpr std::size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kMax, count - done);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<std::uint8_t*>(base + (done + i) * stride);
      iov[i].iov_len = lens[done + i];
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(remote.sa());
      msgs[i].msg_hdr.msg_namelen = remote.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    // A full socket buffer drops the rest; QUIC's loss recovery resends.
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

void UdpPath::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpPath::start(std::shared_ptr<Core> core) { receive(std::move(core)); }

// Called under the endpoint mutex.
void UdpPath::receive(std::shared_ptr<Core> core) {
  if (closed_) return;
  socket_.async_wait(Udp::socket::wait_read, [this, core](boost::system::error_code ec) {
    std::lock_guard lock(core->mu);
    if (ec || closed_) return;
    // Drain what is queued, a bounded amount at a time so timers and other sockets get a turn.
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    for (int round = 0; round < 16 && !closed_; ++round) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {buf_.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(socket_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n && !closed_; ++i) {
        Address remote;
        std::memcpy(&remote.storage, &from[i], msgs[i].msg_hdr.msg_namelen);
        remote.len = msgs[i].msg_hdr.msg_namelen;
        core->on_datagram(this, local_, remote, {buf_.data() + i * kSlot, msgs[i].msg_len});
      }
      if (static_cast<std::size_t>(n) < kBatch) break;
    }
    receive(core);
  });
}

EndpointHandle::~EndpointHandle() {
  std::lock_guard lock(core->mu);
  core->abort();
}

void Core::begin_close() {
  if (closed) return;
  closed = true;
  if (auto op = std::move(accept_op)) op->complete(std::nullopt);
  for (auto& op : std::exchange(record_ops, {})) op->complete(std::nullopt);
  auto all = conns;
  for (auto& c : all) close_conn(c, 0, {});
  accept_queue.clear();
}

void Core::abort() {
  begin_close();
  auto all = conns;
  for (auto& c : all) remove_conn(c);
  for (auto& p : paths) p->close();
  check_idle();
}

void Core::check_idle() {
  if (!closed || !conns.empty()) return;
  for (auto& op : std::exchange(idle_ops, {})) op->complete(true);
}

void Core::set_record(AddressRecord rec) {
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
      char hex[32];
      std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(code));
      return std::string("transport error ") + hex + (reason.empty() ? "" : ": " + reason);
    }
    case Kind::timed_out:
      return reason.empty() ? "timed out" : "timed out: " + reason;
  }
  return reason;
}

std::string to_string(const ReadError& error) {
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
  return std::visit(V{}, error);
}

std::string to_string(const WriteError& error) {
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

tl::expected<Endpoint, Error> Endpoint::bind(asio::any_io_executor executor, Options options) {
  if (options.secret_key.size() != 32) {
    return tl::make_unexpected(
        Error{ErrorKind::invalid_options, "the secret key must be 32 bytes"});
  }
  if (options.alpns.empty()) {
    return tl::make_unexpected(
        Error{ErrorKind::invalid_options, "at least one application protocol is required"});
  }
  for (const auto& a : options.alpns) {
    if (a.empty() || a.size() > 255) {
      return tl::make_unexpected(
          Error{ErrorKind::invalid_options, "application protocols must be 1 to 255 bytes"});
    }
  }
  auto core = std::make_shared<Core>(executor);
  core->limits = options.limits;
  core->alpns = options.alpns;
  core->relays = options.relays;
  core->advertise = options.advertise;
  core->trace_ngtcp2 =
      platform::log::enabled(platform::log::Level::trace, "platform::endpoint::ngtcp2");
  detail::install_gnutls_log_bridge();
  auto tls = detail::TlsIdentity::create(
      std::span<const std::uint8_t, 32>(options.secret_key.data(), 32), core->id);
  options.secret_key.release();
  if (!tls) return tl::make_unexpected(Error{ErrorKind::tls_setup, tls.error()});
  core->tls = std::move(*tls);

  const bool defaults = options.bind_addresses.empty();
  auto addresses = options.bind_addresses;
  if (defaults) {
    addresses = {Udp::endpoint(asio::ip::address_v4::any(), 0),
                 Udp::endpoint(asio::ip::address_v6::any(), 0)};
  }
  for (const auto& addr : addresses) {
    boost::system::error_code ec;
    Udp::socket socket(executor);
    socket.open(addr.protocol(), ec);
    if (!ec && addr.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) {
      // Larger kernel buffers ride out bursts instead of dropping them.
      socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
      ec.clear();
      socket.bind(addr, ec);
    }
    if (ec) {
      if (defaults && addr.address().is_v6()) continue;  // no IPv6 here
      std::ostringstream text;
      text << addr << ": " << ec.message();
      return tl::make_unexpected(Error{ErrorKind::bind_failed, text.str()});
    }
    core->paths.push_back(std::make_unique<detail::UdpPath>(executor, std::move(socket)));
  }

  AddressRecord record;
  for (const auto& p : core->paths) {
    auto ep = p->local_endpoint();
    if (ep.address().is_unspecified()) {
      for (auto& a : detail::interface_addresses(ep)) record.addresses.emplace_back(a);
    } else {
      record.addresses.emplace_back(ep);
    }
  }
  {
    std::lock_guard lock(core->mu);
    core->set_record(std::move(record));
    for (auto& p : core->paths) p->start(core);
  }
  Endpoint endpoint;
  endpoint.handle_ = std::shared_ptr<detail::EndpointHandle>(new detail::EndpointHandle{core});
  platform::log::debug(detail::kTarget, "endpoint bound",
                       {{"sockets", static_cast<std::uint64_t>(core->paths.size())}});
  return endpoint;
}

const EndpointId& Endpoint::id() const { return handle_->core->id; }

std::vector<Udp::endpoint> Endpoint::bound_sockets() const {
  std::vector<Udp::endpoint> out;
  for (const auto& p : handle_->core->paths) out.push_back(p->local_endpoint());
  return out;
}

AddressRecord Endpoint::address_record() const {
  std::lock_guard lock(handle_->core->mu);
  return handle_->core->record;
}

std::vector<TransportAddr> Endpoint::advertised_addresses() const {
  auto own = address_record().addresses;
  const auto& hook = handle_->core->advertise;
  return hook ? hook(std::move(own)) : own;
}

AddressWatch Endpoint::watch_addresses() const {
  AddressWatch w;
  w.core_ = handle_->core;
  std::lock_guard lock(w.core_->mu);
  w.seen_version_ = w.core_->record_version;
  return w;
}

AddressRecord AddressWatch::current() const {
  std::lock_guard lock(core_->mu);
  return core_->record;
}

asio::awaitable<std::optional<AddressRecord>> AddressWatch::changed() {
  auto core = core_;
  using R = std::optional<AddressRecord>;
  const auto seen = seen_version_;
  auto start = [core, seen](const std::shared_ptr<WaitOp<R>>& op) {
    if (core->record_version > seen) {
      op->complete(core->record);
      return;
    }
    if (core->closed) {
      op->complete(std::nullopt);
      return;
    }
    core->record_ops.push_back(op);
    std::weak_ptr<Core> weak = core;
    WaitOp<R>* raw = op.get();
    op->on_cancel = [weak, raw] {
      if (auto c = weak.lock()) {
        std::erase_if(c->record_ops, [raw](const auto& o) { return o.get() == raw; });
      }
    };
  };
  auto result = co_await wait_for<R>(core, std::move(start));
  {
    std::lock_guard lock(core->mu);
    seen_version_ = core->record_version;
  }
  co_return result;
}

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
      op->complete(core->make_incoming(c));
      return;
    }
    if (core->accept_op) throw std::logic_error("two accepts at once on one endpoint");
    core->accept_op = op;
    std::weak_ptr<Core> weak = core;
    op->on_cancel = [weak] {
      if (auto c = weak.lock()) c->accept_op.reset();
    };
  };
  co_return co_await wait_for<R>(core, std::move(start));
}

asio::awaitable<tl::expected<Connection, Error>> Endpoint::connect(EndpointAddr addr,
                                                                   std::string alpn) {
  auto core = handle_->core;
  using R = tl::expected<Connection, Error>;
  auto start = [core, dial = addr, proto = alpn](const std::shared_ptr<WaitOp<R>>& op) {
    if (core->closed) {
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
    for (const auto& a : dial.direct_addresses) {
      for (auto& p : core->paths) {
        if (p->local_endpoint().protocol() == a.protocol()) {
          path = p.get();
          target = a;
          break;
        }
      }
      if (path != nullptr) break;
    }
    if (path == nullptr) {
      op->complete(tl::make_unexpected(
          Error{ErrorKind::no_path, dial.direct_addresses.empty()
                                        ? "no direct address (relay paths are not available)"
                                        : "no bound socket of the address family"}));
      return;
    }
    auto c = core->new_client_conn(path, detail::Address::from(target), dial.id, proto);
    if (!c) {
      op->complete(tl::make_unexpected(c.error()));
      return;
    }
    auto conn = *c;
    conn->handshake_op = op;
    // Keeps the attempt owned by a handle: if the caller gives up, the handle goes and the
    // attempt is closed.
    auto handle = core->make_connection(conn).handle_;
    std::weak_ptr<detail::Conn> weak = conn;
    op->on_cancel = [weak, handle]() mutable {
      if (auto cn = weak.lock()) cn->handshake_op.reset();
      handle.reset();
    };
    core->flush(conn);
  };
  co_return co_await wait_for<R>(core, std::move(start));
}

asio::awaitable<void> Endpoint::close() {
  using namespace asio::experimental::awaitable_operators;
  auto core = handle_->core;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, core->limits.close_timeout);
  auto start = [core](const std::shared_ptr<WaitOp<bool>>& op) {
    core->begin_close();
    if (core->conns.empty()) {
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
  auto idle = wait_for<bool>(core, std::move(start));
  co_await (std::move(idle) || timer.async_wait(asio::use_awaitable));
  std::lock_guard lock(core->mu);
  core->abort();
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(handle_->core->mu);
  return handle_->core->closed;
}

}  // namespace platform::endpoint
