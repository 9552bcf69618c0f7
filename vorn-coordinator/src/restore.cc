// The live state from the state store: the rooms of a managed catalog, the roles and the
// access flags at start, and the roles and flags again after each change to them in the store.
#include <utility>

#include "coordinator_internal.h"
#include "vorn/coordinator/audit.h"
#include "vorn/coordinator/rooms.h"

namespace vorn::coordinator {

// Loads what the live state needs and adopts the store last, so a failed read returns before
// store_ is set. The rooms may already have been replaced when the access read fails. An unmanaged
// catalog keeps the rooms it has.
tl::expected<void, ManagementError> Coordinator::restore(std::shared_ptr<StateStore> store) {
  if (catalog_is_managed()) {
    auto stored = managed_rooms(*store);
    if (!stored) return tl::unexpected(ManagementError(stored.error()));
    std::vector<LiveRoom> rooms;
    for (const auto& record : *stored) {
      StoredRoom room = stored_room(record);
      rooms.push_back(LiveRoom{std::move(room.name), room.room_id, record.max_members, {}, {}, {}});
    }
    rooms_ = LiveRooms(std::move(rooms));
  }
  auto snapshot = coordinator::access_snapshot(*store);
  if (!snapshot) return tl::unexpected(ManagementError(snapshot.error()));
  replace_roles(*snapshot);
  store_ = std::move(store);
  return {};
}

// An empty result means either that no store is set or that reading it failed; callers cannot tell
// which.
std::optional<AccessSnapshot> Coordinator::access_snapshot() const {
  if (!store_) return std::nullopt;
  auto snapshot = coordinator::access_snapshot(*store_);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// Builds the new map aside and then swaps it in whole, so a device missing from the snapshot loses
// its live role.
void Coordinator::replace_roles(const AccessSnapshot& snapshot) {
  std::map<core::DeviceId, core::RoleId> roles;
  for (const auto& record : snapshot.roles) {
    auto device = core::DeviceId::parse(record.device_id);
    // An unreadable device ID only skips its entry, but an unreadable role ID counts as a broken
    // invariant.
    if (!device) continue;
    auto role = core::RoleId::parse(record.role_id);
    if (!role) invariant_broken("stored role ID validated");
    roles.insert_or_assign(*device, std::move(*role));
  }
  roles_ = std::move(roles);
  access_flags_ = AccessFlags{snapshot.bootstrap_available, snapshot.mode,
                              snapshot.password_enabled, snapshot.invites_enabled};
}

void Coordinator::apply_invite_claim(const core::DeviceId& device, const ClaimedInvite& invite) {
  audit_claim_invite(device, invite);
  // If the snapshot cannot be read, the old roles and flags stay, yet the change is still
  // broadcast.
  if (auto snapshot = access_snapshot()) replace_roles(*snapshot);
  broadcast(proto::event::RoleChanged{
      device, invite.role == Role::moderator ? core::RoleId::moderator() : core::RoleId::admin()});
}

}  // namespace vorn::coordinator
