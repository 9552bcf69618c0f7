// Rooms and presence at run time: joining, leaving and moving, nicknames, self-muted status,
// room messages, screen shares, and the catalog changes applied to the live rooms.
#include <algorithm>
#include <utility>

#include "vorn/coordinator/coordinator.h"
#include "vorn/coordinator/rooms.h"

namespace vorn::coordinator {

namespace {

using proto::CommandError;
namespace event = proto::event;

struct StoredRoom {
  core::RoomId room_id;
  core::RoomName name;
};

// Catalog records were validated when they were written.
StoredRoom stored_room(const RoomRecord& record) {
  auto room_id = core::RoomId::parse(record.room_id);
  if (!room_id) invariant_broken("stored room ID was validated");
  auto name = core::RoomName::parse(record.name);
  if (!name) invariant_broken("stored room name was validated");
  return StoredRoom{*room_id, std::move(*name)};
}

bool room_is_full(const LiveRoom& room) {
  return room.max_members && room.members.size() >= *room.max_members;
}

}  // namespace

proto::Outcome<core::RoomId> Coordinator::join_room(std::uint64_t session_id,
                                                    const core::RoomId& room_id) {
  LiveSession& session = session_at(session_id);
  if (session.room) return tl::unexpected(CommandError::AlreadyJoined);
  LiveRoom* room = find_room(room_id);
  if (room == nullptr) return tl::unexpected(CommandError::RoomNotFound);
  if (room_is_full(*room)) return tl::unexpected(CommandError::RoomFull);

  std::vector<std::uint64_t> earlier;
  for (const auto& member : room->members) {
    auto found = sessions_by_device_.find(member);
    if (found == sessions_by_device_.end()) invariant_broken("no entry found for key");
    earlier.push_back(found->second);
  }
  room->members.insert(session.device_id);
  session.room = room_id;
  const core::DeviceId device = session.device_id;
  const bool muted = session.self_muted;

  broadcast(event::MemberJoined{room_id, proto::Member{device, session.nickname}});
  send_event_to_session(session_id, proto::RoomEvent{room_id, room_details(room_id)});
  // The same event for every earlier member: encoded once, as a room event is.
  const auto muted_event =
      proto::EncodedEvent::share(proto::RoomEvent{room_id, event::SelfMutedChanged{device, muted}});
  for (std::uint64_t id : earlier) send_event_to_session(id, muted_event);
  return room_id;
}

proto::Outcome<core::RoomId> Coordinator::leave_room(std::uint64_t session_id) {
  LiveSession& session = session_at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  const core::RoomId room_id = *session.room;
  const core::DeviceId device = session.device_id;
  stop_device_screen_share(room_id, device, std::nullopt);
  LiveRoom& room = joined_room(room_id);
  room.members.erase(device);
  room.messages.erase(device);
  session_at(session_id).room.reset();
  broadcast(event::MemberLeft{room_id, device});
  return room_id;
}

proto::Outcome<proto::Done> Coordinator::change_nickname(std::uint64_t session_id,
                                                         std::string text) {
  auto nickname = core::Nickname::validate(std::move(text));
  if (!nickname) return tl::unexpected(CommandError::InvalidNickname);
  LiveSession& session = session_at(session_id);
  if (session.nickname == *nickname) return proto::Done{};
  session.nickname = *nickname;
  broadcast(event::NicknameChanged{session.device_id, std::move(*nickname)});
  return proto::Done{};
}

void Coordinator::set_self_muted(std::uint64_t session_id, bool muted) {
  LiveSession* session = find_session(session_id);
  if (session == nullptr) invariant_broken("validated session");
  if (session->self_muted == muted) return;
  session->self_muted = muted;
  if (session->room) {
    send_to_room(*session->room, event::SelfMutedChanged{session->device_id, muted});
  }
}

proto::Outcome<proto::ScreenShare> Coordinator::start_screen_share(std::uint64_t session_id) {
  const LiveSession& session = session_at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  LiveRoom& room = joined_room(*session.room);
  if (room.screen_shares.contains(session.device_id)) {
    return tl::unexpected(CommandError::ScreenShareAlreadyActive);
  }
  const ActiveScreenShare active{session.device_id, core::ScreenShareInstanceId::random()};
  room.screen_shares.emplace(session.device_id, active);
  const proto::ScreenShare share{proto::ScreenShareSource{active.device_id}, active.instance_id};
  send_to_room(room.room_id, event::ScreenShareStarted{share});
  return share;
}

proto::Outcome<proto::Done> Coordinator::stop_screen_share(
    std::uint64_t session_id, const core::ScreenShareInstanceId& instance_id) {
  const LiveSession& session = session_at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  stop_device_screen_share(*session.room, session.device_id, instance_id);
  return proto::Done{};
}

void Coordinator::stop_device_screen_share(
    const core::RoomId& room_id, const core::DeviceId& device,
    const std::optional<core::ScreenShareInstanceId>& instance_id) {
  LiveRoom& room = joined_room(room_id);
  auto found = room.screen_shares.find(device);
  if (found == room.screen_shares.end()) return;
  if (instance_id && *instance_id != found->second.instance_id) return;
  const ActiveScreenShare stopped = found->second;
  room.screen_shares.erase(found);
  send_to_room(room_id, event::ScreenShareStopped{proto::ScreenShare{
                            proto::ScreenShareSource{stopped.device_id}, stopped.instance_id}});
}

proto::Outcome<proto::Done> Coordinator::set_room_message(std::uint64_t session_id,
                                                          std::string text) {
  const LiveSession& session = session_at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  auto message = core::RoomMessage::validate(std::move(text));
  if (!message) return tl::unexpected(CommandError::InvalidRoomMessage);
  LiveRoom& room = joined_room(*session.room);
  room.messages.insert_or_assign(session.device_id, *message);
  send_to_room(room.room_id,
               event::RoomMessageSet{proto::RoomMessageEntry{session.device_id, *message}});
  return proto::Done{};
}

proto::Outcome<proto::Done> Coordinator::clear_room_message(std::uint64_t session_id) {
  const LiveSession& session = session_at(session_id);
  if (!session.room) return tl::unexpected(CommandError::NotJoined);
  LiveRoom& room = joined_room(*session.room);
  if (room.messages.erase(session.device_id) > 0) {
    send_to_room(room.room_id, event::RoomMessageCleared{session.device_id});
  }
  return proto::Done{};
}

proto::Outcome<proto::Done> Coordinator::move_member(
    const core::DeviceId& actor, const core::DeviceId& target,
    const std::optional<core::RoomId>& destination) {
  if (is_personal()) return tl::unexpected(CommandError::Unsupported);
  auto acting = sessions_by_device_.find(actor);
  if (acting == sessions_by_device_.end()) invariant_broken("no entry found for key");
  if (!session_at(acting->second).features.contains(core::ClientFeature::MoveMembers)) {
    return tl::unexpected(CommandError::Unsupported);
  }
  std::optional<core::RoleId> role;
  if (auto found = roles_.find(actor); found != roles_.end()) role = found->second;
  if (!core::role_grants(role, core::Permission::MoveOthers)) {
    return tl::unexpected(CommandError::PermissionDenied);
  }
  if (target == actor) return tl::unexpected(CommandError::InvalidTarget);
  auto targeted = sessions_by_device_.find(target);
  if (targeted == sessions_by_device_.end()) return tl::unexpected(CommandError::InvalidTarget);
  const std::uint64_t target_session = targeted->second;
  const LiveSession& moved = session_at(target_session);
  if (!moved.room) return tl::unexpected(CommandError::InvalidTarget);
  if (!moved.features.contains(core::ClientFeature::MoveMembers)) {
    return tl::unexpected(CommandError::TargetUnsupported);
  }
  if (!destination) {
    auto left = leave_room(target_session);
    if (!left) return tl::unexpected(left.error());
    return proto::Done{};
  }
  if (*moved.room == *destination) return proto::Done{};
  const LiveRoom* room = find_room(*destination);
  if (room == nullptr) return tl::unexpected(CommandError::RoomNotFound);
  if (room_is_full(*room)) return tl::unexpected(CommandError::RoomFull);
  if (auto left = leave_room(target_session); !left) return tl::unexpected(left.error());
  if (auto joined = join_room(target_session, *destination); !joined) {
    return tl::unexpected(joined.error());
  }
  return proto::Done{};
}

proto::event::RoomDetails Coordinator::room_details(const core::RoomId& room_id) const {
  const LiveRoom* room = find_room(room_id);
  if (room == nullptr) invariant_broken("joined room exists");
  event::RoomDetails details;
  for (const auto& member : room->members) {
    auto found = sessions_by_device_.find(member);
    if (found == sessions_by_device_.end()) invariant_broken("no entry found for key");
    details.self_muted.push_back(
        proto::SelfMutedState{member, session_at(found->second).self_muted});
  }
  for (const auto& [device, share] : room->screen_shares) {
    details.screen_shares.push_back(
        proto::ScreenShare{proto::ScreenShareSource{share.device_id}, share.instance_id});
  }
  for (const auto& [device, text] : room->messages) {
    details.messages.push_back(proto::RoomMessageEntry{device, text});
  }
  return details;
}

void Coordinator::add_room(const RoomRecord& record) {
  StoredRoom stored = stored_room(record);
  rooms_.push_back(LiveRoom{stored.name, stored.room_id, record.max_members, {}, {}, {}});
  broadcast(
      event::RoomCreated{proto::RoomState{stored.room_id, stored.name, {}, record.max_members}});
}

void Coordinator::update_room(const RoomRecord& record) {
  StoredRoom stored = stored_room(record);
  LiveRoom* room = find_room(stored.room_id);
  if (room == nullptr) invariant_broken("persisted room exists in runtime state");
  if (room->name == stored.name && room->max_members == record.max_members) return;
  room->name = stored.name;
  room->max_members = record.max_members;
  broadcast(event::RoomUpdated{stored.room_id, stored.name, record.max_members});
}

void Coordinator::remove_room(const core::RoomId& room_id) {
  auto found = std::find_if(rooms_.begin(), rooms_.end(),
                            [&](const LiveRoom& room) { return room.room_id == room_id; });
  if (found == rooms_.end()) invariant_broken("persisted room exists in runtime state");
  // Members learn from the deletion alone that they are in no room any more.
  for (const auto& member : found->members) {
    if (auto session = sessions_by_device_.find(member); session != sessions_by_device_.end()) {
      session_at(session->second).room.reset();
    }
  }
  rooms_.erase(found);
  broadcast(event::RoomDeleted{room_id});
}

tl::expected<void, ManagementError> Coordinator::restore(std::shared_ptr<StateStore> store) {
  if (catalog_is_managed()) {
    auto stored = managed_rooms(*store);
    if (!stored) return tl::unexpected(ManagementError(stored.error()));
    std::vector<LiveRoom> rooms;
    for (const auto& record : *stored) {
      StoredRoom room = stored_room(record);
      rooms.push_back(LiveRoom{std::move(room.name), room.room_id, record.max_members, {}, {}, {}});
    }
    rooms_ = std::move(rooms);
  }
  auto snapshot = store->access_snapshot();
  if (!snapshot) return tl::unexpected(ManagementError(snapshot.error()));
  replace_roles(*snapshot);
  store_ = std::move(store);
  return {};
}

std::vector<RoomRecord> Coordinator::list_rooms() const {
  std::vector<RoomRecord> records;
  records.reserve(rooms_.size());
  for (const auto& room : rooms_) {
    records.push_back(RoomRecord{room.room_id.to_text(), room.name.str(), room.max_members});
  }
  return records;
}

}  // namespace vorn::coordinator
