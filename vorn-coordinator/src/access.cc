/*
 * Decides which devices may join a coordinator session and which roles they hold, and carries out
 * changes to that policy. The state is one access::Persisted record inside the StateStore:
 * devices, roles, invitations, password hash and owner. Reads take store.lock(), while changes run
 * as a callback inside store.transact(), which tests its conditions again because the state may
 * have moved since an earlier lock. The operator's functions report AccessError and take no Actor;
 * the client commands report AccessCommandError and test the actor's role permission first, except
 * claim_admin, which tests the bootstrap secret. The attempt windows and the pending bootstrap
 * secret sit beside the persisted state, under the same lock.
 */
#include "vorn/coordinator/access.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/crypto/argon2.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "vorn/coordinator/state.h"

namespace vorn::coordinator {
namespace {

// Written by enrol_new_device in front of the invitation id and read back by remove_device, so
// both must keep using this constant.
constexpr std::string_view kInviteSourcePrefix = "invite:";
// The highest value a claim counter can hold. An invitation with no limit still stops here,
// because one more increment would wrap the counter to 0.
constexpr std::uint32_t kMaxClaimCount = std::numeric_limits<std::uint32_t>::max();

using AccessResult = tl::expected<void, AccessError>;

// none < moderator < admin, for invitations that upgrade an admitted device.
int rank(std::optional<Role> role) {
  // No role gives 0, moderator 1 and admin 2, so a plain integer comparison tells whether an
  // invitation raises a device.
  if (!role) return 0;
  return *role == Role::admin ? 2 : 1;
}

// A device without a role and a device whose stored role text does not parse both rank 0, so any
// invitation that carries a role counts as an upgrade for them.
int rank_of_text(const access::Persisted& access, std::string_view device) {
  auto it = access.roles.find(std::string(device));
  if (it == access.roles.end()) return 0;
  return rank(parse_role(it->second));
}

// Compares the stored text itself, so the word written by claim_admin, install_owner_device and
// to_text has to stay the same.
bool any_admin(const access::Persisted& access) {
  return std::any_of(access.roles.begin(), access.roles.end(),
                     [](const auto& entry) { return entry.second == "admin"; });
}

// A stored hash that does not parse is a storage fault, not a failed proof.
tl::expected<bool, AccessError> verify_secret(std::string_view phc, std::string_view text) {
  // There are three outcomes: an error for an unreadable hash, false for a wrong secret and true
  // for a match. Callers must test the expected before they test the bool inside it.
  auto verified = platform::crypto::verify_password(phc, text);
  if (!verified) return tl::make_unexpected(AccessError::Storage);
  return *verified == platform::crypto::PasswordMatch::match;
}

// The first invitation, in ascending id order, whose verifier matches the token's.
StoredInvite* find_invite(access::Persisted& access, const core::InviteToken& token) {
  // The state holds only verifiers, so the presented token is hashed once and compared with each
  // stored one. The returned pointer refers into the invites map and lets the caller raise the
  // claim count in place; it must not outlive the transaction or an erase of that entry.
  const std::string verifier = invite_verifier(token);
  for (auto& [id, invite] : access.invites) {
    if (platform::crypto::constant_time_equal(invite.verifier, verifier)) return &invite;
  }
  return nullptr;
}

// The source text records how the device got in and is read later: "owner" lets the owner
// functions delete the record again, and the "invite:" prefix leads remove_device back to the
// invitation.
DeviceRecord device_record(std::string_view device, std::uint64_t now, std::string source) {
  return DeviceRecord{std::string(device), now, std::move(source)};
}

// An admitted device presents an invitation: it may only gain a higher role.
SessionEnrollment admitted_claim(access::Persisted& access, std::string_view device,
                                 const core::InviteToken& token, std::uint64_t now) {
  // Every refusal below is a normal result and not an error, since the device is already admitted
  // and keeps its access whatever becomes of the invitation.
  StoredInvite* invite = find_invite(access, token);
  if (invite == nullptr || !access.invites_enabled) return {InviteAdmission::NoMatch, {}};
  InviteRecord& record = invite->record;
  // The new role must rank strictly higher. A moderator invitation shown by a moderator compares 1
  // <= 1 and ends as NoUpgrade, while an admin invitation compares 2 <= 1 and goes on. Refusing
  // here, before the counter moves, means a useless claim does not use up the invitation.
  if (!record.role || rank(record.role) <= rank_of_text(access, device)) {
    return {InviteAdmission::NoUpgrade, {}};
  }
  if (invite_expired(record, now)) return {InviteAdmission::Expired, {}};
  if (invite_exhausted(record) || record.claims == kMaxClaimCount) {
    return {InviteAdmission::Exhausted, {}};
  }
  // The claim and the role change belong together: both happen in the caller's transaction, after
  // all the refusals.
  record.claims += 1;
  access.roles[std::string(device)] = std::string(to_text(*record.role));
  return {InviteAdmission::Claimed, ClaimedInvite{record.id, *record.role}};
}

// Admits a device by exactly one proof. A password gives membership without a role, while an
// invitation also passes on its role if it has one. Unlike admitted_claim, each refusal is an
// error, because the device has no access to fall back on.
tl::expected<SessionEnrollment, AccessError> enrol_new_device(
    access::Persisted& access, std::string_view device,
    const std::optional<platform::crypto::SecretString>& password,
    const std::optional<core::InviteToken>& token, std::uint64_t now) {
  if (password && token) return tl::make_unexpected(AccessError::InvalidSettings);
  if (password) {
    // The length is tested before the costly password hash is run on the input. A coordinator
    // without a password answers with the same error as a wrong password.
    if (password->size() > kMaxSecretBytes || !access.password_hash) {
      return tl::make_unexpected(AccessError::InvalidPassword);
    }
    auto verified = verify_secret(*access.password_hash, password->expose());
    if (!verified) return tl::make_unexpected(verified.error());
    if (!*verified) return tl::make_unexpected(AccessError::InvalidPassword);
    access.devices[std::string(device)] = device_record(device, now, "password");
    // The default result has no claimed invitation, which fits a device that came in by password.
    return SessionEnrollment{};
  }
  if (!token) return tl::make_unexpected(AccessError::Required);
  if (!access.invites_enabled) return tl::make_unexpected(AccessError::InvalidInvite);
  StoredInvite* invite = find_invite(access, *token);
  if (invite == nullptr) return tl::make_unexpected(AccessError::InvalidInvite);
  // This is a reference into the stored invitation, so the increment below changes the state
  // itself. The writes to roles and devices touch other maps and leave it valid.
  InviteRecord& record = invite->record;
  if (invite_expired(record, now)) return tl::make_unexpected(AccessError::InviteExpired);
  if (invite_exhausted(record) || record.claims == kMaxClaimCount) {
    return tl::make_unexpected(AccessError::InviteExhausted);
  }
  record.claims += 1;
  // An invitation without a role makes a plain member: the device gets a record but no entry in
  // roles.
  if (record.role) access.roles[std::string(device)] = std::string(to_text(*record.role));
  access.devices[std::string(device)] =
      device_record(device, now, std::string(kInviteSourcePrefix) + record.id);
  SessionEnrollment result{InviteAdmission::Claimed, std::nullopt};
  if (record.role) result.claimed = ClaimedInvite{record.id, *record.role};
  return result;
}

// Stores the invitation under its id with a claim count of zero. The caller passes the verifier
// and not the token, so the token itself never reaches the state.
AccessResult insert_invite(access::Persisted& access, const std::string& id, std::uint64_t now,
                           const Wire& limits, std::optional<Role> role, std::string verifier) {
  if (!access.invites_enabled) return tl::make_unexpected(AccessError::InvalidSettings);
  std::optional<std::uint32_t> max_claims = limits.max_claims;
  // Without this step a limit of 0 would make invite_exhausted compare 0 >= 0 and the invitation
  // would be used up from the start. An absent limit does not equal 0u and stays absent.
  if (max_claims == 0u) max_claims.reset();  // 0 means no limit
  access.invites[id] = StoredInvite{InviteRecord{id, now, limits.expires_at, max_claims, 0, role},
                                    std::move(verifier)};
  return {};
}

// Enrolment needs a key that decompresses to an Ed25519 point.
bool is_enrollable(const core::DeviceId& device) {
  return platform::crypto::is_ed25519_point(device.bytes());
}

// Only a storage fault keeps its identity on the way to a client; every other AccessError becomes
// InvalidTarget.
AccessCommandError command_error(AccessError error) {
  return error == AccessError::Storage ? AccessCommandError::Storage
                                       : AccessCommandError::InvalidTarget;
}

}  // namespace

std::string_view debug(AccessCommandError error) {
  switch (error) {
    case AccessCommandError::PermissionDenied:
      return "PermissionDenied";
    case AccessCommandError::InvalidBootstrap:
      return "InvalidBootstrap";
    case AccessCommandError::LastAdmin:
      return "LastAdmin";
    case AccessCommandError::InvalidTarget:
      return "InvalidTarget";
    case AccessCommandError::Storage:
      return "Storage";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler can still warn when a new enumerator is not handled.
  return "Storage";
}

// Keeps a sliding window of the accepted attempts. Old instants are dropped first, then the
// attempt is refused if the window is full. A refused attempt is not recorded, so repeated tries
// do not prolong the wait: a place frees up once the oldest accepted instant reaches
// kAttemptWindowSpan. The caller must hold the store lock, since the window is shared.
bool admit_attempt(std::vector<std::chrono::steady_clock::time_point>& window,
                   std::chrono::steady_clock::time_point now) {
  std::erase_if(window, [&](auto instant) { return now - instant >= kAttemptWindowSpan; });
  if (window.size() >= kAttemptWindowLimit) return false;
  window.push_back(now);
  return true;
}

// Accepts 1 to kMaxSecretBytes bytes, both ends included. A length outside that range is the
// caller's mistake and gives InvalidSettings, while a failure of the hashing itself is reported as
// Storage.
tl::expected<std::string, AccessError> hash_password(std::string_view text) {
  if (text.empty() || text.size() > kMaxSecretBytes) {
    return tl::make_unexpected(AccessError::InvalidSettings);
  }
  auto hashed = platform::crypto::hash_password(text);
  if (!hashed) return tl::make_unexpected(AccessError::Storage);
  return std::move(*hashed);
}

core::InviteId generate_invite_id() { return core::InviteId::random(); }

// The token depends only on the key and the invitation id, so standing_invite can compute it again
// later instead of storing it. Changing the key, the id text or the hash makes tokens already
// handed out impossible to reproduce.
core::InviteToken derive_invite_token(std::span<const std::uint8_t, 32> key,
                                      const core::InviteId& id) {
  auto hash = platform::crypto::blake3_keyed_hash(key, std::string_view(id.str()));
  std::string text = platform::crypto::to_hex(hash);
  // The raw hash is the token in another form, so the local copy is cleared once the hex text
  // exists.
  platform::crypto::wipe(hash.data(), hash.size());
  auto token = core::InviteToken::parse(std::move(text));
  // The text always comes from to_hex, so a parse failure means that the hash format and the token
  // format no longer agree. That is a programming error and not something a caller can handle.
  if (!token) throw std::logic_error("derived invite token");
  return std::move(*token);
}

// Hashes the token's text form, not its raw bytes. Creation and lookup must both pass the same
// text, or a valid token will not be found.
std::string invite_verifier(std::string_view token_text) {
  return platform::crypto::to_hex(platform::crypto::blake3_hash(token_text));
}

std::string invite_verifier(const core::InviteToken& token) {
  return invite_verifier(token.expose());
}

// Open mode admits every device without a record. In the other case a record or a role is enough,
// so taking access away means erasing the device from both maps, as revoke_device and
// remove_device do.
bool is_admitted_device(const access::Persisted& access, std::string_view device) {
  if (access.mode == AccessMode::Open) return true;
  const std::string key(device);
  return access.devices.contains(key) || access.roles.contains(key);
}

// The mode plays no part here: even in open mode a device without a stored role has no permission.
bool role_has_permission(const access::Persisted& access, std::string_view device,
                         core::Permission permission) {
  auto it = access.roles.find(std::string(device));
  if (it == access.roles.end()) return false;
  return core::role_grants(core::RoleId::parse(it->second), permission);
}

// True only when the device is an admin and the count of admins is 1. A device without the admin
// role gives false, even when just one admin exists, so demoting a moderator is not blocked.
bool is_last_admin(const access::Persisted& access, std::string_view device) {
  auto it = access.roles.find(std::string(device));
  if (it == access.roles.end() || it->second != "admin") return false;
  return std::count_if(access.roles.begin(), access.roles.end(),
                       [](const auto& entry) { return entry.second == "admin"; }) == 1;
}

// The expiry second itself already counts as expired: with expires_at 1000, the invitation works
// at 999 and fails at 1000. Without an expiry it never expires.
bool invite_expired(const InviteRecord& invite, std::uint64_t now) {
  return invite.expires_at && now >= *invite.expires_at;
}

// With max_claims 3, claims of 0, 1 and 2 still leave room and 3 does not. An absent limit gives
// false, so the claim functions test kMaxClaimCount on their own.
bool invite_exhausted(const InviteRecord& invite) {
  return invite.max_claims && invite.claims >= *invite.max_claims;
}

// All four conditions must hold. The consumed flag is separate from the admin test, so the
// bootstrap stays closed after use even if no admin is left later.
bool bootstrap_available(const access::Persisted& access, bool secret_pending) {
  return secret_pending && !access.bootstrap_consumed && !any_admin(access) &&
         !access.owner_device_id;
}

// Works in two steps. The first, under the lock, turns away a device without proof, applies the
// rate limit and returns early for an admitted device with nothing to claim. The second, in a
// transaction, reads the state again and makes the change.
tl::expected<SessionEnrollment, AccessError> enroll_session_device(
    StateStore& store, const core::DeviceId& device_id,
    const std::optional<platform::crypto::SecretString>& password,
    const std::optional<core::InviteToken>& invite) {
  const std::string device = device_id.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  {
    auto guard = store.lock();
    if (!guard) return tl::make_unexpected(AccessError::Storage);
    const access::Persisted& access = (*guard)->state.access;
    const bool admitted = is_admitted_device(access, device);
    if (!admitted) {
      if (!password && !invite) {
        // Tells the client whether asking the user for a password makes sense. This return comes
        // before admit_attempt, so connecting without a proof does not use up an attempt.
        return tl::make_unexpected(access.password_hash ? AccessError::PasswordRequired
                                                        : AccessError::Required);
      }
      // Counted before the proof is tested, so failures and successes cost the same.
      if (!admit_attempt((*guard)->enrollment_window, store.clocks().monotonic())) {
        return tl::make_unexpected(AccessError::RateLimited);
      }
    } else if (!invite) {
      // An admitted device needs no proof, so a password it sends along is not tested.
      return SessionEnrollment{};
    }
  }
  return store.transact([&](State& state) -> tl::expected<SessionEnrollment, AccessError> {
    access::Persisted& access = state.access;
    // Admission is worked out again because the lock was released in between. If another session
    // has admitted the device meanwhile, it takes the admitted path and its password is not
    // needed.
    const bool admitted = is_admitted_device(access, device);
    if (admitted && !invite) return SessionEnrollment{};
    if (admitted) return admitted_claim(access, device, *invite, now);
    return enrol_new_device(access, device, password, invite, now);
  });
}

// Keeps a hash of the secret for claim_admin, or drops the pending one. Hashing comes before the
// lock, so other users of the store do not wait for it.
tl::expected<void, AccessError> set_pending_bootstrap_secret(
    StateStore& store, const std::optional<platform::crypto::SecretString>& secret) {
  std::optional<std::string> hash;
  if (secret) {
    auto hashed = hash_password(secret->expose());
    if (!hashed) return tl::make_unexpected(hashed.error());
    hash = std::move(*hashed);
  }
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(AccessError::Storage);
  // The argument true stands for the secret about to be stored; only the other three conditions
  // are in question. If one fails, or no secret was given, an earlier pending secret is cleared as
  // well.
  if (hash && bootstrap_available((*guard)->state.access, true)) {
    (*guard)->pending_bootstrap_secret = std::move(hash);
  } else {
    (*guard)->pending_bootstrap_secret.reset();
  }
  return {};
}

// Opens the store, then writes the policy over whatever access settings were persisted, then sets
// the bootstrap secret. If any step fails the caller gets an error and no store.
tl::expected<StateStorePtr, AccessError> open_state_blocking(
    const std::filesystem::path& path, const CoordinatorKey& key, const AccessPolicy& policy,
    const std::optional<platform::crypto::SecretString>& bootstrap_secret) {
  StateStorePtr store = open_state_database(path, key);
  if (!store) return tl::make_unexpected(AccessError::Storage);
  if (auto configured = configure_access(*store, policy); !configured) {
    return tl::make_unexpected(configured.error());
  }
  if (auto pending = set_pending_bootstrap_secret(*store, bootstrap_secret); !pending) {
    return tl::make_unexpected(pending.error());
  }
  return store;
}

// ---- The operator's changes ----

tl::expected<AccessSnapshot, AccessError> access_snapshot(StateStore& store) {
  // One guard covers the whole copy, so the lists and flags describe the same moment. The password
  // hash is reduced to a flag and only the invitation records are copied, which leaves the
  // verifiers out.
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(AccessError::Storage);
  const access::Persisted& access = (*guard)->state.access;
  AccessSnapshot snapshot;
  snapshot.mode = access.mode;
  snapshot.password_enabled = access.password_hash.has_value();
  snapshot.invites_enabled = access.invites_enabled;
  for (const auto& [id, device] : access.devices) snapshot.devices.push_back(device);
  for (const auto& [id, invite] : access.invites) snapshot.invites.push_back(invite.record);
  for (const auto& [device, role] : access.roles) snapshot.roles.push_back({device, role});
  snapshot.bootstrap_available =
      bootstrap_available(access, (*guard)->pending_bootstrap_secret.has_value());
  return snapshot;
}

// Makes one device the personal owner and the only role holder. Protected mode is set, the
// password is removed and invitations are enabled. Other devices stay enrolled but lose their
// roles.
tl::expected<void, AccessError> install_owner_device(StateStore& store,
                                                     const core::DeviceId& owner) {
  const std::string text = owner.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  auto installed = store.transact([&](State& state) -> AccessResult {
    access::Persisted& access = state.access;
    access.mode = AccessMode::Protected;
    access.password_hash.reset();
    access.invites_enabled = true;
    std::optional<std::string> old = std::exchange(access.owner_device_id, text);
    // The previous owner's record goes only if ownership created it. A device that had joined by
    // password before it became owner stays as a member. Installing the same owner again skips
    // this step.
    if (old && *old != text) {
      auto it = access.devices.find(*old);
      if (it != access.devices.end() && it->second.source == "owner") access.devices.erase(it);
    }
    access.roles.clear();
    access.roles[text] = "admin";
    if (!access.devices.contains(text)) access.devices[text] = device_record(text, now, "owner");
    return {};
  });
  if (!installed) return installed;
  // The owner id already closes the bootstrap, but clear_owner_device removes that id and the
  // admin role. A secret left pending could then become usable again, so it is dropped here.
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(AccessError::Storage);
  (*guard)->pending_bootstrap_secret.reset();
  return {};
}

// Undoes the ownership but leaves mode, password and invitation settings as they are. Without an
// owner it succeeds and changes nothing.
tl::expected<void, AccessError> clear_owner_device(StateStore& store) {
  return store.transact([](State& state) -> AccessResult {
    access::Persisted& access = state.access;
    std::optional<std::string> owner = std::exchange(access.owner_device_id, std::nullopt);
    if (owner) {
      access.roles.erase(*owner);
      auto it = access.devices.find(*owner);
      if (it != access.devices.end() && it->second.source == "owner") access.devices.erase(it);
    }
    return {};
  });
}

tl::expected<void, AccessError> configure_access(StateStore& store, const AccessPolicy& policy) {
  // A policy without a password leaves this empty, and the transaction then removes any stored
  // password hash. update_policy differs in this: it leaves the hash alone.
  std::optional<std::string> hash;
  if (policy.password) {
    auto hashed = hash_password(policy.password->expose());
    if (!hashed) return tl::make_unexpected(hashed.error());
    hash = std::move(*hashed);
  }
  return store.transact([&](State& state) -> AccessResult {
    state.access.password_hash = hash;
    state.access.mode = policy.mode;
    state.access.invites_enabled = policy.invites_enabled;
    return {};
  });
}

tl::expected<void, AccessError> update_policy(StateStore& store, AccessMode mode,
                                              bool invites_enabled) {
  return store.transact([&](State& state) -> AccessResult {
    state.access.mode = mode;
    state.access.invites_enabled = invites_enabled;
    return {};
  });
}

tl::expected<CreatedInvite, AccessError> create_invite(StateStore& store, const Wire& limits,
                                                       std::optional<Role> role) {
  const std::uint64_t now = store.clocks().unix_secs();
  // Uses the same boundary as invite_expired, so an invitation cannot be expired at the moment it
  // is made.
  if (limits.expires_at && *limits.expires_at <= now) {
    return tl::make_unexpected(AccessError::InvalidSettings);
  }
  core::InviteToken token = core::InviteToken::random();
  core::InviteId id = generate_invite_id();
  return store.transact([&](State& state) -> tl::expected<CreatedInvite, AccessError> {
    access::Persisted& access = state.access;
    // Roles come only with protected mode, and never beside a personal owner.
    if (role && (access.mode != AccessMode::Protected || access.owner_device_id)) {
      return tl::make_unexpected(AccessError::InvalidSettings);
    }
    if (auto inserted = insert_invite(access, id.str(), now, limits, role, invite_verifier(token));
        !inserted) {
      return tl::make_unexpected(inserted.error());
    }
    // The only time this random token is handed out: the state has just its verifier, from which
    // the token cannot be recovered.
    return CreatedInvite{id.str(), token};
  });
}

// Returns a usable invitation whose token can be derived from the key, and makes one if none
// exists. Repeated calls with the same key therefore give the same invitation until it expires, is
// used up or is revoked.
tl::expected<CreatedInvite, AccessError> standing_invite(StateStore& store,
                                                         std::span<const std::uint8_t, 32> key) {
  const std::uint64_t now = store.clocks().unix_secs();
  const core::InviteId fresh = generate_invite_id();
  return store.transact([&](State& state) -> tl::expected<CreatedInvite, AccessError> {
    access::Persisted& access = state.access;
    for (const auto& [id_text, invite] : access.invites) {
      if (invite_expired(invite.record, now) || invite_exhausted(invite.record)) continue;
      auto id = core::parse_invite_id(id_text);
      if (!id) continue;
      core::InviteToken token = derive_invite_token(key, *id);
      // Invitations from create_invite have random tokens, and others may stem from a different
      // key. Only a matching verifier proves that the derived token really opens this invitation.
      if (platform::crypto::constant_time_equal(invite_verifier(token), invite.verifier)) {
        return CreatedInvite{id_text, std::move(token)};
      }
    }
    // The new invitation carries no role and default limits, so it admits plain members.
    core::InviteToken token = derive_invite_token(key, fresh);
    if (auto inserted =
            insert_invite(access, fresh.str(), now, Wire{}, std::nullopt, invite_verifier(token));
        !inserted) {
      return tl::make_unexpected(inserted.error());
    }
    return CreatedInvite{fresh.str(), std::move(token)};
  });
}

// Without an id all invitations go, and that succeeds even when there are none. An unknown id is
// an error. Devices that already joined through a revoked invitation stay enrolled.
tl::expected<void, AccessError> revoke_invites(StateStore& store,
                                               const std::optional<core::InviteId>& id) {
  return store.transact([&](State& state) -> AccessResult {
    if (!id) {
      state.access.invites.clear();
      return {};
    }
    if (state.access.invites.erase(id->str()) == 0) {
      return tl::make_unexpected(AccessError::InvalidInvite);
    }
    return {};
  });
}

tl::expected<void, AccessError> enroll_device(StateStore& store, const core::DeviceId& device_id) {
  if (!is_enrollable(device_id)) return tl::make_unexpected(AccessError::InvalidDevice);
  const std::string device = device_id.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  return store.transact([&](State& state) -> AccessResult {
    // Enrolling a known device again succeeds and keeps its first time and source, which other
    // functions rely on.
    if (!state.access.devices.contains(device)) {
      state.access.devices[device] = device_record(device, now, "operator");
    }
    return {};
  });
}

tl::expected<void, AccessError> revoke_device(StateStore& store, const core::DeviceId& device_id) {
  const std::string device = device_id.to_text();
  return store.transact([&](State& state) -> AccessResult {
    // The owner can be removed only through clear_owner_device or by installing another one. An
    // unset owner never equals a device text. Revoking an unknown device succeeds, since both
    // erase calls then do nothing.
    if (state.access.owner_device_id == device) {
      return tl::make_unexpected(AccessError::OwnerDevice);
    }
    state.access.devices.erase(device);
    state.access.roles.erase(device);
    return {};
  });
}

tl::expected<void, AccessError> revoke_all_devices(StateStore& store) {
  return store.transact([](State& state) -> AccessResult {
    access::Persisted& access = state.access;
    // Roles must be thinned out first, because the second step keeps exactly the devices that
    // still have one. With an admin, a moderator and a plain member, the moderator loses the role
    // here and then goes together with the member; the admin stays.
    std::erase_if(access.roles, [](const auto& entry) { return entry.second != "admin"; });
    std::erase_if(access.devices,
                  [&](const auto& entry) { return !access.roles.contains(entry.first); });
    return {};
  });
}

tl::expected<void, AccessError> set_role(StateStore& store, const core::DeviceId& device_id,
                                         std::optional<Role> role) {
  // Clearing a role needs only the text form: it may name a key that never enrolled.
  if (role && !is_enrollable(device_id)) return tl::make_unexpected(AccessError::InvalidDevice);
  const std::string device = device_id.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  return store.transact([&](State& state) -> AccessResult {
    access::Persisted& access = state.access;
    // An empty role also differs from Role::admin, so this blocks both demoting the owner and
    // clearing its role.
    if (access.owner_device_id == device && role != Role::admin) {
      return tl::make_unexpected(AccessError::OwnerDevice);
    }
    if (!role) {
      // Only the role goes. A device with a record remains a plain member.
      access.roles.erase(device);
      return {};
    }
    access.roles[device] = std::string(to_text(*role));
    // Giving a role also enrols the device, but an existing record keeps its original source.
    if (!access.devices.contains(device)) {
      access.devices[device] = device_record(device, now, "operator");
    }
    return {};
  });
}

tl::expected<core::DeviceId, AccessError> parse_device_id(std::string_view text) {
  auto id = core::DeviceId::parse(text);
  if (!id) return tl::make_unexpected(AccessError::InvalidDevice);
  return *id;
}

// ---- Privileged client commands ----

tl::expected<void, AccessCommandError> check_permission(StateStore& store, const Actor& actor,
                                                        core::Permission permission) {
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(AccessCommandError::Storage);
  if (!role_has_permission((*guard)->state.access, actor.device.to_text(), permission)) {
    return tl::make_unexpected(AccessCommandError::PermissionDenied);
  }
  return {};
}

// Turns the pending secret into the first admin role. Availability and the rate limit are tested
// under the lock, then the secret is verified and the role granted in a transaction. A closed
// bootstrap, too many attempts and a wrong secret all give InvalidBootstrap, so the client cannot
// tell them apart.
tl::expected<void, AccessCommandError> claim_admin(StateStore& store, const Actor& actor,
                                                   const platform::crypto::SecretString& secret) {
  if (secret.empty() || secret.size() > kMaxSecretBytes) {
    return tl::make_unexpected(AccessCommandError::InvalidBootstrap);
  }
  std::optional<std::string> pending;
  {
    auto guard = store.lock();
    if (!guard) return tl::make_unexpected(AccessCommandError::Storage);
    const access::Persisted& access = (*guard)->state.access;
    if (!bootstrap_available(access, (*guard)->pending_bootstrap_secret.has_value())) {
      return tl::make_unexpected(AccessCommandError::InvalidBootstrap);
    }
    // Uses a window of its own, so enrolment attempts do not use up bootstrap attempts. The
    // attempt is counted before the secret is verified.
    if (!admit_attempt((*guard)->bootstrap_window, store.clocks().monotonic())) {
      return tl::make_unexpected(AccessCommandError::InvalidBootstrap);
    }
    pending = (*guard)->pending_bootstrap_secret;
  }
  const std::string device = actor.device.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  return store.transact([&](State& state) -> tl::expected<void, AccessCommandError> {
    access::Persisted& access = state.access;
    // Of two clients with the right secret, both can pass the first test. The second to get here
    // finds an admin and the consumed flag, and is refused. Success also means that pending holds
    // a value for the line below.
    if (!bootstrap_available(access, pending.has_value())) {
      return tl::make_unexpected(AccessCommandError::InvalidBootstrap);
    }
    auto verified = verify_secret(*pending, secret.expose());
    if (!verified) return tl::make_unexpected(AccessCommandError::Storage);
    if (!*verified) return tl::make_unexpected(AccessCommandError::InvalidBootstrap);
    access.roles[device] = "admin";
    if (!access.devices.contains(device)) {
      access.devices[device] = device_record(device, now, "role");
    }
    // Set in the same transaction as the role, so the secret cannot be used for a second claim.
    access.bootstrap_consumed = true;
    return {};
  });
}

tl::expected<void, AccessCommandError> change_role(StateStore& store, const Actor& actor,
                                                   const core::DeviceId& target,
                                                   std::optional<Role> role) {
  const std::string actor_text = actor.device.to_text();
  const std::string key = target.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  return store.transact([&](State& state) -> tl::expected<void, AccessCommandError> {
    access::Persisted& access = state.access;
    // The permission is tested inside the transaction, so the decision and the change rest on the
    // same state.
    if (!role_has_permission(access, actor_text, core::Permission::ManageRoles)) {
      return tl::make_unexpected(AccessCommandError::PermissionDenied);
    }
    // Stops a change that would leave no admin, whether by demotion or by clearing. Setting admin
    // on the last admin again is allowed and changes nothing.
    if (role != Role::admin && is_last_admin(access, key)) {
      return tl::make_unexpected(AccessCommandError::LastAdmin);
    }
    if (!role) {
      access.roles.erase(key);
      return {};
    }
    access.roles[key] = std::string(to_text(*role));
    if (!access.devices.contains(key)) access.devices[key] = device_record(key, now, "role");
    return {};
  });
}

tl::expected<void, AccessCommandError> set_role_checked(
    StateStore& store, const Actor& actor, const core::DeviceId& target,
    const std::optional<core::RoleId>& role_id) {
  std::optional<Role> role;
  if (role_id) {
    role = parse_role(role_id->str());
    if (!role) {
      // Only someone allowed to manage roles learns that the role does not exist.
      auto allowed = check_permission(store, actor, core::Permission::ManageRoles);
      if (!allowed) return tl::make_unexpected(allowed.error());
      return tl::make_unexpected(AccessCommandError::InvalidTarget);
    }
  }
  return change_role(store, actor, target, role);
}

// Removes a device and, where it came in by an invitation that still works, that invitation too.
// The result is the id of the revoked invitation, or an empty optional when none was revoked.
tl::expected<std::optional<std::string>, AccessCommandError> remove_device(
    StateStore& store, const Actor& actor, const core::DeviceId& target) {
  const std::string actor_text = actor.device.to_text();
  const std::string key = target.to_text();
  const std::uint64_t now = store.clocks().unix_secs();
  return store.transact(
      [&](State& state) -> tl::expected<std::optional<std::string>, AccessCommandError> {
        access::Persisted& access = state.access;
        // A target with any role needs the stronger permission. The lookup is made in the
        // transaction, so a role granted just before is taken into account.
        const core::Permission needed = access.roles.contains(key)
                                            ? core::Permission::RemovePrivileged
                                            : core::Permission::RemoveMembers;
        if (actor.device == target) {
          return tl::make_unexpected(AccessCommandError::PermissionDenied);
        }
        if (!role_has_permission(access, actor_text, needed)) {
          return tl::make_unexpected(AccessCommandError::PermissionDenied);
        }
        // Comes after the permission test, so an actor without the right learns nothing about who
        // is the last admin.
        if (is_last_admin(access, key)) {
          return tl::make_unexpected(AccessCommandError::LastAdmin);
        }
        // The personal owner keeps its enrolment and its role.
        if (access.owner_device_id == key) {
          return tl::make_unexpected(AccessCommandError::InvalidTarget);
        }
        access.roles.erase(key);
        auto it = access.devices.find(key);
        if (it == access.devices.end()) return std::optional<std::string>{};
        // Copied before the erase, which destroys the record that the iterator points to.
        const std::string source = it->second.source;
        access.devices.erase(it);
        // An invitation that could still admit someone else goes with the device.
        if (!source.starts_with(kInviteSourcePrefix)) return std::optional<std::string>{};
        // For a source of "invite:" followed by an id, this cuts off the 7 characters of the
        // prefix and parses the rest. Text that is no valid id leaves the invitations untouched.
        auto id =
            core::parse_invite_id(std::string_view(source).substr(kInviteSourcePrefix.size()));
        if (!id) return std::optional<std::string>{};
        auto invite = access.invites.find(id->str());
        // An expired or used-up invitation can admit nobody, so it stays in the list and is not
        // reported as revoked.
        if (invite == access.invites.end() || invite_expired(invite->second.record, now) ||
            invite_exhausted(invite->second.record)) {
          return std::optional<std::string>{};
        }
        access.invites.erase(invite);
        return std::optional<std::string>{id->str()};
      });
}

tl::expected<CreatedInvite, AccessCommandError> create_member_invite_checked(StateStore& store,
                                                                             const Actor& actor,
                                                                             const Wire& limits) {
  if (auto allowed = check_permission(store, actor, core::Permission::CreateInvites); !allowed) {
    return tl::make_unexpected(allowed.error());
  }
  // The role is fixed to none, so a client with CreateInvites can invite members but cannot hand
  // out roles.
  auto created = create_invite(store, limits, std::nullopt);
  if (!created) return tl::make_unexpected(command_error(created.error()));
  return std::move(*created);
}

tl::expected<std::vector<InviteRecord>, AccessCommandError> list_invites_checked(
    StateStore& store, const Actor& actor) {
  if (auto allowed = check_permission(store, actor, core::Permission::ViewInvites); !allowed) {
    return tl::make_unexpected(allowed.error());
  }
  // check_permission has released its own guard by now, so the lock is taken a second time for the
  // copy.
  auto guard = store.lock();
  if (!guard) return tl::make_unexpected(AccessCommandError::Storage);
  std::vector<InviteRecord> out;
  for (const auto& [id, invite] : (*guard)->state.access.invites) out.push_back(invite.record);
  return out;
}

tl::expected<void, AccessCommandError> revoke_invite_checked(
    StateStore& store, const Actor& actor, const std::optional<core::InviteId>& id) {
  if (auto allowed = check_permission(store, actor, core::Permission::RevokeInvites); !allowed) {
    return tl::make_unexpected(allowed.error());
  }
  auto revoked = revoke_invites(store, id);
  // An unknown id arrives here as InvalidInvite and reaches the client as InvalidTarget.
  if (!revoked) return tl::make_unexpected(command_error(revoked.error()));
  return {};
}

}  // namespace vorn::coordinator
