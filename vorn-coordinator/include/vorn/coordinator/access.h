// The access model: who may open a session (modes, password, invitations, the bootstrap
// claim) and who may change the community (roles and their permissions), and the privileged
// client operations that are tested against the caller's role. Operations that take the store
// block (Argon2id, the database) and belong on the pool for blocking work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/crypto/secure.h"
#include "vorn/coordinator/records.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {

class StateStore;

// Errors of the privileged client commands on the access state.
enum class AccessCommandError {
  PermissionDenied,
  InvalidBootstrap,
  LastAdmin,
  InvalidTarget,
  Storage
};
std::string_view debug_text(AccessCommandError error);

// What happened to an invitation presented at a session opening; absent means none was used.
enum class InviteAdmission { Claimed, NoUpgrade, Expired, Exhausted, NoMatch };
std::string_view debug_text(InviteAdmission admission);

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

// The canonical device id text, or InvalidDevice.
tl::expected<std::string, AccessError> normalize_device_id(std::string_view text);
// As normalize_device_id, and the key must decompress to an Ed25519 point.
tl::expected<std::string, AccessError> parse_enrollable_device_id(std::string_view text);

// Wall-clock seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_secs();

// Pure tests on an access section.
bool is_admitted_device(const access::Persisted& access, std::string_view device);
bool role_has_permission(const access::Persisted& access, std::string_view device,
                         core::Permission permission);
bool is_last_admin(const access::Persisted& access, std::string_view device);
bool invite_expired(const InviteRecord& invite, std::uint64_t now);
bool invite_exhausted(const InviteRecord& invite);
// Whether a bootstrap claim is possible with this section and pending secret.
bool bootstrap_available(const access::Persisted& access, bool secret_pending);

// Under the state lock: the device's role grants `permission`.
tl::expected<void, AccessCommandError> check_permission(StateStore& store, std::string_view device,
                                                        core::Permission permission);

// The access check of a session opening; enrols the device when it proves itself.
tl::expected<SessionEnrollment, AccessError> enroll_session_device(
    StateStore& store, std::string_view device,
    const std::optional<platform::crypto::SecretString>& password,
    const std::optional<core::InviteToken>& invite);

// The bootstrap claim: the first administrator proves the configured secret.
tl::expected<void, AccessCommandError> claim_admin(StateStore& store, std::string_view device,
                                                   const platform::crypto::SecretString& secret);

// Start-up: keeps the secret's hash as pending only while a claim is still possible.
tl::expected<void, AccessError> set_pending_bootstrap_secret(
    StateStore& store, const std::optional<platform::crypto::SecretString>& secret);

// Management CreateInvite.
tl::expected<CreatedInvite, AccessError> create_invite(StateStore& store, const Wire& limits,
                                                       std::optional<Role> role);

// Privileged client commands, tested against the actor's role.
tl::expected<void, AccessCommandError> set_role_checked(StateStore& store, std::string_view actor,
                                                        std::string_view target,
                                                        const std::optional<std::string>& role_id);
tl::expected<std::optional<std::string>, AccessCommandError> remove_device(StateStore& store,
                                                                           std::string_view actor,
                                                                           std::string_view target);
tl::expected<CreatedInvite, AccessCommandError> create_member_invite_checked(StateStore& store,
                                                                             std::string_view actor,
                                                                             const Wire& limits);
tl::expected<std::vector<InviteRecord>, AccessCommandError> list_invites_checked(
    StateStore& store, std::string_view actor);
tl::expected<void, AccessCommandError> revoke_invite_checked(StateStore& store,
                                                             std::string_view actor,
                                                             const std::optional<std::string>& id);

}  // namespace vorn::coordinator
