// Delivery to connections: the non-blocking put and the cut of a connection that does not keep
// up, rejections and terminal reasons, numbering events per session, and the fan-out that
// stages a stretch's items per shard and hands each shard its batch with one post.
#include <boost/asio/post.hpp>
#include <limits>
#include <utility>

#include "coordinator_internal.h"
#include "platform/log/log.h"
#include "platform/runtime/waker.h"

namespace vorn::coordinator {

namespace {

constexpr std::string_view kTarget = "vorn_coordinator::coordinator";
constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();

void deliver(const platform::log::Span& span, const OutgoingSender& outgoing,
             const platform::runtime::CancellationToken& cancel, OutboundItem item) {
  if (outgoing.try_send(std::move(item))) return;
  // Never wait on a client: a full or closed queue costs the connection. Only the one thread
  // that fills this queue cancels this token (the run loop, or the connection's shard for an
  // open session), so a cancelled one means the cut was already made and logged; later events
  // for it are dropped without a line each.
  if (cancel.is_cancelled()) return;
  platform::log::warn(kTarget, "disconnecting a closed or slow control connection", {}, &span);
  cancel.cancel();
}

}  // namespace

void send_to_connection(const ConnectionLink& link, OutboundItem item) {
  deliver(link.span, link.outgoing, link.cancel, std::move(item));
}

void reject_session(const ConnectionLink& link, proto::SessionRejectReason reason) {
  const auto level = reason == proto::SessionRejectReason::RateLimited ? platform::log::Level::warn
                                                                       : platform::log::Level::info;
  platform::log::event(level, kTarget, "session rejected", {{"reason", proto::debug(reason)}},
                       &link.span);
  send_to_connection(link, OutboundItem{OutboundItem::Message{
                               proto::ServerMessage{proto::ServerMessage::Rejected{reason}}}});
  send_to_connection(link, OutboundItem{OutboundItem::Finish{}});
}

void set_terminal_reason(const LiveSession& session, proto::SessionEndReason reason) {
  session.terminal.send(TerminalReason(reason));
}

// ---- The fan-out ----

void ShardHandoff::run() {
  // The connections of one shard share an executor: their wake-ups leave as one post.
  const platform::runtime::WakeBatch wakes;
  for (const Delivery& d : deliveries) {
    const OutgoingLane& lane = *d.lane;
    if (lane.direct) {
      // A connection waiting with nothing queued takes an event straight into its stream.
      if (d.is_event && !lane.cancel.is_cancelled() &&
          lane.direct->write_event(*events[d.index], d.sequence)) {
        continue;
      }
      // Whatever follows waits behind this item in the queue until the task has caught up.
      lane.direct->shut();
    }
    if (d.is_event) {
      deliver(lane.span, lane.outgoing, lane.cancel,
              OutboundItem{OutboundItem::Event{d.sequence, events[d.index]}});
    } else {
      deliver(lane.span, lane.outgoing, lane.cancel, std::move(items[d.index]));
    }
  }
}

std::size_t Coordinator::shard_index(const boost::asio::any_io_executor& shard) {
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    if (shards_[i] == shard) return i;
  }
  shards_.push_back(shard);
  staged_.emplace_back();
  return shards_.size() - 1;
}

ShardHandoff& Coordinator::handoff_for(const OutgoingLane& lane) { return staged_[lane.shard]; }

void Coordinator::hand_off() {
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    if (staged_[i].empty()) continue;
    boost::asio::post(shards_[i], [handoff = std::exchange(staged_[i], ShardHandoff{})]() mutable {
      handoff.run();
    });
  }
}

void Coordinator::retire_lane(std::shared_ptr<const OutgoingLane> lane) {
  if (!lane) return;
  const Stretch stretch(*this);
  handoff_for(*lane).retired.push_back(std::move(lane));
}

void Coordinator::send_to_session(const LiveSession& session, OutboundItem item) {
  if (!session.lane) {
    deliver(session.span, session.outgoing, session.cancel, std::move(item));
    return;
  }
  const Stretch stretch(*this);
  ShardHandoff& handoff = staged_[session.shard];
  handoff.deliveries.push_back(ShardHandoff::Delivery{
      session.lane.get(), 0, static_cast<std::uint32_t>(handoff.items.size()), false});
  handoff.items.push_back(std::move(item));
}

// Numbers the event for this session and queues it; a counter that would overflow cuts the
// session instead.
void Coordinator::send_event(LiveSession& session,
                             const std::shared_ptr<const proto::EncodedEvent>& event) {
  if (session.event_sequence == kLastSequence) {
    session.cancel.cancel();
    return;
  }
  ++session.event_sequence;
  if (!session.lane) {
    deliver(session.span, session.outgoing, session.cancel,
            OutboundItem{OutboundItem::Event{session.event_sequence, event}});
    return;
  }
  const Stretch stretch(*this);
  ShardHandoff& handoff = staged_[session.shard];
  // One entry per event and shard; each recipient adds its lane and number.
  if (handoff.events.empty() || handoff.events.back() != event) handoff.events.push_back(event);
  handoff.deliveries.push_back(
      ShardHandoff::Delivery{session.lane.get(), session.event_sequence,
                             static_cast<std::uint32_t>(handoff.events.size() - 1), true});
}

// ---- Who gets an event ----

void Coordinator::send_event_to_session(std::uint64_t session_id,
                                        const std::shared_ptr<const proto::EncodedEvent>& event) {
  if (LiveSession* session = sessions_.find(session_id)) send_event(*session, event);
}

void Coordinator::send_event_to_session(std::uint64_t session_id, proto::SessionEvent event) {
  send_event_to_session(session_id, proto::EncodedEvent::share(std::move(event)));
}

void Coordinator::broadcast(const proto::CommunityEvent& event) {
  // Encoded once; every session's queue holds the same bytes under its own number.
  const auto encoded = proto::EncodedEvent::share(proto::SessionEvent(event));
  const Stretch stretch(*this);
  for (auto& [id, session] : sessions_) send_event(session, encoded);
}

// The room's members in member order, as sessions. Looking each one up again for every event
// cost a few cache misses per member; the list stays while neither table changes, and any
// change drops every room's list, so that no list outlives a session or a room.
const std::vector<LiveSession*>& Coordinator::recipients_of(const LiveRoom& room) {
  if (recipients_.rooms_stamp != rooms_.stamp() ||
      recipients_.sessions_stamp != sessions_.stamp()) {
    recipients_.by_room.clear();
    recipients_.rooms_stamp = rooms_.stamp();
    recipients_.sessions_stamp = sessions_.stamp();
  }
  auto [listed, fresh] = recipients_.by_room.try_emplace(room.room_id);
  if (fresh) {
    for (const auto& member : room.members) {
      if (LiveSession* session = sessions_.find_device(member)) listed->second.push_back(session);
    }
  }
  return listed->second;
}

void Coordinator::send_to_room(const core::RoomId& room_id,
                               const decltype(proto::RoomEvent::event)& event) {
  const LiveRoom& room = rooms_.joined(room_id);
  const auto encoded = proto::EncodedEvent::share(proto::RoomEvent{room_id, event});
  const Stretch stretch(*this);
  // Sending changes neither table, so the list holds throughout.
  for (LiveSession* session : recipients_of(room)) send_event(*session, encoded);
}

}  // namespace vorn::coordinator
