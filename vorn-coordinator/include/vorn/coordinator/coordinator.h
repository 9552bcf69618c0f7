// The coordinator: the community's live state (the session table, the live rooms, the role
// index, the access flags) and the run loop that owns it. Exactly one task runs
// `Coordinator::run`; what the loop does for each request is private, runs on that task only,
// never waits on a client and takes no lock but the state store's, briefly. Everything that
// changes live state arrives through the inbox; the public face is creation, the inbox handle,
// restoring, the loop and read access.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/runtime/cancel.h"
#include "vorn/coordinator/access.h"
#include "vorn/coordinator/coordinator_config.h"
#include "vorn/coordinator/link.h"
#include "vorn/coordinator/live_rooms.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/session_table.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

// A broken internal invariant of the live state. Thrown out of the run loop, whose task then
// fails with this message; never an answer to a client.
class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the run loop hands one shard's connections in one synchronous stretch (internal).
struct ShardHandoff;

// The runtime copy of the stored policy that sessions are shown.
struct AccessFlags {
  bool bootstrap_available = false;
  AccessMode mode = AccessMode::Protected;
  bool password_enabled = false;
  bool invites_enabled = false;
  friend bool operator==(const AccessFlags&, const AccessFlags&) = default;
};

class Coordinator {
 public:
  // The live state for a validated configuration, with a new inbox and an empty published
  // device set.
  static std::unique_ptr<Coordinator> create(const CoordinatorConfig& config);

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  // Empties the published device set.
  ~Coordinator();

  // A new sender into the inbox. Only before `run` starts: the loop lets go of its own
  // sender then, so that it ends once every handle is gone.
  CoordinatorHandle handle() const;
  // A receiver of the set of device keys with a live session.
  DeviceSetReceiver authenticated_devices() const;

  // Attaches the store and builds rooms (managed catalog only), roles and access flags from
  // it.
  tl::expected<void, ManagementError> restore(std::shared_ptr<StateStore> store);

  // The run loop: one request at a time until `shutdown` is cancelled or every handle is gone;
  // then every session gets ServerShutdown and the live state is cleared.
  boost::asio::awaitable<void> run(platform::runtime::CancellationToken shutdown);

  // ---- Read access, for the loop's owner and tests ----
  const SessionTable& sessions() const { return sessions_; }
  const LiveRooms& rooms() const { return rooms_; }
  const std::map<core::DeviceId, core::RoleId>& roles() const { return roles_; }
  const AccessFlags& access_flags() const { return access_flags_; }
  const proto::RoomLayout& layout() const { return layout_; }
  std::optional<std::uint64_t> max_connected_devices() const { return max_connected_devices_; }
  const std::optional<std::string>& community_name() const { return community_name_; }

 private:
  Coordinator(const CoordinatorConfig& config, InboxSender sender, InboxReceiver inbox);

  // What the run loop does for the requests it takes; the loop alone calls these. Each group
  // is one source file, named in its heading.

  // ---- The loop (run_loop.cc) ----
  // One inbox request to its end, pool waits included.
  // True when the live state may have changed the authenticated-device set.
  boost::asio::awaitable<bool> carry_out(CoordinatorRequest request);
  boost::asio::awaitable<void> open_session_request(CoordinatorRequest::OpenSession request);
  // True when the request went to the plain session handlers or was dropped.
  boost::asio::awaitable<bool> session_request(CoordinatorRequest::Session request);
  void update_settings(std::optional<std::uint64_t> max_connected_devices,
                       std::optional<std::string> name);
  void shut_down();

  // ---- Sessions (sessions.cc) ----
  bool has_room_for_device(const core::DeviceId& device) const;
  void open_session(std::uint64_t connection_id, const core::DeviceId& device,
                    core::SessionOpening opening, const ConnectionLink& link,
                    std::optional<InviteAdmission> admission);
  void end_session(std::uint64_t connection_id, std::optional<proto::SessionEndReason> reason);
  void handle_session_request(std::uint64_t connection_id, std::uint64_t session_id,
                              core::SessionAction action);
  void reply_to_session(std::uint64_t connection_id, std::uint64_t session_id,
                        std::uint64_t request_id, proto::CommandReply reply);
  // The acting device, when the connection still holds that session and is not cut off.
  std::optional<core::DeviceId> session_device(std::uint64_t connection_id,
                                               std::uint64_t session_id) const;
  std::vector<SessionRecord> list_sessions() const;
  proto::CommunitySnapshot community_snapshot(const LiveSession& session) const;
  proto::AccessSummary access_summary() const;

