/*
 * Keeps the coordinator's lasting state as one encoded record in a key-value database, and
 * prepares the private directories that the database and the identity key live in. Opening runs in
 * a fixed order: make the parent directory, create the file if there is none, check it by path and
 * again once opened, then decode and validate the record and write it back through the new
 * StateStore. From then on the state is reached through lock, whose Guard holds the mutex. An
 * exception that unwinds through a Guard marks the store as poisoned, and lock then refuses every
 * later caller.
 */
#include "vorn/coordinator/state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <string>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/fd.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {
namespace {

constexpr std::string_view kTarget = "vorn_coordinator::state";
constexpr std::string_view kNotRegular = "expected a nonempty regular file";
constexpr std::string_view kNotOwnerOnly =
    "expected owner-only access, current-user ownership, and one hard link";
constexpr std::string_view kOpenedNotRegular =
    "expected a regular file and nonempty existing database";

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

void log_open_failure(const std::filesystem::path& file, std::string_view operation,
                      std::string_view error) {
  platform::log::error(kTarget, "state storage open failed",
                       {{"file", file.string()}, {"operation", operation}, {"error", error}});
}

// No permission bit may be set for group or others: 0600 & 077 is 0 and passes, 0640 & 077 is 040
// and fails. The link count of one rules out a second name for the file, and the owner must be the
// effective user.
bool owner_only(const struct stat& st) {
  return (st.st_mode & 077) == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

using Fd = platform::runtime::FileDescriptor;

// Flushes the directory entry, so that a rename survives a power loss. Failures are ignored,
// because the file is already in place by then. A bare file name has an empty parent, which stands
// for the current directory.
void sync_directory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  // Appends to the file name itself, so "dir/state" becomes "dir/state.new"; the / operator would
  // add a new path component instead.
  out += std::string(suffix);
  return out;
}

// Builds a complete database holding the fresh record beside `path` and moves it into place
// in one rename, so an interrupted first start never leaves a file that cannot be opened.
// False when it failed (logged); a file made by a concurrent start is no failure.
bool create_state_file(const std::filesystem::path& path, const CoordinatorKey& key) {
  // The temporary file sits in the same directory because a rename cannot cross file systems.
  const std::filesystem::path temp = with_suffix(path, ".new");
  const std::filesystem::path temp_lock = platform::kv::Store::lock_path(temp);
  // Left over from a start that was killed midway; never served.
  ::unlink(temp.c_str());
  ::unlink(temp_lock.c_str());
  // The unlink calls can overwrite errno, so the failure branches copy it before calling this.
  auto cleanup = [&] {
    ::unlink(temp.c_str());
    ::unlink(temp_lock.c_str());
  };

  // O_EXCL makes the open fail if the name is taken again after the unlink above. That branch
  // returns without cleanup, since such a file was not made by this call.
  Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    log_open_failure(path, "open state file", system_text(errno));
    return false;
  }
  // The umask may have taken bits the reopen needs.
  if (::fchmod(fd.get(), 0600) != 0) {
    int error = errno;
    cleanup();
    log_open_failure(path, "open state file", system_text(error));
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int error = errno;
    cleanup();
    log_open_failure(path, "inspect opened state file", system_text(error));
    return false;
  }

  {
    platform::kv::Options options;
    options.create = false;
    // Ties the store to the file just made: it opens by path, and the device and inode numbers
    // come from the descriptor.
    options.expect = platform::kv::FileIdentity{st.st_dev, st.st_ino};
    auto store = platform::kv::Store::open(temp, options);
    if (!store) {
      cleanup();
      log_open_failure(path, "open database", store.error().message());
      return false;
    }
    auto txn = store->begin_write();
    if (!txn) {
      cleanup();
      log_open_failure(path, "begin state transaction", txn.error().message());
      return false;
    }
    auto table = txn->create_table(kStateTable);
    if (!table) {
      cleanup();
      log_open_failure(path, "open state table", table.error().message());
      return false;
    }
    std::string encoded;
    // Encoding can throw, and the exception is turned into a logged failure here so that the
    // temporary files are still removed.
    try {
      encoded = encode_state(fresh_state(key));
    } catch (const std::exception& e) {
      cleanup();
      log_open_failure(path, "write state", e.what());
      return false;
    }
    if (auto put = txn->put(*table, kStateKey, encoded); !put) {
      cleanup();
      log_open_failure(path, "write state", put.error().message());
      return false;
    }
    if (auto commit = txn->commit(); !commit) {
      cleanup();
      log_open_failure(path, "commit state transaction", commit.error().message());
      return false;
    }
  }  // the temporary store closes here, before the file takes its final name

