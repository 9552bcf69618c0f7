// Privileged client commands: room catalog changes and access changes run on the pool for
// blocking work, where the caller's role is tested under the state lock; moving a member runs
// against the runtime roles. Each is audited (but ListInvites) before its reply is sent. Also
// the error reply of each privileged command kind.
#include <utility>

#include "coordinator_internal.h"
#include "platform/runtime/blocking.h"
#include "vorn/coordinator/audit.h"
#include "vorn/coordinator/rooms.h"

namespace vorn::coordinator {

namespace {

namespace rt = platform::runtime;
namespace reply = proto::reply;
using C = core::ClientCommand;
using proto::CommandError;

// There is no default case, so a compiler can warn when an enumerator is added. Storage leaves the
// switch and becomes ServerUnavailable, which tells the client nothing about the cause.
CommandError command_error(AccessCommandError error) {
  switch (error) {
    case AccessCommandError::PermissionDenied:
      return CommandError::PermissionDenied;
    case AccessCommandError::InvalidBootstrap:
      return CommandError::InvalidBootstrap;
    case AccessCommandError::LastAdmin:
      return CommandError::LastAdmin;
    case AccessCommandError::InvalidTarget:
      return CommandError::InvalidTarget;
    case AccessCommandError::Storage:
      break;
  }
  return CommandError::ServerUnavailable;
}

// The room counterpart, built the same way. Overloading on the error type lets callers use one
// name for both.
CommandError command_error(RoomError error) {
  switch (error) {
    case RoomError::PermissionDenied:
      return CommandError::PermissionDenied;
    case RoomError::InvalidName:
      return CommandError::InvalidRoomName;
    case RoomError::NotFound:
      return CommandError::RoomNotFound;
    case RoomError::Storage:
      break;
  }
  return CommandError::ServerUnavailable;
}

// What a successful access job reports back to the loop.
struct AccessDone {
  // Held back until the loop has updated the live roles and sent the events.
  proto::CommandReply reply;
  // A device whose role changed, and its new role (none: cleared).
  std::optional<std::pair<core::DeviceId, std::optional<core::RoleId>>> role_change;
  // Set by RemoveDevice alone, which leaves role_change empty. The loop announces this device as
  // having no role and ends its session.
  std::optional<core::DeviceId> removed;
};

// The job answers with the command error itself: the personal layout's Unsupported has no
// access error to travel as.
using AccessJobResult = tl::expected<AccessDone, CommandError>;

// Turns a store result into one carrying a CommandError, so that each branch of run_access_job can
// pass the error straight on.
template <class T>
tl::expected<T, CommandError> mapped(tl::expected<T, AccessCommandError> result) {
  if (!result) return tl::unexpected(command_error(result.error()));
  // A void result has no value to move, so the other branch must not be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The returned optional always holds a value, which is why callers dereference it untested. Its
// type lets RemoveDevice assign it directly to an optional field.
std::optional<core::InviteId> stored_invite_id(const std::string& text) {
  auto id = core::parse_invite_id(text);
  // Invitation ids were validated when they were stored.
  if (!id) invariant_broken("stored invite ID was validated");
  return id;
}

// Runs on the pool and works only on the store and its arguments. Live changes are not made here
// but described in AccessDone, for privileged_access_command to apply on the loop.
AccessJobResult run_access_job(StateStore& store, const core::DeviceId& actor_id, const C& command,
                               bool personal) {
  const Actor actor{actor_id};
  return std::visit(
      [&](const auto& c) -> AccessJobResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::ClaimAdmin>) {
          // Of the access commands only ClaimAdmin and SetRole are refused in the personal layout,
          // before the store is touched.
          if (personal) return tl::unexpected(CommandError::Unsupported);
          if (auto done = mapped(claim_admin(store, actor, c.secret)); !done) {
            return tl::unexpected(done.error());
          }
          // The command names no role: a successful claim makes the caller itself an admin.
          return AccessDone{reply::ClaimAdmin{proto::Done{}},
                            std::pair(actor_id, std::optional(core::RoleId::admin())),
                            {}};
        } else if constexpr (std::is_same_v<T, C::SetRole>) {
          if (personal) return tl::unexpected(CommandError::Unsupported);
          if (auto done = mapped(set_role_checked(store, actor, c.device_id, c.role)); !done) {
            return tl::unexpected(done.error());
          }
          // The role is passed on as requested; an empty one reports that the role was cleared.
          return AccessDone{reply::SetRole{proto::Done{}}, std::pair(c.device_id, c.role), {}};
        } else if constexpr (std::is_same_v<T, C::RemoveDevice>) {
          auto removed = mapped(remove_device(store, actor, c.device_id));
          if (!removed) return tl::unexpected(removed.error());
          proto::DeviceRemoved result;
          // Removing a device may revoke an invitation along with it. The first dereference
          // reaches the optional id, the second its text; with no id, revoked_invite stays empty.
          if (*removed) result.revoked_invite = stored_invite_id(**removed);
          return AccessDone{reply::RemoveDevice{std::move(result)}, {}, c.device_id};
        } else if constexpr (std::is_same_v<T, C::CreateInvite>) {
          // The client sets only the expiry and the number of claims. No role is passed, whereas
          // the operator's CreateInvite passes one.
          auto created =
              mapped(create_member_invite_checked(store, actor, Wire{c.expires_at, c.max_claims}));
          if (!created) return tl::unexpected(created.error());
          auto id = stored_invite_id(created->id);
          return AccessDone{
              reply::CreateInvite{proto::InviteCreated{std::move(*id), std::move(created->token)}},
              {},
              {}};
        } else if constexpr (std::is_same_v<T, C::ListInvites>) {
          auto listed = mapped(list_invites_checked(store, actor));
          if (!listed) return tl::unexpected(listed.error());
          std::vector<proto::Invite> invites;
          for (const auto& record : *listed) {
            // A listing holds ids, times and claim counts but no token; among these replies only
            // that of CreateInvite carries it.
            invites.push_back(proto::Invite{*stored_invite_id(record.id), record.created_at,
                                            record.expires_at, record.max_claims, record.claims});
          }
          return AccessDone{reply::ListInvites{std::move(invites)}, {}, {}};
        } else if constexpr (std::is_same_v<T, C::RevokeInvite>) {
          if (auto done = mapped(revoke_invite_checked(store, actor, c.id)); !done) {
            return tl::unexpected(done.error());
          }
          return AccessDone{reply::RevokeInvite{proto::Done{}}, {}, {}};
        } else if constexpr (std::is_same_v<T, C::RevokeAllInvites>) {
          // The same store function as for RevokeInvite, with no id meaning all of them.
          if (auto done = mapped(revoke_invite_checked(store, actor, std::nullopt)); !done) {
            return tl::unexpected(done.error());
          }
          return AccessDone{reply::RevokeAllInvites{proto::Done{}}, {}, {}};
        } else {
          // privileged_command takes room commands and MoveMember out beforehand, so getting here
          // is a programming error rather than something to answer the client with.
          invariant_broken("internal error: entered unreachable code");
        }
      },
      command.value);
}

// Routes commands in privileged_command. privileged_room_command handles just these three kinds
// and takes the last for granted, so the two must change together.
bool is_room_command(const C& command) {
  return std::holds_alternative<C::CreateRoom>(command.value) ||
         std::holds_alternative<C::EditRoom>(command.value) ||
         std::holds_alternative<C::DeleteRoom>(command.value);
}

}  // namespace

