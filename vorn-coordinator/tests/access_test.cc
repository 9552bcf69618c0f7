/*
 * Tests the access rules of the coordinator against a real state store: who may open a session,
 * how passwords, invitations and the bootstrap secret admit a device, and which roles may change
 * what. Most tests run on an in-memory store whose two clocks are plain members, so time passes
 * only when a test moves it. A test usually sets a policy, performs operations, and then reads a
 * copy of the access section to see what was or was not written. Management operations take only a
 * target, while client commands also take an Actor and are checked against its role. The bootstrap
 * test uses a store on disk instead, because it has to reopen it.
 */
#include "vorn/coordinator/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/testing/temp_dir.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {
namespace {

using platform::crypto::SecretString;
using platform::testing::TempDir;
using std::chrono::seconds;

// Wall-clock start of each fixture test, in Unix seconds; stored times and expiries are written
// relative to it.
constexpr std::uint64_t kNow = 1'750'000'000;

// Uses the public half of a real key pair, because enrolling a device or giving it a role is
// refused when the id is not a point on the curve. The secret half is not needed.
std::string new_device() {
  return core::DeviceId::from_bytes(platform::crypto::Ed25519KeyPair::generate().public_key())
      .to_text();
}

// The operations take typed ids; the tests keep the texts the state is keyed by.
core::DeviceId id(const std::string& device) { return *core::DeviceId::parse(device); }
Actor as_actor(const std::string& device) { return Actor{id(device)}; }
// Keeps the optional that set_role_checked takes, where no value means that the role is to be
// cleared.
std::optional<core::RoleId> role_id(std::string text) {
  return core::RoleId::parse(std::move(text));
}
// Dereferences the parse result unchecked, so the text must be a well-formed invitation id.
core::InviteId invite_id(const std::string& text) { return *core::parse_invite_id(text); }

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

std::optional<SecretString> secret(std::string text) { return SecretString(std::move(text)); }

// Turns the secret text handed out on creation back into the typed token that a joining device
// presents.
core::InviteToken token_of(const CreatedInvite& created) {
  return *core::InviteToken::parse(std::string(created.token.expose()));
}

// A store whose clocks the test moves.
class AccessTest : public ::testing::Test {
 protected:
  AccessTest() : store_(StateStore::ephemeral(new_key())) { use_clocks(*store_); }

  // The lambdas read the members at each call, so changing `mono_` or `unix_` takes effect at
  // once. `mono_` drives the attempt windows, `unix_` the record times and expiries. A test that
  // replaces `store_` has to call this again for the new store.
  void use_clocks(StateStore& store) {
    store.set_clocks({[this] { return mono_; }, [this] { return unix_; }});
  }

  // Returns a copy made under the lock, which is released on return. Tests can therefore keep the
  // result and compare it with the state after later operations.
  access::Persisted access() {
    auto guard = store_->lock();
    return (*guard)->state.access;
  }

  // Changes the served access section directly, for set-ups the operations cannot make.
  void edit(const std::function<void(access::Persisted&)>& change) {
    // Goes through a transaction but past the checks of the access operations, so the caller must
    // leave the section in the state it means to test. A failed assertion here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(store_->transact([&](State& state) -> tl::expected<void, StorageError> {
      change(state.access);
      return {};
    }));
  }

  // Replaces the whole policy, so calling it without a password also removes one set before.
  void protect(std::optional<std::string> password = std::nullopt, bool invites = true) {
    AccessPolicy policy{AccessMode::Protected, std::nullopt, invites};
    if (password) policy.password = SecretString(*password);
    ASSERT_TRUE(configure_access(*store_, policy));
  }

  CreatedInvite invite(std::optional<Role> role = std::nullopt, Wire limits = {}) {
    auto created = create_invite(*store_, limits, role);
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_TRUE(created) << (created ? "" : debug(created.error()));
    return std::move(*created);
  }

  // Goes through the management operation, which needs no actor and also enrols the unknown
  // device, with the source "operator".
  std::string with_role(Role role) {
    std::string device = new_device();
    EXPECT_TRUE(set_role(*store_, id(device), role));
    return device;
  }

  // Stands for a device opening a session with what it presents: a password, an invitation token,
  // both or nothing.
  tl::expected<SessionEnrollment, AccessError> open_with(
      const std::string& device, std::optional<SecretString> password,
      std::optional<core::InviteToken> token = std::nullopt) {
    return enroll_session_device(*store_, id(device), password, token);
  }

  // Monotonic time for the attempt windows. It starts from a fixed value, so no result depends on
  // how fast the test runs.
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::uint64_t unix_ = kNow;
  // Declared after the clock values and so released before them, since the store's clocks read
  // those members.
  StateStorePtr store_;
};

// Who asks and whom a change is about are different types, so trading them is a compile
// error rather than a change made on the wrong device.
template <class Asker, class Target>
concept ChangesRoles = requires(StateStore& store, const Asker& asker, const Target& target) {
  change_role(store, asker, target, std::optional<Role>{});
  remove_device(store, asker, target);
};
// The positive case shows that the concept can be met at all. Without it, the refusals below would
// also hold if the signatures changed and nothing matched any more.
static_assert(ChangesRoles<Actor, core::DeviceId>);
static_assert(!ChangesRoles<core::DeviceId, Actor>);
static_assert(!ChangesRoles<core::DeviceId, core::DeviceId>);
static_assert(!ChangesRoles<std::string, std::string>);

TEST(InviteTexts, VerifierAndStandingTokenAreTheBlake3OfTheTexts) {
  // Computed with b3sum: the verifier hashes the token's 64 characters, not its bytes.
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(invite_verifier(*core::InviteToken::parse(token)),
            "b12d91bcebcbecea463bbd02edb632317f0e50c80f1bfa54204a7aee68baf857");
  EXPECT_NE(invite_verifier(token),
            "2760885fd91deed2f68d93d0d9303f4d9636289f11d47736eb275c09c6327192");

  // The key is the bytes 0 to 31, so the expected token can be fixed. Derivation must depend on
  // key and id alone: a change to it would alter the tokens of standing invitations already given
  // out.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto id = core::InviteId::parse("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(id);
  EXPECT_EQ(derive_invite_token(key, *id).expose(),
            "f6270c4f7bc4675cded9b4e78b40f836c4b430d914e8eded3363d42737b9bcd9");
}

