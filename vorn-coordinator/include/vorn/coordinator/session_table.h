// The open sessions: each under its session id, indexed by the connection that holds it and by
// its device. A connection holds at most one session and a device has at most one; session ids
// count up from 1 and are never given twice by one table. Owned by the coordinator's run loop,
// which alone reads or changes it: no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "vorn/coordinator/change_stamp.h"
#include "vorn/coordinator/link.h"
#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {

// The hand-off route of a session whose connection lives on a shard (internal).
struct OutgoingLane;

struct LiveSession {
  platform::log::Span span;
  OutgoingSender outgoing;
  TerminalSender terminal;
  platform::runtime::CancellationToken cancel;
  core::Nickname nickname;
  core::DeviceId device_id;
  std::uint64_t connection_id = 0;
  std::uint64_t event_sequence = 0;  // events sent so far; 0 at opening
  core::ClientFeatureSet features;
  std::optional<core::RoomId> room;
  bool self_muted = false;
  std::shared_ptr<const OutgoingLane> lane;  // null: items go straight into the queue
  // The lane's shard, here beside the session's number: the loop sends to a thousand sessions
  // without touching a thousand lanes.
  std::size_t shard = 0;
};

class SessionTable {
 public:
  using Sessions = std::map<std::uint64_t, LiveSession>;

  SessionTable() = default;
  // A table whose first id is `first_id`: lets a test reach the end of the ids.
  explicit SessionTable(std::uint64_t first_id) : next_id_(first_id) {}
  // The device index points into the table itself; a move keeps the entries where they are.
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  SessionTable(SessionTable&&) = default;
  SessionTable& operator=(SessionTable&&) = default;

  // The id for the next session. The last id of the range is never given: the process stops
  // instead (it would take centuries of openings).
  std::uint64_t take_id();
  // Adds the session under an id from take_id. Its connection and its device must hold no
  // session: the caller ends the older one first.
  LiveSession& insert(std::uint64_t id, LiveSession session);
  // Takes out the session the connection holds, from the table and both indexes.
  std::optional<LiveSession> erase_connection(std::uint64_t connection_id);
  // Every session goes; the ids already given stay given.
  void clear();

  LiveSession* find(std::uint64_t id);
  const LiveSession* find(std::uint64_t id) const;
  // The session under an id the caller knows is live.
  LiveSession& at(std::uint64_t id);
  const LiveSession& at(std::uint64_t id) const;
  // The session `connection_id` holds, when it is session `id` (a request may name a session
  // its connection no longer holds).
  LiveSession* held(std::uint64_t connection_id, std::uint64_t id);
  const LiveSession* held(std::uint64_t connection_id, std::uint64_t id) const;

  std::optional<std::uint64_t> id_of_connection(std::uint64_t connection_id) const;
  std::optional<std::uint64_t> id_of_device(const core::DeviceId& device) const;
  LiveSession* find_device(const core::DeviceId& device);
  const LiveSession* find_device(const core::DeviceId& device) const;
  // The device's session; a device listed as a member of a live room always has one.
  LiveSession& of_member(const core::DeviceId& device);
  const LiveSession& of_member(const core::DeviceId& device) const;

  // A new value whenever a session comes or goes (see change_stamp.h).
  std::uint64_t stamp() const { return stamp_; }

  std::size_t size() const { return sessions_.size(); }
  bool empty() const { return sessions_.empty(); }
  // In session id order, which is opening order.
  Sessions::iterator begin() { return sessions_.begin(); }
  Sessions::iterator end() { return sessions_.end(); }
  Sessions::const_iterator begin() const { return sessions_.begin(); }
  Sessions::const_iterator end() const { return sessions_.end(); }

 private:
  Sessions sessions_;
  std::unordered_map<std::uint64_t, std::uint64_t> by_connection_;
  // Straight to the entry (a map's entries stay put): a room event looks up every member.
  std::unordered_map<core::DeviceId, Sessions::iterator> by_device_;
  std::uint64_t next_id_ = 1;
  std::uint64_t stamp_ = next_change_stamp();
};

}  // namespace vorn::coordinator
