// The operator's commands: listings answered from the live state, catalog and access changes
// run on the pool for blocking work against the state store, then what the live sessions see
// of them (role and access events, sessions whose device lost its admission).
#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "coordinator_internal.h"
#include "platform/runtime/blocking.h"
#include "vorn/coordinator/audit.h"
#include "vorn/coordinator/rooms.h"

namespace vorn::coordinator {

namespace {

namespace rt = platform::runtime;

// Rewraps a store error as a ManagementError and moves the value out of the result. It
// dereferences the result, so it fits value-carrying results only; void ones go through done.
template <class T>
tl::expected<T, ManagementError> access_result(tl::expected<T, AccessError> result) {
  if (!result) return tl::unexpected(ManagementError(result.error()));
  return std::move(*result);
}

// For store calls with nothing to return: success becomes Reply::Done, and an error is wrapped the
// same way as in access_result.
ManagementResult done(tl::expected<void, AccessError> result) {
  if (!result) return tl::unexpected(ManagementError(result.error()));
  return Reply(Reply::Done{});
}

// The id is moved across, while the token is built anew as a platform SecretString from a copy of
// its exposed text.
ManagementResult invite_reply(tl::expected<CreatedInvite, AccessError> created) {
  if (!created) return tl::unexpected(ManagementError(created.error()));
  return Reply(Reply::Invite{std::move(created->id),
                             platform::crypto::SecretString(std::string(created->token.expose()))});
}

// Picks the branch in Coordinator::management_command. management_room_command treats whatever is
// neither a create nor an edit as a delete, so a kind added here needs its own branch there.
bool is_room_command(const Command& command) {
  return command.is<Command::CreateRoom>() || command.is<Command::EditRoom>() ||
         command.is<Command::DeleteRoom>();
}

// A device may keep its session while it has a device record or a role.
bool admitted(const AccessSnapshot& snapshot, const std::string& device) {
  // The device is compared as text, in the form DeviceId::to_text gives. Either search is enough:
  // a device listed only among the roles still passes.
  return std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                     [&](const DeviceRecord& record) { return record.device_id == device; }) ||
         std::any_of(snapshot.roles.begin(), snapshot.roles.end(),
                     [&](const RoleRecord& record) { return record.device_id == device; });
}

}  // namespace

// Runs one command synchronously against the store and touches no live state, which lets
// management_access_command run it on the pool. The caller applies the effects on roles and
// sessions once this has succeeded.
ManagementResult execute_management_command(StateStore& store, const Command& command) {
  return std::visit(
      [&](const auto& c) -> ManagementResult {
        using T = std::decay_t<decltype(c)>;
        // The branch is chosen at compile time for each command type. A new type without a branch
        // still compiles and ends in the last else, answering unsupported.
        if constexpr (std::is_same_v<T, Command::Snapshot>) {
          auto snapshot = access_result(access_snapshot(store));
          if (!snapshot) return tl::unexpected(snapshot.error());
          return Reply(Reply::Snapshot{std::move(*snapshot)});
        } else if constexpr (std::is_same_v<T, Command::Configure>) {
          return done(configure_access(store, c.policy));
        } else if constexpr (std::is_same_v<T, Command::UpdatePolicy>) {
          // With a password change the whole policy is stored, as for Configure. Otherwise only
          // the mode and the invite switch are handed over, so a password carried in c.policy goes
          // unused.
          if (c.change_password) return done(configure_access(store, c.policy));
          return done(update_policy(store, c.policy.mode, c.policy.invites_enabled));
        } else if constexpr (std::is_same_v<T, Command::CreateInvite>) {
          return invite_reply(create_invite(store, c.limits, c.role));
        } else if constexpr (std::is_same_v<T, Command::StandingInvite>) {
          return invite_reply(standing_invite(store, c.key));
        } else if constexpr (std::is_same_v<T, Command::RevokeInvite>) {
          // The id was checked when read; one that is no id names no invitation.
          auto id = core::parse_invite_id(c.id);
          if (!id) return done(tl::unexpected(AccessError::InvalidInvite));
          return done(revoke_invites(store, *id));
        } else if constexpr (std::is_same_v<T, Command::RevokeAllInvites>) {
          // RevokeInvite passes one id to the same function; the empty optional stands for all
          // invitations.
          return done(revoke_invites(store, std::nullopt));
        } else if constexpr (std::is_same_v<T, Command::EnrollDevice>) {
          // and_then calls the store only when the id parses. A parse failure is already an
          // AccessError, so it passes through done like a store failure.
          return done(parse_device_id(c.device_id).and_then([&](const core::DeviceId& device) {
            return enroll_device(store, device);
          }));
        } else if constexpr (std::is_same_v<T, Command::RevokeDevice>) {
          return done(parse_device_id(c.device_id).and_then([&](const core::DeviceId& device) {
            return revoke_device(store, device);
          }));
        } else if constexpr (std::is_same_v<T, Command::RevokeAllDevices>) {
          return done(revoke_all_devices(store));
        } else if constexpr (std::is_same_v<T, Command::SetRole>) {
          return done(parse_device_id(c.device_id).and_then([&](const core::DeviceId& device) {
            return set_role(store, device, c.role);
          }));
        } else if constexpr (std::is_same_v<T, Command::ListSessions>) {
          // The store knows nothing of live sessions. Coordinator::management_command answers this
          // one itself, before it would get here.
          return tl::unexpected(ManagementError::unavailable());
        } else {
          // Listings and catalog changes are the run loop's.
          return tl::unexpected(ManagementError::unsupported());
        }
      },
      command.value);
}

