/*
 * Turns coordinator commands into audit log lines. The two audit_record functions map a command to
 * a record, or to nothing when it is not audited; the emit functions then need the command's
 * result, because an id created by the command and the outcome are known only from it. Both emit
 * paths and the invite claim end in emit_audit_event, which writes a single log entry with a fixed
 * set of fields. No state is kept between calls.
 */
#include "vorn/coordinator/audit.h"

#include <type_traits>
#include <variant>

#include "platform/log/log.h"

namespace vorn::coordinator {
namespace {

// Fills the record by position, so the arguments must follow the member order of AuditRecord. The
// last two members, room and revoked_invite, start unset; the few cases that have a value for them
// assign it afterwards.
AuditRecord action(std::string name, std::optional<std::string> subject = std::nullopt,
                   std::optional<std::string> role = std::nullopt) {
  return AuditRecord{std::move(name), std::move(subject), std::move(role), std::nullopt,
                     std::nullopt};
}

std::optional<std::string> role_text(const std::optional<Role>& role) {
  if (!role) return std::nullopt;
  return std::string(to_text(*role));
}

// Maps an absent text to the log's empty value, so it stays distinct from a present string of
// length zero.
platform::log::Value optional_field(const std::optional<std::string>& text) {
  if (!text) return platform::log::empty;
  return std::string_view(*text);
}

}  // namespace

// An actor without a device is shown as "local", which is how management commands appear in the
// log.
std::string AuditActor::display() const { return device ? device->to_text() : "local"; }

// The branch is picked at compile time per alternative. A new command type therefore compiles
// without a branch of its own and falls into the last one, where it goes unaudited.
std::optional<AuditRecord> audit_record_for_command(const Command& command) {
  using C = Command;
  return std::visit(
      [](const auto& c) -> std::optional<AuditRecord> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Configure>) {
          return action("configure_access");
        } else if constexpr (std::is_same_v<T, C::UpdatePolicy>) {
          // A policy update that changes the password is logged under the same action as
          // Configure, so the two can't be told apart by action name.
          return action(c.change_password ? "configure_access" : "update_access_policy");
        } else if constexpr (std::is_same_v<T, C::CreateInvite>) {
          return action("create_invite", std::nullopt, role_text(c.role));
        } else if constexpr (std::is_same_v<T, C::StandingInvite>) {
          return action("standing_invite");
        } else if constexpr (std::is_same_v<T, C::RevokeInvite>) {
          return action("revoke_invite", c.id);
        } else if constexpr (std::is_same_v<T, C::RevokeAllInvites>) {
          return action("revoke_all_invites");
        } else if constexpr (std::is_same_v<T, C::EnrollDevice>) {
          return action("enroll_device", c.device_id);
        } else if constexpr (std::is_same_v<T, C::RevokeDevice>) {
          return action("revoke_device", c.device_id);
        } else if constexpr (std::is_same_v<T, C::RevokeAllDevices>) {
          return action("revoke_all_devices");
        } else if constexpr (std::is_same_v<T, C::SetRole>) {
          // A missing role means the device's role is being removed, which gets its own action
          // name instead of set_role with an empty role.
          return c.role ? action("set_role", c.device_id, role_text(c.role))
                        : action("clear_role", c.device_id);
        } else if constexpr (std::is_same_v<T, C::CreateRoom>) {
          return action("create_room");
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return action("edit_room", c.room_id);
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return action("delete_room", c.room_id);
        } else {
          return std::nullopt;  // Snapshot, ListSessions, ListRooms
        }
      },
      command.value);
}