// The arguments are taken by value because the coroutine may suspend, and they must outlive the
// caller's own copies. Ids are kept rather than a session reference, since the session may end
// while a job runs.
boost::asio::awaitable<void> Coordinator::privileged_command(std::uint64_t connection_id,
                                                             std::uint64_t session_id,
                                                             std::uint64_t request_id,
                                                             core::ClientCommand command,
                                                             core::DeviceId actor) {
  // Made before anything runs, so a refusal is audited with the same subject.
  auto record = audit_record_for_control_command(command);
  // Only a starting value; each branch below replaces it.
  proto::CommandReply result = reply::MoveMember{proto::Done{}};
  if (is_room_command(command)) {
    // Passed by reference, which holds because this coroutine keeps both values in its frame until
    // the awaited one has finished.
    result = co_await privileged_room_command(command, actor);
  } else if (const auto* move = std::get_if<C::MoveMember>(&command.value)) {
    // Needs no job: the move touches live state only, so it runs right here on the loop.
    result = reply::MoveMember{move_member(actor, move->device_id, move->destination)};
  } else {
    result = co_await privileged_access_command(command, actor);
  }
  // Must come before the reply, which moves the result away.
  if (record) emit_control_audit(*record, actor, result);
  // The session may be gone by now, for example when a device has removed itself and its session
  // was ended on the way here.
  reply_to_session(connection_id, session_id, request_id, std::move(result));
}

