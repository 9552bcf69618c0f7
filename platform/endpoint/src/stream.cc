// Streams: the receive and send halves and the connection operations that create them.
#include "core.h"

namespace platform::endpoint::detail {
// Moves stream bytes between application coroutines and ngtcp2, one pending operation per
// direction. Each awaiting call parks a WaitOp in the stream or connection through wait_for, then
// pumps at once; whatever changes that state later must pump again, or the caller stays suspended.
// Reads drain rbuf and hand flow-control credit back. Writes copy into sbuf, in pieces of at most
// kChunk, and finish once the sent count passes their end. Stream state belongs to the
// connection's shard, while addresses, the close reason and the shared handle are read from other
// threads under mirror_mu.
constexpr std::size_t kChunk = 64 * 1024;

namespace {

// Small writes share a chunk: one allocation per message would cost more than the message, and
// a session's events written one by one would leave a chunk each waiting for its acknowledgement.
constexpr std::size_t kSharedChunk = 4 * 1024;
// A stream with nothing unacknowledged mostly gets one small write before it is idle again, and
// a chunk this small comes from the allocator's fast path for small blocks.
constexpr std::size_t kFirstChunk = 1024;

// Copies bytes to the end of the send buffer, in chunks ngtcp2 can point into.
void queue_bytes(Stream& s, std::span<const std::uint8_t> bytes) {
  // A running total over the stream's life, so write_all can use it as the offset its bytes end
  // at.
  s.written += bytes.size();
  if (!s.sbuf.empty()) {
    // Only within the chunk's capacity: bytes ngtcp2 was pointed at never move.
    auto& back = s.sbuf.back();
    // A write goes in whole or not at all: if 4 bytes of room are left, a 10-byte write starts a
    // new chunk and those 4 stay unused.
    if (back.capacity() - back.size() >= bytes.size()) {
      back.insert(back.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  // Into an empty buffer, 100,000 bytes become chunks of 65,536 and 34,464; a 10-byte write gets
  // one chunk with room for at least 1,024. Empty input adds no chunk.
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    auto n = std::min(kChunk, bytes.size() - off);
    const std::size_t room = s.sbuf.empty() ? kFirstChunk : kSharedChunk;
    auto& chunk = s.sbuf.emplace_back();
    chunk.reserve(std::max(n, room));
    chunk.insert(chunk.end(), bytes.begin() + off, bytes.begin() + off + n);
  }
}

}  // namespace

// The connection's map owns the stream; ngtcp2 gets only a raw pointer, so the entry must stay for
// as long as callbacks can use it.
std::shared_ptr<Stream> Shard::add_stream(const std::shared_ptr<Conn>& c, std::int64_t id) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  c->streams[id] = s;
  // Handed back to the callbacks; the stream outlives ngtcp2's, which ends in stream_close.
  ngtcp2_conn_set_stream_user_data(c->conn, id, s.get());
  return s;
}

// Fills the waiting read from the buffer, then decides whether it is over. Call it after any
// change to the buffer, the end, the reset or the stop state; without a waiting read it does
// nothing.
void Shard::pump_read(const std::shared_ptr<Conn>& c, Stream& s) {
  if (!s.read_op) return;
  std::size_t moved = 0;
  // With a 10-byte target and chunks of 6 and 8, the first pass takes 6 and pops that chunk, the
  // second takes 4 and leaves rbuf_pos at 4 for the next read.
  while (s.read_filled < s.read_target.size() && !s.rbuf.empty()) {
    auto& front = s.rbuf.front();
    auto take = std::min(front.size() - s.rbuf_pos, s.read_target.size() - s.read_filled);
    std::memcpy(s.read_target.data() + s.read_filled, front.data() + s.rbuf_pos, take);
    s.read_filled += take;
    s.rbuf_pos += take;
    moved += take;
    if (s.rbuf_pos == front.size()) {
      s.rbuf.pop_front();
      s.rbuf_pos = 0;
    }
  }
  s.rbuf_size -= moved;
  if (moved > 0 && c->state != ConnState::gone && c->conn != nullptr) {
    // Credit goes back only as the application reads: a slow reader slows the sender.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c->conn, s.id, moved);
    // Connection credit is shared by its streams, so it is returned even when this stream has
    // closed; otherwise the others would slowly run out.
    ngtcp2_conn_extend_max_offset(c->conn, moved);
  }
  // The order is the rule: a satisfied read succeeds even if a reset or the end has also arrived,
  // and a reset outranks the end.
  if (s.read_filled == s.read_target.size() || (s.read_partial && s.read_filled > 0)) {
    // The slot is emptied before completing, so a read started as a result is not taken for a
    // second one at once.
    auto op = std::move(s.read_op);
    op->complete(s.read_filled);
  } else if (s.reset_code) {
    auto op = std::move(s.read_op);
    op->complete(tl::make_unexpected(Reset{*s.reset_code}));
  } else if (s.fin_received && s.rbuf.empty()) {
    auto op = std::move(s.read_op);
    // A partial read reports the end as a read of nothing.
    if (s.read_partial) {
      op->complete(std::size_t{0});
    } else {
      op->complete(tl::make_unexpected(FinishedEarly{s.read_filled}));
    }
  } else if (s.read_stopped || s.closed) {
    auto op = std::move(s.read_op);
    op->complete(tl::make_unexpected(LocallyStopped{}));
  }
}

// Ends the waiting write when its last byte is sent, not when it is acknowledged. If 500 bytes
// were written before and this write adds 200, it waits for sent to reach 700. That test comes
// first, so a write that has fully gone out succeeds even if the peer then stopped the stream.
void Shard::pump_write(Stream& s) {
  if (!s.write_op) return;
  if (s.sent >= s.write_target) {
    auto op = std::move(s.write_op);
    op->complete({});
  } else if (s.stop_code) {
    auto op = std::move(s.write_op);
    op->complete(tl::make_unexpected(Stopped{*s.stop_code}));
  } else if (s.closed) {
    auto op = std::move(s.write_op);
    op->complete(tl::make_unexpected(Stopped{0}));
  }
}

// Answers every waiter with the peer's stop code, with nothing once the finish is acknowledged, or
// with code 0 if the stream closed with neither. While none of these holds, the waiters stay.
void Shard::check_stopped(Stream& s) {
  if (s.stopped_ops.empty()) return;
  StoppedResult result;
  if (s.stop_code) {
    result = *s.stop_code;
  } else if (s.fin_acked) {
    result = std::nullopt;
  } else if (s.closed) {
    // Wrapped explicitly so that this is a stop with code 0, distinct from the empty result above.
    result = std::optional<std::uint64_t>(0);
  } else {
    return;
  }
  // The list is swapped out first, so a completion that adds or cancels a waiter cannot disturb
  // the loop.
  for (auto& op : std::exchange(s.stopped_ops, {})) op->complete(result);
}

void Shard::queue_send(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
  // A stream stands in the queue at most once, however many writes come before the next flush.
  if (c->queued(s.get()) == c->send_queue.end()) c->send_queue.push_back(s);
}

// Both halves share one handle, so either of them alone keeps it alive.
BiStream Shard::make_bistream(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s) {
  BiStream b;
  auto h = make_connection(c).handle_;
  b.send.conn_ = h;
  b.send.stream_ = s;
  b.recv.conn_ = h;
  b.recv.stream_ = s;
  return b;
}

// Any thread: the accept queue hands connections out from where accept() is called.
Connection Shard::make_connection(const std::shared_ptr<Conn>& c) {
  Connection conn;
  // Looking up and creating the handle happen under one lock, so two threads cannot make two
  // handles for a connection. It is kept weakly: once the last user lets go, the next call makes a
  // new one.
  std::lock_guard lock(c->mirror_mu);
  conn.handle_ = c->user.lock();
  if (!conn.handle_) {
    conn.handle_ = std::shared_ptr<ConnHandle>(new ConnHandle{core->shared_from_this(), c});
    c->user = conn.handle_;
  }
  return conn;
}

Incoming Shard::make_incoming(const std::shared_ptr<Conn>& c) {
  Incoming in;
  in.handle_ = make_connection(c).handle_;
  return in;
}

// Matches the waiting accept with the oldest incoming stream that still exists. With ids 4 and 8
// queued and 4 already gone from the map, 8 is handed out. Taking the operation ends the loop, so
// one call serves one accept.
void Shard::deliver_accept_bi(const std::shared_ptr<Conn>& c) {
  while (c->accept_bi_op && !c->incoming_streams.empty()) {
    auto id = c->incoming_streams.front();
    c->incoming_streams.pop_front();
    auto it = c->streams.find(id);
    if (it == c->streams.end()) continue;
    auto op = std::move(c->accept_bi_op);
    op->complete(make_bistream(c, it->second));
  }
}

void Shard::deliver_open_bi(const std::shared_ptr<Conn>& c) {
  if (!c->open_bi_op || c->state != ConnState::established) return;
  std::int64_t id = -1;
  // When ngtcp2 refuses, for instance because the peer's stream limit is reached, the operation
  // stays in place and a later call tries again.
  if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) return;
  auto s = add_stream(c, id);
  auto op = std::move(c->open_bi_op);
  op->complete(make_bistream(c, s));
}

}  // namespace platform::endpoint::detail

