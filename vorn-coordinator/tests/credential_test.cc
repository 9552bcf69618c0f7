/*
 * Tests `lock_credential`, which opens or creates a 32-byte Ed25519 seed file and holds a lock
 * through a sibling file with `.lock` appended. Each test works in a fresh temporary directory,
 * except the one for paths without a file name, which touches no files of its own. The helpers
 * write seeds with exact modes and read back bytes, modes and directory listings, so the tests can
 * check both the returned credential and what is left on disk. The lock lives as long as the
 * returned object, so a test that opens the same key again must first drop the earlier holder.
 */
#include "vorn/coordinator/credential.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace vorn::coordinator {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// An unprivileged uid that owns nothing here.
constexpr uid_t kOtherUid = 65534;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner scope closes the stream, so the bytes are on file before the mode is narrowed, even to
// 0400. The explicit chmod makes the mode exact whatever the umask. A failed assertion returns
// from this helper only; the calling test runs on.
void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits and keeps the permission and set-id bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Gives a fixed seed of 32 different bytes, from 1 and 8 up to 31 * 7 + 1 = 218, so a shifted, cut
// or reordered read shows up in a comparison.
std::string seed_bytes() {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i * 7 + 1);
  return seed;
}

platform::crypto::Ed25519PublicKey public_key_of(const std::string& seed) {
  return platform::crypto::ed25519_public_key_from_seed(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
}

// Sorted because directory iteration has no fixed order and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Credential, CreatesAKeyOnceAndLoadsItAgainWhateverTheUmask) {
  // Mask 0277 strips the owner's write bit: a file created with 0600 would end up as 0400. The
  // 0600 checks below therefore fail if the mode is left to the umask alone.
  for (mode_t mask : {mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const fs::path key_path = dir / "coordinator.key";
    // The umask belongs to the whole process, so it is set only after the directory exists and is
    // put back before an assertion can leave the test.
    mode_t old = ::umask(mask);
    auto first = lock_credential(key_path);
    ::umask(old);
    ASSERT_TRUE(first) << first.error().message();
    const std::string stored = read_file(key_path);
    ASSERT_EQ(stored.size(), 32u);
    // The returned key must derive from the bytes on disk, not merely from a seed held in memory.
    EXPECT_EQ(first->public_key(), public_key_of(stored));
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(mode_of(dir / "coordinator.key.lock"), 0600u);
    EXPECT_EQ(first->lock_path(), dir / "coordinator.key.lock");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"coordinator.key", "coordinator.key.lock"}))
        << "no temporary file is left";
    // Taken now because the next statement destroys the credential it comes from.
    const auto public_key = first->public_key();
    first = tl::unexpected(CredentialError{});  // releases the lock

    auto again = lock_credential(key_path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->public_key(), public_key);
    EXPECT_EQ(read_file(key_path), stored) << "an existing key is never rewritten";
  }
}

TEST(Credential, LoadsAnOwnerOnlyKeyFile) {
  for (mode_t mode : {mode_t{0600}, mode_t{0400}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    write_file(dir / "id.key", seed_bytes(), mode);
    auto key = lock_credential(dir / "id.key");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->public_key(), public_key_of(seed_bytes()));
    // The file's bytes are the secret key as they stand, with no decoding in between.
    EXPECT_TRUE(std::equal(key->secret_key().begin(), key->secret_key().end(),
                           reinterpret_cast<const std::uint8_t*>(seed_bytes().data())));
  }
  // A relative path's directory is the current one.
  TempDir dir;
  write_file(dir / "rel.key", seed_bytes(), 0600);
  const fs::path before = fs::current_path();
  // The working directory is process-wide too, so it is restored before the assertion that may
  // return early.
  fs::current_path(dir.path());
  auto key = lock_credential("rel.key");
  fs::current_path(before);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(fs::exists(dir / "rel.key.lock"));
}

