// The endpoint's private state: sockets (paths), connections and streams, all guarded by
// Core::mu. ngtcp2 callbacks run inside ngtcp2 calls made under that mutex, so they touch
// this state freely; they never send, they only mark work for the flush that follows.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "path.h"
#include "platform/endpoint/endpoint.h"
#include "tls.h"
#include "wait.h"

namespace platform::endpoint::detail {

using ReadResult = tl::expected<void, ReadError>;
using WriteResult = tl::expected<void, WriteError>;
using StoppedResult = tl::expected<std::optional<std::uint64_t>, ConnectionLost>;
using ConnectResult = tl::expected<Connection, Error>;
using StreamResult = tl::expected<BiStream, Error>;

std::uint64_t now_ns();

struct Stream {
  std::int64_t id = -1;

  // Receive side: bytes the peer sent that no read has taken yet.
  std::deque<std::vector<std::uint8_t>> rbuf;
  std::size_t rbuf_pos = 0;  // read position inside rbuf.front()
  std::size_t rbuf_size = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;
  std::shared_ptr<WaitOp<ReadResult>> read_op;
  std::span<std::uint8_t> read_target;
  std::size_t read_filled = 0;

  // Send side: every byte stays here until acknowledged, ngtcp2 keeps pointers into it.
  std::deque<std::vector<std::uint8_t>> sbuf;
  std::uint64_t sbuf_base = 0;  // stream offset of sbuf.front()[0]
  std::uint64_t written = 0;    // bytes queued in total
  std::uint64_t sent = 0;       // bytes handed to ngtcp2
  std::uint64_t acked = 0;      // contiguously acknowledged prefix
  std::size_t send_chunk = 0;   // chunk holding offset `sent`
  std::size_t send_pos = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool fin_standalone = false;  // the FIN went out in a frame without data
  bool fin_frame_acked = false;
  bool fin_acked = false;  // the FIN and every byte before it
  std::optional<std::uint64_t> stop_code;
  std::shared_ptr<WaitOp<WriteResult>> write_op;
  std::uint64_t write_target = 0;
  std::vector<std::shared_ptr<WaitOp<StoppedResult>>> stopped_ops;

  bool closed = false;  // ngtcp2 forgot the stream

  bool has_unsent() const { return sent < written || (fin_queued && !fin_sent); }
};

enum class ConnState { handshaking, established, closing, draining, gone };

struct Core;
struct ConnHandle;

struct Conn : std::enable_shared_from_this<Conn> {
  Core* core = nullptr;
  bool is_server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  Path* path = nullptr;
  Address local;
  Address remote;
  asio::steady_timer timer;
  std::uint64_t armed_expiry = UINT64_MAX;
  std::uint64_t timer_generation = 0;

  ConnState state = ConnState::handshaking;
  std::vector<std::string> cids;  // every id this connection is found by
  EndpointId remote_id{};
  bool remote_id_set = false;
  std::optional<EndpointId> expected_id;  // client: the id dialled
  std::vector<std::string> alpns;         // accepted protocols
  std::string alpn;
  std::string tls_failure;  // set by our TLS checks: the local reason a handshake failed
  std::optional<CloseReason> close_reason;

  bool counted_pending = false;    // counts against max_pending_incoming
  bool delivered = false;          // handed to the application as a Connection
  std::weak_ptr<ConnHandle> user;  // the handle shared by every user object of it

  std::shared_ptr<WaitOp<ConnectResult>> handshake_op;
  std::shared_ptr<WaitOp<StreamResult>> accept_bi_op;
  std::shared_ptr<WaitOp<StreamResult>> open_bi_op;
  std::vector<std::shared_ptr<WaitOp<CloseReason>>> closed_ops;

  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::int64_t> incoming_streams;  // opened by the peer, not yet accepted
  std::list<std::int64_t> send_queue;         // streams with data or FIN to send

  std::vector<std::uint8_t> close_packet;  // resent while in the closing period
  std::uint32_t close_resends = 0;
  std::uint64_t linger_until = 0;  // end of the closing or draining period

