// The session table and its two indexes, kept in step by every change.
#include "vorn/coordinator/session_table.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "coordinator_internal.h"

namespace vorn::coordinator {

namespace {

constexpr std::string_view kTarget = "vorn_coordinator::coordinator";
constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Ids only count up, so an id is not given to a second session. When the counter reaches the
// largest 64-bit value the process stops, because wrapping round could hand out an id that is
// still in use.
std::uint64_t SessionTable::take_id() {
  if (next_id_ == kLastId) {
    platform::log::error(kTarget, "session id exhausted");
    std::abort();
  }
  return next_id_++;
}

LiveSession& SessionTable::insert(std::uint64_t id, LiveSession session) {
  // Both keys are checked before anything is stored. A caller has to end the older session of the
  // device or connection first, as open_session does.
  if (by_connection_.contains(session.connection_id) || by_device_.contains(session.device_id)) {
    invariant_broken("a connection and a device hold one session each");
  }
  auto [inserted, fresh] = sessions_.emplace(id, std::move(session));
  if (!fresh) invariant_broken("session ids are given once");
  // The session argument has been moved from by now, so the index keys are read from the stored
  // entry.
  by_connection_.emplace(inserted->second.connection_id, id);
  // This index holds the iterator itself, not the id, so a device lookup needs no second search.
  // The entry must therefore go whenever its session is erased.
  by_device_.emplace(inserted->second.device_id, inserted);
  stamp_ = next_change_stamp();
  return inserted->second;
}

std::optional<LiveSession> SessionTable::erase_connection(std::uint64_t connection_id) {
  auto indexed = by_connection_.find(connection_id);
  if (indexed == by_connection_.end()) return std::nullopt;
  const std::uint64_t id = indexed->second;
  by_connection_.erase(indexed);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) invariant_broken("indexed session exists");
  // The session is moved out before its entry is erased, because its device id is still needed for
  // the other index and the caller goes on using it.
  std::optional<LiveSession> session(std::move(found->second));
  sessions_.erase(found);
  by_device_.erase(session->device_id);
  stamp_ = next_change_stamp();
  return session;
}

// The id counter is left alone, so sessions added later do not reuse ids from before the clearing.
void SessionTable::clear() {
  sessions_.clear();
  by_connection_.clear();
  by_device_.clear();
  stamp_ = next_change_stamp();
}

// The non-const lookups share the code of the const ones.

LiveSession* SessionTable::find(std::uint64_t id) {
  return const_cast<LiveSession*>(std::as_const(*this).find(id));
}

const LiveSession* SessionTable::find(std::uint64_t id) const {
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

LiveSession& SessionTable::at(std::uint64_t id) {
  return const_cast<LiveSession&>(std::as_const(*this).at(id));
}

// For ids the caller knows to be present. Use find when a missing session is an ordinary outcome.
const LiveSession& SessionTable::at(std::uint64_t id) const {
  const LiveSession* session = find(id);
  if (session == nullptr) invariant_broken("no entry found for key");
  return *session;
}

LiveSession* SessionTable::held(std::uint64_t connection_id, std::uint64_t id) {
  return const_cast<LiveSession*>(std::as_const(*this).held(connection_id, id));
}

const LiveSession* SessionTable::held(std::uint64_t connection_id, std::uint64_t id) const {
  auto indexed = by_connection_.find(connection_id);
  // The id must be the one the connection holds now. If connection 7 holds session 12, then (7,
  // 12) finds it, while (7, 11) gives null.
  if (indexed == by_connection_.end() || indexed->second != id) return nullptr;
  return &at(id);
}

std::optional<std::uint64_t> SessionTable::id_of_connection(std::uint64_t connection_id) const {
  auto indexed = by_connection_.find(connection_id);
  if (indexed == by_connection_.end()) return std::nullopt;
  return indexed->second;
}

std::optional<std::uint64_t> SessionTable::id_of_device(const core::DeviceId& device) const {
  auto indexed = by_device_.find(device);
  if (indexed == by_device_.end()) return std::nullopt;
  return indexed->second->first;
}

LiveSession* SessionTable::find_device(const core::DeviceId& device) {
  return const_cast<LiveSession*>(std::as_const(*this).find_device(device));
}

const LiveSession* SessionTable::find_device(const core::DeviceId& device) const {
  auto indexed = by_device_.find(device);
  // The first second is the stored iterator, the next one is the session it points to.
  return indexed == by_device_.end() ? nullptr : &indexed->second->second;
}

LiveSession& SessionTable::of_member(const core::DeviceId& device) {
  return const_cast<LiveSession&>(std::as_const(*this).of_member(device));
}

const LiveSession& SessionTable::of_member(const core::DeviceId& device) const {
  const LiveSession* session = find_device(device);
  if (session == nullptr) invariant_broken("no entry found for key");
  return *session;
}

}  // namespace vorn::coordinator