TEST(InviteTexts, GeneratedIdsAreFreshInviteIds) {
  const core::InviteId a = generate_invite_id(), b = generate_invite_id();
  // An id is 32 lowercase hex characters, which is 16 bytes.
  EXPECT_TRUE(platform::crypto::is_lower_hex(a.str(), 32));
  EXPECT_NE(a, b);
}

TEST(PasswordHash, IsArgon2idPhcWithTheFixedParametersAndLengthLimits) {
  auto hash = hash_password("correct horse");
  ASSERT_TRUE(hash);
  // The parameters are part of the stored text: 19456 KiB of memory, two passes and one lane. Salt
  // and digest follow them.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_NE(*hash_password("correct horse"), *hash) << "salts must differ";
  // The limits are inclusive: 1 to 1024 bytes are accepted, while an empty password and one of
  // 1025 bytes are refused as settings.
  EXPECT_TRUE(hash_password(std::string(1024, 'x')));
  EXPECT_EQ(hash_password("").error(), AccessError::InvalidSettings);
  EXPECT_EQ(hash_password(std::string(1025, 'x')).error(), AccessError::InvalidSettings);
}

TEST_F(AccessTest, StoredPasswordHashVerifiesAndAMalformedOneIsAStorageFault) {
  protect("correct horse");
  const std::string device = new_device();
  // A wrong password is refused for an unknown device; the matching one then enrols a different
  // new device.
  EXPECT_EQ(open_with(new_device(), secret("wrong horse")).error(), AccessError::InvalidPassword);
  ASSERT_TRUE(open_with(device, secret("correct horse")));
  const DeviceRecord record = access().devices.at(device);
  // The record keeps the device's text, the time from the test's wall clock and how it got in.
  EXPECT_EQ(record, (DeviceRecord{device, kNow, "password"}));

  // Starts like a real hash but cannot be parsed. The right password must then report Storage,
  // because InvalidPassword would blame the user for damaged data.
  edit([](access::Persisted& a) { a.password_hash = "$argon2id$v=19$garbage"; });
  EXPECT_EQ(open_with(new_device(), secret("correct horse")).error(), AccessError::Storage);
}

TEST(AttemptWindow, LetsEightThroughInTenSecondsAndRefusalsDoNotExtendIt) {
  std::vector<std::chrono::steady_clock::time_point> window;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  // Eight attempts, at seconds 0 to 7, fill the window.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(admit_attempt(window, start + seconds(i))) << i;
  EXPECT_FALSE(admit_attempt(window, start + seconds(8)));
  EXPECT_FALSE(admit_attempt(window, start + std::chrono::milliseconds(9999)));
  // The two refusals were not recorded. If they were, a client that kept trying would push its own
  // release further away.
  EXPECT_EQ(window.size(), 8u);
  // The first attempt leaves the window 10 s after it was made.
  EXPECT_TRUE(admit_attempt(window, start + seconds(10)));
  // At second 10 only the attempt from second 0 had left; those from 1 to 7 and the one just
  // admitted make eight again, so the next place comes free at second 11.
  EXPECT_FALSE(admit_attempt(window, start + seconds(10)));
}