namespace platform::endpoint {

using detail::ReadResult;
using detail::Shard;
using detail::StoppedResult;
using detail::StreamResult;
using detail::wait_for;
using detail::WaitOp;
using detail::WriteResult;

// Stream ids are never negative in QUIC, so -1 marks a half with no stream.
std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }
std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

namespace {

// Starts a read on the connection's shard; `partial` ends it at the first bytes.
asio::awaitable<ReadResult> start_read(std::shared_ptr<detail::ConnHandle> handle,
                                       std::shared_ptr<detail::Stream> stream,
                                       std::span<std::uint8_t> out, bool partial) {
  auto conn = handle->conn;
  auto shard = conn->shard;
  auto start = [shard, conn, stream, out, partial](const std::shared_ptr<WaitOp<ReadResult>>& op) {
    auto& s = *stream;
    if (s.read_op) throw std::logic_error("two reads at once on one stream");
    // An empty target completes at once without a look at the stream, so it yields zero bytes even
    // after a reset.
    if (out.empty()) {
      op->complete(std::size_t{0});
      return;
    }
    s.read_op = op;
    s.read_target = out;
    s.read_filled = 0;
    s.read_partial = partial;
    // Weak, because the stream holds the operation and the operation holds this callback: a strong
    // pointer would be a cycle.
    std::weak_ptr<detail::Stream> weak = stream;
    op->on_cancel = [weak] {
      if (auto st = weak.lock()) st->read_op.reset();
    };
    shard->pump_read(conn, s);
    // Checked after the pump, so buffered bytes that satisfy the read are still delivered on a
    // lost connection. An exact read they only partly fill fails here.
    if (s.read_op && conn->close_reason && !s.fin_received && !s.reset_code) {
      auto pending = std::move(s.read_op);
      pending->complete(tl::make_unexpected(ConnectionLost{*conn->close_reason}));
    }
    // Credit given back by the read goes out with the shard's next flush.
    shard->schedule_flush(conn);
  };
  co_return co_await wait_for<ReadResult>(shard->shared_from_this(), std::move(handle),
                                          std::move(start));
}

}  // namespace

