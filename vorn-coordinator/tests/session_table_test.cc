// The session table: lookups through the id and both indexes, erasing through them, refusing a
// second session per connection or device, and ids that are never given twice.
#include "vorn/coordinator/session_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"
#include "vorn/coordinator/coordinator.h"

namespace vorn::coordinator {
namespace {

using testing::new_device;

// Builds a session that is good enough to be stored and looked up. The local ends queue and reason
// are destroyed on return, so tests should not expect to receive anything sent through it. The
// initialiser is positional and must follow the field order of LiveSession.
LiveSession live_session(std::uint64_t connection_id, const core::DeviceId& device,
                         std::string nickname = "member") {
  auto [outgoing, queue] = make_outgoing_queue();
  auto [terminal, reason] = platform::runtime::make_watch<TerminalReason>(std::nullopt);
  auto name = core::Nickname::parse(std::move(nickname));
  // Throws because the function returns a value, and the ASSERT macros work only in functions
  // returning void.
  if (!name) throw std::logic_error("test nickname is valid");
  return LiveSession{platform::log::Span("connection"),
                     std::move(outgoing),
                     std::move(terminal),
                     platform::runtime::CancellationToken(),
                     std::move(*name),
                     device,
                     connection_id,
                     0,
                     {},
                     std::nullopt,
                     false,
                     nullptr};
}

// The three keys under which one session can be found, kept outside the table so that they can
// still be tried after the session is erased.
struct Entry {
  std::uint64_t id = 0;
  std::uint64_t connection_id = 0;
  core::DeviceId device;
};

// Three sessions whose ids, connection ids and device order all differ.
std::vector<Entry> fill(SessionTable& table) {
  std::vector<Entry> entries;
  // The connection ids are out of order on purpose: ids rise in opening order, so a table
  // iterating by connection would give 7, 19, 40 and be noticed.
  for (std::uint64_t connection_id : {40, 7, 19}) {
    // Taking an id and inserting under it are separate steps, which lets other tests insert under
    // an id that is already in use.
    const Entry entry{table.take_id(), connection_id, new_device()};
    table.insert(entry.id, live_session(entry.connection_id, entry.device));
    entries.push_back(entry);
  }
  return entries;
}

// Tries the lookups by id, connection and device. Those giving a pointer or an optional report
// absence as an empty result, while of_member treats a missing session as a broken invariant and
// throws.
void expect_absent(const SessionTable& table, const Entry& entry) {
  EXPECT_EQ(table.find(entry.id), nullptr);
  EXPECT_EQ(table.id_of_connection(entry.connection_id), std::nullopt);
  EXPECT_EQ(table.id_of_device(entry.device), std::nullopt);
  EXPECT_EQ(table.find_device(entry.device), nullptr);
  EXPECT_EQ(table.held(entry.connection_id, entry.id), nullptr);
  EXPECT_THROW((void)table.of_member(entry.device), InvariantError);
}

TEST(SessionTable, FindsEachSessionThroughItsIdConnectionAndDevice) {
  SessionTable table;
  const auto entries = fill(table);
  ASSERT_EQ(table.size(), entries.size());
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.connection_id);
    const LiveSession* session = table.find(entry.id);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->connection_id, entry.connection_id);
    EXPECT_EQ(session->device_id, entry.device);
    EXPECT_EQ(table.id_of_connection(entry.connection_id), entry.id);
    EXPECT_EQ(table.id_of_device(entry.device), entry.id);
    // Pointers are compared, so each path must lead to the same stored object and not merely to an
    // equal one.
    EXPECT_EQ(table.find_device(entry.device), session);
    EXPECT_EQ(&table.of_member(entry.device), session);
    EXPECT_EQ(table.held(entry.connection_id, entry.id), session);
    for (const Entry& other : entries) {
      // A request naming another connection's session finds nothing.
      if (other.id != entry.id) {
        EXPECT_EQ(table.held(entry.connection_id, other.id), nullptr);
      }
    }
  }
  // Iteration is in id order, which is opening order.
  std::vector<std::uint64_t> order;
  for (const auto& [id, session] : table) order.push_back(session.connection_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{40, 7, 19}));

  // Neither 99 nor the new device was used by fill, so each key misses on its own.
  const Entry unknown{99, 99, new_device()};
  expect_absent(table, unknown);
  EXPECT_THROW((void)table.at(unknown.id), InvariantError);
}