// Each row gives a policy, what the device presents and the error it must get. Presenting both a
// password and an invitation is refused as InvalidSettings even though the password is right.
TEST_F(AccessTest, SessionOpeningRejections) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool password;      // present the password "pw"
    bool bogus_invite;  // present a token that matches nothing
    AccessError expected;
  };
  const std::vector<Case> cases = {
      {"protected, nothing, no password set", [&] { protect(); }, false, false,
       AccessError::Required},
      {"protected, nothing, password set", [&] { protect("pw"); }, false, false,
       AccessError::PasswordRequired},
      {"password and invitation", [&] { protect("pw"); }, true, true, AccessError::InvalidSettings},
      {"password while none is set", [&] { protect(); }, true, false, AccessError::InvalidPassword},
      {"invitation while invitations are off", [&] { protect("pw", false); }, false, true,
       AccessError::InvalidInvite},
      {"invitation matching nothing", [&] { protect(); }, false, true, AccessError::InvalidInvite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new store, so neither the policy nor the counted attempts of one row reach
    // the next. The setup has to run after this, since it configures whatever `store_` points to.
    store_ = StateStore::ephemeral(new_key());
    use_clocks(*store_);
    c.setup();
    const std::string device = new_device();
    auto result =
        open_with(device, c.password ? secret("pw") : std::nullopt,
                  c.bogus_invite ? std::optional(core::InviteToken::random()) : std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // A refused opening leaves no device record behind. The copy is taken before the lock below is
    // held.
    EXPECT_FALSE(access().devices.contains(device));
    // Only openings that present something are counted.
    auto guard = store_->lock();
    // The condition reads as (password or invitation) ? 1 : 0. A device that presents nothing has
    // guessed nothing, so it uses up no place in the window.
    EXPECT_EQ((*guard)->enrollment_window.size(), c.password || c.bogus_invite ? 1u : 0u);
  }
}

TEST_F(AccessTest, TooLongPasswordIsInvalidEvenWhenItsPrefixMatches) {
  protect(std::string(1024, 'p'));
  // The stored password is exactly the first 1024 characters of this one, so cutting the input to
  // the limit instead of refusing it would let the device in.
  EXPECT_EQ(open_with(new_device(), secret(std::string(1025, 'p'))).error(),
            AccessError::InvalidPassword);
  EXPECT_TRUE(open_with(new_device(), secret(std::string(1024, 'p'))));
}

TEST_F(AccessTest, OpenModeAdmitsEveryoneWithoutEnrolment) {
  // A password is set and invitations are off, yet neither matters in open mode.
  ASSERT_TRUE(configure_access(*store_, {AccessMode::Open, SecretString("pw"), false}));
  const std::string device = new_device();
  auto opened = open_with(device, secret("not the password"));
  ASSERT_TRUE(opened);
  // A default value means that no invitation was looked at. The wrong password is ignored and no
  // device record is written.
  EXPECT_EQ(*opened, SessionEnrollment{});
  EXPECT_TRUE(access().devices.empty());
}

TEST_F(AccessTest, EnrolmentRateWindowRefusesTheNinthAttemptForTenSeconds) {
  protect("pw");
  const auto start = mono_;
  for (int i = 0; i < 8; ++i) {
    mono_ = start + std::chrono::milliseconds(100 * i);
    // Every attempt comes from another device, so the window is shared by the whole store; fresh
    // keys do not buy more guesses.
    EXPECT_EQ(open_with(new_device(), secret("wrong")).error(), AccessError::InvalidPassword) << i;
  }
  // The password is right this time, so the refusal shows that the window is tested before the
  // password.
  EXPECT_EQ(open_with(new_device(), secret("pw")).error(), AccessError::RateLimited);
  EXPECT_EQ(message(AccessError::RateLimited), "enrollment rate limited; try again shortly");
  mono_ = start + std::chrono::milliseconds(9999);
  EXPECT_EQ(open_with(new_device(), secret("pw")).error(), AccessError::RateLimited);
  // An admitted device is never counted nor refused.
  const std::string member = new_device();
  // Enrolment through management takes no place in the window, so it works while openings are
  // being refused.
  ASSERT_TRUE(enroll_device(*store_, id(member)));
  EXPECT_TRUE(open_with(member, secret("wrong")));
  // The attempts were made at 0, 100 and so on up to 700 ms. Exactly 10 s after the start only the
  // first has left, so one opening is admitted and the next is refused.
  mono_ = start + seconds(10);
  EXPECT_TRUE(open_with(new_device(), secret("pw")));
  EXPECT_EQ(open_with(new_device(), secret("pw")).error(), AccessError::RateLimited);
}

TEST_F(AccessTest, InvitationClaimsByNewDevices) {
  protect();
  const CreatedInvite member = invite();
  const std::string device = new_device();
  auto claimed = open_with(device, std::nullopt, token_of(member));
  ASSERT_TRUE(claimed);
  // The claim is reported, but the invite field stays empty because this invitation carries no
  // role.
  EXPECT_EQ(*claimed, (SessionEnrollment{InviteAdmission::Claimed, std::nullopt}));
  // The source names the invitation, which is how removing the device later can find and revoke
  // it.
  EXPECT_EQ(access().devices.at(device), (DeviceRecord{device, kNow, "invite:" + member.id}));
  EXPECT_FALSE(access().roles.contains(device));
  EXPECT_EQ(access().invites.at(member.id).record.claims, 1u);

  const CreatedInvite moderator = invite(Role::moderator);
  const std::string promoted = new_device();
  claimed = open_with(promoted, std::nullopt, token_of(moderator));
  ASSERT_TRUE(claimed);
  // An invitation with a role also reports its id and the role given, and the role is stored in
  // addition to the device record.
  EXPECT_EQ(*claimed, (SessionEnrollment{InviteAdmission::Claimed,
                                         ClaimedInvite{moderator.id, Role::moderator}}));
  EXPECT_EQ(access().roles.at(promoted), "moderator");

  const CreatedInvite expiring = invite(std::nullopt, {kNow + 5, std::nullopt});
  const CreatedInvite single = invite(std::nullopt, {std::nullopt, 1});
  ASSERT_TRUE(open_with(new_device(), std::nullopt, token_of(single)));
  unix_ = kNow + 5;  // expiry is at or past the stored instant
  EXPECT_EQ(open_with(new_device(), std::nullopt, token_of(expiring)).error(),
            AccessError::InviteExpired);
  // Its one use was spent above, so the same token now admits nobody else.
  EXPECT_EQ(open_with(new_device(), std::nullopt, token_of(single)).error(),
            AccessError::InviteExhausted);

  // This invitation has no use limit, but its claim counter is at the largest 32-bit value. The
  // claim must be refused, because counting one more would wrap to 0.
  edit([&](access::Persisted& a) {
    a.invites.at(member.id).record.claims = std::numeric_limits<std::uint32_t>::max();
  });
  EXPECT_EQ(open_with(new_device(), std::nullopt, token_of(member)).error(),
            AccessError::InviteExhausted);
}

// For a device that is already admitted, a token can only add something. Whatever is wrong with
// the token shows up as an admission result, and the session still opens.
TEST_F(AccessTest, AdmittedDevicesOnlyGainHigherRolesFromInvitations) {
  protect();
  const CreatedInvite member = invite();
  const CreatedInvite admin = invite(Role::admin);
  const std::string enrolled = new_device();
  ASSERT_TRUE(enroll_device(*store_, id(enrolled)));
  const std::string moderator = with_role(Role::moderator);
  const std::string administrator = with_role(Role::admin);

  // The invitation carries no role, so it has nothing to give a device that is enrolled already.
  EXPECT_EQ(open_with(enrolled, std::nullopt, token_of(member))->admission,
            InviteAdmission::NoUpgrade);
  EXPECT_EQ(open_with(administrator, std::nullopt, token_of(admin))->admission,
            InviteAdmission::NoUpgrade);
  // An opening that gains nothing must not spend a use, or members could empty a limited
  // invitation by reconnecting with it.
  EXPECT_EQ(access().invites.at(admin.id).record.claims, 0u);
  // The same kind of token is an InvalidInvite error for a new device; here it is only reported.
  EXPECT_EQ(open_with(enrolled, std::nullopt, core::InviteToken::random())->admission,
            InviteAdmission::NoMatch);

  auto claimed = open_with(moderator, std::nullopt, token_of(admin));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed,
            (SessionEnrollment{InviteAdmission::Claimed, ClaimedInvite{admin.id, Role::admin}}));
  // The higher role replaces the lower one, since a device holds one role at a time.
  EXPECT_EQ(access().roles.at(moderator), "admin");
  EXPECT_EQ(access().invites.at(admin.id).record.claims, 1u);
  EXPECT_EQ(access().devices.at(moderator).source, "operator") << "the record is not touched";

  const CreatedInvite expiring = invite(Role::moderator, {kNow + 1, std::nullopt});
  const CreatedInvite single = invite(Role::moderator, {std::nullopt, 1});
  ASSERT_TRUE(open_with(new_device(), std::nullopt, token_of(single)));
  // The clock reaches the stored expiry exactly, which already counts as expired.
  unix_ = kNow + 1;
  EXPECT_EQ(open_with(enrolled, std::nullopt, token_of(expiring))->admission,
            InviteAdmission::Expired);
  EXPECT_EQ(open_with(enrolled, std::nullopt, token_of(single))->admission,
            InviteAdmission::Exhausted);
  EXPECT_FALSE(access().roles.contains(enrolled));

  ASSERT_TRUE(update_policy(*store_, AccessMode::Protected, false));
  // Invitations cannot be created while they are off, so the flag is switched on directly for the
  // creation and off again. The result is a stored invitation that the policy no longer honours.
  const CreatedInvite unusable = [&] {
    edit([](access::Persisted& a) { a.invites_enabled = true; });
    CreatedInvite created = invite(Role::admin);
    edit([](access::Persisted& a) { a.invites_enabled = false; });
    return created;
  }();
  // The same stored token gives NoMatch to an admitted device and an error to a new one: while
  // invitations are off, it is treated as if it did not exist.
  EXPECT_EQ(open_with(enrolled, std::nullopt, token_of(unusable))->admission,
            InviteAdmission::NoMatch);
  EXPECT_EQ(open_with(new_device(), std::nullopt, token_of(unusable)).error(),
            AccessError::InvalidInvite);
}

