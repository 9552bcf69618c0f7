// Time: one timer per shard over the heap of its connections' deadlines, whatever the number
// of connections, and what a connection does when its deadline comes (ngtcp2's expiry, or the
// end of its closing or draining period). Runs on the shard.
#include "core.h"

namespace platform::endpoint::detail {

void Shard::set_deadline(Conn& c, std::uint64_t deadline) {
  if (deadline == DeadlineSlot::kNever) {
    deadlines.erase(c);
    return;
  }
  deadlines.set(c, deadline);
  // The timer moves at most once per round of work, never once per connection, and not for a
  // deadline that the armed one serves within a millisecond (timers may fire that late).
  constexpr std::uint64_t kSlack = NGTCP2_MILLISECONDS;
  if (deadlines.earliest() + kSlack < armed_at && !rearm_posted) {
    rearm_posted = true;
    asio::post(strand, [keep = core->shared_from_this(), this] {
      rearm_posted = false;
      rearm();
    });
  }
}

void Shard::rearm() {
  if (deadlines.empty()) return;
  // Deadlines less than a millisecond apart share one wake-up.
  const std::uint64_t next = std::max(deadlines.earliest(), now_ns() + NGTCP2_MILLISECONDS / 2);
  if (next >= armed_at) return;
  armed_at = next;
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  timer.async_wait([keep = core->shared_from_this(), this](boost::system::error_code ec) {
    if (ec) return;  // moved earlier, or the shard is going
    on_shard_timer();
  });
}

void Shard::on_shard_timer() {
  armed_at = UINT64_MAX;
  const std::uint64_t now = now_ns();
  while (!deadlines.empty() && deadlines.earliest() <= now) {
    auto c = deadlines.top().shared_from_this();
    deadlines.erase(*c);
    deadlines_expired.fetch_add(1, std::memory_order_relaxed);
    on_timer(c);
  }
  flush_pending();
  rearm();
}

void Shard::arm_timer(const std::shared_ptr<Conn>& c, std::uint64_t drained_at) {
  if (c->state == ConnState::gone) return;
  if (c->state == ConnState::closing || c->state == ConnState::draining) {
    set_deadline(*c, c->linger_until);
    return;
  }
  std::uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
  // ngtcp2 paces the packet after a write by the time its bytes take at the current rate, a
  // few nanoseconds for one small packet, and lets a delay under a millisecond pass by itself
  // at the next write. Once a write found nothing more to send, that delay would still become
  // the deadline and cost every packet a timer round that writes nothing. When it is the only
  // deadline due within the millisecond, it ends here, as that round would have ended it:
  // nothing else is due by `drained_at`. Should the call fail all the same, the deadline stays
  // and the timer round reports it.
  if (drained_at != 0 && expiry > drained_at && expiry <= drained_at + NGTCP2_MILLISECONDS &&
      ngtcp2_conn_handle_expiry(c->conn, drained_at) == 0) {
    expiry = ngtcp2_conn_get_expiry(c->conn);
  }
  set_deadline(*c, expiry);
}

void Shard::on_timer(const std::shared_ptr<Conn>& c) {
  if (c->state == ConnState::gone) return;
  const auto now = now_ns();
  if (c->state == ConnState::closing || c->state == ConnState::draining) {
    if (now >= c->linger_until) {
      remove_conn(c);
    } else {
      arm_timer(c);
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c->conn, now);
  if (rv != 0) {
    handle_liberr(c, rv);
    return;
  }
  write_packets(c);  // the timer's round sends them all together
}

}  // namespace platform::endpoint::detail
