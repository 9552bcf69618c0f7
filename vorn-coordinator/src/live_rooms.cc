// The live rooms: lookups by room id and the membership changes a room's maps move together.
#include "vorn/coordinator/live_rooms.h"

#include <algorithm>
#include <utility>

#include "coordinator_internal.h"

namespace vorn::coordinator {

// Shares the search with the const overload. Casting const away is allowed because this overload
// is called on a non-const object. The pointer refers into rooms_, so do not keep it across add or
// remove.
LiveRoom* LiveRooms::find(const core::RoomId& room_id) {
  return const_cast<LiveRoom*>(std::as_const(*this).find(room_id));
}

const LiveRoom* LiveRooms::find(const core::RoomId& room_id) const {
  auto found = std::find_if(rooms_.begin(), rooms_.end(),
                            [&](const LiveRoom& room) { return room.room_id == room_id; });
  return found == rooms_.end() ? nullptr : &*found;
}

LiveRoom& LiveRooms::joined(const core::RoomId& room_id) {
  return const_cast<LiveRoom&>(std::as_const(*this).joined(room_id));
}

// For callers that know the room exists: a missing room is a broken invariant here, whereas find
// reports it as null.
const LiveRoom& LiveRooms::joined(const core::RoomId& room_id) const {
  const LiveRoom* room = find(room_id);
  if (room == nullptr) invariant_broken("joined room exists");
  return *room;
}

// Does not look for a room with the same id; the caller must ensure there is none, since find
// returns just the first match.
void LiveRooms::add(LiveRoom room) {
  rooms_.push_back(std::move(room));
  stamp_ = next_change_stamp();
}

LiveRoom LiveRooms::remove(const core::RoomId& room_id) {
  auto found = std::find_if(rooms_.begin(), rooms_.end(),
                            [&](const LiveRoom& room) { return room.room_id == room_id; });
  if (found == rooms_.end()) invariant_broken("persisted room exists in runtime state");
  // Moved out before the erase, which destroys the element.
  LiveRoom removed = std::move(*found);
  rooms_.erase(found);
  stamp_ = next_change_stamp();
  return removed;
}

void LiveRooms::add_member(const core::RoomId& room_id, const core::DeviceId& device) {
  joined(room_id).members.insert(device);
  stamp_ = next_change_stamp();
}

// Messages and screen share go with the membership, so no entry outlives its member. Erasing an
// absent device does nothing.
void LiveRooms::remove_member(const core::RoomId& room_id, const core::DeviceId& device) {
  LiveRoom& room = joined(room_id);
  room.members.erase(device);
  stamp_ = next_change_stamp();
  room.messages.erase(device);
  room.screen_shares.erase(device);
}

std::optional<ActiveScreenShare> LiveRooms::stop_share(
    const core::RoomId& room_id, const core::DeviceId& device,
    const std::optional<core::ScreenShareInstanceId>& instance) {
  LiveRoom& room = joined(room_id);
  auto found = room.screen_shares.find(device);
  if (found == room.screen_shares.end()) return std::nullopt;
  // With an instance given, only that share is stopped, so a late request for an earlier share
  // leaves a newer one running. Without one, whatever the device shares is stopped.
  if (instance && *instance != found->second.instance_id) return std::nullopt;
  // Copied first because the erase invalidates found.
  ActiveScreenShare stopped = found->second;
  room.screen_shares.erase(found);
  return stopped;
}

}  // namespace vorn::coordinator