// Works on a file instead of the fixture's store, because the point is what survives closing and
// reopening it.
TEST(BootstrapClaim, MakesTheFirstAdministratorOnceAndForGood) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  const AccessPolicy policy{AccessMode::Protected, std::nullopt, false};
  const std::optional<SecretString> configured = SecretString("let me in");
  auto opened = open_state_blocking(path, key, policy, configured);
  ASSERT_TRUE(opened);
  StateStore& store = **opened;
  EXPECT_TRUE(access_snapshot(store)->bootstrap_available);

  const std::string device = new_device();
  // An empty, an over-long and a plainly wrong secret get the same answer, so the reply does not
  // say what was wrong. Three attempts also stay below the limit of eight in the window.
  for (const std::string& bad : {std::string(), std::string(1025, 'x'), std::string("wrong")}) {
    EXPECT_EQ(claim_admin(store, as_actor(device), SecretString(bad)).error(),
              AccessCommandError::InvalidBootstrap);
  }
  ASSERT_TRUE(claim_admin(store, as_actor(device), SecretString("let me in")));
  auto snapshot = access_snapshot(store);
  EXPECT_FALSE(snapshot->bootstrap_available);
  EXPECT_EQ(snapshot->roles, (std::vector<RoleRecord>{{device, "admin"}}));
  ASSERT_EQ(snapshot->devices.size(), 1u);
  // The claim enrols the device as well, with the source "role", since it had no record before.
  EXPECT_EQ(snapshot->devices[0].source, "role");
  // The secret is right and the window is not full, so it is the earlier claim that causes this
  // refusal.
  EXPECT_EQ(claim_admin(store, as_actor(new_device()), SecretString("let me in")).error(),
            AccessCommandError::InvalidBootstrap);
  // Gives up the store before the same path is opened again; the reference `store` must not be
  // used after this line.
  opened->reset();

  // Even with the admin gone, the consumed claim stays consumed across a restart.
  opened = open_state_blocking(path, key, policy, configured);
  ASSERT_TRUE(opened);
  // Management may take the role from the last administrator, which the client command refuses
  // with LastAdmin. Here that leaves a store with no administrator at all.
  ASSERT_TRUE(set_role(**opened, id(device), std::nullopt));
  EXPECT_TRUE(access_snapshot(**opened)->roles.empty());
  EXPECT_FALSE(access_snapshot(**opened)->bootstrap_available);
  EXPECT_EQ(claim_admin(**opened, as_actor(new_device()), SecretString("let me in")).error(),
            AccessCommandError::InvalidBootstrap);
}

TEST_F(AccessTest, BootstrapWindowRefusesTheNinthClaimEvenWithTheRightSecret) {
  ASSERT_TRUE(set_pending_bootstrap_secret(*store_, SecretString("secret")));
  // Eight wrong claims at one instant fill the window, each from another device.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(claim_admin(*store_, as_actor(new_device()), SecretString("wrong")).error(),
              AccessCommandError::InvalidBootstrap);
  }
  // Even the right secret is refused, and with the same error as a wrong one; unlike for session
  // openings, there is no separate rate-limit answer.
  EXPECT_EQ(claim_admin(*store_, as_actor(new_device()), SecretString("secret")).error(),
            AccessCommandError::InvalidBootstrap);
  // All eight claims were made at the same time, so they leave the window together.
  mono_ += seconds(10);
  EXPECT_TRUE(claim_admin(*store_, as_actor(new_device()), SecretString("secret")));
}

TEST_F(AccessTest, MalformedBootstrapHashIsAStorageFaultNotARefusal) {
  ASSERT_TRUE(set_pending_bootstrap_secret(*store_, SecretString("secret")));
  (*store_->lock())->pending_bootstrap_secret = "$argon2id$nonsense";
  // The pending value was replaced by text that is no valid hash. That is a fault in the store and
  // must not look like a wrong secret; nobody gains a role from it either.
  EXPECT_EQ(claim_admin(*store_, as_actor(new_device()), SecretString("secret")).error(),
            AccessCommandError::Storage);
  EXPECT_TRUE(access().roles.empty());
}

TEST_F(AccessTest, BootstrapSecretIsNotKeptWhileAnAdministratorExists) {
  with_role(Role::admin);
  // Succeeds without keeping anything: a bootstrap secret is of use only while there is no
  // administrator.
  ASSERT_TRUE(set_pending_bootstrap_secret(*store_, SecretString("secret")));
  EXPECT_FALSE(access_snapshot(*store_)->bootstrap_available);
  {
    // The inner block ends the lock before claim_admin goes to the store again.
    auto guard = store_->lock();
    EXPECT_FALSE((*guard)->pending_bootstrap_secret);
  }
  EXPECT_EQ(claim_admin(*store_, as_actor(new_device()), SecretString("secret")).error(),
            AccessCommandError::InvalidBootstrap);
  // The length is checked even though the secret would be dropped anyway, so a bad setting is
  // reported whether or not an administrator exists.
  EXPECT_EQ(set_pending_bootstrap_secret(*store_, SecretString(std::string(1025, 's'))).error(),
            AccessError::InvalidSettings);
}

