/*
 * Tests the coordinator's stored state: opening and refusing database files, the modes of new
 * files and directories, changes to a store, and the identity key file. Helpers read and write the
 * raw record through platform::kv without going through StateStore, so a test can plant any record
 * and compare the stored text with encode_state. Failures are judged both by the returned error
 * and by the JSON log events captured while the call runs. Tests that check persistence reset the
 * store before opening the path again, so what they then see comes from the file.
 */
#include "vorn/coordinator/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"
#include "vorn/coordinator/access.h"
#include "vorn/coordinator/rooms.h"
#include "vorn/core/identifier.h"

namespace vorn::coordinator {
namespace {

using platform::testing::TempDir;

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

std::string device_text() { return core::DeviceId::from_bytes(new_key()).to_text(); }

// Reads in binary mode so the bytes come back unaltered. A file that cannot be opened gives an
// empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat looks at the path itself and does not follow a symbolic link. The mask drops the file type
// bits but keeps the set-id and sticky bits, so comparing with 0600 is exact.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Writes a database file holding `value` under the state key (none: the table only).
void write_database(const std::filesystem::path& path, const std::optional<std::string>& value) {
  // The helper returns void because the ASSERT macros leave the function with a plain return.
  auto store = platform::kv::Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  auto txn = store->begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->create_table(kStateTable);
  ASSERT_TRUE(table);
  // Without a value the commit still leaves the table in place, giving a valid database that
  // merely lacks the state record.
  if (value) {
    ASSERT_TRUE(txn->put(*table, kStateKey, *value));
  }
  ASSERT_TRUE(txn->commit());
}

// A missing file, table or key all give nullopt, so comparing the result with an encoded state
// fails in each of these cases.
std::optional<std::string> stored_record(const std::filesystem::path& path) {
  platform::kv::Options options;
  // Looking at a path must not create a database there.
  options.create = false;
  auto store = platform::kv::Store::open(path, options);
  if (!store) return std::nullopt;
  auto txn = store->begin_read();
  if (!txn) return std::nullopt;
  auto table = txn->open_table(kStateTable);
  if (!table) return std::nullopt;
  auto value = txn->get(*table, kStateKey);
  if (!value) return std::nullopt;
  return *value;
}

// The JSON events of the capture with this message.
std::vector<nlohmann::json> events(const platform::log::CaptureForTests& capture,
                                   std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const auto& line : capture.lines()) {
    // Every captured line must be JSON; parse throws on any other text and so fails the test.
    // Lines without a message count as having an empty one.
    auto json = nlohmann::json::parse(line);
    if (json.value("message", "") == message) out.push_back(json);
  }
  return out;
}

TEST(CreatePrivateDirectory, CreatesMissingParentsOwnerOnlyAndKeepsExistingModes) {
  TempDir dir;
  // With a mask of 0 the modes below are those the function asked for; a stricter mask could hide
  // a request for 0777. The mask belongs to the whole process, so it is restored before the first
  // ASSERT can leave the test.
  const mode_t old_umask = ::umask(0);
  auto made = create_private_directory(dir / "a/b/c");
  ::umask(old_umask);
  ASSERT_TRUE(made);
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / sub), 0700u) << sub;

  // Loosens an existing parent, then checks that a later call succeeds without setting it back to
  // 0700.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0750), 0);
  ASSERT_TRUE(create_private_directory(dir / "a/b"));
  EXPECT_EQ(mode_of(dir / "a"), 0750u);
}

TEST(CreatePrivateDirectory, FailureIsLoggedWithDirectoryAndError) {
  TempDir dir;
  // A regular file in place of a parent directory makes creation fail for every user, root
  // included, which taking away permissions would not.
  std::ofstream(dir / "file") << "x";
  platform::log::CaptureForTests capture;
  auto made = create_private_directory(dir / "file/sub");
  ASSERT_FALSE(made);
  auto logged = events(capture, "failed to create private directory");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["directory"], (dir / "file/sub").string());
  EXPECT_EQ(logged[0]["error"], made.error().message());
  EXPECT_EQ(logged[0]["target"], "vorn_coordinator::state");
}

