/*
 * Wraps LMDB so that its C handles are owned by C++ objects and its return codes become Result
 * errors. Store::open prepares the lock file, configures and opens the environment, and then
 * checks the file LMDB actually has open. The Store and its transactions share the Environment, so
 * it closes only after the last of them is gone. A transaction holds its LMDB handle until commit,
 * abort, a move or destruction clears it; after that its operations return EINVAL.
 */
#include "platform/kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace platform::kv {

// Owns the LMDB environment. Table opening is serialized: LMDB forbids opening tables from
// concurrent transactions of one process.
class Environment {
 public:
  // Takes ownership of a handle from mdb_env_create. The handle need not be open yet, as
  // mdb_env_close also releases one whose opening failed.
  explicit Environment(MDB_env* env) : env_(env) {}
  ~Environment() { mdb_env_close(env_); }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  MDB_env* get() const { return env_; }
  std::mutex& table_mutex() { return table_mutex_; }

 private:
  MDB_env* env_;
  std::mutex table_mutex_;
};

namespace {

// For codes returned by mdb_ functions. LMDB passes errno values through as well, and mdb_strerror
// describes both kinds, so EINVAL works here too.
Error store_error(int rc) { return Error{rc, mdb_strerror(rc)}; }

Error system_error(int err) { return Error{err, std::generic_category().message(err)}; }

MDB_txn* txn_of(void* p) { return static_cast<MDB_txn*>(p); }

// Borrows the caller's bytes without copying. The const_cast is needed because MDB_val has a
// non-const pointer; LMDB only reads keys and values passed in this way.
MDB_val val_of(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// The view points into memory managed by LMDB and is good only until the transaction ends or
// writes again, so callers that keep the bytes must copy them.
std::string_view view_of(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

Result<Table> open_dbi(Environment& env, void* txn, std::string_view name, unsigned flags) {
  std::string cname(name);
  // LMDB takes a C string, so a name like "a\0b" would be cut short and open table "a" instead.
  // Such names are refused.
  if (cname.find('\0') != std::string::npos) return tl::unexpected(store_error(EINVAL));
  MDB_dbi dbi = 0;
  std::lock_guard lock(env.table_mutex());
  int rc = mdb_dbi_open(txn_of(txn), cname.c_str(), flags, &dbi);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return Table{dbi};
}

// Creates the lock file before LMDB opens it, with exactly `mode`. LMDB initialises an empty
// lock file itself. This must happen before LMDB holds locks on it: closing any descriptor of
// the lock file would drop the locks LMDB takes there.
Result<void> create_lock_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes this call either create the file or fail with EEXIST, so the mode of a file that
  // was already there is left alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return {};  // made by a concurrent opener
    return tl::unexpected(system_error(errno));
  }
  // The umask may have removed bits from the mode given to open: 0660 under umask 077 yields 0600.
  // fchmod sets the full mode.
  int rc = ::fchmod(fd, static_cast<mode_t>(mode));
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(system_error(err));
  return {};
}

// Whether anything is at the path (not following a symbolic link).
Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means "not there". Other failures, such as a directory that may not be searched,
  // are errors, so they are not mistaken for a missing file.
  if (errno == ENOENT) return false;
  return tl::unexpected(system_error(errno));
}

}  // namespace

// The source is left with a null handle, so its destructor does nothing. Its env_ is empty too,
// which is why the methods test txn_ before they use env_.
Transaction::Transaction(Transaction&& other) noexcept
    : env_(std::move(other.env_)), txn_(other.txn_) {
  other.txn_ = nullptr;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The old transaction must end before env_ is replaced: this may be the last reference to the
    // old environment, and LMDB requires transactions to be finished before it is closed.
    if (txn_ != nullptr) mdb_txn_abort(txn_of(txn_));
    env_ = std::move(other.env_);
    txn_ = other.txn_;
    other.txn_ = nullptr;
  }
  return *this;
}

// Members are destroyed after this body, so the transaction ends before env_ lets go of the
// environment.
Transaction::~Transaction() {
  if (txn_ != nullptr) mdb_txn_abort(txn_of(txn_));
}

Result<Table> Transaction::open_table(std::string_view name) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  return open_dbi(*env_, txn_, name, 0);
}

Result<std::vector<std::string>> Transaction::list_tables() {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_dbi main = 0;
  {
    std::lock_guard lock(env_->table_mutex());
    // A null name selects the unnamed main table. The lock is dropped at the end of this block,
    // before the entries are visited.
    int rc = mdb_dbi_open(txn_of(txn_), nullptr, 0, &main);
    if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  }
  // The unnamed table holds one entry per named table.
  std::vector<std::string> names;
  auto visited = for_each(Table{main}, [&](std::string_view key, std::string_view) {
    names.emplace_back(key);
    return true;
  });
  if (!visited) return tl::unexpected(visited.error());
  return names;
}

Result<std::optional<std::string>> Transaction::get(Table table, std::string_view key) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_val k = val_of(key);
  MDB_val v{};
  int rc = mdb_get(txn_of(txn_), table.handle, &k, &v);
  // A missing key is a success with an empty optional, which keeps it distinct from a key stored
  // with an empty value.
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return std::optional<std::string>(std::string(view_of(v)));
}