TEST_F(AccessTest, PersonalOwnerInstallAndClear) {
  ASSERT_TRUE(set_pending_bootstrap_secret(*store_, SecretString("secret")));
  const std::string other_admin = with_role(Role::admin);
  const auto owner = core::DeviceId::parse(new_device());
  // Enrolled beforehand so that the owner already has an "operator" record when it is installed;
  // what happens to that record later depends on its source.
  ASSERT_TRUE(enroll_device(*store_, *owner));

  // Installing an owner resets the policy: protected, no password, invitations on. It also drops
  // every other role and the pending bootstrap secret.
  ASSERT_TRUE(install_owner_device(*store_, *owner));
  access::Persisted a = access();
  EXPECT_EQ(a.mode, AccessMode::Protected);
  EXPECT_FALSE(a.password_hash);
  EXPECT_TRUE(a.invites_enabled);
  EXPECT_EQ(a.owner_device_id, owner->to_text());
  // The whole map is compared, to show that the other administrator lost the role. Its device
  // record stays, so it is still a member.
  EXPECT_EQ(a.roles, (std::map<std::string, std::string>{{owner->to_text(), "admin"}}));
  EXPECT_EQ(a.devices.at(owner->to_text()).source, "operator") << "existing record kept";
  EXPECT_TRUE(a.devices.contains(other_admin));
  EXPECT_FALSE(access_snapshot(*store_)->bootstrap_available);

  // Protections while an owner is set.
  EXPECT_EQ(revoke_device(*store_, *owner).error(), AccessError::OwnerDevice);
  EXPECT_EQ(set_role(*store_, *owner, Role::moderator).error(), AccessError::OwnerDevice);
  EXPECT_EQ(set_role(*store_, *owner, std::nullopt).error(), AccessError::OwnerDevice);
  // Allowed because the owner already is an administrator; only a change to another role or to
  // none is refused.
  EXPECT_TRUE(set_role(*store_, *owner, Role::admin));
  // With an owner set, invitations cannot carry a role, even in protected mode.
  EXPECT_EQ(create_invite(*store_, {}, Role::moderator).error(), AccessError::InvalidSettings);

  const auto second = core::DeviceId::parse(new_device());
  ASSERT_TRUE(install_owner_device(*store_, *second));
  a = access();
  EXPECT_TRUE(a.devices.contains(owner->to_text())) << "an operator record is no owner record";
  // This record was created by the installation itself and so has the source "owner". That is why
  // it disappears when the third owner takes over, while the first owner's record stayed.
  EXPECT_EQ(a.devices.at(second->to_text()).source, "owner");
  const auto third = core::DeviceId::parse(new_device());
  ASSERT_TRUE(install_owner_device(*store_, *third));
  EXPECT_FALSE(access().devices.contains(second->to_text()));

  // Clearing takes away the owner's role and, because its record came from the installation, its
  // enrolment too.
  ASSERT_TRUE(clear_owner_device(*store_));
  a = access();
  EXPECT_FALSE(a.owner_device_id);
  EXPECT_FALSE(a.roles.contains(third->to_text()));
  EXPECT_FALSE(a.devices.contains(third->to_text()));
  // With no owner left, clearing again is no error, so a caller need not look first.
  EXPECT_TRUE(clear_owner_device(*store_));
}

TEST_F(AccessTest, ConfigureAndUpdatePolicy) {
  protect("pw");
  const std::optional<std::string> hash = access().password_hash;
  ASSERT_TRUE(hash);
  // A refused password changes nothing.
  EXPECT_EQ(
      configure_access(*store_, {AccessMode::Open, SecretString(std::string(1025, 'p')), false})
          .error(),
      AccessError::InvalidSettings);
  // The password is checked before anything is written; otherwise the switch to open mode would
  // have gone through without it.
  EXPECT_EQ(access().password_hash, hash);
  EXPECT_EQ(access().mode, AccessMode::Protected);

  // Changes the mode and the invitation switch but leaves the password alone, so going back to
  // protected mode later would bring the old password back.
  ASSERT_TRUE(update_policy(*store_, AccessMode::Open, false));
  EXPECT_EQ(access().password_hash, hash);
  EXPECT_EQ(access().mode, AccessMode::Open);
  EXPECT_FALSE(access().invites_enabled);

  // Replaces the entire policy: leaving the password out here means that there is none, not that
  // the old one is kept.
  ASSERT_TRUE(configure_access(*store_, {AccessMode::Protected, std::nullopt, false}));
  EXPECT_FALSE(access().password_hash);
  EXPECT_FALSE(access_snapshot(*store_)->password_enabled);
}

TEST_F(AccessTest, CreatingInvitations) {
  ASSERT_TRUE(update_policy(*store_, AccessMode::Open, false));
  // Refused because invitations are switched off; the mode makes no difference, as the next step
  // shows.
  EXPECT_EQ(create_invite(*store_, {}, std::nullopt).error(), AccessError::InvalidSettings);
  ASSERT_TRUE(update_policy(*store_, AccessMode::Open, true));
  EXPECT_EQ(create_invite(*store_, {}, Role::admin).error(), AccessError::InvalidSettings)
      << "roles need protected mode";
  // An expiry equal to the present time is already over, so such an invitation could not be used
  // even once.
  EXPECT_EQ(create_invite(*store_, {kNow, std::nullopt}, std::nullopt).error(),
            AccessError::InvalidSettings);

  // The shortest lifetime accepted, one second. A use limit of 0 is stored as no limit, as the
  // record below shows.
  const CreatedInvite created = invite(std::nullopt, {kNow + 1, 0});
  EXPECT_TRUE(platform::crypto::is_lower_hex(created.id, 32));
  EXPECT_TRUE(platform::crypto::is_lower_hex(created.token.expose(), 64));
  const StoredInvite stored = access().invites.at(created.id);
  EXPECT_EQ(stored.record,
            (InviteRecord{created.id, kNow, kNow + 1, std::nullopt, 0, std::nullopt}));
  // The store keeps the verifier, and the token's text is handed out once on creation.
  EXPECT_EQ(stored.verifier, invite_verifier(created.token));

  ASSERT_TRUE(update_policy(*store_, AccessMode::Protected, true));
  const CreatedInvite admin = invite(Role::admin);
  EXPECT_EQ(access().invites.at(admin.id).record.role, Role::admin);
}

