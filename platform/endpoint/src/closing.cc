// Closing: a connection ends by a local close, an error of ngtcp2's or the peer's close,
// lingers through its closing or draining period, then leaves the shard; waits on it end with
// the reason. The endpoint's close runs here per shard. Runs on the shard.
#include "core.h"
#include "platform/log/log.h"

namespace platform::endpoint::detail {
namespace {

using platform::quic::alert_name;
using platform::quic::kMaxDatagram;

}  // namespace

ConnHandle::~ConnHandle() {
  // The last user handle is gone: close it on its shard (code 0) unless it ended already.
  // Always posted: the last handle may go inside the shard's own work on that connection.
  Shard* shard = conn->shard;
  asio::post(shard->strand, [core = std::move(core), conn = std::move(conn), shard] {
    shard->close_conn(conn, 0, {});
    shard->flush_pending();
  });
}

void Shard::handle_liberr(const std::shared_ptr<Conn>& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining(c);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail_conn(c, CloseReason{CloseReason::Kind::timed_out, 0,
                             rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timeout"});
    remove_conn(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    fail_conn(c, CloseReason{CloseReason::Kind::transport, 0, "connection dropped"});
    remove_conn(c);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  CloseReason reason{CloseReason::Kind::transport, 0, {}};
  if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(c->conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    if (c->tls_failure.empty() && alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
      c->tls_failure = "no application protocol in common with the peer";
    }
    reason.reason = !c->tls_failure.empty()
                        ? c->tls_failure
                        : "TLS handshake failed (alert " + alert_name(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    reason.reason = ngtcp2_strerror(rv);
  }
  reason.code = cc.error_code;
  start_closing(c, cc, std::move(reason));
}

void Shard::close_conn(const std::shared_ptr<Conn>& c, std::uint64_t code,
                       std::string_view reason) {
  if (c->state != ConnState::handshaking && c->state != ConnState::established) return;
  if (c->close_reason) return;  // already ending
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text(reason);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // `cc` points into `text`, which must outlive the packet's writing: the reason gets a copy.
  start_closing(c, cc, CloseReason{CloseReason::Kind::local, code, text});
}

// Writes the CONNECTION_CLOSE, ends the connection with `reason` and keeps it for the closing
// period, in which the close is repeated to a peer still sending; without a packet to send, the
// connection goes at once.
void Shard::start_closing(const std::shared_ptr<Conn>& c, const ngtcp2_connection_close_error& cc,
                          CloseReason reason) {
  std::uint8_t buf[kMaxDatagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &cc, now_ns());
  fail_conn(c, std::move(reason));
  if (n > 0) {
    c->close_packet.assign(buf, buf + n);
    send_now(*c, c->close_packet);
    c->state = ConnState::closing;
    c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
    arm_timer(c);
  } else {
    remove_conn(c);
  }
}

void Shard::enter_draining(const std::shared_ptr<Conn>& c) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(c->conn, &cc);
  CloseReason reason;
  reason.code = cc.error_code;
  if (cc.reason != nullptr) {
    reason.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  }
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    reason.kind = CloseReason::Kind::application;
  } else {
    reason.kind = CloseReason::Kind::transport;
    if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff && reason.reason.empty()) {
      reason.reason = "peer refused the handshake (TLS alert " + alert_name(cc.error_code) + ")";
    }
  }
  fail_conn(c, std::move(reason));
  c->state = ConnState::draining;
  c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void Shard::fail_conn(const std::shared_ptr<Conn>& c, CloseReason reason) {
  if (!c->close_reason) {
    c->close_reason = std::move(reason);
    {
      std::lock_guard lock(c->mirror_mu);
      c->closed_mirror = c->close_reason;
    }
    platform::log::debug(kLogTarget, "connection ended",
                         {{"reason", c->close_reason->message()}, {"server", c->is_server}});
  }
  const CloseReason& why = *c->close_reason;
  if (c->counted_pending) {
    c->counted_pending = false;
    std::lock_guard lock(core->mu);
    --core->pending_incoming;
  }
  if (auto op = std::move(c->handshake_op)) {
    ErrorKind kind = why.kind == CloseReason::Kind::timed_out ? ErrorKind::timed_out
                                                              : ErrorKind::handshake_failed;
    std::string detail = !c->tls_failure.empty() ? c->tls_failure : why.message();
    op->complete(tl::make_unexpected(Error{kind, std::move(detail)}));
  }
  Error lost{ErrorKind::connection_lost, why.message()};
  if (auto op = std::move(c->accept_bi_op)) op->complete(tl::make_unexpected(lost));
  if (auto op = std::move(c->open_bi_op)) op->complete(tl::make_unexpected(lost));
  for (auto& op : std::exchange(c->closed_ops, {})) op->complete(why);
  for (auto& [id, s] : c->streams) {
    if (auto op = std::move(s->read_op)) op->complete(tl::make_unexpected(ConnectionLost{why}));
    if (auto op = std::move(s->write_op)) op->complete(tl::make_unexpected(ConnectionLost{why}));
    for (auto& op : std::exchange(s->stopped_ops, {})) {
      op->complete(tl::make_unexpected(ConnectionLost{why}));
    }
  }
}

void Shard::remove_conn(const std::shared_ptr<Conn>& c) {
  if (c->state == ConnState::gone) return;
  c->state = ConnState::gone;
  for (const auto& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  deadlines.erase(*c);
  if (std::erase(conns, c) != 0) hosted.fetch_sub(1, std::memory_order_relaxed);
  c->remote_hold.reset();  // user handles may keep the Conn; its peers need not stay
  c->alt_hold.reset();
  if (!c->close_reason) fail_conn(c, CloseReason{CloseReason::Kind::local, 0, "endpoint closed"});
  std::lock_guard lock(core->mu);
  if (c->initial_dcid) core->initial_owner.erase(*c->initial_dcid);
  std::erase(core->accept_queue, c);
  --core->live_conns;
  core->check_idle();
}

void Shard::begin_close() {
  if (closed) return;
  closed = true;
  auto all = conns;
  for (auto& c : all) close_conn(c, 0, {});
  flush_pending();
}

void Shard::abort() {
  begin_close();
  auto all = conns;
  for (auto& c : all) remove_conn(c);
  for (auto& p : paths) p->close();
  for (auto& p : relay_paths) {
    if (p) p->close();
  }
  timer.cancel();
}

}  // namespace platform::endpoint::detail
