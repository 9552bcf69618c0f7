// Audit events: one structured INFO event (target "audit", message "privileged action") for
// every privileged action, refused or not, so an operator can see who changed what and how it
// ended. Records are made from the command before it runs; events never fail a command.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/coordinator/access.h"
#include "vorn/coordinator/management.h"
#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

inline constexpr std::string_view kAuditTarget = "audit";
inline constexpr std::string_view kAuditMessage = "privileged action";

// Who acted: the operator through the management socket, or a session's device.
struct AuditActor {
  std::optional<core::DeviceId> device;  // none: the operator ("local")

  static AuditActor local() { return {}; }
  static AuditActor of(const core::DeviceId& device) { return {device}; }
  std::string display() const;
};

// What is audited about one action.
struct AuditRecord {
  std::string action;
  std::optional<std::string> subject;
  std::optional<std::string> role;
  std::optional<std::string> room;
  std::optional<std::string> revoked_invite;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// None for commands that are not audited (snapshots and listings).
std::optional<AuditRecord> audit_record_for_command(const Command& command);
std::optional<AuditRecord> audit_record_for_control_command(const core::ClientCommand& command);

void emit_management_audit(const AuditRecord& record, const ManagementResult& result);
void emit_control_audit(const AuditRecord& record, const core::DeviceId& actor,
                        const proto::CommandReply& result);
// A session opening that claimed an invitation carrying a role.
void audit_claim_invite(const core::DeviceId& device, const ClaimedInvite& invite);

// The only writer of audit events. The fallback subject is used when the record has none;
// `error` is the outcome's debug form, none for success ("ok").
void emit_audit_event(const AuditRecord& record, const AuditActor& actor,
                      std::optional<std::string_view> fallback_subject,
                      std::optional<std::string_view> error);

}  // namespace vorn::coordinator