// The token is computed from the key and the invitation's id, so the same key can show it again
// without the token ever being stored.
TEST_F(AccessTest, StandingInvitationIsDerivedAgainUntilRevoked) {
  protect();
  std::array<std::uint8_t, 32> key = platform::crypto::random_array<32>();
  auto first = standing_invite(*store_, key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, derive_invite_token(key, *core::InviteId::parse(first->id)));
  auto again = standing_invite(*store_, key);
  ASSERT_TRUE(again);
  // The second call finds the stored invitation by deriving again and must not add another one.
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->token, first->token);
  EXPECT_EQ(access().invites.size(), 1u);
  EXPECT_EQ(access().invites.at(first->id).record,
            (InviteRecord{first->id, kNow, std::nullopt, std::nullopt, 0, std::nullopt}));

  // A different key does not derive the stored token, so it gets an invitation of its own. The
  // first one remains, as its successful revocation below shows.
  auto other = standing_invite(*store_, platform::crypto::random_array<32>());
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);

  ASSERT_TRUE(revoke_invites(*store_, invite_id(first->id)));
  auto renewed = standing_invite(*store_, key);
  ASSERT_TRUE(renewed);
  // A new id gives a new token, so the revoked one stays useless although the key is the same.
  EXPECT_NE(renewed->id, first->id);
  EXPECT_TRUE(open_with(new_device(), std::nullopt, token_of(*renewed)));

  // With invitations off, even a key that has no invitation yet cannot have one made.
  ASSERT_TRUE(update_policy(*store_, AccessMode::Protected, false));
  EXPECT_EQ(standing_invite(*store_, platform::crypto::random_array<32>()).error(),
            AccessError::InvalidSettings);
}

TEST_F(AccessTest, RevokingInvitationsKeepsTheDevicesTheyEnrolled) {
  protect();
  const CreatedInvite a = invite(), b = invite();
  const std::string device = new_device();
  ASSERT_TRUE(open_with(device, std::nullopt, token_of(a)));
  // Revoking one invitation that does not exist is an error, whereas revoking all of them when
  // there are none is not.
  EXPECT_EQ(revoke_invites(*store_, invite_id(std::string(32, 'f'))).error(),
            AccessError::InvalidInvite);
  ASSERT_TRUE(revoke_invites(*store_, invite_id(a.id)));
  EXPECT_EQ(access().invites.size(), 1u);
  // The invitation was only the way in; the device's record does not depend on it afterwards.
  EXPECT_TRUE(access().devices.contains(device));
  ASSERT_TRUE(revoke_invites(*store_, std::nullopt));
  EXPECT_TRUE(access().invites.empty());
  EXPECT_TRUE(revoke_invites(*store_, std::nullopt)) << "nothing to revoke is no error";
}

TEST_F(AccessTest, ManagementDeviceChanges) {
  // A key whose y coordinate is no curve point.
  std::array<std::uint8_t, 32> not_a_point;
  // Around half of all 32-byte values decode to a curve point, so this ends after a few rounds.
  do {
    not_a_point = platform::crypto::random_array<32>();
  } while (platform::crypto::is_ed25519_point(not_a_point));
  const std::string off_curve = core::DeviceId::from_bytes(not_a_point).to_text();
  EXPECT_EQ(enroll_device(*store_, id(off_curve)).error(), AccessError::InvalidDevice);
  EXPECT_EQ(set_role(*store_, id(off_curve), Role::moderator).error(), AccessError::InvalidDevice);
  EXPECT_TRUE(set_role(*store_, id(off_curve), std::nullopt))
      << "clearing needs only the text form";
  // Removing needs no curve check and no existing record, so an unusable id can still be cleared
  // away.
  EXPECT_TRUE(revoke_device(*store_, id(off_curve)));
  EXPECT_EQ(parse_device_id("not a device").error(), AccessError::InvalidDevice);
  EXPECT_EQ(message(AccessError::InvalidDevice), "invalid device ID");
  // The all-zero key is a small-order point, which still decompresses.
  EXPECT_TRUE(enroll_device(*store_, core::DeviceId()));

  const std::string device = new_device();
  ASSERT_TRUE(enroll_device(*store_, id(device)));
  // Enrolling again 100 seconds later must keep the first record with its original time.
  unix_ += 100;
  ASSERT_TRUE(enroll_device(*store_, id(device)));
  EXPECT_EQ(access().devices.at(device), (DeviceRecord{device, kNow, "operator"}));

  const std::string admin = with_role(Role::admin);
  const std::string moderator = with_role(Role::moderator);
  EXPECT_EQ(access().devices.at(moderator).source, "operator");
  // Administrators are spared, together with their device records; the moderator and the plain
  // member lose everything. Otherwise one command could lock the last administrator out.
  ASSERT_TRUE(revoke_all_devices(*store_));
  access::Persisted a = access();
  EXPECT_EQ(a.roles, (std::map<std::string, std::string>{{admin, "admin"}}));
  EXPECT_EQ(a.devices.size(), 1u);
  EXPECT_TRUE(a.devices.contains(admin));

  // Revoking a single device has no such exception: it removes even the last administrator, both
  // role and record.
  ASSERT_TRUE(revoke_device(*store_, id(admin)));
  EXPECT_TRUE(access().devices.empty());
  EXPECT_TRUE(access().roles.empty());
}