  // ---- Delivery and fan-out (delivery.cc) ----
  // Numbers the event for the session and queues it; a session whose counter would overflow
  // is cut instead.
  void send_event_to_session(std::uint64_t session_id,
                             const std::shared_ptr<const proto::EncodedEvent>& event);
  void send_event_to_session(std::uint64_t session_id, proto::SessionEvent event);
  void broadcast(const proto::CommunityEvent& event);
  void send_to_room(const core::RoomId& room_id, const decltype(proto::RoomEvent::event)& event);
  // The room's members' sessions, in member order; valid until either table changes.
  const std::vector<LiveSession*>& recipients_of(const LiveRoom& room);
  // An item for an open session: handed to its shard with the other items of the stretch.
  void send_to_session(const LiveSession& session, OutboundItem item);
  void send_event(LiveSession& session, const std::shared_ptr<const proto::EncodedEvent>& event);
  ShardHandoff& handoff_for(const OutgoingLane& lane);
  std::size_t shard_index(const boost::asio::any_io_executor& shard);
  void hand_off();
  // Lets the lane of an ended session go on its shard, after what was handed off before.
  void retire_lane(std::shared_ptr<const OutgoingLane> lane);
  // While one lives, what the loop sends waits and leaves at its end as one batch per shard.
  class Stretch;

  // ---- Rooms and presence (presence.cc) ----
  proto::Outcome<core::RoomId> join_room(std::uint64_t session_id, const core::RoomId& room_id);
  proto::Outcome<core::RoomId> leave_room(std::uint64_t session_id);
  proto::Outcome<proto::Done> change_nickname(std::uint64_t session_id, std::string text);
  void set_self_muted(std::uint64_t session_id, bool muted);
  proto::Outcome<proto::ScreenShare> start_screen_share(std::uint64_t session_id);
  proto::Outcome<proto::Done> stop_screen_share(std::uint64_t session_id,
                                                const core::ScreenShareInstanceId& instance_id);
  void stop_device_screen_share(const core::RoomId& room_id, const core::DeviceId& device,
                                const std::optional<core::ScreenShareInstanceId>& instance_id);
  proto::Outcome<proto::Done> set_room_message(std::uint64_t session_id, std::string text);
  proto::Outcome<proto::Done> clear_room_message(std::uint64_t session_id);
  proto::Outcome<proto::Done> move_member(const core::DeviceId& actor, const core::DeviceId& target,
                                          const std::optional<core::RoomId>& destination);
  proto::event::RoomDetails room_details(const core::RoomId& room_id) const;
  // Catalog changes as the live rooms take them.
  void add_room(const RoomRecord& record);
  void update_room(const RoomRecord& record);
  void remove_room(const core::RoomId& room_id);
  std::vector<RoomRecord> list_rooms() const;

  // ---- Restoring and refreshing from the store (restore.cc) ----
  std::optional<AccessSnapshot> access_snapshot() const;
  void replace_roles(const AccessSnapshot& snapshot);
  void apply_invite_claim(const core::DeviceId& device, const ClaimedInvite& invite);

  // ---- Privileged client commands (privileged.cc) ----
  boost::asio::awaitable<void> privileged_command(std::uint64_t connection_id,
                                                  std::uint64_t session_id,
                                                  std::uint64_t request_id,
                                                  core::ClientCommand command,
                                                  core::DeviceId actor);
  boost::asio::awaitable<proto::CommandReply> privileged_room_command(
      const core::ClientCommand& command, const core::DeviceId& actor);
  boost::asio::awaitable<proto::CommandReply> privileged_access_command(
      core::ClientCommand command, const core::DeviceId& actor);

  // ---- The operator's commands (management_commands.cc) ----
  boost::asio::awaitable<ManagementResult> management_command(Command command);
  boost::asio::awaitable<ManagementResult> management_room_command(Command command);
  boost::asio::awaitable<ManagementResult> management_access_command(Command command);

  // ---- Creation and the published device set (coordinator.cc) ----
  void publish_devices();
  bool is_personal() const { return std::holds_alternative<core::RoomId>(layout_); }
  bool catalog_is_managed() const;

  // Settings: from the configuration; the first two change by update_settings.
  std::optional<std::uint64_t> max_connected_devices_;
  std::optional<std::string> community_name_;
  std::string host_version_;
  proto::RoomLayout layout_;  // which room commands are possible
  // The live state.
  SessionTable sessions_;
  LiveRooms rooms_;
  std::map<core::DeviceId, core::RoleId> roles_;
  AccessFlags access_flags_;
  // Ties to the rest of the process.
  DeviceSetSender device_publisher_;
  std::uint64_t published_sessions_stamp_ = 0;  // the session table the published set is of
  std::optional<InboxSender> own_sender_;       // handed out by handle(); let go when run starts
  InboxReceiver inbox_;
  std::shared_ptr<StateStore> store_;
  // The connections' shards seen so far, and what waits for each (same index).
  std::vector<boost::asio::any_io_executor> shards_;
  std::vector<ShardHandoff> staged_;
  int stretch_depth_ = 0;
  // Room events' recipients (recipients_of), good for the two tables' stamps.
  struct RoomRecipients {
    std::uint64_t rooms_stamp = 0;
    std::uint64_t sessions_stamp = 0;
    std::map<core::RoomId, std::vector<LiveSession*>> by_room;
  };
  RoomRecipients recipients_;
};

}  // namespace vorn::coordinator