// Succeeds only with `out` full; a stream that ends sooner gives FinishedEarly with the count that
// did arrive.
asio::awaitable<tl::expected<void, ReadError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  auto read = co_await start_read(conn_, stream_, out, false);
  if (!read) co_return tl::make_unexpected(std::move(read.error()));
  co_return tl::expected<void, ReadError>{};
}

asio::awaitable<tl::expected<std::size_t, ReadError>> RecvStream::read_some(
    std::span<std::uint8_t> out) {
  // Returns as soon as there is anything to return, possibly less than `out` holds; zero means the
  // stream ended.
  co_return co_await start_read(conn_, stream_, out, true);
}

std::int64_t RecvStream::last_arrival() const { return stream_ ? stream_->arrival_ns : 0; }

void RecvStream::stop(std::uint64_t code) {
  auto c = conn_->conn;
  // Holding the handle in the closure keeps it alive until the shard has run this, even if the
  // caller drops the stream right away.
  c->shard->run([keep = conn_, c, stream = stream_, code] {
    auto& s = *stream;
    if (s.read_stopped) return;
    s.read_stopped = true;
    if (c->state == detail::ConnState::established && !s.closed) {
      ngtcp2_conn_shutdown_stream_read(c->conn, s.id, code);
      // The bytes dropped below will never pass through pump_read, which would have returned their
      // connection credit, so it is returned here: 3,000 unread bytes give back 3,000. This must
      // come before rbuf_size is zeroed.
      ngtcp2_conn_extend_max_offset(c->conn, s.rbuf_size);
    }
    s.rbuf.clear();
    s.rbuf_size = 0;
    s.rbuf_pos = 0;
    // With the buffer empty, a read still waiting ends now with LocallyStopped.
    c->shard->pump_read(c, s);
    c->shard->schedule_flush(c);
  });
}