// Follows the steps of management_room_command, but passes the client as the actor so that its
// role is tested with the change. Errors are returned in the reply type of the command.
boost::asio::awaitable<proto::CommandReply> Coordinator::privileged_room_command(
    const core::ClientCommand& command, const core::DeviceId& actor) {
  if (!catalog_is_managed()) {
    co_return room_command_error_reply(command, CommandError::Unsupported);
  }
  if (!store_) co_return room_command_error_reply(command, CommandError::ServerUnavailable);
  // A named job: g++ 12 destroys the init-captures of a lambda temporary inside a co_await
  // expression twice.
  auto job = [store = store_, actor = std::optional(Actor{actor}),
              command]() -> tl::expected<RoomRecord, RoomError> {
    // The job works on its own copy of the command, because the original is still needed for the
    // reply. The room ids are already typed, so the canonical spelling step of the operator's path
    // is not needed.
    if (const auto* create = std::get_if<C::CreateRoom>(&command.value)) {
      return create_room(*store, actor, RoomSettings{create->name, create->max_members});
    }
    if (const auto* edit = std::get_if<C::EditRoom>(&command.value)) {
      return edit_room(*store, actor, edit->room_id, RoomSettings{edit->name, edit->max_members});
    }
    const auto& remove = std::get<C::DeleteRoom>(command.value);
    return delete_room(*store, actor, remove.room_id);
  };
  auto changed = co_await rt::spawn_blocking(std::move(job));
  // The outer failure means the job gave no result, the inner one that the store refused. Either
  // way the live rooms stay as they were.
  if (!changed) co_return room_command_error_reply(command, CommandError::ServerUnavailable);
  if (!*changed) co_return room_command_error_reply(command, command_error(changed->error()));
  // Refers into changed, which stays alive until the coroutine returns.
  const RoomRecord& record = **changed;
  auto room_id = core::RoomId::parse(record.room_id);
  if (!room_id) invariant_broken("stored room ID was validated");
  if (std::holds_alternative<C::CreateRoom>(command.value)) {
    // The live change and its broadcast come before the return, so the event is issued ahead of
    // the caller's own reply.
    add_room(record);
    co_return reply::CreateRoom{*room_id};
  }
  if (std::holds_alternative<C::EditRoom>(command.value)) {
    update_room(record);
    co_return reply::EditRoom{*room_id};
  }
  remove_room(*room_id);
  co_return reply::DeleteRoom{*room_id};
}

