// The state database and the StateStore: the one shared handle through which the community's
// durable state is read and changed. Every change takes the state lock, changes a copy of the
// whole State, writes the copy in one committed transaction and only then serves it. The store
// knows locking, transactions, persistence and clocks; the changes themselves live with their
// concept (access.h, rooms.h).
// A StateStore is shared by std::shared_ptr and may be used from any thread; every operation
// that touches the database blocks and belongs on the pool for blocking work.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"
#include "platform/kv/kv.h"
#include "vorn/coordinator/credential.h"
#include "vorn/coordinator/records.h"

namespace vorn::coordinator {

// The coordinator's Ed25519 public key, which ties a state database to its coordinator.
using CoordinatorKey = std::array<std::uint8_t, 32>;

// The default state file name inside the data directory.
inline constexpr std::string_view kDefaultStateFile = "state.mdb";
// The table and key that hold the record.
inline constexpr std::string_view kStateTable = "state";
inline constexpr std::string_view kStateKey = "state";

// Creates `directory` and its missing parents with mode 0700; existing directories keep their
// mode. A failure is logged ("failed to create private directory") and returned.
tl::expected<void, std::error_code> create_private_directory(
    const std::filesystem::path& directory);

// True when a loaded record may be served for this coordinator key: version 1, the key's own
// text, and valid access and rooms sections.
bool is_compatible(const State& state, std::span<const std::uint8_t, 32> coordinator_key);
bool validate_access_section(const access::Persisted& access);
bool validate_rooms_section(const rooms::Persisted& rooms);

// Wall-clock seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_secs();

// Clocks the access rules read. Tests replace them to control time.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::uint64_t()> unix_secs;
  static Clocks system();
};

// Maps a storage failure into an operation's own error type (found by argument lookup, so an
// error type declared with its operations brings its own overload).
inline StorageError storage_failure(std::type_identity<StorageError>) { return {}; }
inline AccessError storage_failure(std::type_identity<AccessError>) { return AccessError::Storage; }
inline RoomError storage_failure(std::type_identity<RoomError>) { return RoomError::Storage; }

class StateStore {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Everything the state lock guards. The runtime fields are never written to the file.
  struct Locked {
    State state;
    std::vector<Instant> enrollment_window;               // recent password or invitation attempts
    std::vector<Instant> bootstrap_window;                // recent bootstrap claims
    std::optional<std::string> pending_bootstrap_secret;  // PHC text of the secret's hash
  };

  // Holds the state lock. An exception that unwinds through a live guard poisons the store:
  // the change it was making may be half done, so nothing is served from then on.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    Locked& operator*() const noexcept { return store_->locked_; }
    Locked* operator->() const noexcept { return &store_->locked_; }

   private:
    friend class StateStore;
    explicit Guard(StateStore& store);
    StateStore* store_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // `state` none gives the fresh state for the key. `database` none gives an ephemeral store.
  static std::shared_ptr<StateStore> create(const CoordinatorKey& key,
                                            std::optional<platform::kv::Store> database,
                                            std::optional<State> state);
  static std::shared_ptr<StateStore> ephemeral(const CoordinatorKey& key);

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The served record's coordinator key; none when poisoned or the text does not parse.
  std::optional<CoordinatorKey> coordinator_key();
  tl::expected<Guard, StorageError> lock();
  bool has_database() const noexcept { return database_.has_value(); }
  bool poisoned();

  // Writes `state` whole under key "state" of table "state"; a failure is logged.
  static bool persist(platform::kv::Store& database, const State& state);

  // The change protocol. `change` gets a copy of the served State and returns a
  // tl::expected<T, E>; its error, or the storage failure of E, leaves everything unchanged.
  template <class F>
  auto transact(F&& change) -> std::invoke_result_t<F&, State&> {
    using Result = std::invoke_result_t<F&, State&>;
    using Error = typename Result::error_type;
    auto guard = lock();
    if (!guard) return tl::make_unexpected(storage_failure(std::type_identity<Error>{}));
    State copy = (*guard)->state;
    Result result = change(copy);
    if (!result) return result;
    if (database_ && !persist(*database_, copy)) {
      return tl::make_unexpected(storage_failure(std::type_identity<Error>{}));
    }
    (*guard)->state = std::move(copy);
    return result;
  }

  const Clocks& clocks() const noexcept { return clocks_; }
  // Not thread-safe: call before the store is shared.
  void set_clocks(Clocks clocks) { clocks_ = std::move(clocks); }

 private:
  StateStore(std::optional<platform::kv::Store> database, State state);

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Locked locked_;          // guarded by mutex_
  // Used only while the lock is held.
  std::optional<platform::kv::Store> database_;
  Clocks clocks_;
};

using StateStorePtr = std::shared_ptr<StateStore>;

// Opens or creates the state database at `path` under strict ownership and permission
// checks, loads and checks its record and writes it once. Every failure is logged ("state
// storage open failed") and gives nullptr. Blocking.
StateStorePtr open_state_database(const std::filesystem::path& path, const CoordinatorKey& key);

// Writes the served record once (a change that changes nothing).
bool persist_initial_state(StateStore& store);

// Why the identity key could not be opened: its directory (StorageError) or the key itself.
struct IdentityKeyError {
  std::variant<StorageError, CredentialError> value;
  std::string message() const;
};

// Start-up job: makes the key file's directory private, then opens and locks the key. Blocking.
tl::expected<LockedCredential, IdentityKeyError> open_identity_key_blocking(
    const std::filesystem::path& path);

}  // namespace vorn::coordinator