asio::awaitable<tl::expected<void, WriteError>> SendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  auto conn = conn_->conn;
  auto stream = stream_;
  auto shard = conn->shard;
  auto start = [shard, conn, stream, bytes](const std::shared_ptr<WaitOp<WriteResult>>& op) {
    auto& s = *stream;
    if (s.write_op) throw std::logic_error("two writes at once on one stream");
    // A lost connection is reported ahead of a peer's stop, and that ahead of a local finish.
    if (conn->close_reason) {
      op->complete(tl::make_unexpected(ConnectionLost{*conn->close_reason}));
      return;
    }
    if (s.stop_code) {
      op->complete(tl::make_unexpected(Stopped{*s.stop_code}));
      return;
    }
    if (s.fin_queued || s.closed) {
      op->complete(tl::make_unexpected(AlreadyFinished{}));
      return;
    }
    // The bytes are copied here, all of them and without regard to credit; what cannot be sent yet
    // waits in the send buffer.
    detail::queue_bytes(s, bytes);
    s.write_target = s.written;
    s.write_op = op;
    std::weak_ptr<detail::Stream> weak = stream;
    // Cancelling gives up only the wait: the bytes are already queued and are still sent.
    op->on_cancel = [weak] {
      if (auto st = weak.lock()) st->write_op.reset();
    };
    shard->queue_send(conn, stream);
    shard->schedule_flush(conn);
    // Covers a write with nothing left to send, such as an empty one on a stream that has caught
    // up; no later send would complete it.
    shard->pump_write(s);
  };
  co_return co_await wait_for<WriteResult>(shard->shared_from_this(), conn_, std::move(start));
}

// All or nothing: false means no byte was queued, and the caller can pass the same bytes to
// write_all.
bool SendStream::try_write(std::span<const std::uint8_t> bytes) {
  auto& c = conn_->conn;
  // The credit can only be read where the connection lives; elsewhere write_all does it.
  if (!c->shard->on_shard()) return false;
  auto& s = *stream_;
  if (s.write_op || c->close_reason || c->state != detail::ConnState::established || s.stop_code ||
      s.fin_queued || s.closed) {
    return false;
  }
  if (bytes.empty()) return true;
  // The limit seen last is a bound to trust until it no longer covers the bytes, and looking
  // the stream up in ngtcp2 costs more than the rest of a small write.
  const std::uint64_t end = s.written + bytes.size();
  if (end > s.credit_end) {
    // With 1,000 sent and 5,000 left the limit is offset 6,000; with 5,800 written, 200 more bytes
    // fit and 300 do not. A remembered limit stays valid because QUIC stream limits never shrink.
    s.credit_end = s.sent + ngtcp2_conn_get_max_stream_data_left(c->conn, s.id);
    if (end > s.credit_end) return false;
  }
  // Counts everything of this stream not yet sent, not just the new bytes, since earlier queued
  // bytes will use connection credit too.
  if (end - s.sent > ngtcp2_conn_get_max_data_left(c->conn)) return false;
  detail::queue_bytes(s, bytes);
  c->shard->queue_send(c, stream_);
  // Frames written together leave together, after the caller's run of writes.
  c->shard->schedule_flush(c);
  return true;
}

