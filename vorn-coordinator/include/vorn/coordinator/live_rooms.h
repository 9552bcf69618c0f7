// The rooms as they are at run time: each room's settings, the devices in it, their screen
// shares and room messages. The sessions say which room each device is in; the coordinator
// keeps the two in step and sends the events. Owned by the coordinator's run loop, which alone
// reads or changes it: no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vorn/coordinator/change_stamp.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {

struct ActiveScreenShare {
  core::DeviceId device_id;
  core::ScreenShareInstanceId instance_id;
};

struct LiveRoom {
  core::RoomName name;
  core::RoomId room_id;
  std::optional<std::uint32_t> max_members;  // nonzero; absent: no limit
  std::set<core::DeviceId> members;          // changed only through LiveRooms, which stamps it
  std::map<core::DeviceId, ActiveScreenShare> screen_shares;
  std::map<core::DeviceId, core::RoomMessage> messages;

  bool is_full() const { return max_members && members.size() >= *max_members; }
};

// In catalog order: configured or stored order, then rooms as they are created.
class LiveRooms {
 public:
  using Rooms = std::vector<LiveRoom>;

  LiveRooms() = default;
  explicit LiveRooms(Rooms rooms) : rooms_(std::move(rooms)) {}

  LiveRoom* find(const core::RoomId& room_id);
  const LiveRoom* find(const core::RoomId& room_id) const;
  // A room some session is in: it exists.
  LiveRoom& joined(const core::RoomId& room_id);
  const LiveRoom& joined(const core::RoomId& room_id) const;

  // A new value on every change of the rooms or their members (see change_stamp.h).
  std::uint64_t stamp() const { return stamp_; }

  void add(LiveRoom room);
  // Takes out a room that exists, members and all; their sessions still name it.
  LiveRoom remove(const core::RoomId& room_id);
  void clear() {
    rooms_.clear();
    stamp_ = next_change_stamp();
  }

  // Membership of a room some session is in or enters.
  void add_member(const core::RoomId& room_id, const core::DeviceId& device);
  // The member leaves, and its room message and screen share go with it.
  void remove_member(const core::RoomId& room_id, const core::DeviceId& device);
  // Ends the member's screen share, when it has one (and it is `instance`, when given).
  std::optional<ActiveScreenShare> stop_share(
      const core::RoomId& room_id, const core::DeviceId& device,
      const std::optional<core::ScreenShareInstanceId>& instance);

  std::size_t size() const { return rooms_.size(); }
  bool empty() const { return rooms_.empty(); }
  Rooms::const_iterator begin() const { return rooms_.begin(); }
  Rooms::const_iterator end() const { return rooms_.end(); }

 private:
  Rooms rooms_;
  std::uint64_t stamp_ = next_change_stamp();
};

}  // namespace vorn::coordinator