TEST(OpenStateDatabase, FreshStartMakesPrivateDirectoryAndFileWithFreshRecord) {
  TempDir dir;
  const auto path = dir / "data/state" / std::string(kDefaultStateFile);
  const CoordinatorKey key = new_key();
  // A restrictive umask must not leave a file that cannot be reopened.
  const mode_t old_umask = ::umask(0277);
  // Under mask 0277 a file requested with 0600 comes out as 0400 and a directory requested with
  // 0700 as 0500. The exact modes expected below therefore cannot come from the creation mode
  // alone.
  auto store = open_state_database(path, key);
  ::umask(old_umask);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/state"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(platform::kv::Store::lock_path(path)), 0600u);
  // Nothing with the .new suffix may stay beside the finished database.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
  EXPECT_EQ(store->coordinator_key(), key);
  store.reset();

  // The record is compared as text, so the first start must have written exactly the encoded fresh
  // state.
  EXPECT_EQ(stored_record(path), encode_state(fresh_state(key)));
  EXPECT_NE(open_state_database(path, key), nullptr);
}

TEST(OpenStateDatabase, ChangesSurviveReopenAndOpeningRewritesTheRecord) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  State state = fresh_state(key);
  state.rooms.managed.push_back({core::RoomId::random().to_text(), "lobby", 5});
  std::string written = encode_state(state);
  // A key a room record does not define is dropped on the first write.
  const std::string with_extra = [&] {
    std::string text = written;
    // The 15 characters replaced are the quoted name (13), the colon and the digit 5. The search
    // relies on the encoder writing no space after the colon.
    text.replace(text.find("\"max_members\":5"), 15, "\"max_members\":5,\"colour\":\"red\"");
    return text;
  }();
  write_database(path, with_extra);
  // Opening refuses an existing file that others can read, so the mode must be narrowed first.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  auto store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  // No change has been made yet, so the missing extra key shows that opening alone rewrote the
  // record.
  EXPECT_EQ(stored_record(path), written);
  ASSERT_TRUE(update_policy(*store, AccessMode::Protected, true));
  store.reset();

  store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  auto guard = store->lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->state.access.mode, AccessMode::Protected);
  EXPECT_TRUE((*guard)->state.access.invites_enabled);
  // The policy change rewrote the whole record, and the rooms must come through it unaltered.
  EXPECT_EQ((*guard)->state.rooms.managed, state.rooms.managed);
}

// One row of the refusal table: setup puts something at the state path, and opening it must then
// fail with the given operation and error in the log.
struct RefusalCase {
  std::string name;
  // Prepares the state path; gives the file whose bytes must stay unchanged.
  std::function<std::filesystem::path(const TempDir&, const std::filesystem::path&,
                                      const CoordinatorKey&)>
      setup;
  // The step named in the log event. It tells which check refused the file, not just that one did.
  std::string operation;
  std::string error;  // empty: any text (the store's own)
  bool needs_root = false;
};

// Starts from a state that would be accepted and lets the caller break one rule, so a refusal can
// be traced to that edit.
std::string state_with(const CoordinatorKey& key, const std::function<void(State&)>& edit) {
  State state = fresh_state(key);
  edit(state);
  return encode_state(state);
}

