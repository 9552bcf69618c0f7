// An embedded transactional key-value store: one LMDB database file with named tables.
// A Store may be shared between threads; each transaction belongs to one thread at a time, and
// a write transaction must end on the thread that began it. Only one write transaction runs at
// a time (beginning a second one waits). Keys and values are byte strings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace platform::kv {

// The extension of a store file; LMDB keeps its lock file at the file's path plus "-lock".
inline constexpr std::string_view kFileExtension = ".mdb";
inline constexpr std::string_view kLockSuffix = "-lock";
// The map is sparse, so a generous size costs nothing until it is used.
inline constexpr std::size_t kDefaultMapSize = std::size_t{1} << 30;

struct Error {
  int code = 0;      // LMDB or errno code
  std::string text;  // the store's or the system's text
  const std::string& message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// The device and inode of a file, to make sure the store opened the file the caller checked.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct Options {
  bool create = true;    // create the file when it is missing; otherwise it must exist
  unsigned mode = 0600;  // of a newly created data or lock file, set whatever the umask
  std::size_t map_size = kDefaultMapSize;
  unsigned max_tables = 16;
  // When set, the open fails unless the file LMDB opened is this one.
  std::optional<FileIdentity> expect;
};

// A table handle, valid within the transaction that opened it (and later ones once committed).
struct Table {
  unsigned int handle = 0;
};

class Environment;

// Operations shared by read and write transactions.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Ends the transaction; a write transaction that was not committed is abandoned.
  ~Transaction();

  // An existing table; a missing one is an error (MDB_NOTFOUND).
  Result<Table> open_table(std::string_view name);
  // The names of the tables in the file, in byte order.
  Result<std::vector<std::string>> list_tables();
  Result<std::optional<std::string>> get(Table table, std::string_view key);
  Result<std::size_t> count(Table table);
  // Visits entries in ascending byte order of the key until `visit` returns false. The views
  // are valid during the call only.
  Result<void> for_each(
      Table table, const std::function<bool(std::string_view key, std::string_view value)>& visit);

 protected:
  Transaction(std::shared_ptr<Environment> env, void* txn) : env_(std::move(env)), txn_(txn) {}
  void* handle() const { return txn_; }
  void release() { txn_ = nullptr; }

  std::shared_ptr<Environment> env_;
  void* txn_ = nullptr;  // MDB_txn*
};

class ReadTransaction : public Transaction {
 private:
  friend class Store;
  using Transaction::Transaction;
};

class WriteTransaction : public Transaction {
 public:
  // Opens a table, creating it when it is missing.
  Result<Table> create_table(std::string_view name);
  // Inserts or replaces.
  Result<void> put(Table table, std::string_view key, std::string_view value);
  // True when the key was there.
  Result<bool> erase(Table table, std::string_view key);
  // Makes every change durable; the transaction is over whatever the outcome.
  Result<void> commit();
  // Abandons every change (also what dropping the transaction does).
  void abort();

 private:
  friend class Store;
  using Transaction::Transaction;
};

class Store {
 public:
  // Opens (or creates) the database file at `path` (no directory of its own).
  static Result<Store> open(const std::filesystem::path& path, const Options& options = {});
  static std::filesystem::path lock_path(const std::filesystem::path& path);

  Result<ReadTransaction> begin_read() const;
  Result<WriteTransaction> begin_write();
  const std::filesystem::path& path() const noexcept { return path_; }
  // The identity of the open data file.
  Result<FileIdentity> identity() const;

 private:
  Store(std::shared_ptr<Environment> env, std::filesystem::path path)
      : env_(std::move(env)), path_(std::move(path)) {}
  std::shared_ptr<Environment> env_;
  std::filesystem::path path_;
};

}  // namespace platform::kv