// Counterpart of audit_record_for_command for commands sent over a session. Ids are typed here and
// are converted to text. Shared operations use the same action names, but removing a device is
// "remove_device" here and "revoke_device" there.
std::optional<AuditRecord> audit_record_for_control_command(const core::ClientCommand& command) {
  using C = core::ClientCommand;
  return std::visit(
      [](const auto& c) -> std::optional<AuditRecord> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::CreateRoom>) {
          return action("create_room");
        } else if constexpr (std::is_same_v<T, C::EditRoom>) {
          return action("edit_room", c.room_id.to_text());
        } else if constexpr (std::is_same_v<T, C::DeleteRoom>) {
          return action("delete_room", c.room_id.to_text());
        } else if constexpr (std::is_same_v<T, C::ClaimAdmin>) {
          return action("claim_admin");
        } else if constexpr (std::is_same_v<T, C::SetRole>) {
          return c.role ? action("set_role", c.device_id.to_text(), c.role->str())
                        : action("clear_role", c.device_id.to_text());
        } else if constexpr (std::is_same_v<T, C::RemoveDevice>) {
          return action("remove_device", c.device_id.to_text());
        } else if constexpr (std::is_same_v<T, C::CreateInvite>) {
          // Neither role nor subject is recorded here; emit_control_audit supplies the new
          // invite's id from the reply.
          return action("create_invite");
        } else if constexpr (std::is_same_v<T, C::RevokeInvite>) {
          return action("revoke_invite", c.id.str());
        } else if constexpr (std::is_same_v<T, C::RevokeAllInvites>) {
          return action("revoke_all_invites");
        } else if constexpr (std::is_same_v<T, C::MoveMember>) {
          AuditRecord record = action("move_member", c.device_id.to_text());
          // Without a destination the room field stays empty in the log.
          if (c.destination) record.room = c.destination->to_text();
          return record;
        } else {
          return std::nullopt;  // the session's own actions and ListInvites
        }
      },
      command.value);
}

// A failure is logged with its error text and no fallback subject. On success the id in an invite
// or room reply is offered as fallback, which matters for create commands, whose records have no
// subject yet.
void emit_management_audit(const AuditRecord& record, const ManagementResult& result) {
  if (!result) {
    const std::string error = debug(result.error());
    emit_audit_event(record, AuditActor::local(), std::nullopt, error);
    return;
  }
  std::optional<std::string_view> fallback;
  if (const auto* invite = result->get_if<Reply::Invite>()) {
    fallback = invite->id;
  } else if (const auto* room = result->get_if<Reply::Room>()) {
    fallback = room->room.room_id;
  }
  emit_audit_event(record, AuditActor::local(), fallback, std::nullopt);
}

void emit_control_audit(const AuditRecord& record, const core::DeviceId& actor,
                        const proto::CommandReply& result) {
  // Works on a copy because the invite revoked along with a device is known only from the reply,
  // while the caller's record is const.
  AuditRecord completed = record;
  std::optional<std::string> fallback;
  std::optional<std::string_view> error;
  std::visit(
      [&](const auto& reply) {
        using T = std::decay_t<decltype(reply)>;
        // A failed reply has no value to read, so this return must come before the branches below
        // dereference the outcome.
        if (!reply.outcome) {
          error = proto::debug(reply.outcome.error());
          return;
        }
        if constexpr (std::is_same_v<T, proto::reply::CreateRoom>) {
          fallback = reply.outcome->to_text();
        } else if constexpr (std::is_same_v<T, proto::reply::CreateInvite>) {
          fallback = reply.outcome->id.str();
        } else if constexpr (std::is_same_v<T, proto::reply::RemoveDevice>) {
          // An invite already named in the record wins over the one in the reply.
          if (!completed.revoked_invite && reply.outcome->revoked_invite) {
            completed.revoked_invite = reply.outcome->revoked_invite->str();
          }
        }
      },
      result);
  emit_audit_event(completed, AuditActor::of(actor), fallback, error);
}

void audit_claim_invite(const core::DeviceId& device, const ClaimedInvite& invite) {
  emit_audit_event(action("claim_invite", invite.id, std::string(to_text(invite.role))),
                   AuditActor::of(device), std::nullopt, std::nullopt);
}

void emit_audit_event(const AuditRecord& record, const AuditActor& actor,
                      std::optional<std::string_view> fallback_subject,
                      std::optional<std::string_view> error) {
  platform::log::Value subject = optional_field(record.subject);
  // The record's own subject takes precedence. For create_room it is unset, so the new room's id
  // from the reply is logged; for edit_room the id from the command stays.
  if (!record.subject && fallback_subject) subject = *fallback_subject;
  platform::log::info(kAuditTarget, kAuditMessage,
                      {{"actor", actor.display()},
                       {"action", std::string_view(record.action)},
                       {"subject", subject},
                       {"role", optional_field(record.role)},
                       {"room", optional_field(record.room)},
                       {"revoked_invite", optional_field(record.revoked_invite)},
                       {"outcome", error ? *error : std::string_view("ok")}});
}

}  // namespace vorn::coordinator
