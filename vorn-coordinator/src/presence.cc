// Rooms and presence at run time: joining, leaving and moving, nicknames, self-muted status,
// room messages, screen shares, and the catalog changes applied to the live rooms.
#include <utility>

#include "coordinator_internal.h"

namespace vorn::coordinator {

namespace {

using proto::CommandError;
namespace event = proto::event;

}  // namespace

// Turns the text fields of a record into typed values; a parse failure counts as a broken
// invariant, not a user error. The member limit is not carried over, so callers take it from the
// record.
StoredRoom stored_room(const RoomRecord& record) {
  auto room_id = core::RoomId::parse(record.room_id);
  if (!room_id) invariant_broken("stored room ID was validated");
  auto name = core::RoomName::parse(record.name);
  if (!name) invariant_broken("stored room name was validated");
  return StoredRoom{*room_id, std::move(*name)};
}

// All refusals come before the first change, so a refused join leaves room and session as they
// were. The session id must belong to a live session.
proto::Outcome<core::RoomId> Coordinator::join_room(std::uint64_t session_id,
                                                    const core::RoomId& room_id) {
  LiveSession& session = sessions_.at(session_id);
  // A session is in one room at most. Changing rooms means leaving first, as move_member does.
  if (session.room) return tl::unexpected(CommandError::AlreadyJoined);
  LiveRoom* room = rooms_.find(room_id);
  if (room == nullptr) return tl::unexpected(CommandError::RoomNotFound);
  if (room->is_full()) return tl::unexpected(CommandError::RoomFull);

  // Gathered before the newcomer is added, so it is not in the list. If C joins A and B, the list
  // is A and B, while C gets the muted state of all three from room_details.
  std::vector<LiveSession*> earlier;
  for (const auto& member : room->members) earlier.push_back(&sessions_.of_member(member));
  // Membership is kept twice, in the room's members and in session.room. Both must change
  // together, here as in leave_room and remove_room.
  rooms_.add_member(room_id, session.device_id);
  session.room = room_id;
  const core::DeviceId device = session.device_id;
  const bool muted = session.self_muted;

  // MemberJoined carries only device and nickname, so the muted state follows separately. Sending
  // the join first means earlier members know the device before its state arrives.
  broadcast(event::MemberJoined{room_id, proto::Member{device, session.nickname}});
  send_event_to_session(session_id, proto::RoomEvent{room_id, room_details(room_id)});
  // The same event for every earlier member: encoded once, as a room event is.
  const auto muted_event =
      proto::EncodedEvent::share(proto::RoomEvent{room_id, event::SelfMutedChanged{device, muted}});
  for (LiveSession* member : earlier) send_event(*member, muted_event);
  return room_id;
}

proto::Outcome<core::RoomId> Coordinator::leave_room(std::uint64_t session_id) {
  LiveSession& session = sessions_.at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  // Copied out, because session.room is reset before the id is used in the event and the return
  // value.
  const core::RoomId room_id = *session.room;
  const core::DeviceId device = session.device_id;
  // No instance id is given, so whichever share the device has is stopped. This comes before the
  // removal, while the device still counts as a member, and puts ScreenShareStopped ahead of
  // MemberLeft.
  stop_device_screen_share(room_id, device, std::nullopt);
  rooms_.remove_member(room_id, device);
  session.room.reset();
  broadcast(event::MemberLeft{room_id, device});
  return room_id;
}

proto::Outcome<proto::Done> Coordinator::change_nickname(std::uint64_t session_id,
                                                         std::string text) {
  auto nickname = core::Nickname::parse(std::move(text));
  if (!nickname) return tl::unexpected(CommandError::InvalidNickname);
  LiveSession& session = sessions_.at(session_id);
  // An unchanged nickname succeeds without an event.
  if (session.nickname == *nickname) return proto::Done{};
  // Copied here because the next line moves the parsed nickname into the event.
  session.nickname = *nickname;
  broadcast(event::NicknameChanged{session.device_id, std::move(*nickname)});
  return proto::Done{};
}

void Coordinator::set_self_muted(std::uint64_t session_id, bool muted) {
  LiveSession* session = sessions_.find(session_id);
  // There is no reply to carry an error, so the caller must have checked the session already.
  if (session == nullptr) invariant_broken("validated session");
  if (session->self_muted == muted) return;
  session->self_muted = muted;
  // Outside a room the flag is only stored; join_room passes it on to the members later.
  if (session->room) {
    send_to_room(*session->room, event::SelfMutedChanged{session->device_id, muted});
  }
}

proto::Outcome<proto::ScreenShare> Coordinator::start_screen_share(std::uint64_t session_id) {
  const LiveSession& session = sessions_.at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  LiveRoom& room = rooms_.joined(*session.room);
  // One share for each device in the room: a second start is refused until the first has been
  // stopped.
  if (room.screen_shares.contains(session.device_id)) {
    return tl::unexpected(CommandError::ScreenShareAlreadyActive);
  }
  // The random instance id tells this share from earlier ones of the same device, so that a stop
  // request can name the one it means.
  const ActiveScreenShare active{session.device_id, core::ScreenShareInstanceId::random()};
  room.screen_shares.emplace(session.device_id, active);
  const proto::ScreenShare share{proto::ScreenShareSource{active.device_id}, active.instance_id};
  send_to_room(room.room_id, event::ScreenShareStarted{share});
  return share;
}

proto::Outcome<proto::Done> Coordinator::stop_screen_share(
    std::uint64_t session_id, const core::ScreenShareInstanceId& instance_id) {
  const LiveSession& session = sessions_.at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  // Nothing comes back from this call, so the client gets Done even if no share matched the id.
  stop_device_screen_share(*session.room, session.device_id, instance_id);
  return proto::Done{};
}

// Shared by leave_room, which passes no instance id, and stop_screen_share, which passes the
// client's. The event is built from the share actually stopped, so it names the right instance in
// both cases.
void Coordinator::stop_device_screen_share(
    const core::RoomId& room_id, const core::DeviceId& device,
    const std::optional<core::ScreenShareInstanceId>& instance_id) {
  const auto stopped = rooms_.stop_share(room_id, device, instance_id);
  if (!stopped) return;
  send_to_room(room_id, event::ScreenShareStopped{proto::ScreenShare{
                            proto::ScreenShareSource{stopped->device_id}, stopped->instance_id}});
}

proto::Outcome<proto::Done> Coordinator::set_room_message(std::uint64_t session_id,
                                                          std::string text) {
  const LiveSession& session = sessions_.at(session_id);
  // Tested before the text is parsed: outside a room the answer is NotJoined even if the message
  // is invalid too.
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  auto message = core::RoomMessage::parse(std::move(text));
  if (!message) return tl::unexpected(CommandError::InvalidRoomMessage);
  LiveRoom& room = rooms_.joined(*session.room);
  // Each device has one message in the room. Setting "hi" and then "bye" leaves only "bye", with
  // an event sent for each.
  room.messages.insert_or_assign(session.device_id, *message);
  send_to_room(room.room_id,
               event::RoomMessageSet{proto::RoomMessageEntry{session.device_id, *message}});
  return proto::Done{};
}

proto::Outcome<proto::Done> Coordinator::clear_room_message(std::uint64_t session_id) {
  const LiveSession& session = sessions_.at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  LiveRoom& room = rooms_.joined(*session.room);
  // Clearing when there is no message still succeeds, but sends nothing.
  if (room.messages.erase(session.device_id) > 0) {
    send_to_room(room.room_id, event::RoomMessageCleared{session.device_id});
  }
  return proto::Done{};
}

// Runs to the end without suspending, so what the checks found still holds when the move is made.
// Clients see the move as the ordinary events of leave_room and join_room.
proto::Outcome<proto::Done> Coordinator::move_member(
    const core::DeviceId& actor, const core::DeviceId& target,
    const std::optional<core::RoomId>& destination) {
  if (is_personal()) return tl::unexpected(CommandError::Unsupported);
  if (!sessions_.of_member(actor).features.contains(core::ClientFeature::MoveMembers)) {
    return tl::unexpected(CommandError::Unsupported);
  }
  std::optional<core::RoleId> role;
  // A device missing from roles_ keeps an empty role, and role_grants decides on that as well.
  if (auto found = roles_.find(actor); found != roles_.end()) role = found->second;
  if (!core::role_grants(role, core::Permission::MoveOthers)) {
    return tl::unexpected(CommandError::PermissionDenied);
  }
  if (target == actor) return tl::unexpected(CommandError::InvalidTarget);
  const auto target_session = sessions_.id_of_device(target);
  // A target with no session and one that is in no room, tested below, get the same error.
  if (!target_session) return tl::unexpected(CommandError::InvalidTarget);
  const LiveSession& moved = sessions_.at(*target_session);
  if (!moved.room) return tl::unexpected(CommandError::InvalidTarget);
  if (!moved.features.contains(core::ClientFeature::MoveMembers)) {
    return tl::unexpected(CommandError::TargetUnsupported);
  }
  // No destination means taking the target out of its room without placing it in another.
  if (!destination) {
    auto left = leave_room(*target_session);
    if (!left) return tl::unexpected(left.error());
    return proto::Done{};
  }
  // Comes before the capacity test, so a target already in a full room gets Done rather than
  // RoomFull, and nobody sees it leave and return.
  if (*moved.room == *destination) return proto::Done{};
  // join_room makes the same tests, but only after the target has left its old room. Testing here
  // keeps it where it is when the destination is missing or full.
  const LiveRoom* room = rooms_.find(*destination);
  if (room == nullptr) return tl::unexpected(CommandError::RoomNotFound);
  if (room->is_full()) return tl::unexpected(CommandError::RoomFull);
  if (auto left = leave_room(*target_session); !left) return tl::unexpected(left.error());
  if (auto joined = join_room(*target_session, *destination); !joined) {
    return tl::unexpected(joined.error());
  }
  return proto::Done{};
}

// Gives a newcomer the present state of the room: later changes reach it as single events. The
// room must exist, and each member must have a session.
proto::event::RoomDetails Coordinator::room_details(const core::RoomId& room_id) const {
  const LiveRoom& room = rooms_.joined(room_id);
  event::RoomDetails details;
  for (const auto& member : room.members) {
    details.self_muted.push_back(
        proto::SelfMutedState{member, sessions_.of_member(member).self_muted});
  }
  for (const auto& [device, share] : room.screen_shares) {
    details.screen_shares.push_back(
        proto::ScreenShare{proto::ScreenShareSource{share.device_id}, share.instance_id});
  }
  for (const auto& [device, text] : room.messages) {
    details.messages.push_back(proto::RoomMessageEntry{device, text});
  }
  return details;
}

// ---- Catalog changes ----

void Coordinator::add_room(const RoomRecord& record) {
  StoredRoom stored = stored_room(record);
  // A new room starts with no members, shares or messages, whatever the record says.
  rooms_.add(LiveRoom{stored.name, stored.room_id, record.max_members, {}, {}, {}});
  broadcast(
      event::RoomCreated{proto::RoomState{stored.room_id, stored.name, {}, record.max_members}});
}

void Coordinator::update_room(const RoomRecord& record) {
  StoredRoom stored = stored_room(record);
  LiveRoom* room = rooms_.find(stored.room_id);
  // Called after the store has accepted the edit, so a room absent from the live state means the
  // two have diverged.
  if (room == nullptr) invariant_broken("persisted room exists in runtime state");
  if (room->name == stored.name && room->max_members == record.max_members) return;
  room->name = stored.name;
  // Present members stay even if the new limit is below their number; capacity is tested only when
  // someone joins or is moved.
  room->max_members = record.max_members;
  broadcast(event::RoomUpdated{stored.room_id, stored.name, record.max_members});
}

void Coordinator::remove_room(const core::RoomId& room_id) {
  // The room is taken out by value, so its member list can still be walked once it has left
  // rooms_.
  const LiveRoom removed = rooms_.remove(room_id);
  // Members learn from the deletion alone that they are in no room any more.
  for (const auto& member : removed.members) {
    // Without the reset a former member would be refused with AlreadyJoined on its next join. A
    // member without a session is skipped.
    if (LiveSession* session = sessions_.find_device(member)) session->room.reset();
  }
  broadcast(event::RoomDeleted{room_id});
}

// Reads the live rooms, not the store, and turns the typed values back into the text form of a
// record.
std::vector<RoomRecord> Coordinator::list_rooms() const {
  std::vector<RoomRecord> records;
  records.reserve(rooms_.size());
  for (const auto& room : rooms_) {
    records.push_back(RoomRecord{room.room_id.to_text(), room.name.str(), room.max_members});
  }
  return records;
}

}  // namespace vorn::coordinator