// Sets mode 0600 so that the file passes the permission check and its record gets judged. Cases
// about permissions change the mode or owner afterwards.
std::filesystem::path database_with(const std::filesystem::path& path,
                                    const std::optional<std::string>& value) {
  write_database(path, value);
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(OpenStateDatabase, RefusesBadFilesAndRecordsAndLeavesThemUntouched) {
  const std::string owner_only =
      "expected owner-only access, current-user ownership, and one hard link";
  const std::string mismatch =
      "unsupported version, invalid section, or coordinator identity mismatch";
  // The rows deal with the file first and its contents after that. A record whose text cannot be
  // decoded fails in "decode state", while one that decodes but breaks a rule fails in "validate
  // state".
  const std::vector<RefusalCase> cases = {
      {"empty file",
       [](auto&, auto& path, auto&) {
         // Opening the stream and closing it at once leaves a file of zero bytes.
         std::ofstream(path).close();
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "validate existing file", "expected a nonempty regular file"},
      {"directory",
       [](auto&, auto& path, auto&) {
         std::filesystem::create_directory(path);
         // A directory has no bytes to compare, so the empty path tells the loop below to skip the
         // before and after checks.
         return std::filesystem::path();
       },
       "validate existing file", "expected a nonempty regular file"},
      {"symbolic link",
       [](auto& dir, auto& path, auto& key) {
         // The target is a good database with the right key, so only the link can be the reason
         // for refusal. The target is returned because it is the file that must stay unchanged.
         auto target = database_with(dir / "elsewhere.mdb", encode_state(fresh_state(key)));
         std::filesystem::create_symlink(target, path);
         return target;
       },
       "validate existing file", "expected a nonempty regular file"},
      {"group readable",
       [](auto&, auto& path, auto& key) {
         database_with(path, encode_state(fresh_state(key)));
         ::chmod(path.c_str(), 0640);
         return path;
       },
       "validate existing file permissions", owner_only},
      {"two hard links",
       [](auto& dir, auto& path, auto& key) {
         database_with(path, encode_state(fresh_state(key)));
         // The link is made inside the same temporary directory, since hard links cannot cross
         // file systems.
         std::filesystem::create_hard_link(path, dir / "second-link");
         return path;
       },
       "validate existing file permissions", owner_only},
      {"another owner",
       [](auto&, auto& path, auto& key) {
         database_with(path, encode_state(fresh_state(key)));
         // If the owner could not be changed the file would be acceptable and the case would prove
         // nothing, so a failure throws.
         if (::chown(path.c_str(), 4242, 4242) != 0) throw std::runtime_error("chown");
         return path;
       },
       "validate existing file permissions", owner_only, true},
      {"garbage bytes",
       [](auto&, auto& path, auto&) {
         // The file is nonempty and private, so it passes the earlier checks and is refused only
         // when the database is opened.
         std::ofstream(path) << std::string(9000, 'g');
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "open database", ""},
      {"no state record",
       [](auto&, auto& path, auto&) { return database_with(path, std::nullopt); }, "validate state",
       "existing database has no state record"},
      {"another coordinator",
       [](auto&, auto& path, auto&) {
         // The record is sound in itself but was made for a different key.
         return database_with(path, encode_state(fresh_state(new_key())));
       },
       "validate state", mismatch},
      {"version 2",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) { s.version = 2; }));
       },
       "validate state", mismatch},
      {"upper-case coordinator",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) {
                                // The text still spells the same key; the refusal shows that a
                                // different letter case does not count as a match.
                                for (char& c : s.coordinator) c = static_cast<char>(toupper(c));
                              }));
       },
       "validate state", mismatch},
      {"unknown role",
       [](auto&, auto& path, auto& key) {
         // The owner is named by owner_device_id, and "owner" is not accepted as a role text.
         return database_with(
             path, state_with(key, [](State& s) { s.access.roles[device_text()] = "owner"; }));
       },
       "validate state", mismatch},
      {"owner without admin role",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) {
                                const std::string owner = device_text();
                                s.access.owner_device_id = owner;
                                // Naming an owner requires that the same device has the admin
                                // role; the IsCompatible test shows the accepted pairing.
                                s.access.roles[owner] = "moderator";
                              }));
       },
       "validate state", mismatch},
      {"upper-case room id",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) {
                                std::string id = core::RoomId::random().to_text();
                                for (char& c : id) c = static_cast<char>(toupper(c));
                                s.rooms.managed.push_back({id, "lobby", std::nullopt});
                              }));
       },
       "validate state", mismatch},
      {"invalid room name",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) {
                                // The leading space is also refused by create_room, so a record
                                // cannot bring in a name that the catalog functions would reject.
                                s.rooms.managed.push_back(
                                    {core::RoomId::random().to_text(), " lobby", std::nullopt});
                              }));
       },
       "validate state", mismatch},
      {"duplicate room id",
       [](auto&, auto& path, auto& key) {
         return database_with(path, state_with(key, [](State& s) {
                                std::string id = core::RoomId::random().to_text();
                                s.rooms.managed.push_back({id, "a", std::nullopt});
                                // The names differ and each record is valid alone, so the repeated
                                // id is the only fault.
                                s.rooms.managed.push_back({id, "b", std::nullopt});
                              }));
       },
       "validate state", mismatch},
      {"unknown key in the record",
       [](auto&, auto& path, auto& key) {
         std::string text = encode_state(fresh_state(key));
         // Position 1 is just after the opening brace, so the text stays well-formed JSON. An
         // unknown key at this level is refused, whereas one inside a room record is dropped.
         text.insert(1, "\"extra\":0,");
         return database_with(path, text);
       },
       "decode state", "invalid encoded state"},
      {"not JSON",
       [](auto&, auto& path, auto&) { return database_with(path, std::string("{\"version\":")); },
       "decode state", "invalid encoded state"},
  };

  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // chown to another user needs root
    TempDir dir;
    const auto path = dir / "state.mdb";
    const CoordinatorKey key = new_key();
    // The setup runs before the capture starts, so anything it logs is not counted among the
    // events below.
    const std::filesystem::path kept = c.setup(dir, path, key);
    std::string bytes_before;
    std::filesystem::file_time_type mtime_before;
    if (!kept.empty()) {
      bytes_before = read_bytes(kept);
      // The modification time is kept as well, because rewriting a file with identical bytes would
      // not show in its contents.
      mtime_before = std::filesystem::last_write_time(kept);
    }

    platform::log::CaptureForTests capture;
    EXPECT_EQ(open_state_database(path, key), nullptr);
    auto logged = events(capture, "state storage open failed");
    // One refusal must give exactly one event; a second check reporting the same fault would fail
    // here.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "ERROR");
    EXPECT_EQ(logged[0]["target"], "vorn_coordinator::state");
    EXPECT_EQ(logged[0]["file"], path.string());
    EXPECT_EQ(logged[0]["operation"], c.operation);
    if (!c.error.empty()) {
      EXPECT_EQ(logged[0]["error"], c.error);
    }
    if (!kept.empty()) {
      EXPECT_EQ(read_bytes(kept), bytes_before);
      EXPECT_EQ(std::filesystem::last_write_time(kept), mtime_before);
    }
  }
}