TEST(Credential, RefusesUnsafeOrMalformedFilesAndLeavesThemAlone) {
  struct Case {
    std::string name;
    // Prepares the directory; gives the key path to open.
    std::function<fs::path(const TempDir&)> setup;
    // The expected text, with "{dir}" standing for the directory.
    std::string text;
    // Set for rows that give a file to another uid, which takes root; other users skip these rows.
    bool needs_root = false;
  };
  const std::string seed = seed_bytes();
  const Case cases[] = {
      {"group-readable key",
       [&](const TempDir& d) {
         write_file(d / "k", seed, 0640);
         return d / "k";
       },
       "credential must not grant group or other access, found 0640: {dir}/k"},
      {"world-writable key",
       [&](const TempDir& d) {
         write_file(d / "k", seed, 0602);
         return d / "k";
       },
       "credential must not grant group or other access, found 0602: {dir}/k"},
      {"31 bytes",
       [&](const TempDir& d) {
         write_file(d / "k", seed.substr(1), 0600);
         return d / "k";
       },
       "credential contains invalid key material: {dir}/k"},
      {"33 bytes",
       [&](const TempDir& d) {
         write_file(d / "k", seed + "x", 0600);
         return d / "k";
       },
       "credential contains invalid key material: {dir}/k"},
      {"empty file",
       [&](const TempDir& d) {
         write_file(d / "k", "", 0600);
         return d / "k";
       },
       "credential contains invalid key material: {dir}/k"},
      {"symbolic link to a valid key",
       [&](const TempDir& d) {
         write_file(d / "real", seed, 0600);
         // The target alone would be accepted, so the refusal is due to the link itself.
         fs::create_symlink(d / "real", d / "k");
         return d / "k";
       },
       "credential is not a regular file: {dir}/k"},
      {"dangling symbolic link",
       [&](const TempDir& d) {
         // A link to nothing must not pass for a missing key: creating one here would add
         // `missing` to the listing compared below.
         fs::create_symlink(d / "missing", d / "k");
         return d / "k";
       },
       "credential is not a regular file: {dir}/k"},
      {"directory",
       [&](const TempDir& d) {
         fs::create_directory(d / "k");
         return d / "k";
       },
       "credential is not a regular file: {dir}/k"},
      {"key of another user",
       [&](const TempDir& d) {
         write_file(d / "k", seed, 0600);
         // A group of -1 leaves the group unchanged, so the owner is the only thing wrong with the
         // file.
         EXPECT_EQ(::chown((d / "k").c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
         return d / "k";
       },
       "credential must be owned by the current user, found owner 65534: {dir}/k", true},
      {"lock file readable by others",
       [&](const TempDir& d) {
         write_file(d / "k", seed, 0600);
         write_file(d / "k.lock", "", 0644);
         return d / "k";
       },
       "credential must not grant group or other access, found 0644: {dir}/k.lock"},
      {"lock file of another user",
       [&](const TempDir& d) {
         write_file(d / "k", seed, 0600);
         write_file(d / "k.lock", "", 0600);
         EXPECT_EQ(::chown((d / "k.lock").c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
         return d / "k";
       },
       "credential must be owned by the current user, found owner 65534: {dir}/k.lock", true},
      {"lock file is a directory",
       [&](const TempDir& d) {
         fs::create_directory(d / "k.lock");
         return d / "k";
       },
       "failed to open credential lock at {dir}/k.lock: Is a directory"},
      {"lock file is a symbolic link",
       [&](const TempDir& d) {
         write_file(d / "elsewhere", "", 0600);
         // Unlike a linked key, a linked lock file fails at the open itself, with the system's
         // text for ELOOP, which is what open reports for a link under O_NOFOLLOW.
         fs::create_symlink(d / "elsewhere", d / "k.lock");
         return d / "k";
       },
       "failed to open credential lock at {dir}/k.lock: Too many levels of symbolic links"},
      {"missing directory", [&](const TempDir& d) { return d / "absent" / "k"; },
       "failed to open credential lock at {dir}/absent/k.lock: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path key_path = c.setup(dir);
    const auto before = names_in(dir.path());
    std::string key_before;
    // `symlink_status` does not follow links, so contents are compared only when the key path
    // itself is a regular file; links, directories and absent keys are covered by the listing
    // check.
    if (fs::is_regular_file(fs::symlink_status(key_path))) key_before = read_file(key_path);

    auto key = lock_credential(key_path);
    ASSERT_FALSE(key);
    std::string expected = c.text;
    // Replaces the five characters of `{dir}`. Each row's text must contain it, since `replace`
    // throws when `find` returns npos.
    expected.replace(expected.find("{dir}"), 5, dir.path().string());
    EXPECT_EQ(key.error().message(), expected);
    if (fs::is_regular_file(fs::symlink_status(key_path))) {
      EXPECT_EQ(read_file(key_path), key_before) << "a refused key file is never replaced";
    }
    // The lock's name is taken out of both lists because some rows bring their own lock file and
    // in others the call may create one. A key created where the row had none would still show.
    auto after = names_in(dir.path());
    after.erase(std::remove(after.begin(), after.end(), key_path.filename().string() + ".lock"),
                after.end());
    auto expected_names = before;
    expected_names.erase(std::remove(expected_names.begin(), expected_names.end(),
                                     key_path.filename().string() + ".lock"),
                         expected_names.end());
    EXPECT_EQ(after, expected_names) << "nothing but the lock file is created";
  }
}

TEST(Credential, PathsWithoutAFileNameAreRefused) {
  // An empty `filename()` is not the only case: "." and "keys/.." yield "." and "..", which name
  // directories. The message repeats the path as given, so "/./" is not normalized.
  for (const char* path : {"/", "", ".", "keys/..", "..", "/./"}) {
    SCOPED_TRACE(path);
    auto key = lock_credential(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, CredentialError::Kind::InvalidPath);
    EXPECT_EQ(key.error().message(), std::string("credential path has no file name: ") + path);
  }
}

TEST(Credential, ASecondHolderIsRefusedAtOnceUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path key_path = dir / "coordinator.key";
  auto first = lock_credential(key_path);
  ASSERT_TRUE(first) << first.error().message();

  // The refusal must hold within one process as well, which classic fcntl record locks would not
  // give, as they never conflict with their own process.
  auto second = lock_credential(key_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, CredentialError::Kind::Io);
  EXPECT_EQ(second.error().operation, "lock credential");
  EXPECT_EQ(second.error().path, dir / "coordinator.key.lock");
  // EAGAIN marks a lock attempt that does not wait; a blocking one would hang here, since this
  // same thread holds the lock.
  EXPECT_EQ(second.error().source, std::errc::resource_unavailable_try_again);

  // Another process is refused the same way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = lock_credential(key_path);
    // The child reports through its exit status: 0 if it got the lock, 1 for the expected refusal,
    // 2 for another error. `_exit` skips destructors, so the child's copies of `dir` and `first`
    // clean nothing up under the parent.
    int code = other ? 0
               : other.error().kind == CredentialError::Kind::Io &&
                       other.error().operation == "lock credential"
                   ? 1
                   : 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status means nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // Moving the credential keeps the lock; dropping it releases the lock.
  LockedCredential moved = std::move(*first);
  // `first` is still in scope but moved from, so the refusal shows that the lock went along to
  // `moved`.
  EXPECT_FALSE(lock_credential(key_path));
  const auto public_key = moved.public_key();
  { LockedCredential gone = std::move(moved); }
  // The block above ended the life of `gone`, and with it the lock, although `moved` still exists.
  // The key file stays, so the third holder gets the same public key.
  auto third = lock_credential(key_path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->public_key(), public_key);
}

}  // namespace
}  // namespace vorn::coordinator