  // fsync acts on the file, not on one descriptor, so this also covers what the store wrote
  // through its own. It must come before the rename, or a crash could leave the final name on
  // incomplete data.
  if (::fsync(fd.get()) != 0) {
    int error = errno;
    cleanup();
    log_open_failure(path, "commit state transaction", system_text(error));
    return false;
  }
  fd.reset();
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting a database that another start has
  // put there. Only the database is renamed, so the temporary lock file is removed separately.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int error = errno;
    cleanup();
    // Another start created it first: open that one as an existing file.
    if (error == EEXIST) return true;
    log_open_failure(path, "open state file", system_text(error));
    return false;
  }
  ::unlink(temp_lock.c_str());
  sync_directory(path);
  return true;
}

// Turning the parsed id back into text must give the same string. Only one spelling of an id is
// accepted, so a device cannot appear twice in different forms.
bool parses_as_device_id(const std::string& text) {
  auto id = core::DeviceId::parse(text);
  return id && id->to_text() == text;
}

}  // namespace

// Directories that already exist are accepted with the mode they have; only those made here are
// set to 0700. An empty path is refused.
tl::expected<void, std::error_code> create_private_directory(
    const std::filesystem::path& directory) {
  auto fail = [&](std::error_code ec) -> tl::expected<void, std::error_code> {
    platform::log::error(kTarget, "failed to create private directory",
                         {{"directory", directory.string()}, {"error", ec.message()}});
    return tl::make_unexpected(ec);
  };
  if (directory.empty()) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
  // Walk down from the first missing ancestor, so every directory made here gets 0700.
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists, then creates downwards. For /a/b/c with only /a present, the
  // list holds /a/b/c and /a/b, and the reverse loop makes /a/b first.
  std::filesystem::path current = directory;
  while (!current.empty()) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one.
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    // Only a missing path lets the climb go on. Any other error, such as denied access, ends it,
    // as it does not show that the directory is absent.
    if (errno != ENOENT) return fail(std::error_code(errno, std::system_category()));
    missing.push_back(current);
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent, so without this the loop would not end there. A relative path
    // ends with an empty parent instead.
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another process may have made the directory in the meantime. A trailing slash leads here
      // too: "/a/b/" has the parent "/a/b", so the same directory is listed twice. An existing
      // directory is fine, anything else is an error.
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(std::make_error_code(std::errc::file_exists));
      }
      return fail(std::error_code(errno, std::system_category()));
    }
    // The umask must not widen or narrow what the owner gets.
    ::chmod(it->c_str(), 0700);
  }
  return {};
}

// Each role must be one of the two names below. Having no owner is valid, but an owner who is set
// must also be listed as admin, so the two entries cannot disagree.
bool validate_access_section(const access::Persisted& access) {
  for (const auto& [device, role] : access.roles) {
    if (!parses_as_device_id(device)) return false;
    if (role != "admin" && role != "moderator") return false;
  }
  if (access.owner_device_id) {
    if (!parses_as_device_id(*access.owner_device_id)) return false;
    auto it = access.roles.find(*access.owner_device_id);
    if (it == access.roles.end() || it->second != "admin") return false;
  }
  return true;
}

bool validate_rooms_section(const rooms::Persisted& rooms) {
  // The views point into the room ids of the argument, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& room : rooms.managed) {
    if (!canonical_room_id(room.room_id)) return false;
    // check returns something only when the name is unacceptable, so a true result means refusal.
    if (core::RoomName::check(room.name)) return false;
    // insert reports false for an id seen before, which refuses duplicate rooms.
    if (!seen.insert(room.room_id).second) return false;
  }
  return true;
}

// The stored key must equal the given one in hex form, so a database that belongs to another
// coordinator is refused even if it is otherwise well formed.
bool is_compatible(const State& state, std::span<const std::uint8_t, 32> coordinator_key) {
  return state.version == kStateVersion &&
         state.coordinator == platform::crypto::to_hex(coordinator_key) &&
         validate_access_section(state.access) && validate_rooms_section(state.rooms);
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0. Without this, -1 second would become 18446744073709551615 in
  // the unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Clocks Clocks::system() {
  return Clocks{[] { return std::chrono::steady_clock::now(); }, [] { return unix_now_secs(); }};
}