TEST(OpenStateDatabase, UncreatableDirectoryLogsOnlyTheDirectoryFailure) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  platform::log::CaptureForTests capture;
  // The parent of the state path is a regular file, so opening stops at the directory step. That
  // step has logged the failure itself, and no second event may follow from the opening.
  EXPECT_EQ(open_state_database(dir / "file/state.mdb", new_key()), nullptr);
  EXPECT_EQ(events(capture, "failed to create private directory").size(), 1u);
  EXPECT_TRUE(events(capture, "state storage open failed").empty());
}

TEST(OpenStateBlocking, AppliesAccessSettingsAndReportsStorageForABadFile) {
  TempDir dir;
  const CoordinatorKey key = new_key();
  AccessPolicy policy{AccessMode::Protected, std::nullopt, true};
  auto store = open_state_blocking(dir / "state.mdb", key, policy, std::nullopt);
  ASSERT_TRUE(store);
  auto snapshot = access_snapshot(**store);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->mode, AccessMode::Protected);
  EXPECT_TRUE(snapshot->invites_enabled);
  EXPECT_FALSE(snapshot->password_enabled);
  store->reset();

  // The file is good at this point, so InvalidSettings can come only from the password of 1025
  // characters.
  policy.password = platform::crypto::SecretString(std::string(1025, 'p'));
  auto refused = open_state_blocking(dir / "state.mdb", key, policy, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AccessError::InvalidSettings);

  std::ofstream(dir / "empty.mdb").close();
  // The policy still holds the refused password, yet the result is Storage: the file is opened
  // before the settings are judged.
  auto failed = open_state_blocking(dir / "empty.mdb", key, policy, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AccessError::Storage);
  EXPECT_EQ(message(failed.error()), "coordinator state storage unavailable");
}

