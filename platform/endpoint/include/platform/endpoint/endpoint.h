// Peer-to-peer QUIC endpoints identified by Ed25519 keys (QUIC v1, TLS 1.3, mutual
// self-signed Ed25519 certificates), over ngtcp2 and GnuTLS, driven by Asio.
//
// Threading: an endpoint runs as shards (Options::shards), each on one executor that runs one
// handler at a time, with its own UDP socket on every bound address. A connection lives on one
// shard: its packets, timers, reads and writes run there without a lock, so a task that serves
// a connection belongs on its executor(). Every handle may still be used from any thread; a
// call from elsewhere is posted to the shard. Completions are posted to the awaiting
// coroutine's own executor, never run inline. Every awaitable honours Asio cancellation (terminal,
// partial or total): the cancelled await throws boost::system::system_error(operation_aborted) and
// leaves the endpoint usable. A read cancelled half-way discards the bytes it had already taken; a
// cancelled write still sends what it had queued. Release every handle of an endpoint before
// its io_context is destroyed.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"

namespace platform::endpoint {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

// An endpoint's identity: its 32-byte Ed25519 public key.
using EndpointId = std::array<std::uint8_t, 32>;

struct RelayUrl {
  std::string url;
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// One way to reach an endpoint: a direct UDP socket address or a relay.
using TransportAddr = std::variant<Udp::endpoint, RelayUrl>;

// Where an endpoint can be reached: direct addresses first, then relays (the first relay is
// the home relay).
struct AddressRecord {
  std::vector<TransportAddr> addresses;
  std::optional<RelayUrl> home_relay() const;
  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// What a dialler needs to know about a peer.
struct EndpointAddr {
  EndpointId id{};
  std::vector<Udp::endpoint> direct_addresses;
  std::optional<RelayUrl> relay_url;
};

struct RelayEntry {
  std::string url;
  std::optional<std::uint16_t> quic_port;
};

struct Limits {
  // A connection silent this long is gone; keep-alives make idle but live sessions survive.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds keep_alive_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Streams the peer may have open at once.
  std::uint64_t max_remote_bidi_streams = 1;
  std::uint64_t max_remote_uni_streams = 0;
  std::uint64_t stream_receive_window = 1024 * 1024;
  std::uint64_t connection_receive_window = 2 * 1024 * 1024;
  // Incoming connections still in their handshake or not yet accepted by the application.
  // Beyond it new peers are ignored, so unauthenticated peers cannot exhaust memory.
  std::size_t max_pending_incoming = 256;
  // Past this many pending, a new peer first proves its address with a Retry round trip, so
  // a flood from spoofed addresses costs one stateless packet each.
  std::size_t retry_above_pending = 64;
  // How long close() waits for the closing connections to finish.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(1)};
  // ngtcp2's default (333 ms) makes its pacer hold back the second flight for ~22 ms.
  std::chrono::milliseconds initial_rtt{10};
  // How often relays with a QUIC port are asked for this endpoint's reflexive address (as
  // seen from outside its NAT); a failed attempt is retried after the same time.
  std::chrono::milliseconds address_discovery_interval{std::chrono::seconds(60)};
};

struct Options {
  platform::crypto::SecureBytes secret_key;  // 32-byte Ed25519 seed
  std::vector<std::string> alpns;            // protocols accepted from peers
  // Empty: 0.0.0.0:0 and, where available, [::]:0.
  std::vector<Udp::endpoint> bind_addresses;
  // The first entry is the home relay, kept connected; its URL joins the address record while
  // it has accepted us. https, or http to a loopback address only.
  std::vector<RelayEntry> relays;
  // Turns the endpoint's own address list into the list it advertises.
  std::function<std::vector<TransportAddr>(std::vector<TransportAddr>)> advertise;
  Limits limits;
  // The executors the endpoint's shards run on, one shard each (each connection lives on one
  // shard). Empty: one shard on the executor given to bind().
  std::vector<asio::any_io_executor> shards;
  // Keeps the kernel's receive time of each datagram (SO_TIMESTAMPNS), for measurements from
  // outside: RecvStream::last_arrival() gives it.
  bool receive_timestamps = false;
};

enum class ErrorKind {
  invalid_options,
  bind_failed,
  tls_setup,
  endpoint_closed,
  no_path,
  handshake_failed,
  timed_out,
  connection_lost,
  stream_limit,
};

// A failure of bind, connect or a handshake; message() is the text to show.
struct Error {
  ErrorKind kind;
  std::string detail;
  std::string message() const;
};

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    local,        // closed by this side (code, reason)
    application,  // the peer closed with an application code and reason
    transport,    // a transport or TLS error (code is the QUIC error code)
    timed_out,    // idle or handshake timeout
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;
};

// Results of the receive half.
struct FinishedEarly {
  std::size_t bytes_read;  // 0: the stream ended cleanly before this read
};
struct Reset {
  std::uint64_t code;
};
struct ConnectionLost {
  CloseReason reason;
};
struct LocallyStopped {};
using ReadError = std::variant<FinishedEarly, Reset, ConnectionLost, LocallyStopped>;

// Results of the send half.
struct Stopped {
  std::uint64_t code;  // from the peer's STOP_SENDING
};
struct AlreadyFinished {};
using WriteError = std::variant<Stopped, ConnectionLost, AlreadyFinished>;

std::string message(const ReadError& error);
std::string message(const WriteError& error);

namespace detail {
struct Core;
struct Shard;
struct Conn;
struct Stream;
struct ConnHandle;
struct EndpointHandle;
struct TestAccess;
}  // namespace detail

// The receiving half of a stream (a handle). Dropping it does not stop the stream.
class RecvStream {
 public:
  RecvStream() = default;
  std::int64_t id() const;
  // Fills `out` completely, or says why not. `out` must stay valid until the await ends.
  asio::awaitable<tl::expected<void, ReadError>> read_exact(std::span<std::uint8_t> out);
  // Takes what has arrived, up to `out.size()` bytes, waiting for at least one; 0 once the
  // stream has ended cleanly and everything before the end was read. One read takes many
  // small messages at once. `out` must stay valid until the await ends.
  asio::awaitable<tl::expected<std::size_t, ReadError>> read_some(std::span<std::uint8_t> out);
  // Asks the peer to stop sending (STOP_SENDING with `code`).
  void stop(std::uint64_t code);
  // With Options::receive_timestamps: the kernel's receive time (CLOCK_REALTIME, ns) of the
  // datagram that brought the stream's latest bytes; 0 when none was stamped. Call it from
  // the connection's shard.
  std::int64_t last_arrival() const;