  bool flush_posted = false;

  explicit Conn(asio::any_io_executor ex) : timer(std::move(ex)) {}
  ~Conn();
};

struct ConnHandle {
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  ~ConnHandle();
};

struct Core : std::enable_shared_from_this<Core> {
  asio::any_io_executor ex;
  std::recursive_mutex mu;
  EndpointId id{};
  Limits limits;
  std::vector<std::string> alpns;
  std::vector<RelayEntry> relays;
  std::function<std::vector<TransportAddr>(std::vector<TransportAddr>)> advertise;
  std::unique_ptr<TlsIdentity> tls;
  std::vector<std::unique_ptr<UdpPath>> paths;
  bool trace_ngtcp2 = false;
  std::vector<std::uint8_t> send_batch;  // flush's packet buffer, used under mu

  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;  // every live connection, for close()
  std::deque<std::shared_ptr<Conn>> accept_queue;
  std::shared_ptr<WaitOp<std::optional<Incoming>>> accept_op;
  std::size_t pending_incoming = 0;
  bool closed = false;
  std::vector<std::shared_ptr<WaitOp<bool>>> idle_ops;  // close(): waiting for no connections

  AddressRecord record;
  std::uint64_t record_version = 1;
  std::vector<std::shared_ptr<WaitOp<std::optional<AddressRecord>>>> record_ops;

  explicit Core(asio::any_io_executor executor) : ex(std::move(executor)) {}

  // Packet input from a path.
  void on_datagram(Path* path, const Address& local, const Address& remote,
                   std::span<const std::uint8_t> data);

  // Connection management, all under mu.
  std::shared_ptr<Conn> new_server_conn(Path* path, const Address& local, const Address& remote,
                                        const ngtcp2_pkt_hd& hd);
  tl::expected<std::shared_ptr<Conn>, Error> new_client_conn(Path* path, const Address& remote,
                                                             const EndpointId& expected,
                                                             const std::string& alpn);
  void read_packet(const std::shared_ptr<Conn>& c, const Address& local, const Address& remote,
                   std::span<const std::uint8_t> data);
  void flush(const std::shared_ptr<Conn>& c);
  void schedule_flush(const std::shared_ptr<Conn>& c);
  void arm_timer(const std::shared_ptr<Conn>& c);
  void on_timer(const std::shared_ptr<Conn>& c);
  void handle_liberr(const std::shared_ptr<Conn>& c, int rv);
  void close_conn(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason);
  void enter_draining(const std::shared_ptr<Conn>& c);
  void fail_conn(const std::shared_ptr<Conn>& c, CloseReason reason);  // ended, wake everyone
  void remove_conn(const std::shared_ptr<Conn>& c);
  void release_handle(const std::shared_ptr<Conn>& c);
  void on_handshake_completed(const std::shared_ptr<Conn>& c);
  void register_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid);
  void unregister_cid(const std::shared_ptr<Conn>& c, const ngtcp2_cid& cid);

  // Streams.
  std::shared_ptr<Stream> add_stream(const std::shared_ptr<Conn>& c, std::int64_t id);
  void pump_read(const std::shared_ptr<Conn>& c, Stream& s);
  void pump_write(Stream& s);
  void check_stopped(Stream& s);
  void queue_send(const std::shared_ptr<Conn>& c, Stream& s);
  BiStream make_bistream(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s);
  Connection make_connection(const std::shared_ptr<Conn>& c);
  Incoming make_incoming(const std::shared_ptr<Conn>& c);
  void deliver_accept_bi(const std::shared_ptr<Conn>& c);
  void deliver_open_bi(const std::shared_ptr<Conn>& c);

  // Endpoint lifetime.
  void begin_close();
  void abort();
  void check_idle();
  void set_record(AddressRecord rec);
};

struct EndpointHandle {
  std::shared_ptr<Core> core;
  ~EndpointHandle();
};

}  // namespace platform::endpoint::detail