// Remembers how many exceptions were in flight when the guard was made, for the comparison in the
// destructor.
StateStore::Guard::Guard(StateStore& store)
    : store_(&store), lock_(store.mutex_), uncaught_(std::uncaught_exceptions()) {}

StateStore::Guard::~Guard() {
  // A higher count than at the start means this scope is being left by an exception, perhaps with
  // the state half changed. Comparing counts matters when a guard is used during unwinding: 1
  // before and 1 after does not poison. A guard that was moved from owns no lock and is skipped.
  // The flag is set while the mutex is still held, as the members are destroyed after this body.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) store_->poisoned_ = true;
}

StateStore::StateStore(std::optional<platform::kv::Store> database, State state)
    : database_(std::move(database)), clocks_(Clocks::system()) {
  locked_.state = std::move(state);
}

std::shared_ptr<StateStore> StateStore::create(const CoordinatorKey& key,
                                               std::optional<platform::kv::Store> database,
                                               std::optional<State> state) {
  // A given state is served as it is, so it has to be validated beforehand, as open_state_database
  // does.
  State served = state ? std::move(*state) : fresh_state(key);
  return std::shared_ptr<StateStore>(new StateStore(std::move(database), std::move(served)));
}

// With neither a database nor a state, the store starts from a fresh record and has no file behind
// it.
std::shared_ptr<StateStore> StateStore::ephemeral(const CoordinatorKey& key) {
  return create(key, std::nullopt, std::nullopt);
}

tl::expected<StateStore::Guard, StorageError> StateStore::lock() {
  // The mutex is taken before the flag is read, since the flag is written under it. On refusal the
  // guard goes out of scope and releases the mutex; otherwise the caller holds it for as long as
  // the returned guard lives.
  Guard guard(*this);
  if (poisoned_) return tl::make_unexpected(StorageError{});
  return guard;
}