boost::asio::awaitable<proto::CommandReply> Coordinator::privileged_access_command(
    core::ClientCommand command, const core::DeviceId& actor) {
  // A missing store is reported before the layout is looked at, so ClaimAdmin then gets
  // ServerUnavailable even in the personal layout.
  if (!store_) co_return command_error_reply(command, CommandError::ServerUnavailable);
  // A named job: g++ 12 destroys the init-captures of a lambda temporary inside a co_await
  // expression twice.
  auto access_job = [store = store_, actor, command, personal = is_personal()]() {
    return run_access_job(*store, actor, command, personal);
  };
  auto job = co_await rt::spawn_blocking(std::move(access_job));
  if (!job) co_return command_error_reply(command, CommandError::ServerUnavailable);
  // The job has already chosen the client's error, so it needs no mapping here. Nothing has been
  // announced at this point.
  if (!*job) co_return command_error_reply(command, job->error());
  AccessDone done = std::move(**job);
  // move_member tests permissions against roles_, so the live roles are refreshed before anyone is
  // told of the change.
  if (auto snapshot = access_snapshot()) replace_roles(*snapshot);
  if (done.role_change) {
    // Sent from what the job reported, without comparing old and new. Setting a role the device
    // already has is announced again, while the operator's path skips unchanged roles.
    broadcast(proto::event::RoleChanged{done.role_change->first, done.role_change->second});
  }
  if (done.removed) {
    // Sent whether or not the device had a role. If it has no session, this event is all that
    // follows.
    broadcast(proto::event::RoleChanged{*done.removed, std::nullopt});
    if (const LiveSession* session = sessions_.find_device(*done.removed)) {
      end_session(session->connection_id, proto::SessionEndReason::AccessRevoked);
    }
  }
  co_return std::move(done.reply);
}

// ---- Error replies ----

proto::CommandReply command_error_reply(const core::ClientCommand& command,
                                        proto::CommandError error) {
  // One error value that converts to the failed form of each reply type below.
  const auto failed = tl::unexpected(error);
  // Each command kind has its own reply type, so the error must be wrapped in the matching one for
  // the client to relate it to its request. A new privileged command needs a branch here, or its
  // first failure ends in the last else.
  return std::visit(
      [&](const auto& c) -> proto::CommandReply {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::CreateRoom>) {
          return reply::CreateRoom{failed};
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return reply::DeleteRoom{failed};
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return reply::EditRoom{failed};
        } else if constexpr (std::is_same_v<T, C::ClaimAdmin>) {
          return reply::ClaimAdmin{failed};
        } else if constexpr (std::is_same_v<T, C::SetRole>) {
          return reply::SetRole{failed};
        } else if constexpr (std::is_same_v<T, C::RemoveDevice>) {
          return reply::RemoveDevice{failed};
        } else if constexpr (std::is_same_v<T, C::CreateInvite>) {
          return reply::CreateInvite{failed};
        } else if constexpr (std::is_same_v<T, C::ListInvites>) {
          return reply::ListInvites{failed};
        } else if constexpr (std::is_same_v<T, C::RevokeInvite>) {
          return reply::RevokeInvite{failed};
        } else if constexpr (std::is_same_v<T, C::RevokeAllInvites>) {
          return reply::RevokeAllInvites{failed};
        } else if constexpr (std::is_same_v<T, C::MoveMember>) {
          return reply::MoveMember{failed};
        } else {
          invariant_broken("internal error: entered unreachable code");
        }
      },
      command.value);
}

// A narrower entrance for the room path: it accepts the three catalog commands and then uses the
// common mapping. Another kind means that privileged_command has routed wrongly.
proto::CommandReply room_command_error_reply(const core::ClientCommand& command,
                                             proto::CommandError error) {
  if (!std::holds_alternative<C::CreateRoom>(command.value) &&
      !std::holds_alternative<C::DeleteRoom>(command.value) &&
      !std::holds_alternative<C::EditRoom>(command.value)) {
    invariant_broken("internal error: entered unreachable code");
  }
  return command_error_reply(command, error);
}

}  // namespace vorn::coordinator
