// Creation of the live state, the inbox handle's operations and the published device set.
#include "vorn/coordinator/coordinator.h"

#include <utility>

#include "coordinator_internal.h"
#include "platform/runtime/oneshot.h"

namespace vorn::coordinator {

namespace rt = platform::runtime;

void invariant_broken(std::string_view message) { throw InvariantError(std::string(message)); }

// ---- CoordinatorHandle ----

boost::asio::awaitable<ManagementResult> CoordinatorHandle::manage(Command command) const {
  // The reply half travels inside the request while the answer half stays in this coroutine, so
  // each call waits for its own result only.
  auto [reply, answer] = rt::make_oneshot<ManagementResult>();
  // Built before the wait: g++ 12 mishandles temporaries inside a co_await expression.
  CoordinatorRequest request{CoordinatorRequest::Management{std::move(command), std::move(reply)}};
  auto sent = co_await inbox_.send(std::move(request));
  if (!sent) co_return tl::unexpected(ManagementError::unavailable());
  auto result = co_await answer.receive();
  // The request was queued but ended without an answer. The caller gets the same error as for a
  // refused send, so it cannot tell from it whether the command ever reached the queue.
  if (!result) co_return tl::unexpected(ManagementError::unavailable());
  co_return std::move(*result);
}

boost::asio::awaitable<tl::expected<void, ManagementError>> CoordinatorHandle::update_settings(
    std::optional<std::string> name, std::optional<std::uint64_t> max_connected_devices) const {
  // RoomName::check yields a value when the text breaks the rule, so has_value means a bad name.
  // An absent setting skips its test: a limit of 0 is refused here, 1 goes through, and nullopt
  // travels on unchanged. Nothing has been queued yet when this fails.
  if ((name && core::RoomName::check(*name).has_value()) ||
      (max_connected_devices && *max_connected_devices == 0)) {
    co_return tl::unexpected(ManagementError(AccessError::InvalidSettings));
  }
  auto [reply, answer] = rt::make_oneshot<std::monostate>();
  CoordinatorRequest request{
      CoordinatorRequest::UpdateSettings{max_connected_devices, std::move(name), std::move(reply)}};
  auto sent = co_await inbox_.send(std::move(request));
  if (!sent) co_return tl::unexpected(ManagementError::unavailable());
  auto result = co_await answer.receive();
  if (!result) co_return tl::unexpected(ManagementError::unavailable());
  co_return tl::expected<void, ManagementError>{};
}

// Success means only that the opening was queued, not that a session exists. On failure the caller
// gets the opening and its link back, since both were moved into the request and the link is
// needed to send a rejection.
boost::asio::awaitable<tl::expected<void, CoordinatorRequest::OpenSession>>
CoordinatorHandle::open_session(core::SessionOpening opening, std::uint64_t connection_id,
                                core::DeviceId device_id, ConnectionLink link) const {
  CoordinatorRequest request{CoordinatorRequest::OpenSession{std::move(opening), connection_id,
                                                             device_id, std::move(link)}};
  auto sent = co_await inbox_.send(std::move(request));
  if (!sent) {
    co_return tl::unexpected(
        std::get<CoordinatorRequest::OpenSession>(std::move(sent.error().item.value)));
  }
  co_return tl::expected<void, CoordinatorRequest::OpenSession>{};
}

// The result of the send is dropped here, as in the two notifications below: returning does not
// tell the connection whether the coordinator took the action.
boost::asio::awaitable<void> CoordinatorHandle::session_action(std::uint64_t connection_id,
                                                               std::uint64_t session_id,
                                                               core::SessionAction action) const {
  CoordinatorRequest request{
      CoordinatorRequest::Session{connection_id, session_id, std::move(action)}};
  co_await inbox_.send(std::move(request));
}

boost::asio::awaitable<void> CoordinatorHandle::protocol_violation(
    std::uint64_t connection_id) const {
  CoordinatorRequest request{CoordinatorRequest::ProtocolViolation{connection_id}};
  co_await inbox_.send(std::move(request));
}

boost::asio::awaitable<void> CoordinatorHandle::disconnected(std::uint64_t connection_id) const {
  CoordinatorRequest request{CoordinatorRequest::Disconnected{connection_id}};
  co_await inbox_.send(std::move(request));
}

// ---- Coordinator ----

namespace {

LiveRoom live_room(const ConfiguredRoom& room) {
  auto name = core::RoomName::parse(room.name);
  // Whoever built the configuration checked the name.
  if (!name) invariant_broken("configured room name was validated");
  return LiveRoom{std::move(*name), room.room_id, room.max_members, {}, {}, {}};
}

// Only the sending end is kept; receivers come later from authenticated_devices. The explicit move
// is needed because a structured binding is not moved from implicitly on return.
DeviceSetSender new_device_publisher() {
  auto [sender, receiver] = rt::make_watch<DeviceKeySet>(DeviceKeySet{});
  return std::move(sender);
}

}  // namespace

std::unique_ptr<Coordinator> Coordinator::create(const CoordinatorConfig& config) {
  auto [sender, receiver] = rt::make_queue<CoordinatorRequest>(kInboxCapacity);
  return std::unique_ptr<Coordinator>(
      new Coordinator(config, std::move(sender), std::move(receiver)));
}

// The layout starts as Managed and the body narrows it. A personal room stores its own id as the
// layout, a community with a room list becomes Configured, and a community without one stays
// Managed with no rooms added here.
Coordinator::Coordinator(const CoordinatorConfig& config, InboxSender sender, InboxReceiver inbox)
    : max_connected_devices_(config.max_connected_devices),
      community_name_(config.name),
      host_version_(config.host_version),
      layout_(proto::RoomCatalog::Managed),
      device_publisher_(new_device_publisher()),
      own_sender_(std::move(sender)),
      inbox_(std::move(inbox)) {
  if (const auto* personal = std::get_if<CoordinatorConfig::Personal>(&config.layout)) {
    rooms_.add(live_room(personal->room));
    layout_ = personal->room.room_id;
  } else {
    const auto& community = std::get<CoordinatorConfig::Community>(config.layout);
    if (community.rooms) {
      for (const auto& room : *community.rooms) rooms_.add(live_room(room));
      layout_ = proto::RoomCatalog::Configured;
    }
  }
}

// Passes an empty set directly instead of calling publish_devices, which would publish whatever
// the session table still holds.
Coordinator::~Coordinator() {
  // Nobody counts as authenticated once the coordinator is gone.
  publish_authenticated_devices(device_publisher_, {});
}

CoordinatorHandle Coordinator::handle() const {
  if (!own_sender_) invariant_broken("coordinator handle taken after the run loop started");
  return CoordinatorHandle(*own_sender_);
}

DeviceSetReceiver Coordinator::authenticated_devices() const {
  return device_publisher_.subscribe();
}

// False for Configured and for a personal layout, which holds a room id rather than a catalog
// kind.
bool Coordinator::catalog_is_managed() const {
  // The managed catalog lives in the state database and changes at run time.
  return layout_ == proto::RoomLayout(proto::RoomCatalog::Managed);
}

bool publish_authenticated_devices(const DeviceSetSender& publisher, DeviceKeySet set) {
  return publisher.send_if_modified([&set](DeviceKeySet& published) {
    if (published == set) return false;
    published.swap(set);
    return true;
  });
}

// Two filters keep watchers quiet: an unchanged stamp skips the work, and a rebuilt set equal to
// the published one is not sent. If a session is replaced by another for the same device, the
// stamp moves but the set compares equal.
void Coordinator::publish_devices() {
  // The set is the session table's devices: while the table stays, so does the set, and
  // building it anew for every request cost a tree of every session.
  if (published_sessions_stamp_ == sessions_.stamp()) return;
  published_sessions_stamp_ = sessions_.stamp();
  DeviceKeySet set;
  // Device ids are the keys that authenticated their connections, so every one is a key.
  for (const auto& [id, session] : sessions_) set.insert(session.device_id.bytes());
  publish_authenticated_devices(device_publisher_, std::move(set));
}

}  // namespace vorn::coordinator