bool StateStore::poisoned() {
  // Takes the mutex directly, because lock reports a poisoned store as an error.
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// Empty when the store is poisoned, when the stored text is not a valid id, or when its bytes are
// not a point on the curve.
std::optional<CoordinatorKey> StateStore::coordinator_key() {
  auto guard = lock();
  if (!guard) return std::nullopt;
  auto id = core::DeviceId::from_hex((*guard)->state.coordinator);
  if (!id) return std::nullopt;
  // A key that does not decompress names no coordinator.
  if (!platform::crypto::is_ed25519_point(id->bytes())) return std::nullopt;
  return id->bytes();
}

// The whole state replaces the single record in one transaction, so a failure before the commit
// leaves the earlier record in force. The caller learns of it only through the false result.
bool StateStore::persist(platform::kv::Store& database, const State& state) {
  auto fail = [](std::string_view error) {
    platform::log::error(kTarget, "state storage write failed", {{"error", error}});
    return false;
  };
  std::string encoded;
  try {
    encoded = encode_state(state);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  auto txn = database.begin_write();
  if (!txn) return fail(txn.error().message());
  // Also used for a table that already exists, so the first write and later ones take the same
  // path.
  auto table = txn->create_table(kStateTable);
  if (!table) return fail(table.error().message());
  if (auto put = txn->put(*table, kStateKey, encoded); !put) return fail(put.error().message());
  if (auto commit = txn->commit(); !commit) return fail(commit.error().message());
  return true;
}

bool persist_initial_state(StateStore& store) {
  // Runs a change that alters nothing, so the state passes through transact like any later change,
  // and its result tells whether that worked.
  return store.transact([](State&) -> tl::expected<void, StorageError> { return {}; }).has_value();
}

// Returns null on every failure, after the failing step has been logged.
StateStorePtr open_state_database(const std::filesystem::path& path, const CoordinatorKey& key) {
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (!create_private_directory(parent)) return nullptr;
  }

  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is not followed and fails the regular-file
  // check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_open_failure(path, "inspect state file", system_text(errno));
      return nullptr;
    }
    // True can also mean that another start made the file, so the result is inspected afresh and
    // goes through the same checks as an old one.
    if (!create_state_file(path, key)) return nullptr;
    if (::lstat(path.c_str(), &st) != 0) {
      log_open_failure(path, "inspect state file", system_text(errno));
      return nullptr;
    }
  }
  // An empty file is refused, not filled: create_state_file gives the final name only to a
  // complete database.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    log_open_failure(path, "validate existing file", kNotRegular);
    return nullptr;
  }
  if (!owner_only(st)) {
    log_open_failure(path, "validate existing file permissions", kNotOwnerOnly);
    return nullptr;
  }

  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    log_open_failure(path, "open state file", system_text(errno));
    return nullptr;
  }
  struct stat opened {};
  // The path could have come to name a different file since lstat, so the type, size and ownership
  // checks are repeated on the open descriptor.
  if (::fstat(fd.get(), &opened) != 0) {
    log_open_failure(path, "inspect opened state file", system_text(errno));
    return nullptr;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_size <= 0) {
    log_open_failure(path, "validate opened file", kOpenedNotRegular);
    return nullptr;
  }
  if (!owner_only(opened)) {
    log_open_failure(path, "validate opened file permissions", kNotOwnerOnly);
    return nullptr;
  }

  platform::kv::Options options;
  options.create = false;
  // The store opens by path: make sure it opened the file checked above.
  options.expect = platform::kv::FileIdentity{opened.st_dev, opened.st_ino};
  auto database = platform::kv::Store::open(path, options);
  // Kept open until the store had opened its file, so that the inode number being compared could
  // not be reused for another one.
  fd.reset();
  if (!database) {
    log_open_failure(path, "open database", database.error().message());
    return nullptr;
  }

  std::optional<State> loaded;
  {
    // A write transaction although the record is only read, because create_table is what opens the
    // table.
    auto txn = database->begin_write();
    if (!txn) {
      log_open_failure(path, "begin state transaction", txn.error().message());
      return nullptr;
    }
    auto table = txn->create_table(kStateTable);
    if (!table) {
      log_open_failure(path, "open state table", table.error().message());
      return nullptr;
    }
    auto value = txn->get(*table, kStateKey);
    if (!value) {
      log_open_failure(path, "read state", value.error().message());
      return nullptr;
    }
    // The outer result tells whether the read worked, the inner one whether a record exists. A
    // database without a record is refused, since starting afresh would hide the loss of the
    // stored roles and rooms.
    if (!*value) {
      log_open_failure(path, "validate state", "existing database has no state record");
      return nullptr;
    }
    auto decoded = decode_state(**value);
    if (!decoded) {
      log_open_failure(path, "decode state", "invalid encoded state");
      return nullptr;
    }
    if (!is_compatible(*decoded, key)) {
      log_open_failure(path, "validate state",
                       "unsupported version, invalid section, or coordinator identity mismatch");
      return nullptr;
    }
    loaded = std::move(*decoded);
    // The transaction is finished, and the scope closed, before the database is moved into the
    // store, which starts a write transaction of its own.
    if (auto commit = txn->commit(); !commit) {
      log_open_failure(path, "commit state transaction", commit.error().message());
      return nullptr;
    }
  }

  auto store = StateStore::create(key, std::move(*database), std::move(loaded));
  // A store that cannot persist its state at start is not handed out, so the failure shows here
  // and not at the first change.
  if (!persist_initial_state(*store)) {
    log_open_failure(path, "persist initial state", message(StorageError{}));
    return nullptr;
  }
  return store;
}

std::string IdentityKeyError::message() const {
  // A credential error brings its own text; the other case uses the general storage message.
  if (const auto* credential = std::get_if<CredentialError>(&value)) return credential->message();
  return std::string(coordinator::message(StorageError{}));
}

tl::expected<LockedCredential, IdentityKeyError> open_identity_key_blocking(
    const std::filesystem::path& path) {
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (!create_private_directory(parent)) {
      // The details are already in the log from create_private_directory, so the caller gets just
      // the general storage error.
      return tl::make_unexpected(IdentityKeyError{StorageError{}});
    }
  }
  // Runs after the parent directory has been made, so a first start does not fail for want of it.
  // On success the locked credential passes to the caller.
  auto locked = lock_credential(path);
  if (!locked) return tl::make_unexpected(IdentityKeyError{std::move(locked.error())});
  return std::move(*locked);
}

}  // namespace vorn::coordinator