TEST(StateStore, FailedWriteKeepsServedStateAndFileAtThePreviousRecord) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  // A tiny map fills up after some rooms, making the next write fail.
  platform::kv::Options options;
  // The store is put together by hand in this test because open_state_database takes no map size.
  options.map_size = 64 * 1024;
  auto database = platform::kv::Store::open(path, options);
  ASSERT_TRUE(database);
  auto store = StateStore::create(key, std::move(*database), std::nullopt);
  // Writes the first record, so that the file has something to fall back to when a later write
  // fails.
  ASSERT_TRUE(persist_initial_state(*store));

  platform::log::CaptureForTests capture;
  tl::expected<RoomRecord, RoomError> created;
  int made = 0;
  // The break skips the increment, so made is the number of rooms that were stored. The bound of
  // 5000 ends the loop if the map never fills, and the ASSERT after it then reports that.
  for (; made < 5000; ++made) {
    created = create_room(*store, std::nullopt, {"a room with a fairly long name", std::nullopt});
    if (!created) break;
  }
  ASSERT_FALSE(created) << "the map never filled";
  EXPECT_EQ(created.error(), RoomError::Storage);
  auto failures = events(capture, "state storage write failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_FALSE(failures[0]["error"].get<std::string>().empty());

  auto rooms = managed_rooms(*store);
  ASSERT_TRUE(rooms);
  // The room whose write failed must not be served from memory either.
  EXPECT_EQ(rooms->size(), static_cast<std::size_t>(made));
  {
    auto guard = store->lock();
    ASSERT_TRUE(guard);
    // The served state and the file must hold the same record. The guard lives only in this block
    // and is gone before the delete below.
    EXPECT_EQ(stored_record(path), encode_state((*guard)->state));
  }
  // The next change starts from the previous record.
  auto deleted = delete_room(*store, std::nullopt, *core::RoomId::parse(rooms->front().room_id));
  // A change that succeeds here shows that a failed write, unlike a change that throws, leaves the
  // store usable.
  ASSERT_TRUE(deleted);
  EXPECT_EQ(managed_rooms(*store)->size(), static_cast<std::size_t>(made - 1));
}