// Bytes queued earlier still go out ahead of the end. Later writes are refused, and finishing
// twice, or after the peer's stop, does nothing.
void SendStream::finish() {
  auto c = conn_->conn;
  c->shard->run([keep = conn_, c, stream = stream_] {
    auto& s = *stream;
    if (s.fin_queued || s.closed || s.stop_code) return;
    s.fin_queued = true;
    c->shard->queue_send(c, stream);
    c->shard->schedule_flush(c);
  });
}

void SendStream::reset(std::uint64_t code) {
  auto c = conn_->conn;
  c->shard->run([keep = conn_, c, stream = stream_, code] {
    auto& s = *stream;
    // Once the peer has acknowledged the end there is nothing left to abandon.
    if (s.closed || s.fin_acked || c->state != detail::ConnState::established) return;
    ngtcp2_conn_shutdown_stream_write(c->conn, s.id, code);
    s.fin_queued = true;  // nothing more may be written
    c->shard->schedule_flush(c);
  });
}

asio::awaitable<tl::expected<std::optional<std::uint64_t>, ConnectionLost>> SendStream::stopped() {
  auto conn = conn_->conn;
  auto stream = stream_;
  auto shard = conn->shard;
  auto start = [shard, conn, stream](const std::shared_ptr<WaitOp<StoppedResult>>& op) {
    auto& s = *stream;
    // Unlike reads and writes, several callers may wait at once, so cancelling has to remove just
    // its own entry.
    s.stopped_ops.push_back(op);
    std::weak_ptr<detail::Stream> weak = stream;
    // A raw pointer, used only for comparison: a shared one would make the operation own itself
    // through its callback.
    WaitOp<StoppedResult>* raw = op.get();
    op->on_cancel = [weak, raw] {
      if (auto st = weak.lock()) {
        std::erase_if(st->stopped_ops, [raw](const auto& o) { return o.get() == raw; });
      }
    };
    // Runs before the close check, so a known stop code or an acknowledged finish is reported even
    // after the connection is lost.
    shard->check_stopped(s);
    if (!s.stopped_ops.empty() && conn->close_reason) {
      for (auto& o : std::exchange(s.stopped_ops, {})) {
        o->complete(tl::make_unexpected(ConnectionLost{*conn->close_reason}));
      }
    }
  };
  co_return co_await wait_for<StoppedResult>(shard->shared_from_this(), conn_, std::move(start));
}

const EndpointId& Connection::remote_id() const { return handle_->conn->remote_id; }
const std::string& Connection::alpn() const { return handle_->conn->alpn; }
Udp::endpoint Connection::remote_address() const {
  // The address can change on the shard, so callers on other threads read a copy kept under this
  // lock.
  std::lock_guard lock(handle_->conn->mirror_mu);
  return handle_->conn->remote_mirror.endpoint();
}

asio::any_io_executor Connection::executor() const { return handle_->conn->shard->strand; }

asio::awaitable<tl::expected<BiStream, Error>> Connection::accept_bi() {
  auto conn = handle_->conn;
  auto shard = conn->shard;
  auto start = [shard, conn](const std::shared_ptr<WaitOp<StreamResult>>& op) {
    if (conn->accept_bi_op) throw std::logic_error("two stream accepts at once");
    // Closing alone is not an error here: streams that arrived before it can still be accepted.
    if (conn->incoming_streams.empty() && conn->close_reason) {
      op->complete(
          tl::make_unexpected(Error{ErrorKind::connection_lost, conn->close_reason->message()}));
      return;
    }
    conn->accept_bi_op = op;
    std::weak_ptr<detail::Conn> weak = conn;
    op->on_cancel = [weak] {
      if (auto c = weak.lock()) c->accept_bi_op.reset();
    };
    shard->deliver_accept_bi(conn);
  };
  co_return co_await wait_for<StreamResult>(shard->shared_from_this(), handle_, std::move(start));
}