boost::asio::awaitable<ManagementResult> Coordinator::management_command(Command command) {
  // Must be built first, because the branches below move the command away. An empty record means
  // the command is not audited.
  auto record = audit_record_for_command(command);
  ManagementResult result;
  if (command.is<Command::ListSessions>()) {
    // Both listings read live state directly, with no store access and no suspension.
    result = Reply(Reply::Sessions{list_sessions()});
  } else if (command.is<Command::ListRooms>()) {
    result = Reply(Reply::Rooms{list_rooms()});
  } else if (is_room_command(command)) {
    result = co_await management_room_command(std::move(command));
  } else {
    result = co_await management_access_command(std::move(command));
  }
  // Successes and failures are both audited, since the result carries either one.
  if (record) emit_management_audit(*record, result);
  co_return result;
}

boost::asio::awaitable<ManagementResult> Coordinator::management_room_command(Command command) {
  // Tested before the store, so an unmanaged catalog answers unsupported even when there is no
  // store either.
  if (!catalog_is_managed()) co_return tl::unexpected(ManagementError::unsupported());
  if (!store_) co_return tl::unexpected(ManagementError::unavailable());
  // The kind is noted now because the command moves into the job, yet it decides the live change
  // after the job is done.
  const bool creating = command.is<Command::CreateRoom>();
  const bool editing = command.is<Command::EditRoom>();
  // A named job: g++ 12 destroys the init-captures of a lambda temporary inside a co_await
  // expression twice.
  auto job = [store = store_,
              command = std::move(command)]() -> tl::expected<RoomRecord, RoomError> {
    // Left empty: an operator command has no device behind it, unlike privileged_room_command,
    // which passes the client's device as the actor.
    const std::optional<Actor> operator_actor;
    if (const auto* create = command.get_if<Command::CreateRoom>()) {
      return create_room(*store, operator_actor, create->settings);
    }
    // Another spelling of a room id names no room.
    if (const auto* edit = command.get_if<Command::EditRoom>()) {
      auto room_id = canonical_room_id(edit->room_id);
      if (!room_id) return tl::unexpected(RoomError::NotFound);
      return edit_room(*store, operator_actor, *room_id, edit->settings);
    }
    // Dereferenced without a test, because is_room_command admits three kinds and the other two
    // have returned above.
    auto room_id = canonical_room_id(command.get_if<Command::DeleteRoom>()->room_id);
    if (!room_id) return tl::unexpected(RoomError::NotFound);
    return delete_room(*store, operator_actor, *room_id);
  };
  auto changed = co_await rt::spawn_blocking(std::move(job));
  // There are two layers of failure. The outer one means the job gave no result and is reported as
  // a storage error; the inner one is the room error from the job. Neither changes the live rooms.
  if (!changed) co_return tl::unexpected(ManagementError(RoomError::Storage));
  if (!*changed) co_return tl::unexpected(ManagementError(changed->error()));
  RoomRecord record = std::move(**changed);
  auto room_id = core::RoomId::parse(record.room_id);
  if (!room_id) invariant_broken("stored room ID was validated");
  if (creating) {
    // The store has accepted the change, so the live rooms follow and clients are told. The record
    // is moved into the reply only after add_room has read it.
    add_room(record);
    co_return Reply(Reply::Room{std::move(record)});
  }
  if (editing) {
    update_room(record);
    co_return Reply(Reply::Room{std::move(record)});
  }
  remove_room(*room_id);
  co_return Reply(Reply::RoomId{room_id->to_text()});
}