 private:
  friend struct detail::Shard;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::Stream> stream_;
};

// The sending half of a stream (a handle). Dropping it does not finish the stream.
class SendStream {
 public:
  SendStream() = default;
  std::int64_t id() const;
  // Queues the bytes (copied) and returns once all of them went out; flow control paces it.
  asio::awaitable<tl::expected<void, WriteError>> write_all(std::span<const std::uint8_t> bytes);
  // Queues the bytes (copied) at once when the peer's flow-control credit already covers them
  // and everything queued before, and no write is waiting; false (nothing queued) otherwise,
  // also when the stream or connection has ended, and always when called off the connection's
  // shard. Bytes queued by several calls in a row leave together. The cheap path for small
  // messages: what it queues is bounded by the peer's credit, so it cannot grow a backlog.
  bool try_write(std::span<const std::uint8_t> bytes);
  // Ends the stream after the queued bytes.
  void finish();
  // Abandons the stream: unsent bytes are dropped and the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  // Completes when everything up to the FIN is acknowledged (nullopt) or the peer stopped
  // the stream (its code).
  asio::awaitable<tl::expected<std::optional<std::uint64_t>, ConnectionLost>> stopped();

 private:
  friend struct detail::Shard;
  friend struct detail::TestAccess;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::Stream> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// An established connection: a shared handle. When the last handle (and every stream of it)
// is gone without close(), the connection is closed with code 0.
class Connection {
 public:
  Connection() = default;
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // For a connection through a relay: an address in fd76:6f72:6e72:656c:6179::/96 that stands
  // for the (relay, peer) pair.
  Udp::endpoint remote_address() const;
  // The next bidirectional stream the peer opened.
  asio::awaitable<tl::expected<BiStream, Error>> accept_bi();
  asio::awaitable<tl::expected<BiStream, Error>> open_bi();
  // Returns at once; the CONNECTION_CLOSE goes out even if every handle is released next.
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended; waits until it has.
  asio::awaitable<CloseReason> closed();
  std::optional<CloseReason> close_reason() const;
  // The connection's shard: tasks serving it run here without hand-offs.
  asio::any_io_executor executor() const;
  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  friend struct detail::Shard;
  friend class Endpoint;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A connection attempt that has arrived, before its handshake has completed. Dropping it
// without accept() refuses the peer.
class Incoming {
 public:
  Incoming() = default;
  Udp::endpoint remote_address() const;
  // The shard the connection will live on.
  asio::any_io_executor executor() const;
  asio::awaitable<tl::expected<Connection, Error>> accept();

 private:
  friend struct detail::Shard;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// Sees changes of an endpoint's address record.
class AddressWatch {
 public:
  AddressRecord current() const;
  // The next record that differs from the last one seen; nullopt once the endpoint closed.
  asio::awaitable<std::optional<AddressRecord>> changed();

 private:
  friend class Endpoint;
  std::shared_ptr<detail::Core> core_;
  std::uint64_t seen_version_ = 0;
};

// Datagrams carried by the endpoint's relay connections since bind, all relays together.
struct RelayCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;  // no relay connection up, or too much waiting for it
};

// A bound endpoint: a shared handle. When the last handle is gone without close(), every
// connection is closed at once (best effort) and the sockets are released.
class Endpoint {
 public:
  static tl::expected<Endpoint, Error> bind(asio::any_io_executor executor, Options options);

  Endpoint() = default;
  const EndpointId& id() const;
  std::vector<Udp::endpoint> bound_sockets() const;
  AddressRecord address_record() const;
  // The address record after the advertisement hook.
  std::vector<TransportAddr> advertised_addresses() const;
  AddressWatch watch_addresses() const;
  RelayCounters relay_counters() const;

  // The next connection attempt; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  asio::awaitable<tl::expected<Connection, Error>> connect(EndpointAddr addr, std::string alpn);

  // Closes every connection (code 0, empty reason) and waits, at most the close timeout, for
  // their closing to finish. accept() yields nothing from then on.
  asio::awaitable<void> close();
  bool is_closed() const;

 private:
  friend struct detail::TestAccess;
  std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace platform::endpoint
