// Sessions: opening, refusing and ending them, delivering messages to connections, numbering
// events per session and fanning them out, routing a session's plain requests.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/waker.h"
#include "vorn/coordinator/audit.h"
#include "vorn/coordinator/coordinator.h"

namespace vorn::coordinator {

namespace {

constexpr std::string_view kTarget = "vorn_coordinator::coordinator";
constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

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

// The state's enumerations as the server messages carry them; the only place they convert.
proto::AccessMode to_proto(AccessMode mode) {
  switch (mode) {
    case AccessMode::open:
      return proto::AccessMode::Open;
    case AccessMode::protected_:
      break;
  }
  return proto::AccessMode::Protected;
}

proto::InviteAdmission to_proto(InviteAdmission admission) {
  switch (admission) {
    case InviteAdmission::Claimed:
      return proto::InviteAdmission::Claimed;
    case InviteAdmission::NoUpgrade:
      return proto::InviteAdmission::NoUpgrade;
    case InviteAdmission::Expired:
      return proto::InviteAdmission::Expired;
    case InviteAdmission::Exhausted:
      return proto::InviteAdmission::Exhausted;
    case InviteAdmission::NoMatch:
      break;
  }
  return proto::InviteAdmission::NoMatch;
}

proto::ServerMessage reply_message(std::uint64_t request_id, proto::CommandReply reply) {
  return proto::ServerMessage{proto::ServerMessage::CommandReply{request_id, std::move(reply)}};
}

}  // namespace

// ---- Delivery ----

void send_to_connection(const ConnectionLink& link, OutboundItem item) {
  deliver(link.span, link.outgoing, link.cancel, std::move(item));
}

void ShardHandoff::run() {
  // The connections of one shard share an executor: their wake-ups leave as one post.
  const platform::runtime::WakeBatch wakes;
  for (const Delivery& d : deliveries) {
    const OutgoingLane& lane = *d.lane;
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
    if (staged_[i].deliveries.empty()) continue;
    boost::asio::post(shards_[i], [handoff = std::exchange(staged_[i], ShardHandoff{})]() mutable {
      handoff.run();
    });
  }
}

void Coordinator::send_to_session(const LiveSession& session, OutboundItem item) {
  if (!session.lane) {
    deliver(session.span, session.outgoing, session.cancel, std::move(item));
    return;
  }
  const Stretch stretch(*this);
  ShardHandoff& handoff = handoff_for(*session.lane);
  handoff.deliveries.push_back(ShardHandoff::Delivery{
      session.lane, 0, static_cast<std::uint32_t>(handoff.items.size()), false});
  handoff.items.push_back(std::move(item));
}

// Numbers the event for this session and queues it; a counter that would overflow cuts the
// session instead.
void Coordinator::send_event(LiveSession& session,
                             const std::shared_ptr<const proto::EncodedEvent>& event) {
  if (session.event_sequence == kLastId) {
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
  ShardHandoff& handoff = handoff_for(*session.lane);
  // One entry per event and shard; each recipient adds its lane and number.
  if (handoff.events.empty() || handoff.events.back() != event) handoff.events.push_back(event);
  handoff.deliveries.push_back(
      ShardHandoff::Delivery{session.lane, session.event_sequence,
                             static_cast<std::uint32_t>(handoff.events.size() - 1), true});
}

void set_terminal_reason(const LiveSession& session, proto::SessionEndReason reason) {
  session.terminal.send(TerminalReason(reason));
}

void reject_session(const ConnectionLink& link, proto::SessionRejectReason reason) {
  const auto level = reason == proto::SessionRejectReason::RateLimited ? platform::log::Level::warn
                                                                       : platform::log::Level::info;
  platform::log::event(level, kTarget, "session rejected", {{"reason", proto::name(reason)}},
                       &link.span);
  send_to_connection(link, OutboundItem{OutboundItem::Message{
                               proto::ServerMessage{proto::ServerMessage::Rejected{reason}}}});
  send_to_connection(link, OutboundItem{OutboundItem::Finish{}});
}

void Coordinator::send_event_to_session(std::uint64_t session_id,
                                        const std::shared_ptr<const proto::EncodedEvent>& event) {
  if (LiveSession* session = find_session(session_id)) send_event(*session, event);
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

void Coordinator::send_to_room(const core::RoomId& room_id,
                               const decltype(proto::RoomEvent::event)& event) {
  const LiveRoom& room = joined_room(room_id);
  const auto encoded = proto::EncodedEvent::share(proto::RoomEvent{room_id, event});
  const Stretch stretch(*this);
  for (const auto& member : room.members) {
    if (auto found = sessions_by_device_.find(member); found != sessions_by_device_.end()) {
      send_event_to_session(found->second, encoded);
    }
  }
}

// ---- Lookups ----

LiveSession* Coordinator::find_session(std::uint64_t session_id) {
  auto found = sessions_.find(session_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

const LiveSession* Coordinator::find_session(std::uint64_t session_id) const {
  auto found = sessions_.find(session_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

LiveSession& Coordinator::session_at(std::uint64_t session_id) {
  LiveSession* session = find_session(session_id);
  if (session == nullptr) invariant_broken("no entry found for key");
  return *session;
}

const LiveSession& Coordinator::session_at(std::uint64_t session_id) const {
  const LiveSession* session = find_session(session_id);
  if (session == nullptr) invariant_broken("no entry found for key");
  return *session;
}

LiveRoom* Coordinator::find_room(const core::RoomId& room_id) {
  auto found = std::find_if(rooms_.begin(), rooms_.end(),
                            [&](const LiveRoom& room) { return room.room_id == room_id; });
  return found == rooms_.end() ? nullptr : &*found;
}

const LiveRoom* Coordinator::find_room(const core::RoomId& room_id) const {
  auto found = std::find_if(rooms_.begin(), rooms_.end(),
                            [&](const LiveRoom& room) { return room.room_id == room_id; });
  return found == rooms_.end() ? nullptr : &*found;
}

LiveRoom& Coordinator::joined_room(const core::RoomId& room_id) {
  LiveRoom* room = find_room(room_id);
  if (room == nullptr) invariant_broken("joined room exists");
  return *room;
}

// ---- Opening and ending ----

bool Coordinator::has_room_for_device(const core::DeviceId& device) const {
  return sessions_by_device_.contains(device) || !max_connected_devices_ ||
         sessions_.size() < *max_connected_devices_;
}

proto::AccessSummary Coordinator::access_summary() const {
  return proto::AccessSummary{to_proto(access_flags_.mode), access_flags_.password_enabled,
                              access_flags_.invites_enabled};
}

proto::CommunitySnapshot Coordinator::community_snapshot(const LiveSession& own) const {
  std::vector<proto::Member> members;
  for (const auto& [id, session] : sessions_) {
    members.push_back(proto::Member{session.device_id, session.nickname});
  }
  std::vector<proto::RoomState> rooms;
  for (const auto& room : rooms_) {
    proto::RoomState state{room.room_id, room.name, {}, room.max_members};
    for (const auto& member : room.members) {
      auto session = sessions_by_device_.find(member);
      if (session == sessions_by_device_.end()) invariant_broken("no entry found for key");
      state.members.push_back(proto::Member{member, session_at(session->second).nickname});
    }
    rooms.push_back(std::move(state));
  }
  proto::RoomLayout layout = proto::RoomCatalog::Configured;
  if (const auto* personal = std::get_if<PersonalLayout>(&layout_)) {
    layout = personal->room_id;
  } else if (catalog_is_managed()) {
    layout = proto::RoomCatalog::Managed;
  }
  auto version = core::RoomName::parse(host_version_);
  // The configuration was validated before the coordinator was made.
  if (!version) invariant_broken("host version was validated");
  proto::CommunityInfo info{std::move(*version), std::nullopt};
  if (community_name_) {
    if (auto name = core::RoomName::parse(*community_name_)) info.name = std::move(*name);
  }
  std::vector<proto::RoleAssignment> roles;
  for (const auto& [device, role] : roles_) roles.push_back(proto::RoleAssignment{device, role});
  std::vector<core::Permission> permissions;
  if (auto role = roles_.find(own.device_id); role != roles_.end()) {
    auto granted = core::role_permissions(std::optional<core::RoleId>(role->second));
    permissions.assign(granted.begin(), granted.end());
  }
  return proto::CommunitySnapshot{
      std::move(members),    std::move(rooms),       std::move(layout),
      std::move(info),       std::move(roles),       access_flags_.bootstrap_available,
      core::builtin_roles(), std::move(permissions), access_summary()};
}

void Coordinator::open_session(std::uint64_t connection_id, const core::DeviceId& device,
                               core::SessionOpening opening, const ConnectionLink& link,
                               std::optional<InviteAdmission> admission) {
  auto nickname = core::Nickname::validate(std::move(opening.nickname));
  if (!nickname) {
    reject_session(link, proto::SessionRejectReason::InvalidNickname);
    return;
  }
  if (sessions_by_connection_.contains(connection_id)) {
    end_session(connection_id, proto::SessionEndReason::ProtocolViolation);
    return;
  }
  if (link.cancel.is_cancelled() || link.outgoing.is_closed()) return;
  // The events this opening causes and its reply leave together.
  const Stretch stretch(*this);
  if (auto older = sessions_by_device_.find(device); older != sessions_by_device_.end()) {
    end_session(session_at(older->second).connection_id, proto::SessionEndReason::SessionReplaced);
  } else if (max_connected_devices_ && sessions_.size() >= *max_connected_devices_) {
    reject_session(link, proto::SessionRejectReason::ServerFull);
    return;
  }
  broadcast(proto::event::SessionStarted{proto::Member{device, *nickname}});

  if (next_session_id_ == kLastId) {
    platform::log::error(kTarget, "session id exhausted");
    std::abort();
  }
  const std::uint64_t session_id = next_session_id_++;
  auto span = link.span;
  span.record("session_id", session_id);
  platform::log::info(kTarget, "session opened",
                      {{"user_agent", opening.user_agent ? std::string_view(*opening.user_agent)
                                                         : std::string_view("unknown")}},
                      &span);
  sessions_by_connection_.emplace(connection_id, session_id);
  sessions_by_device_.emplace(device, session_id);
  std::shared_ptr<const OutgoingLane> lane;
  if (link.shard) {
    lane = std::make_shared<const OutgoingLane>(
        OutgoingLane{span, link.outgoing, link.cancel, shard_index(link.shard)});
  }
  auto [inserted, fresh] = sessions_.emplace(
      session_id,
      LiveSession{span, link.outgoing, link.terminal, link.cancel, std::move(*nickname), device,
                  connection_id, 0, opening.features, std::nullopt, false, std::move(lane)});
  const LiveSession& session = inserted->second;

  std::optional<proto::InviteAdmission> invite;
  if (admission) invite = to_proto(*admission);
  auto opened = std::make_unique<proto::SessionOpened>(
      proto::SessionOpened{session.event_sequence, device, community_snapshot(session),
                           std::nullopt, core::client_feature_names(session.features), invite});
  // Through the session's lane, so that it reaches the queue before the session's events.
  send_to_session(session, OutboundItem{OutboundItem::OpenedReply{std::move(opened), session_id}});
}

void Coordinator::end_session(std::uint64_t connection_id,
                              std::optional<proto::SessionEndReason> reason) {
  auto indexed = sessions_by_connection_.find(connection_id);
  if (indexed == sessions_by_connection_.end()) return;
  const Stretch stretch(*this);
  const std::uint64_t session_id = indexed->second;
  sessions_by_connection_.erase(indexed);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) invariant_broken("indexed session exists");
  LiveSession session = std::move(found->second);
  sessions_.erase(found);
  sessions_by_device_.erase(session.device_id);

  if (reason) {
    platform::log::info(kTarget, "session ended", {{"reason", proto::name(*reason)}},
                        &session.span);
    set_terminal_reason(session, *reason);
  } else {
    platform::log::info(kTarget, "session ended", {{"reason", "Disconnected"}}, &session.span);
  }
  if (session.room) {
    stop_device_screen_share(*session.room, session.device_id, std::nullopt);
    LiveRoom& room = joined_room(*session.room);
    room.members.erase(session.device_id);
    room.messages.erase(session.device_id);
    broadcast(proto::event::MemberLeft{*session.room, session.device_id});
  }
  broadcast(proto::event::SessionEnded{session.device_id});
}

// ---- Requests of open sessions ----

std::optional<core::DeviceId> Coordinator::session_device(std::uint64_t connection_id,
                                                          std::uint64_t session_id) const {
  auto indexed = sessions_by_connection_.find(connection_id);
  if (indexed == sessions_by_connection_.end() || indexed->second != session_id) {
    return std::nullopt;
  }
  const LiveSession& session = session_at(session_id);
  // A connection cut off as slow runs no more commands.
  if (session.cancel.is_cancelled()) return std::nullopt;
  return session.device_id;
}

void Coordinator::reply_to_session(std::uint64_t connection_id, std::uint64_t session_id,
                                   std::uint64_t request_id, proto::CommandReply reply) {
  auto indexed = sessions_by_connection_.find(connection_id);
  if (indexed == sessions_by_connection_.end() || indexed->second != session_id) return;
  send_to_session(session_at(session_id),
                  OutboundItem{OutboundItem::Message{reply_message(request_id, std::move(reply))}});
}

void Coordinator::handle_session_request(std::uint64_t connection_id, std::uint64_t session_id,
                                         core::SessionAction action) {
  auto indexed = sessions_by_connection_.find(connection_id);
  if (indexed == sessions_by_connection_.end() || indexed->second != session_id) return;
  if (session_at(session_id).cancel.is_cancelled()) return;

  if (auto* muted = std::get_if<core::SessionAction::SetSelfMuted>(&action.value)) {
    set_self_muted(session_id, muted->muted);
    return;
  }
  auto& command = std::get<core::SessionAction::Command>(action.value);
  namespace reply = proto::reply;
  using C = core::ClientCommand;
  const auto unsupported = tl::unexpected(proto::CommandError::Unsupported);
  proto::CommandReply result = std::visit(
      [&](auto& c) -> proto::CommandReply {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::JoinRoom>) {
          return reply::JoinRoom{join_room(session_id, c.room_id)};
        } else if constexpr (std::is_same_v<T, C::LeaveRoom>) {
          return reply::LeaveRoom{leave_room(session_id)};
        } else if constexpr (std::is_same_v<T, C::ChangeNickname>) {
          return reply::ChangeNickname{change_nickname(session_id, std::move(c.nickname))};
        } else if constexpr (std::is_same_v<T, C::StartScreenShare>) {
          return reply::StartScreenShare{start_screen_share(session_id)};
        } else if constexpr (std::is_same_v<T, C::StopScreenShare>) {
          return reply::StopScreenShare{stop_screen_share(session_id, c.instance_id)};
        } else if constexpr (std::is_same_v<T, C::SetRoomMessage>) {
          return reply::SetRoomMessage{set_room_message(session_id, std::move(c.text))};
        } else if constexpr (std::is_same_v<T, C::ClearRoomMessage>) {
          return reply::ClearRoomMessage{clear_room_message(session_id)};
        } else if constexpr (std::is_same_v<T, C::CreateRoom>) {
          return reply::CreateRoom{unsupported};
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return reply::DeleteRoom{unsupported};
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return reply::EditRoom{unsupported};
        } else {
          invariant_broken("internal error: entered unreachable code: handled by coordinator");
        }
      },
      command.command.value);
  send_to_session(
      session_at(session_id),
      OutboundItem{OutboundItem::Message{reply_message(command.request_id, std::move(result))}});
}

proto::CommandReply command_error_reply(const core::ClientCommand& command,
                                        proto::CommandError error) {
  namespace reply = proto::reply;
  using C = core::ClientCommand;
  const auto failed = tl::unexpected(error);
  return std::visit(
      [&](const auto& c) -> proto::CommandReply {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::CreateRoom>) {
          return reply::CreateRoom{failed};
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return reply::DeleteRoom{failed};
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return reply::EditRoom{failed};
        } else if constexpr (std::is_same_v<T, C::ClaimAdmin>) {
          return reply::ClaimAdmin{failed};
        } else if constexpr (std::is_same_v<T, C::SetRole>) {
          return reply::SetRole{failed};
        } else if constexpr (std::is_same_v<T, C::RemoveDevice>) {
          return reply::RemoveDevice{failed};
        } else if constexpr (std::is_same_v<T, C::CreateInvite>) {
          return reply::CreateInvite{failed};
        } else if constexpr (std::is_same_v<T, C::ListInvites>) {
          return reply::ListInvites{failed};
        } else if constexpr (std::is_same_v<T, C::RevokeInvite>) {
          return reply::RevokeInvite{failed};
        } else if constexpr (std::is_same_v<T, C::RevokeAllInvites>) {
          return reply::RevokeAllInvites{failed};
        } else if constexpr (std::is_same_v<T, C::MoveMember>) {
          return reply::MoveMember{failed};
        } else {
          invariant_broken("internal error: entered unreachable code");
        }
      },
      command.value);
}

proto::CommandReply room_command_error_reply(const core::ClientCommand& command,
                                             proto::CommandError error) {
  using C = core::ClientCommand;
  if (!std::holds_alternative<C::CreateRoom>(command.value) &&
      !std::holds_alternative<C::DeleteRoom>(command.value) &&
      !std::holds_alternative<C::EditRoom>(command.value)) {
    invariant_broken("internal error: entered unreachable code");
  }
  return command_error_reply(command, error);
}

// ---- Roles and access ----

std::optional<AccessSnapshot> Coordinator::access_snapshot() const {
  if (!store_) return std::nullopt;
  auto snapshot = store_->access_snapshot();
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

void Coordinator::replace_roles(const AccessSnapshot& snapshot) {
  std::map<core::DeviceId, core::RoleId> roles;
  for (const auto& record : snapshot.roles) {
    auto device = core::DeviceId::parse(record.device_id);
    if (!device) continue;
    auto role = core::RoleId::parse(record.role_id);
    if (!role) invariant_broken("stored role ID validated");
    roles.insert_or_assign(*device, std::move(*role));
  }
  roles_ = std::move(roles);
  access_flags_ = AccessFlags{snapshot.bootstrap_available, snapshot.mode,
                              snapshot.password_enabled, snapshot.invites_enabled};
}

void Coordinator::apply_invite_claim(const core::DeviceId& device, const ClaimedInvite& invite) {
  audit_claim_invite(device, invite);
  if (auto snapshot = access_snapshot()) replace_roles(*snapshot);
  broadcast(proto::event::RoleChanged{
      device, invite.role == Role::moderator ? core::RoleId::moderator() : core::RoleId::admin()});
}

std::vector<SessionRecord> Coordinator::list_sessions() const {
  std::vector<SessionRecord> records;
  records.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    SessionRecord record;
    record.device_id = session.device_id.to_text();
    record.nickname = session.nickname.str();
    if (session.room) record.room_id = session.room->to_text();
    records.push_back(std::move(record));
  }
  std::stable_sort(
      records.begin(), records.end(),
      [](const SessionRecord& a, const SessionRecord& b) { return a.device_id < b.device_id; });
  return records;
}

}  // namespace vorn::coordinator
