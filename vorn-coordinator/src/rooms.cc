#include "vorn/coordinator/rooms.h"

#include <algorithm>

#include "vorn/coordinator/access.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {
namespace {

using RoomResult = tl::expected<RoomRecord, RoomError>;

// The operator (no actor) is never refused for permission.
bool permitted(const State& state, const std::optional<std::string>& actor,
               core::Permission permission) {
  return !actor || role_has_permission(state.access, *actor, permission);
}

std::vector<RoomRecord>::iterator find_room(std::vector<RoomRecord>& rooms,
                                            std::string_view room_id) {
  return std::find_if(rooms.begin(), rooms.end(),
                      [&](const RoomRecord& room) { return room.room_id == room_id; });
}

}  // namespace

std::optional<std::string> normalize_room_id(std::string_view text) {
  auto id = core::RoomId::parse(text);
  if (!id) return std::nullopt;
  std::string canonical = id->to_text();
  if (canonical != text) return std::nullopt;
  return canonical;
}

tl::expected<std::vector<RoomRecord>, RoomError> managed_rooms(StateStore& store) {
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(RoomError::Storage);
  return (*guard)->state.rooms.managed;
}

tl::expected<RoomRecord, RoomError> create_managed_room(StateStore& store,
                                                        const std::optional<std::string>& actor,
                                                        const RoomSettings& settings) {
  return store.create_room(actor, settings);
}

tl::expected<RoomRecord, RoomError> edit_managed_room(StateStore& store,
                                                      const std::optional<std::string>& actor,
                                                      std::string_view room_id,
                                                      const RoomSettings& settings) {
  return store.edit_room(actor, room_id, settings);
}

tl::expected<RoomRecord, RoomError> delete_managed_room(StateStore& store,
                                                        const std::optional<std::string>& actor,
                                                        std::string_view room_id) {
  return store.delete_room(actor, room_id);
}

RoomResult StateStore::create_room(const std::optional<std::string>& actor,
                                   const RoomSettings& settings) {
  return transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::CreateRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    if (core::RoomName::check(settings.name)) return tl::make_unexpected(RoomError::InvalidName);
    auto& managed = state.rooms.managed;
    std::string room_id;
    do {
      room_id = core::RoomId::random().to_text();
    } while (find_room(managed, room_id) != managed.end());
    managed.push_back(RoomRecord{room_id, settings.name, settings.max_members});
    return managed.back();
  });
}

RoomResult StateStore::edit_room(const std::optional<std::string>& actor, std::string_view room_id,
                                 const RoomSettings& settings) {
  return transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::EditRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    if (!normalize_room_id(room_id)) return tl::make_unexpected(RoomError::NotFound);
    if (core::RoomName::check(settings.name)) return tl::make_unexpected(RoomError::InvalidName);
    auto& managed = state.rooms.managed;
    auto room = find_room(managed, room_id);
    if (room == managed.end()) return tl::make_unexpected(RoomError::NotFound);
    room->name = settings.name;
    room->max_members = settings.max_members;
    return *room;
  });
}

RoomResult StateStore::delete_room(const std::optional<std::string>& actor,
                                   std::string_view room_id) {
  return transact([&](State& state) -> RoomResult {
    if (!permitted(state, actor, core::Permission::DeleteRooms)) {
      return tl::make_unexpected(RoomError::PermissionDenied);
    }
    if (!normalize_room_id(room_id)) return tl::make_unexpected(RoomError::NotFound);
    auto& managed = state.rooms.managed;
    auto room = find_room(managed, room_id);
    if (room == managed.end()) return tl::make_unexpected(RoomError::NotFound);
    RoomRecord removed = std::move(*room);
    managed.erase(room);
    return removed;
  });
}

}  // namespace vorn::coordinator