TEST(SessionTable, ErasingAConnectionTakesTheSessionOutOfBothIndexes) {
  SessionTable table;
  const auto entries = fill(table);
  const Entry& gone = entries[1];

  // The erased session is handed back to the caller, so its fields can still be read after the
  // table has let go of it.
  auto erased = table.erase_connection(gone.connection_id);
  ASSERT_TRUE(erased.has_value());
  EXPECT_EQ(erased->device_id, gone.device);
  EXPECT_EQ(table.size(), 2u);
  expect_absent(table, gone);
  for (const Entry& kept : {entries[0], entries[2]}) {
    EXPECT_EQ(table.id_of_connection(kept.connection_id), kept.id);
    EXPECT_EQ(table.id_of_device(kept.device), kept.id);
  }
  // Erasing a connection that has no session is not an error; it gives an empty result.
  EXPECT_FALSE(table.erase_connection(gone.connection_id).has_value());

  // The device and the connection are free again; the session comes back under a new id.
  const std::uint64_t again = table.take_id();
  table.insert(again, live_session(gone.connection_id, gone.device));
  EXPECT_NE(again, gone.id);
  EXPECT_EQ(table.id_of_device(gone.device), again);
  // A late request that still carries the old id finds nothing, although the same connection holds
  // a session again. This works only because ids are not reused.
  EXPECT_EQ(table.held(gone.connection_id, gone.id), nullptr);
  EXPECT_NE(table.held(gone.connection_id, again), nullptr);
}

TEST(SessionTable, RefusesASecondSessionForAConnectionOrADevice) {
  SessionTable table;
  const auto entries = fill(table);
  struct Case {
    std::string what;
    std::uint64_t id;
    std::uint64_t connection_id;
    core::DeviceId device;
  };
  // Each case clashes in exactly one key and has fresh values for the other two, so each
  // uniqueness rule is tested alone.
  const std::vector<Case> cases{
      {"same connection", table.take_id(), entries[0].connection_id, new_device()},
      {"same device", table.take_id(), 1000, entries[1].device},
      {"same id", entries[2].id, 1001, new_device()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused insert must leave the table as it was, so the size and the existing entries are
    // checked after each throw.
    EXPECT_THROW(table.insert(c.id, live_session(c.connection_id, c.device)), InvariantError);
    EXPECT_EQ(table.size(), entries.size());
    for (const Entry& entry : entries) {
      EXPECT_EQ(table.id_of_connection(entry.connection_id), entry.id);
      EXPECT_EQ(table.id_of_device(entry.device), entry.id);
      EXPECT_EQ(table.at(entry.id).connection_id, entry.connection_id);
    }
    // Nothing of the refused session was indexed.
    if (c.connection_id != entries[0].connection_id) {
      // For the same-device case this means connection 1000: an insert that indexed the connection
      // before noticing the device clash would leave it behind.
      EXPECT_EQ(table.id_of_connection(c.connection_id), std::nullopt);
    }
    // In the same-device case the device rightly stays indexed under entries[1], so the check is
    // skipped there.
    if (c.device != entries[1].device) {
      EXPECT_EQ(table.id_of_device(c.device), std::nullopt);
    }
  }
}

TEST(SessionTable, IdsAreNeverGivenTwice) {
  SessionTable table;
  auto entries = fill(table);
  EXPECT_EQ(entries.front().id, 1u);
  // The newest session is erased because a table deriving the next id from the largest one held
  // would hand that id out again. After ids 1, 2 and 3 the next is 4, and after clear it is 5.
  table.erase_connection(entries.back().connection_id);
  const std::uint64_t after_erase = table.take_id();
  EXPECT_EQ(after_erase, entries.back().id + 1);
  table.clear();
  EXPECT_TRUE(table.empty());
  for (const Entry& entry : entries) expect_absent(table, entry);
  EXPECT_EQ(table.take_id(), after_erase + 1);
}

TEST(SessionTableDeathTest, StopsRatherThanGiveTheLastId) {
  // This style runs the test binary afresh for the dying statement instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // The constructor argument is the first id to give. The table gives kLast - 1 and must then end
  // the process on the next call, so no exception can be caught here.
  SessionTable table(kLast - 1);
  EXPECT_EQ(table.take_id(), kLast - 1);
  EXPECT_DEATH((void)table.take_id(), "");
}

}  // namespace
}  // namespace vorn::coordinator