TEST(StateStore, ConcurrentChangesAreAppliedOneAtATimeAndNoneIsLost) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  auto store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  // Six threads with 15 rooms each must leave 90 rooms. Two changes starting from the same state
  // would overwrite each other and lower the count.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // captured references stay valid since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted in an atomic and judged after the join, so the worker threads make
        // no test assertions.
        if (!create_room(*store, std::nullopt, {fmt::format("room {} {}", t, i), std::nullopt})) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  store.reset();
  store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(managed_rooms(*store)->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(StateStore, ChangeThatThrowsPoisonsEveryLaterOperation) {
  auto store = StateStore::ephemeral(new_key());
  // The change alters the state before it throws, so the state can no longer be relied on. The
  // exception reaches the caller and the store stays poisoned, which makes the reads and changes
  // below fail with their own storage error.
  EXPECT_THROW(store->transact([](State& state) -> tl::expected<void, StorageError> {
    state.version = 7;
    throw std::runtime_error("broken invariant");
  }),
               std::runtime_error);
  EXPECT_TRUE(store->poisoned());
  EXPECT_FALSE(store->lock());
  // The key is withheld too, although the store was created with it.
  EXPECT_EQ(store->coordinator_key(), std::nullopt);
  EXPECT_EQ(access_snapshot(*store).error(), AccessError::Storage);
  EXPECT_EQ(managed_rooms(*store).error(), RoomError::Storage);
  EXPECT_EQ(create_room(*store, std::nullopt, {"lobby", std::nullopt}).error(), RoomError::Storage);
  EXPECT_EQ(check_permission(*store, Actor{core::DeviceId::from_bytes(new_key())},
                             core::Permission::CreateRooms)
                .error(),
            AccessCommandError::Storage);
}

TEST(StateStore, ErrorOfAChangeLeavesTheStateAsItWas) {
  auto store = StateStore::ephemeral(new_key());
  // The room is added before the error is returned, so the empty catalog below shows that transact
  // discards the edits of a change that reports an error. Unlike a throw, this leaves the store
  // readable.
  auto result = store->transact([](State& state) -> tl::expected<int, RoomError> {
    state.rooms.managed.push_back({core::RoomId::random().to_text(), "x", std::nullopt});
    return tl::make_unexpected(RoomError::NotFound);
  });
  EXPECT_EQ(result.error(), RoomError::NotFound);
  EXPECT_TRUE(managed_rooms(*store)->empty());
}

TEST(StateStore, EphemeralStoreChangesInMemoryWithoutWriting) {
  const CoordinatorKey key = new_key();
  auto store = StateStore::ephemeral(key);
  EXPECT_FALSE(store->has_database());
  EXPECT_EQ(store->coordinator_key(), key);
  platform::log::CaptureForTests capture;
  ASSERT_TRUE(create_room(*store, std::nullopt, {"lobby", std::nullopt}));
  EXPECT_EQ(managed_rooms(*store)->size(), 1u);
  // An in-memory store has no file to write to, and its changes must not be logged as failed
  // writes.
  EXPECT_TRUE(events(capture, "state storage write failed").empty());
}

TEST(StateStore, CoordinatorKeyIsNoneForAStoredTextThatIsNotAKey) {
  const CoordinatorKey key = new_key();
  State state = fresh_state(key);
  // The text has the 64 characters that 32 key bytes take in hexadecimal, but g is not a
  // hexadecimal digit.
  state.coordinator = std::string(64, 'g');
  // StateStore::create takes the given state as it is, so the bad text shows up only when the key
  // is asked for.
  auto store = StateStore::create(key, std::nullopt, state);
  EXPECT_EQ(store->coordinator_key(), std::nullopt);
}

TEST(IsCompatible, AcceptsTheFreshStateOnlyForItsOwnKey) {
  const CoordinatorKey key = new_key();
  EXPECT_TRUE(is_compatible(fresh_state(key), key));
  EXPECT_FALSE(is_compatible(fresh_state(key), new_key()));
  State owned = fresh_state(key);
  const std::string owner = device_text();
  owned.access.owner_device_id = owner;
  owned.access.roles[owner] = "admin";
  EXPECT_TRUE(is_compatible(owned, key));
  // The state was accepted a line earlier, so this one entry, whose key is not a device id, must
  // be enough to refuse it.
  owned.access.roles["not a device"] = "admin";
  EXPECT_FALSE(is_compatible(owned, key));
}

TEST(OpenIdentityKeyBlocking, MakesThePrivateDirectoryThenOpensTheSameKeyAgain) {
  TempDir dir;
  const auto path = dir / "keys/identity" / std::string(kDefaultIdentityFile);
  // Declared outside the block so that only the public key outlives the first opening. An equal
  // key the second time shows that it was read from the file and not generated anew.
  platform::crypto::Ed25519PublicKey first{};
  {
    auto opened = open_identity_key_blocking(path);
    ASSERT_TRUE(opened) << opened.error().message();
    first = opened->public_key();
  }
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys/identity"), 0700u);
  auto again = open_identity_key_blocking(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), first);
}

TEST(OpenIdentityKeyBlocking, ReportsTheDirectoryAsStorageAndKeyFaultsAsTheirOwn) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // Creating the parent directory fails before any key is touched, so the error holds a
  // StorageError and not a CredentialError.
  auto no_directory = open_identity_key_blocking(dir / "file/coordinator.key");
  ASSERT_FALSE(no_directory);
  EXPECT_TRUE(std::holds_alternative<StorageError>(no_directory.error().value));
  EXPECT_EQ(no_directory.error().message(), "coordinator state storage unavailable");

  std::ofstream(dir / "short.key") << "too short";
  ::chmod((dir / "short.key").c_str(), 0600);
  // The mode is 0600, so the nine bytes of content are what gets judged, and a malformed file is
  // reported instead of being replaced with a new key.
  auto bad_key = open_identity_key_blocking(dir / "short.key");
  ASSERT_FALSE(bad_key);
  ASSERT_TRUE(std::holds_alternative<CredentialError>(bad_key.error().value));
  EXPECT_EQ(std::get<CredentialError>(bad_key.error().value).kind,
            CredentialError::Kind::InvalidKey);
}

}  // namespace
}  // namespace vorn::coordinator