Result<std::size_t> Transaction::count(Table table) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_stat st{};
  int rc = mdb_stat(txn_of(txn_), table.handle, &st);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return static_cast<std::size_t>(st.ms_entries);
}

// The loop ends in one of three ways, and the cursor is closed after each. If visit returns false,
// rc is still MDB_SUCCESS; at the end of the table, or at once in an empty one, it is
// MDB_NOTFOUND. Both count as success, and any other code is returned as an error.
Result<void> Transaction::for_each(
    Table table, const std::function<bool(std::string_view, std::string_view)>& visit) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn_of(txn_), table.handle, &cursor);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  MDB_val k{};
  MDB_val v{};
  rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    if (!visit(view_of(k), view_of(v))) break;
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return tl::unexpected(store_error(rc));
  return {};
}

Result<Table> WriteTransaction::create_table(std::string_view name) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  return open_dbi(*env_, txn_, name, MDB_CREATE);
}

Result<void> WriteTransaction::put(Table table, std::string_view key, std::string_view value) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_val k = val_of(key);
  MDB_val v = val_of(value);
  // Flags of 0 make mdb_put overwrite an existing value instead of reporting MDB_KEYEXIST.
  int rc = mdb_put(txn_of(txn_), table.handle, &k, &v, 0);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return {};
}

Result<bool> WriteTransaction::erase(Table table, std::string_view key) {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  MDB_val k = val_of(key);
  int rc = mdb_del(txn_of(txn_), table.handle, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return true;
}

Result<void> WriteTransaction::commit() {
  if (txn_ == nullptr) return tl::unexpected(store_error(EINVAL));
  // LMDB frees the transaction whether or not the commit succeeds.
  int rc = mdb_txn_commit(txn_of(txn_));
  // Clears the handle before the result is looked at, since a failed commit has freed it too and
  // the destructor would otherwise abort freed memory.
  release();
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return {};
}

// Calling it again, or after commit, does nothing, because the handle is already null.
void WriteTransaction::abort() {
  if (txn_ != nullptr) mdb_txn_abort(txn_of(txn_));
  release();
}

std::filesystem::path Store::lock_path(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  // Appends to the file name itself, so "a.mdb" becomes "a.mdb-lock"; the /= operator would add a
  // path component. The result must match the name LMDB derives, or the file prepared in open
  // would not be the one it uses.
  lock += std::string(kLockSuffix);
  return lock;
}

Result<Store> Store::open(const std::filesystem::path& path, const Options& options) {
  // Recorded before LMDB runs, because mdb_env_open creates a missing file. The answer is needed
  // again at the end to decide whether to set the mode.
  auto data_existed = path_exists(path);
  if (!data_existed) return tl::unexpected(data_existed.error());
  // With create off, only a missing data file is refused; a missing lock file is still made below.
  if (!*data_existed && !options.create) return tl::unexpected(system_error(ENOENT));
  const std::filesystem::path lock = lock_path(path);
  auto lock_existed = path_exists(lock);
  if (!lock_existed) return tl::unexpected(lock_existed.error());
  if (!*lock_existed) {
    auto made = create_lock_file(lock, options.mode);
    if (!made) return tl::unexpected(made.error());
  }

  MDB_env* raw = nullptr;
  int rc = mdb_env_create(&raw);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  // From here on every early return closes the LMDB handle through the Environment.
  auto env = std::make_shared<Environment>(raw);
  rc = mdb_env_set_mapsize(raw, options.map_size);
  // LMDB accepts the table limit only between creating and opening the environment.
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(raw, options.max_tables);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  // MDB_NOSUBDIR makes the path the data file itself rather than a directory. MDB_NOTLS ties a
  // reader slot to its transaction instead of to the thread, so a read transaction can move
  // between threads.
  rc = mdb_env_open(raw, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS,
                    static_cast<mdb_mode_t>(options.mode));
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));

  Store store(std::move(env), path);
  if (options.expect) {
    // The identity comes from LMDB's own descriptor, not from a second look at the path, which
    // could by now name another file. On a mismatch the return drops the store and closes the
    // environment.
    auto id = store.identity();
    if (!id) return tl::unexpected(id.error());
    if (*id != *options.expect) {
      return tl::unexpected(Error{ESTALE, "database file was replaced while it was opened"});
    }
  }
  // A restrictive umask must not leave a file we cannot reopen, nor a lax one a readable file.
  if (!*data_existed) {
    mdb_filehandle_t fd = -1;
    rc = mdb_env_get_fd(store.env_->get(), &fd);
    if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
    // Applied through the open descriptor, so it reaches the file LMDB uses even if the path has
    // changed. A data file that existed before keeps its mode.
    if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
      return tl::unexpected(system_error(errno));
    }
  }
  return store;
}

Result<ReadTransaction> Store::begin_read() const {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->get(), nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  // The transaction gets its own reference to the environment and may therefore outlive this
  // Store.
  return ReadTransaction(env_, txn);
}

Result<WriteTransaction> Store::begin_write() {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->get(), nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  return WriteTransaction(env_, txn);
}

Result<FileIdentity> Store::identity() const {
  mdb_filehandle_t fd = -1;
  int rc = mdb_env_get_fd(env_->get(), &fd);
  if (rc != MDB_SUCCESS) return tl::unexpected(store_error(rc));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(system_error(errno));
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace platform::kv
