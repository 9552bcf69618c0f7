// What passes between the control connections, the management side and the coordinator's
// run loop: the connection's link (span, outgoing queue, terminal-reason slot, token), the
// items of a connection's outgoing queue, the requests of the coordinator's inbox and the
// cloneable handle that sends them. Every type here may be used from any task; the queues,
// watched values and tokens inside are thread-safe.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/watch.h"
#include "vorn/coordinator/management.h"
#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

inline constexpr std::size_t kInboxCapacity = 64;
// What a connection's outgoing queue may hold: what a slow client may cost, in bytes.
inline constexpr std::size_t kOutgoingBudget = 4 << 20;

// The endpoint public keys of every device with a live session, in byte order.
using DeviceKey = std::array<std::uint8_t, 32>;
using DeviceKeySet = std::set<DeviceKey>;
using DeviceSetReceiver = platform::runtime::WatchReceiver<DeviceKeySet>;
using DeviceSetSender = platform::runtime::WatchSender<DeviceKeySet>;

// One item of a connection's outgoing queue, written by the connection task in queue order.
// Small, so that what a queue moves per item is a few words: the rare whole message is boxed.
struct OutboundItem {
  struct Message {
    explicit Message(proto::ServerMessage m)
        : message(std::make_unique<proto::ServerMessage>(std::move(m))) {}
    std::unique_ptr<proto::ServerMessage> message;
  };
  // An event numbered for this session around bytes encoded once for all its recipients.
  struct Event {
    std::uint64_t sequence = 0;
    std::shared_ptr<const proto::EncodedEvent> event;
  };
  // The accepted opening and the new session's id (kept by the connection, never sent).
  struct OpenedReply {
    std::unique_ptr<proto::SessionOpened> opened;
    std::uint64_t session_id = 0;
  };
  // The connection stops once it has written what precedes this.
  struct Finish {};

  std::variant<Message, Event, OpenedReply, Finish> value;
};

using OutgoingSender = platform::runtime::Sender<OutboundItem>;
using OutgoingReceiver = platform::runtime::Receiver<OutboundItem>;

// About what an item costs while it waits in a queue.
std::size_t outbound_weight(const OutboundItem& item);
// A connection's outgoing queue, bounded by the weight of what it holds: bursts to a client
// that reads pass, a client that stops reading is cut once its queue holds `budget`.
std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(
    std::size_t budget = kOutgoingBudget);
// The reason the coordinator ended the session; the connection sends `Closed` with it.
using TerminalReason = std::optional<proto::SessionEndReason>;
using TerminalSender = platform::runtime::WatchSender<TerminalReason>;
using TerminalReceiver = platform::runtime::WatchReceiver<TerminalReason>;

// A way into the connection's control stream that its shard may take instead of the queue.
// The connection task holds it open only while it waits with nothing queued, so what goes
// through it leaves in the order the queue would have given, without a lock, a queue or a
// wake-up on the way. Used only on the connection's shard.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // Writes the event's frames into the stream now. False when the way is shut, the session
  // has its terminal reason, or the stream cannot take the frames without waiting; the event
  // then goes through the queue.
  virtual bool write_event(const proto::EncodedEvent& event, std::uint64_t sequence) = 0;
  // Shuts the way until the task has taken what reached the queue meanwhile.
  virtual void shut() = 0;
};

// Handed over by the connection task with its opening; the session keeps clones of all four.
struct ConnectionLink {
  platform::log::Span span;
  OutgoingSender outgoing;
  TerminalSender terminal;
  platform::runtime::CancellationToken cancel;
  // The executor the connection task runs on (its endpoint shard): what the session is sent
  // is handed there, one batch per shard. Empty: items go straight into the queue.
  boost::asio::any_io_executor shard = {};
  // The stream's direct way for the shard's hand-offs; null: always the queue.
  std::shared_ptr<DirectWriter> direct = {};
};

// The items of the coordinator's inbox. Only the first two carry a reply slot; connections are
// answered through their outgoing queues.
struct CoordinatorRequest {
  struct Management {
    Command command;
    platform::runtime::OneshotSender<ManagementResult> reply;
  };
  struct UpdateSettings {
    std::optional<std::uint64_t> max_connected_devices;  // nonzero when present
    std::optional<std::string> name;
    platform::runtime::OneshotSender<std::monostate> reply;
  };
  struct OpenSession {
    core::SessionOpening opening;
    std::uint64_t connection_id = 0;
    core::DeviceId device_id;
    ConnectionLink link;
  };
  struct Session {
    std::uint64_t connection_id = 0;
    std::uint64_t session_id = 0;
    core::SessionAction action;
  };
  struct ProtocolViolation {
    std::uint64_t connection_id = 0;
  };
  struct Disconnected {
    std::uint64_t connection_id = 0;
  };

  std::variant<Management, UpdateSettings, OpenSession, Session, ProtocolViolation, Disconnected>
      value;
};

using InboxSender = platform::runtime::Sender<CoordinatorRequest>;
using InboxReceiver = platform::runtime::Receiver<CoordinatorRequest>;

// The cloneable sending side of the coordinator's inbox; each copy is one more sender. A send
// waits while 64 requests are pending.
class CoordinatorHandle {
 public:
  explicit CoordinatorHandle(InboxSender inbox) : inbox_(std::move(inbox)) {}

  // The command's answer; Unavailable when the coordinator is gone or drops the request.
  boost::asio::awaitable<ManagementResult> manage(Command command) const;

  // Applies a new community name and device limit (an absent value clears the setting).
  // Refuses an invalid name or a zero limit without sending: Access InvalidSettings.
  boost::asio::awaitable<tl::expected<void, ManagementError>> update_settings(
      std::optional<std::string> name, std::optional<std::uint64_t> max_connected_devices) const;
  // The same operation under the name the reload uses.
  boost::asio::awaitable<tl::expected<void, ManagementError>> reconfigure(
      std::optional<std::string> name, std::optional<std::uint64_t> max_connected_devices) const {
    return update_settings(std::move(name), std::move(max_connected_devices));
  }

  // Hands the opening over; when the coordinator is gone the request comes back, so the
  // connection can reject the opening itself.
  boost::asio::awaitable<tl::expected<void, CoordinatorRequest::OpenSession>> open_session(
      core::SessionOpening opening, std::uint64_t connection_id, core::DeviceId device_id,
      ConnectionLink link) const;
  // The three below ignore a coordinator that is gone.
  boost::asio::awaitable<void> session_action(std::uint64_t connection_id, std::uint64_t session_id,
                                              core::SessionAction action) const;
  boost::asio::awaitable<void> protocol_violation(std::uint64_t connection_id) const;
  boost::asio::awaitable<void> disconnected(std::uint64_t connection_id) const;

  // True once the coordinator's inbox is gone.
  bool is_closed() const { return inbox_.is_closed(); }

 private:
  InboxSender inbox_;
};

}  // namespace vorn::coordinator
