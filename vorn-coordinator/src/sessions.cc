// Sessions: opening, refusing and ending them, what a new session is shown, routing a session's
// plain requests, and the operator's listing of them.
#include <algorithm>
#include <utility>

#include "coordinator_internal.h"
#include "platform/log/log.h"

namespace vorn::coordinator {

namespace {

constexpr std::string_view kTarget = "vorn_coordinator::coordinator";

proto::ServerMessage reply_message(std::uint64_t request_id, proto::CommandReply reply) {
  return proto::ServerMessage{proto::ServerMessage::CommandReply{request_id, std::move(reply)}};
}

}  // namespace

// ---- Opening and ending ----

bool Coordinator::has_room_for_device(const core::DeviceId& device) const {
  // A device that already has a session passes even when the server is full, since its old session
  // will be replaced. With a limit of 2 and sessions for A and B, A passes and C does not. Without
  // a limit every device passes.
  return sessions_.id_of_device(device).has_value() || !max_connected_devices_ ||
         sessions_.size() < *max_connected_devices_;
}

proto::AccessSummary Coordinator::access_summary() const {
  return proto::AccessSummary{access_flags_.mode, access_flags_.password_enabled,
                              access_flags_.invites_enabled};
}

// Only the permissions depend on the given session; the rest is the same for everyone. The session
// must already be in the table if it is to appear in its own member list.
proto::CommunitySnapshot Coordinator::community_snapshot(const LiveSession& own) const {
  std::vector<proto::Member> members;
  for (const auto& [id, session] : sessions_) {
    members.push_back(proto::Member{session.device_id, session.nickname});
  }
  std::vector<proto::RoomState> rooms;
  for (const auto& room : rooms_) {
    proto::RoomState state{room.room_id, room.name, {}, room.max_members};
    for (const auto& member : room.members) {
      // Rooms keep only device ids, so nicknames come from the session table. This needs a live
      // session for each room member, which is why end_session also takes the device out of its
      // room.
      state.members.push_back(proto::Member{member, sessions_.of_member(member).nickname});
    }
    rooms.push_back(std::move(state));
  }
  proto::RoomLayout layout = layout_;
  auto version = core::RoomName::parse(host_version_);
  // The configuration was validated before the coordinator was made.
  if (!version) invariant_broken("host version was validated");
  proto::CommunityInfo info{std::move(*version), std::nullopt};
  if (community_name_) {
    // A community name that does not parse is left out and the snapshot is still sent, unlike the
    // host version above, which must parse.
    if (auto name = core::RoomName::parse(*community_name_)) info.name = std::move(*name);
  }
  std::vector<proto::RoleAssignment> roles;
  for (const auto& [device, role] : roles_) roles.push_back(proto::RoleAssignment{device, role});
  std::vector<core::Permission> permissions;
  // A device without an assigned role gets an empty permission list.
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
  // The nickname is checked before anything else, so a bad one changes no session, not even one
  // already open on this connection.
  auto nickname = core::Nickname::parse(std::move(opening.nickname));
  if (!nickname) {
    reject_session(link, proto::SessionRejectReason::InvalidNickname);
    return;
  }
  // A connection opens one session at most. A second opening ends the session it has and starts
  // none.
  if (sessions_.id_of_connection(connection_id)) {
    end_session(connection_id, proto::SessionEndReason::ProtocolViolation);
    return;
  }
  // This comes before the replacement below, so an opening whose link is already gone cannot push
  // out a working session of the same device. No reply is sent, as nobody would receive it.
  if (link.cancel.is_cancelled() || link.outgoing.is_closed()) return;
  // The events this opening causes and its reply leave together.
  const Stretch stretch(*this);
  // The older session has to go before insert, which accepts one session per device. Its place
  // becomes free, so the limit is not checked: with a limit of 3 and 3 sessions open, the count
  // goes from 3 to 2 and back to 3. The pointer is dead once end_session returns.
  if (const LiveSession* older = sessions_.find_device(device)) {
    end_session(older->connection_id, proto::SessionEndReason::SessionReplaced);
  } else if (max_connected_devices_ && sessions_.size() >= *max_connected_devices_) {
    reject_session(link, proto::SessionRejectReason::ServerFull);
    return;
  }
  // Announced before the session enters the table; the newcomer finds itself in its snapshot
  // instead. The nickname is copied here because it is moved into the session further down.
  broadcast(proto::event::SessionStarted{proto::Member{device, *nickname}});

  const std::uint64_t session_id = sessions_.take_id();
  auto span = link.span;
  span.record("session_id", session_id);
  platform::log::info(kTarget, "session opened",
                      {{"user_agent", opening.user_agent ? std::string_view(*opening.user_agent)
                                                         : std::string_view("unknown")}},
                      &span);
  // A link without a shard keeps a null lane and records shard index 0, so index 0 alone does not
  // tell whether there is a shard.
  std::shared_ptr<const OutgoingLane> lane;
  const std::size_t shard = link.shard ? shard_index(link.shard) : 0;
  if (link.shard) {
    lane = std::make_shared<const OutgoingLane>(
        OutgoingLane{span, link.outgoing, link.cancel, shard, link.direct});
  }
  const LiveSession& session = sessions_.insert(
      session_id,
      LiveSession{span, link.outgoing, link.terminal, link.cancel, std::move(*nickname), device,
                  connection_id, 0, opening.features, std::nullopt, false, std::move(lane), shard});

  // The snapshot is built after insert, so the new session is among the members it lists. The
  // nickname and lane variables were moved into the session and must not be read from here on.
  auto opened = std::make_unique<proto::SessionOpened>(
      proto::SessionOpened{session.event_sequence, device, community_snapshot(session),
                           std::nullopt, core::client_feature_names(session.features), admission});
  // Through the session's lane, so that it reaches the queue before the session's events.
  send_to_session(session, OutboundItem{OutboundItem::OpenedReply{std::move(opened), session_id}});
}

void Coordinator::end_session(std::uint64_t connection_id,
                              std::optional<proto::SessionEndReason> reason) {
  // The session leaves the table first, so everything below works on the copy moved out, and the
  // broadcasts run with the session already absent. A second call for the same connection finds
  // nothing and returns.
  std::optional<LiveSession> ended = sessions_.erase_connection(connection_id);
  if (!ended) return;
  const Stretch stretch(*this);
  // The lane is moved away here, so the code below must not use the lane of the ended session.
  retire_lane(std::move(ended->lane));
  const LiveSession& session = *ended;

  // Without a reason the connection simply went away: the log says so and no terminal reason is
  // set.
  if (reason) {
    platform::log::info(kTarget, "session ended", {{"reason", proto::debug(*reason)}},
                        &session.span);
    set_terminal_reason(session, *reason);
  } else {
    platform::log::info(kTarget, "session ended", {{"reason", "Disconnected"}}, &session.span);
  }
  // The screen share is stopped while the device is still a room member, then the membership goes,
  // then the others are told. MemberLeft thus goes out before SessionEnded.
  if (session.room) {
    stop_device_screen_share(*session.room, session.device_id, std::nullopt);
    rooms_.remove_member(*session.room, session.device_id);
    broadcast(proto::event::MemberLeft{*session.room, session.device_id});
  }
  broadcast(proto::event::SessionEnded{session.device_id});
}

// ---- Requests of open sessions ----

std::optional<core::DeviceId> Coordinator::session_device(std::uint64_t connection_id,
                                                          std::uint64_t session_id) const {
  // Both ids have to match, so a command that carries the id of an earlier session on this
  // connection finds no device.
  const LiveSession* session = sessions_.held(connection_id, session_id);
  // A connection cut off as slow runs no more commands.
  if (session == nullptr || session->cancel.is_cancelled()) return std::nullopt;
  return session->device_id;
}

void Coordinator::reply_to_session(std::uint64_t connection_id, std::uint64_t session_id,
                                   std::uint64_t request_id, proto::CommandReply reply) {
  // The session may have ended while the reply was being prepared; the reply is then dropped.
  // Unlike the request paths, this one does not look at the cancel flag.
  const LiveSession* session = sessions_.held(connection_id, session_id);
  if (session == nullptr) return;
  send_to_session(*session,
                  OutboundItem{OutboundItem::Message{reply_message(request_id, std::move(reply))}});
}

void Coordinator::handle_session_request(std::uint64_t connection_id, std::uint64_t session_id,
                                         core::SessionAction action) {
  const LiveSession* session = sessions_.held(connection_id, session_id);
  // A request for an ended or cancelled session is dropped without a reply.
  if (session == nullptr || session->cancel.is_cancelled()) return;

  // A mute change is handled apart from the commands because it carries no request id here and
  // gets no CommandReply.
  if (auto* muted = std::get_if<core::SessionAction::SetSelfMuted>(&action.value)) {
    set_self_muted(session_id, muted->muted);
    return;
  }
  // Whatever is not a mute change must be a command; std::get throws if it is neither.
  auto& command = std::get<core::SessionAction::Command>(action.value);
  namespace reply = proto::reply;
  using C = core::ClientCommand;
  const auto unsupported = tl::unexpected(proto::CommandError::Unsupported);
  // The branch is chosen at compile time from the command's type, and each wraps its result in the
  // reply type of the same name. The command is taken by non-const reference so that the nickname
  // and text can be moved out.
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
          // Creating, deleting and editing rooms are answered with Unsupported on this path, so
          // the client still gets a reply to its request id.
          return reply::CreateRoom{unsupported};
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return reply::DeleteRoom{unsupported};
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return reply::EditRoom{unsupported};
        } else {
          // A command type not listed above must be dealt with before this method is called. A new
          // plain command needs its own branch, or it ends here at run time.
          invariant_broken("internal error: entered unreachable code: handled by coordinator");
        }
      },
      command.command.value);
  send_to_session(
      sessions_.at(session_id),
      OutboundItem{OutboundItem::Message{reply_message(command.request_id, std::move(result))}});
}

// ---- Listing ----

std::vector<SessionRecord> Coordinator::list_sessions() const {
  std::vector<SessionRecord> records;
  records.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    SessionRecord record;
    record.device_id = session.device_id.to_text();
    record.nickname = session.nickname.str();
    // The room is filled in only for a session that is in one.
    if (session.room) record.room_id = session.room->to_text();
    records.push_back(std::move(record));
  }
  // Sorting by the text of the device id makes the listing independent of the table's own order. A
  // device holds one session, so no two records compare equal.
  std::stable_sort(
      records.begin(), records.end(),
      [](const SessionRecord& a, const SessionRecord& b) { return a.device_id < b.device_id; });
  return records;
}

}  // namespace vorn::coordinator
