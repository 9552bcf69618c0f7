/*
 * Lists, creates, edits and deletes the managed rooms in the coordinator's stored state. Listing
 * copies the rooms out under the store's lock, while a change runs as a function passed to
 * transact and works on the State it receives. Permission is tested first, then the name where one
 * is given, then whether the room exists, and the list is changed only after those tests pass.
 */
#include "vorn/coordinator/rooms.h"

#include <algorithm>
#include <string>

#include "vorn/core/text.h"

namespace vorn::coordinator {
namespace {

using RoomResult = tl::expected<RoomRecord, RoomError>;

// The operator (no actor) is never refused for permission.
bool permitted(const State& state, const std::optional<Actor>& actor, core::Permission permission) {
  return !actor || role_has_permission(state.access, actor->device.to_text(), permission);
}

std::vector<RoomRecord>::iterator find_room(std::vector<RoomRecord>& rooms,
                                            std::string_view room_id) {
  return std::find_if(rooms.begin(), rooms.end(),
                      [&](const RoomRecord& room) { return room.room_id == room_id; });
}

}  // namespace

tl::expected<std::vector<RoomRecord>, RoomError> managed_rooms(StateStore& store) {
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(RoomError::Storage);
  // Returns a copy made while the guard is held, so the caller can use it after the lock is gone.
  return (*guard)->state.rooms.managed;
}

RoomResult create_room(StateStore& store, const std::optional<Actor>& actor,
                       const RoomSettings& settings) {
  return store.transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::CreateRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    // check gives a true value when the name is bad, so the test is not negated.
    if (core::RoomName::check(settings.name)) return tl::make_unexpected(RoomError::InvalidName);
    auto& managed = state.rooms.managed;
    std::string room_id;
    // Draws again while the ID is already taken, which keeps room IDs unique in the list.
    do {
      room_id = core::RoomId::random().to_text();
    } while (find_room(managed, room_id) != managed.end());
    managed.push_back(RoomRecord{room_id, settings.name, settings.max_members});
    return managed.back();
  });
}

RoomResult edit_room(StateStore& store, const std::optional<Actor>& actor,
                     const core::RoomId& room_id, const RoomSettings& settings) {
  const std::string id = room_id.to_text();
  return store.transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::EditRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    if (core::RoomName::check(settings.name)) return tl::make_unexpected(RoomError::InvalidName);
    auto& managed = state.rooms.managed;
    auto room = find_room(managed, id);
    if (room == managed.end()) return tl::make_unexpected(RoomError::NotFound);
    room->name = settings.name;
    // Replaces the limit outright: settings without one remove the room's existing limit.
    room->max_members = settings.max_members;
    return *room;
  });
}

RoomResult delete_room(StateStore& store, const std::optional<Actor>& actor,
                       const core::RoomId& room_id) {
  const std::string id = room_id.to_text();
  return store.transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::DeleteRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    auto& managed = state.rooms.managed;
    auto room = find_room(managed, id);
    if (room == managed.end()) return tl::make_unexpected(RoomError::NotFound);
    // The record is moved out first because erase invalidates the iterator and destroys the
    // element.
    RoomRecord removed = std::move(*room);
    managed.erase(room);
    return removed;
  });
}

}  // namespace vorn::coordinator