// Works on a hand-made access section without a store, since these functions only look at what
// they are given. The device texts need not be real ids for that.
TEST(PurePermissionTests, RolesGrantTheirBuiltInPermissionsOnly) {
  access::Persisted a;
  a.roles = {{"admin-device", "admin"}, {"mod-device", "moderator"}, {"odd-device", "owner"}};
  EXPECT_TRUE(role_has_permission(a, "admin-device", core::Permission::ManageRoles));
  EXPECT_TRUE(role_has_permission(a, "mod-device", core::Permission::RemoveMembers));
  EXPECT_FALSE(role_has_permission(a, "mod-device", core::Permission::RemovePrivileged));
  // The stored role text is not one the code knows, so it grants nothing; an unknown role must
  // never count as a strong one.
  EXPECT_FALSE(role_has_permission(a, "odd-device", core::Permission::RemoveMembers));
  EXPECT_FALSE(role_has_permission(a, "nobody", core::Permission::ViewInvites));
  EXPECT_TRUE(is_last_admin(a, "admin-device"));
  a.roles["second-admin"] = "admin";
  EXPECT_FALSE(is_last_admin(a, "admin-device"));
  // False because this device is no administrator at all, however few of them there are.
  EXPECT_FALSE(is_last_admin(a, "mod-device"));

  a.mode = AccessMode::Protected;
  a.devices["member"] = {"member", 1, "password"};
  EXPECT_TRUE(is_admitted_device(a, "member"));
  // This device has a role but no device record, and the role alone is enough to admit it.
  EXPECT_TRUE(is_admitted_device(a, "mod-device"));
  EXPECT_FALSE(is_admitted_device(a, "stranger"));
  a.mode = AccessMode::Open;
  EXPECT_TRUE(is_admitted_device(a, "stranger"));
}

// Runs every client command as a plain member, a stranger, a moderator and an administrator. The
// first two must always be denied, and the administrator must always succeed.
TEST_F(AccessTest, ClientCommandsArePermissionTested) {
  protect();
  const std::string admin = with_role(Role::admin);
  const std::string moderator = with_role(Role::moderator);
  const std::string member = new_device();
  ASSERT_TRUE(enroll_device(*store_, id(member)));

  struct Case {
    std::string name;
    // Takes the actor as an argument so that one row can be run for all four of them.
    std::function<tl::expected<void, AccessCommandError>(const std::string& actor)> run;
    bool moderator_allowed;
  };
  // Discards the differing success values so that every command fits the one function type.
  auto drop = [](auto result) -> tl::expected<void, AccessCommandError> {
    if (!result) return tl::make_unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"list invitations",
       [&](auto& actor) { return drop(list_invites_checked(*store_, as_actor(actor))); }, true},
      {"create invitation",
       [&](auto& actor) {
         return drop(create_member_invite_checked(*store_, as_actor(actor), {}));
       },
       true},
      {"revoke all invitations",
       [&](auto& actor) { return revoke_invite_checked(*store_, as_actor(actor), std::nullopt); },
       true},
      {"set a role",
       [&](auto& actor) {
         // A new target for each run, so an earlier run cannot influence a later one.
         return set_role_checked(*store_, as_actor(actor), id(new_device()), role_id("moderator"));
       },
       false},
      {"remove a member",
       [&](auto& actor) {
         const std::string target = new_device();
         // Enrolled first so that there is something to remove: removing an unknown device
         // succeeds too and would prove less.
         EXPECT_TRUE(enroll_device(*store_, id(target)));
         return drop(remove_device(*store_, as_actor(actor), id(target)));
       },
       true},
      {"remove a moderator",
       [&](auto& actor) {
         // A new moderator is made for each run, because the administrator's run really removes
         // it.
         return drop(remove_device(*store_, as_actor(actor), id(with_role(Role::moderator))));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(member).error(), AccessCommandError::PermissionDenied);
    EXPECT_EQ(c.run(new_device()).error(), AccessCommandError::PermissionDenied);
    // Run once and kept, because the commands change the store and a second call would not be the
    // same test.
    auto by_moderator = c.run(moderator);
    EXPECT_EQ(by_moderator.has_value(), c.moderator_allowed);
    if (!c.moderator_allowed) {
      EXPECT_EQ(by_moderator.error(), AccessCommandError::PermissionDenied);
    }
    EXPECT_TRUE(c.run(admin));
  }
}

TEST_F(AccessTest, ClientSetRoleRules) {
  protect();
  const std::string admin = with_role(Role::admin);
  const std::string moderator = with_role(Role::moderator);
  const std::string target = new_device();

  // An administrator may change roles, so the reason given is the role that does not exist. The
  // moderator below gets PermissionDenied for the same request, which shows that permission is
  // checked before the role's name.
  EXPECT_EQ(set_role_checked(*store_, as_actor(admin), id(target), role_id("owner")).error(),
            AccessCommandError::InvalidTarget);
  EXPECT_EQ(set_role_checked(*store_, as_actor(moderator), id(target), role_id("owner")).error(),
            AccessCommandError::PermissionDenied);
  EXPECT_FALSE(access().roles.contains(target));

  // Neither a lower role nor none is allowed while this is the only administrator, because nobody
  // could then give roles any more.
  EXPECT_EQ(set_role_checked(*store_, as_actor(admin), id(admin), role_id("moderator")).error(),
            AccessCommandError::LastAdmin);
  EXPECT_EQ(set_role_checked(*store_, as_actor(admin), id(admin), std::nullopt).error(),
            AccessCommandError::LastAdmin);
  ASSERT_TRUE(set_role_checked(*store_, as_actor(admin), id(target), role_id("admin")));
  // The target was unknown until now; giving it a role enrols it, with the source "role".
  EXPECT_EQ(access().devices.at(target), (DeviceRecord{target, kNow, "role"}));
  // The same step that was refused above now passes, because `target` is a second administrator.
  ASSERT_TRUE(set_role_checked(*store_, as_actor(admin), id(admin), role_id("moderator")));
  EXPECT_EQ(access().roles.at(admin), "moderator");
  ASSERT_TRUE(set_role_checked(*store_, as_actor(target), id(moderator), std::nullopt));
  EXPECT_FALSE(access().roles.contains(moderator));
  // Losing a role is not losing access: the device remains enrolled.
  EXPECT_TRUE(access().devices.contains(moderator));
}