boost::asio::awaitable<ManagementResult> Coordinator::management_access_command(Command command) {
  if (!store_) co_return tl::unexpected(ManagementError::unavailable());
  // A copy, not a reference, since replace_roles changes the live roles and the old ones are
  // needed for the comparison below.
  const auto roles_before = roles_;
  const AccessFlags flags_before = access_flags_;
  const bool policy = command.is<Command::Configure>() || command.is<Command::UpdatePolicy>();
  const bool revoke_all = command.is<Command::RevokeAllDevices>();
  std::optional<std::string> revoked;
  if (const auto* revoke = command.get_if<Command::RevokeDevice>()) revoked = revoke->device_id;

  // A named job: g++ 12 destroys the init-captures of a lambda temporary inside a co_await
  // expression twice.
  auto job = [store = store_, command = std::move(command)]() {
    return execute_management_command(*store, command);
  };
  auto executed = co_await rt::spawn_blocking(std::move(job));
  if (!executed) co_return tl::unexpected(ManagementError(AccessError::Storage));
  // A failed command stops here, so it causes no events and ends no sessions.
  if (!*executed) co_return std::move(*executed);

  if (auto snapshot = access_snapshot()) replace_roles(*snapshot);

  // The union of both sides is needed to see losses as well as gains. If A had a role before and
  // only B has one now, the set holds A and B: A is announced with no role, B with its new one.
  std::set<core::DeviceId> with_roles;
  for (const auto& [device, role] : roles_before) with_roles.insert(device);
  for (const auto& [device, role] : roles_) with_roles.insert(device);
  for (const auto& device : with_roles) {
    auto before = roles_before.find(device);
    auto after = roles_.find(device);
    const bool had = before != roles_before.end();
    const bool has = after != roles_.end();
    // Skips devices whose role is unchanged. Testing had first keeps the end iterators from being
    // dereferenced.
    if (had == has && (!had || before->second == after->second)) continue;
    broadcast(proto::event::RoleChanged{
        device, has ? std::optional<core::RoleId>(after->second) : std::nullopt});
  }
  // Only these three values count as a change clients should hear of. Replacing one password by
  // another leaves password_enabled true, so by itself it sends no AccessChanged.
  const auto summary = [](const AccessFlags& f) {
    return std::tuple(f.mode, f.password_enabled, f.invites_enabled);
  };
  if (policy && summary(flags_before) != summary(access_flags_)) {
    broadcast(proto::event::AccessChanged{access_summary()});
  }

  const auto after = access_snapshot();
  // Collected first and ended in a second loop, so that no session is ended while sessions_ is
  // being iterated.
  std::vector<std::uint64_t> ending;
  for (const auto& [id, session] : sessions_) {
    const std::string device = session.device_id.to_text();
    bool end = false;
    if (revoked) {
      end = device == *revoked;
    } else if (revoke_all) {
      // Without a snapshot this ends every session, while the policy branch below then ends none.
      end = !after || !admitted(*after, device);
    } else if (policy) {
      // A policy change ends sessions only if the mode is now Protected, and then only for devices
      // with neither a record nor a role.
      end = after && after->mode == AccessMode::Protected && !admitted(*after, device);
    }
    if (end) ending.push_back(session.connection_id);
  }
  for (std::uint64_t connection_id : ending) {
    end_session(connection_id, proto::SessionEndReason::AccessRevoked);
  }
  publish_devices();
  co_return std::move(*executed);
}

}  // namespace vorn::coordinator
