// What the coordinator's own source files share and nothing outside the library calls: the
// fan-out's hand-off types, the delivery helpers, the error replies of the privileged commands
// and the management commands' work on the store. The run loop calls them on its task, but
// `ShardHandoff::run` runs on the shard it was posted to, `execute_management_command` on the
// pool, and a connection task rejects its own opening when the coordinator is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "vorn/coordinator/coordinator.h"
#include "vorn/coordinator/link.h"
#include "vorn/coordinator/management.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/session_table.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/control.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

// Throws InvariantError.
[[noreturn]] void invariant_broken(std::string_view message);

// Where a session's items go and how its cut is logged; shared by the session and the
// hand-offs still on their way to its shard, so a session that ends meanwhile loses nothing.
struct OutgoingLane {
  platform::log::Span span;
  OutgoingSender outgoing;
  platform::runtime::CancellationToken cancel;
  std::size_t shard = 0;                 // the coordinator's index of the connection's shard
  std::shared_ptr<DirectWriter> direct;  // null: always the queue
};

// What the run loop sends to one shard's connections in one synchronous stretch, in the order
// it was sent: each event encoded once, then per recipient only its lane and its number. The
// shard, not the run loop, puts the items in its connections' queues (so the thread that drains
// a queue is the one that fills it) and wakes those connections with one post.
//
// A delivery points at its lane without owning it: a count taken per recipient, on a line the
// shard's release had just taken to its own core, was half of the loop's cost per recipient. A
// lane lives until the hand-off that retires it has run, and the hand-offs to one shard run in
// the order they were posted, so every hand-off that points at a lane runs before it goes.
struct ShardHandoff {
  struct Delivery {
    const OutgoingLane* lane = nullptr;
    std::uint64_t sequence = 0;  // an event's number for this session
    std::uint32_t index = 0;     // into `events` for an event, else into `items`
    bool is_event = false;
  };
  std::vector<std::shared_ptr<const proto::EncodedEvent>> events;
  std::vector<OutboundItem> items;
  std::vector<Delivery> deliveries;
  // Lanes of sessions that ended, let go on the shard once the deliveries before them ran.
  std::vector<std::shared_ptr<const OutgoingLane>> retired;
  bool empty() const { return deliveries.empty() && retired.empty(); }
  // On the shard: every delivery in order, with the cut of a full or closed queue.
  void run();
};

class Coordinator::Stretch {
 public:
  explicit Stretch(Coordinator& coordinator) : coordinator_(coordinator) {
    ++coordinator_.stretch_depth_;
  }
  ~Stretch() {
    if (--coordinator_.stretch_depth_ == 0) coordinator_.hand_off();
  }
  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;

 private:
  Coordinator& coordinator_;
};

// A catalog record's id and name; the record was validated when it was written.
struct StoredRoom {
  core::RoomId room_id;
  core::RoomName name;
};
StoredRoom stored_room(const RoomRecord& record);

// Sends a rejection and the end of the conversation; no session state changes.
void reject_session(const ConnectionLink& link, proto::SessionRejectReason reason);
// Non-blocking put; a full or closed queue costs the connection (WARN, token cancelled).
void send_to_connection(const ConnectionLink& link, OutboundItem item);
void set_terminal_reason(const LiveSession& session, proto::SessionEndReason reason);
// Replaces the published set when it differs; true when it replaced it.
bool publish_authenticated_devices(const DeviceSetSender& publisher, DeviceKeySet set);

// The reply of a privileged command kind carrying an error.
proto::CommandReply command_error_reply(const core::ClientCommand& command,
                                        proto::CommandError error);
proto::CommandReply room_command_error_reply(const core::ClientCommand& command,
                                             proto::CommandError error);

// The access commands' work on the state store (blocking; run it on the pool). Listings and
// catalog changes are answered by the run loop and give Unavailable or Unsupported here.
ManagementResult execute_management_command(StateStore& store, const Command& command);

}  // namespace vorn::coordinator
