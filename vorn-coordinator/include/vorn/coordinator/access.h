// The access model: who may open a session (modes, password, invitations, the bootstrap
// claim) and who may change the community (roles and their permissions): the operator's
// changes and the privileged client operations tested against the caller's role. A change is
// one transaction on the StateStore, its checks inside it; reads take the state lock alone.
// Operations that take the store block (Argon2id, the database) and belong on the pool for
// blocking work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "platform/crypto/secure.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

// Errors of the privileged client commands on the access state.
enum class AccessCommandError {
  PermissionDenied,
  InvalidBootstrap,
  LastAdmin,
  InvalidTarget,
  Storage
};
std::string_view debug(AccessCommandError error);
inline AccessCommandError storage_failure(std::type_identity<AccessCommandError>) {
  return AccessCommandError::Storage;
}

// What happened to an invitation presented at a session opening; absent means none was used.
using proto::InviteAdmission;

// An invitation claimed at an opening that granted a role.
struct ClaimedInvite {
  std::string id;
  Role role;
  friend bool operator==(const ClaimedInvite&, const ClaimedInvite&) = default;
};

struct SessionEnrollment {
  std::optional<InviteAdmission> admission;
  std::optional<ClaimedInvite> claimed;  // only for a claimed invitation with a role
  friend bool operator==(const SessionEnrollment&, const SessionEnrollment&) = default;
};

// A new invitation: its id and its token, shown once and never stored.
struct CreatedInvite {
  std::string id;
  core::InviteToken token;
};

// Rules of enrolment attempt windows: at most this many attempts in any such span.
inline constexpr std::size_t kAttemptWindowLimit = 8;
inline constexpr std::chrono::seconds kAttemptWindowSpan{10};
inline constexpr std::size_t kMaxSecretBytes = 1024;

// Applies one attempt to a window at `now`; false when refused (and not recorded).
bool admit_attempt(std::vector<std::chrono::steady_clock::time_point>& window,
                   std::chrono::steady_clock::time_point now);

// Argon2id PHC text of a password or secret of 1 to 1024 bytes (else InvalidSettings).
tl::expected<std::string, AccessError> hash_password(std::string_view text);

core::InviteId generate_invite_id();
// The standing invitation's token: keyed BLAKE3 of the id's 32-character text.
core::InviteToken derive_invite_token(std::span<const std::uint8_t, 32> key,
                                      const core::InviteId& id);
// BLAKE3 of the token's 64-character text, as 64 lowercase hex characters.
std::string invite_verifier(const core::InviteToken& token);
std::string invite_verifier(std::string_view token_text);

// Pure tests on an access section.
bool is_admitted_device(const access::Persisted& access, std::string_view device);
bool role_has_permission(const access::Persisted& access, std::string_view device,
                         core::Permission permission);
bool is_last_admin(const access::Persisted& access, std::string_view device);
bool invite_expired(const InviteRecord& invite, std::uint64_t now);
bool invite_exhausted(const InviteRecord& invite);
// Whether a bootstrap claim is possible with this section and pending secret.
bool bootstrap_available(const access::Persisted& access, bool secret_pending);

// ---- Session openings and start-up ----

// The access check of a session opening; enrols the device when it proves itself.
tl::expected<SessionEnrollment, AccessError> enroll_session_device(
    StateStore& store, const core::DeviceId& device,
    const std::optional<platform::crypto::SecretString>& password,
    const std::optional<core::InviteToken>& invite);

// Start-up: keeps the secret's hash as pending only while a claim is still possible.
tl::expected<void, AccessError> set_pending_bootstrap_secret(
    StateStore& store, const std::optional<platform::crypto::SecretString>& secret);

// Start-up job: opens the state database, applies the settings' access policy and installs
// the optional bootstrap secret, in that order. Blocking.
tl::expected<StateStorePtr, AccessError> open_state_blocking(
    const std::filesystem::path& path, const CoordinatorKey& key, const AccessPolicy& policy,
    const std::optional<platform::crypto::SecretString>& bootstrap_secret);

// ---- The operator's changes: never permission-tested ----

tl::expected<AccessSnapshot, AccessError> access_snapshot(StateStore& store);
tl::expected<void, AccessError> install_owner_device(StateStore& store,
                                                     const core::DeviceId& owner);
tl::expected<void, AccessError> clear_owner_device(StateStore& store);
// Hashes the password (none switches password enrolment off), then one transaction.
tl::expected<void, AccessError> configure_access(StateStore& store, const AccessPolicy& policy);
// Mode and invitation switch only; the stored password hash stays.
tl::expected<void, AccessError> update_policy(StateStore& store, AccessMode mode,
                                              bool invites_enabled);
// A role needs protected mode and no personal owner.
tl::expected<CreatedInvite, AccessError> create_invite(StateStore& store, const Wire& limits,
                                                       std::optional<Role> role);
// The standing member invitation for `key`, created when none is usable.
tl::expected<CreatedInvite, AccessError> standing_invite(StateStore& store,
                                                         std::span<const std::uint8_t, 32> key);
// With an id: that invitation (InvalidInvite when unknown); without: all of them.
tl::expected<void, AccessError> revoke_invites(StateStore& store,
                                               const std::optional<core::InviteId>& id);
// Enrolment, and a role, need a key that is an Ed25519 point (else InvalidDevice).
tl::expected<void, AccessError> enroll_device(StateStore& store, const core::DeviceId& device);
tl::expected<void, AccessError> revoke_device(StateStore& store, const core::DeviceId& device);
tl::expected<void, AccessError> revoke_all_devices(StateStore& store);
tl::expected<void, AccessError> set_role(StateStore& store, const core::DeviceId& device,
                                         std::optional<Role> role);

// The device text an operator gave, as a device id (InvalidDevice when it is none).
tl::expected<core::DeviceId, AccessError> parse_device_id(std::string_view text);

// ---- Privileged client commands: the actor's role (or, for claim_admin, the bootstrap
// secret) is tested under the state lock ----

// The device that asks for a privileged change. A type of its own, so that it cannot trade
// places with the device the change is about.
struct Actor {
  core::DeviceId device;
};

// The actor's role grants `permission`.
tl::expected<void, AccessCommandError> check_permission(StateStore& store, const Actor& actor,
                                                        core::Permission permission);

// The bootstrap claim: the first administrator proves the configured secret.
tl::expected<void, AccessCommandError> claim_admin(StateStore& store, const Actor& actor,
                                                   const platform::crypto::SecretString& secret);

tl::expected<void, AccessCommandError> change_role(StateStore& store, const Actor& actor,
                                                   const core::DeviceId& target,
                                                   std::optional<Role> role);
// As change_role for a role id; one that names no role is InvalidTarget, told only to an
// actor who may manage roles.
tl::expected<void, AccessCommandError> set_role_checked(StateStore& store, const Actor& actor,
                                                        const core::DeviceId& target,
                                                        const std::optional<core::RoleId>& role);
// The id of the invitation revoked together with the device, when there was one.
tl::expected<std::optional<std::string>, AccessCommandError> remove_device(
    StateStore& store, const Actor& actor, const core::DeviceId& target);
tl::expected<CreatedInvite, AccessCommandError> create_member_invite_checked(StateStore& store,
                                                                             const Actor& actor,
                                                                             const Wire& limits);
tl::expected<std::vector<InviteRecord>, AccessCommandError> list_invites_checked(
    StateStore& store, const Actor& actor);
// Without an id: all of them.
tl::expected<void, AccessCommandError> revoke_invite_checked(
    StateStore& store, const Actor& actor, const std::optional<core::InviteId>& id);

}  // namespace vorn::coordinator