// Waits, rather than failing, while the connection is not yet established or no stream can be
// opened; only a closed connection is refused at once.
asio::awaitable<tl::expected<BiStream, Error>> Connection::open_bi() {
  auto conn = handle_->conn;
  auto shard = conn->shard;
  auto start = [shard, conn](const std::shared_ptr<WaitOp<StreamResult>>& op) {
    if (conn->open_bi_op) throw std::logic_error("two stream opens at once");
    if (conn->close_reason) {
      op->complete(
          tl::make_unexpected(Error{ErrorKind::connection_lost, conn->close_reason->message()}));
      return;
    }
    conn->open_bi_op = op;
    std::weak_ptr<detail::Conn> weak = conn;
    op->on_cancel = [weak] {
      if (auto c = weak.lock()) c->open_bi_op.reset();
    };
    shard->deliver_open_bi(conn);
  };
  co_return co_await wait_for<StreamResult>(shard->shared_from_this(), handle_, std::move(start));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = handle_->conn;
  // The reason is copied because the caller's view may be gone when the shard runs this.
  c->shard->run([keep = handle_, c, code, text = std::string(reason)] {
    c->shard->close_conn(c, code, text);
    c->shard->flush_pending();
  });
}

// Any number of callers may wait, and a connection that has already closed answers at once with
// the stored reason.
asio::awaitable<CloseReason> Connection::closed() {
  auto conn = handle_->conn;
  auto shard = conn->shard;
  auto start = [conn](const std::shared_ptr<WaitOp<CloseReason>>& op) {
    if (conn->close_reason) {
      op->complete(*conn->close_reason);
      return;
    }
    conn->closed_ops.push_back(op);
    std::weak_ptr<detail::Conn> weak = conn;
    WaitOp<CloseReason>* raw = op.get();
    op->on_cancel = [weak, raw] {
      if (auto c = weak.lock()) {
        std::erase_if(c->closed_ops, [raw](const auto& o) { return o.get() == raw; });
      }
    };
  };
  co_return co_await wait_for<CloseReason>(shard->shared_from_this(), handle_, std::move(start));
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(handle_->conn->mirror_mu);
  return handle_->conn->closed_mirror;
}

Udp::endpoint Incoming::remote_address() const {
  std::lock_guard lock(handle_->conn->mirror_mu);
  return handle_->conn->remote_mirror.endpoint();
}

asio::any_io_executor Incoming::executor() const { return handle_->conn->shard->strand; }

asio::awaitable<tl::expected<Connection, Error>> Incoming::accept() {
  auto conn = handle_->conn;
  auto shard = conn->shard;
  using R = tl::expected<Connection, Error>;
  auto start = [shard, conn](const std::shared_ptr<WaitOp<R>>& op) {
    // Once delivered, a connection is handed out again on a repeated call, even if it has closed
    // since.
    if (conn->state == detail::ConnState::established || conn->delivered) {
      // The flag makes each connection leave the pending count only once; the count belongs to the
      // core, so it changes under the core's lock.
      if (conn->counted_pending) {
        conn->counted_pending = false;
        std::lock_guard lock(shard->core->mu);
        --shard->core->pending_incoming;
      }
      conn->delivered = true;
      op->complete(shard->make_connection(conn));
      return;
    }
    // A TLS failure, when recorded, says more than the close reason, so its text is preferred. A
    // timeout keeps its own kind; every other close becomes handshake_failed.
    if (conn->close_reason) {
      std::string detail =
          !conn->tls_failure.empty() ? conn->tls_failure : conn->close_reason->message();
      auto kind = conn->close_reason->kind == CloseReason::Kind::timed_out
                      ? ErrorKind::timed_out
                      : ErrorKind::handshake_failed;
      op->complete(tl::make_unexpected(Error{kind, std::move(detail)}));
      return;
    }
    if (conn->handshake_op) throw std::logic_error("two accepts of one incoming connection");
    // The handshake is still running, so the operation is parked for whatever ends it.
    conn->handshake_op = op;
    std::weak_ptr<detail::Conn> weak = conn;
    op->on_cancel = [weak] {
      if (auto c = weak.lock()) c->handshake_op.reset();
    };
  };
  co_return co_await wait_for<R>(shard->shared_from_this(), handle_, std::move(start));
}

}  // namespace platform::endpoint