TEST_F(AccessTest, ClientRemoveDeviceRules) {
  protect();
  const std::string admin = with_role(Role::admin);
  const std::string moderator = with_role(Role::moderator);
  const std::string other_moderator = with_role(Role::moderator);

  // A device cannot remove itself through this command, even as an administrator.
  EXPECT_EQ(remove_device(*store_, as_actor(admin), id(admin)).error(),
            AccessCommandError::PermissionDenied);
  EXPECT_EQ(remove_device(*store_, as_actor(moderator), id(admin)).error(),
            AccessCommandError::PermissionDenied);
  // Moderators can remove plain members but nobody who holds a role, including other moderators.
  EXPECT_EQ(remove_device(*store_, as_actor(moderator), id(other_moderator)).error(),
            AccessCommandError::PermissionDenied);

  // An invitation that can still admit someone is revoked with the device.
  const CreatedInvite open_invite = invite(std::nullopt, {std::nullopt, 5});
  // Has room for one claim, while the invitation above it has room for five.
  const CreatedInvite used_up = invite(std::nullopt, {std::nullopt, 1});
  const std::string first = new_device(), second = new_device();
  ASSERT_TRUE(open_with(first, std::nullopt, token_of(open_invite)));
  ASSERT_TRUE(open_with(second, std::nullopt, token_of(used_up)));
  auto removed = remove_device(*store_, as_actor(moderator), id(first));
  ASSERT_TRUE(removed);
  // Only one of five uses was spent, so the removed device could have come straight back with the
  // same token. The id is returned so that the caller learns which invitation went too.
  EXPECT_EQ(*removed, open_invite.id);
  EXPECT_FALSE(access().invites.contains(open_invite.id));
  EXPECT_FALSE(access().devices.contains(first));
  removed = remove_device(*store_, as_actor(moderator), id(second));
  ASSERT_TRUE(removed);
  // This invitation was used up, so it can let nobody in again; it is kept and no id is returned.
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_TRUE(access().invites.contains(used_up.id));
  removed = remove_device(*store_, as_actor(moderator), id(new_device()));
  ASSERT_TRUE(removed) << "a device that was never enrolled is no error";
  EXPECT_EQ(*removed, std::nullopt);

  ASSERT_TRUE(remove_device(*store_, as_actor(admin), id(other_moderator)));
  // Removing a device with a role takes the role as well, or the role alone would still admit it.
  EXPECT_FALSE(access().roles.contains(other_moderator));
  EXPECT_FALSE(access().devices.contains(other_moderator));
}

TEST_F(AccessTest, ClientRemoveDeviceRefusesThePersonalOwner) {
  const auto owner = core::DeviceId::parse(new_device());
  ASSERT_TRUE(install_owner_device(*store_, *owner));
  // A second administrator has the permission to remove privileged devices, so the refusal below
  // is due to the owner and not to a missing permission.
  const std::string other = with_role(Role::admin);
  const State before = (*store_->lock())->state;
  EXPECT_EQ(remove_device(*store_, as_actor(other), *owner).error(),
            AccessCommandError::InvalidTarget);
  // Comparing the whole state shows that the refused command wrote nothing, not even in part.
  EXPECT_EQ((*store_->lock())->state, before);
}

TEST_F(AccessTest, ClientInvitationCommandsMapErrors) {
  protect(std::nullopt, false);
  const std::string admin = with_role(Role::admin);
  // Invitations are off. The client command reports this as InvalidTarget, where create_invite
  // itself says InvalidSettings.
  EXPECT_EQ(create_member_invite_checked(*store_, as_actor(admin), {}).error(),
            AccessCommandError::InvalidTarget);
  ASSERT_TRUE(update_policy(*store_, AccessMode::Protected, true));
  // The expiry lies one second in the past, and this too is mapped to InvalidTarget.
  EXPECT_EQ(
      create_member_invite_checked(*store_, as_actor(admin), {kNow - 1, std::nullopt}).error(),
      AccessCommandError::InvalidTarget);
  auto created = create_member_invite_checked(*store_, as_actor(admin), {std::nullopt, 3});
  ASSERT_TRUE(created);
  const CreatedInvite second = invite();
  auto listed = list_invites_checked(*store_, as_actor(admin));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The list is ordered by id and not by creation; ids are random, so the test cannot say which of
  // the two comes first.
  EXPECT_LT((*listed)[0].id, (*listed)[1].id);
  // Client commands create invitations for plain members, so none of them carries a role.
  EXPECT_EQ(access().invites.at(created->id).record.role, std::nullopt);
  // A well-formed id that no invitation has; a client sees this as InvalidTarget, not as the
  // InvalidInvite of the management call.
  EXPECT_EQ(
      revoke_invite_checked(*store_, as_actor(admin), invite_id(std::string(32, '0'))).error(),
      AccessCommandError::InvalidTarget);
  ASSERT_TRUE(revoke_invite_checked(*store_, as_actor(admin), invite_id(created->id)));
  EXPECT_EQ(list_invites_checked(*store_, as_actor(admin))->size(), 1u);
  (void)second;
}

TEST_F(AccessTest, SnapshotListsEverythingInIdOrderWithoutVerifiers) {
  protect("pw");
  // Two devices with roles give two device records and two roles; their ids are random, so only
  // the order within the snapshot is checked.
  const std::string a = with_role(Role::moderator), b = with_role(Role::admin);
  invite();
  invite(Role::moderator);
  auto snapshot = access_snapshot(*store_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->mode, AccessMode::Protected);
  // The snapshot says that a password is set, as a plain flag.
  EXPECT_TRUE(snapshot->password_enabled);
  EXPECT_TRUE(snapshot->invites_enabled);
  ASSERT_EQ(snapshot->devices.size(), 2u);
  EXPECT_LT(snapshot->devices[0].device_id, snapshot->devices[1].device_id);
  ASSERT_EQ(snapshot->invites.size(), 2u);
  EXPECT_LT(snapshot->invites[0].id, snapshot->invites[1].id);
  ASSERT_EQ(snapshot->roles.size(), 2u);
  EXPECT_LT(snapshot->roles[0].device_id, snapshot->roles[1].device_id);
  // No bootstrap secret was ever set, and an administrator exists besides.
  EXPECT_FALSE(snapshot->bootstrap_available);
  (void)a;
  (void)b;
}

}  // namespace
}  // namespace vorn::coordinator
