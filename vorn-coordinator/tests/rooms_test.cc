/*
 * Checks the room catalog: who may create, edit and delete rooms, which names and ids are
 * accepted, and that changes last. Most tests share a fixture whose in-memory store holds an
 * admin, a moderator and an enrolled device without a role. Calls pass either an Actor, whose role
 * decides, or std::nullopt, which acts as the operator and needs no role. After refused calls the
 * tests read the whole catalog back to show that nothing changed. The persistence test uses a
 * database file instead and opens it twice under the same key.
 */
#include "vorn/coordinator/rooms.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/crypto/ed25519.h"
#include "platform/testing/temp_dir.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"

namespace vorn::coordinator {
namespace {

using platform::testing::TempDir;

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

// A device id is built from public key bytes, so a new key pair per call gives ids that do not
// collide.
core::DeviceId new_device() { return core::DeviceId::from_bytes(new_key()); }
// The parse result is dereferenced unchecked, so this suits only records whose id parses, such as
// those create_room returned.
core::RoomId id_of(const RoomRecord& room) { return *core::RoomId::parse(room.room_id); }

class RoomsTest : public ::testing::Test {
 protected:
  // All members, including the device ids declared after store_, are initialised before this body
  // runs. EXPECT is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  RoomsTest() : store_(StateStore::ephemeral(new_key())) {
    EXPECT_TRUE(set_role(*store_, admin_, Role::admin));
    EXPECT_TRUE(set_role(*store_, moderator_, Role::moderator));
    EXPECT_TRUE(enroll_device(*store_, member_));
  }

  RoomRecord create(std::string name, std::optional<std::uint32_t> max = std::nullopt) {
    // Rooms are made as the operator, so a test's setup does not depend on the roles it is about
    // to check.
    auto created = create_room(*store_, std::nullopt, {std::move(name), max});
    EXPECT_TRUE(created);
    return *created;
  }

  std::vector<RoomRecord> catalog() { return *managed_rooms(*store_); }

  StateStorePtr store_;
  const core::DeviceId admin_ = new_device();
  const core::DeviceId moderator_ = new_device();
  const core::DeviceId member_ = new_device();
};

TEST_F(RoomsTest, OnlyAdministratorsAndTheOperatorChangeTheCatalog) {
  const RoomRecord room = create("lobby");
  const RoomSettings settings{"renamed", std::nullopt};
  // These are an enrolled device without a role, a moderator, and a device the store has never
  // seen.
  for (const core::DeviceId& device : {member_, moderator_, new_device()}) {
    SCOPED_TRACE(device.to_text());
    const std::optional<Actor> actor = Actor{device};
    // The permission test comes before the name test.
    EXPECT_EQ(create_room(*store_, actor, {"", std::nullopt}).error(), RoomError::PermissionDenied);
    // The room exists and the new name is valid, so the missing permission is the only ground for
    // refusal.
    EXPECT_EQ(edit_room(*store_, actor, id_of(room), settings).error(),
              RoomError::PermissionDenied);
    EXPECT_EQ(delete_room(*store_, actor, id_of(room)).error(), RoomError::PermissionDenied);
  }
  // Whole records are compared, so a rename that slipped through would show as well as an added or
  // deleted room.
  EXPECT_EQ(catalog(), std::vector<RoomRecord>{room});

  const std::optional<Actor> admin = Actor{admin_};
  auto created = create_room(*store_, admin, {"by admin", 3});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "by admin");
  EXPECT_EQ(created->max_members, 3u);
  EXPECT_TRUE(canonical_room_id(created->room_id));
  EXPECT_TRUE(edit_room(*store_, admin, id_of(room), settings));
  EXPECT_TRUE(delete_room(*store_, admin, id_of(*created)));
  // One room from the setup plus one by the admin, less the deleted one, leaves the renamed lobby.
  EXPECT_EQ(catalog().size(), 1u);
}

TEST_F(RoomsTest, InvalidNamesAreRefused) {
  const RoomRecord room = create("lobby");
  // The names are empty, padded in front, padded behind, holding a control character, starting
  // with a tab, and one character over the limit of 64. In "lob\x01y" the escape ends before y
  // because y is not a hexadecimal digit.
  for (const std::string& name :
       {std::string(), std::string(" lobby"), std::string("lobby "), std::string("lob\x01y"),
        std::string("\tlobby"), std::string(65, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create_room(*store_, std::nullopt, {name, std::nullopt}).error(),
              RoomError::InvalidName);
    EXPECT_EQ(edit_room(*store_, std::nullopt, id_of(room), {name, std::nullopt}).error(),
              RoomError::InvalidName);
  }
  EXPECT_EQ(catalog(), std::vector<RoomRecord>{room});
  // Names need not be unique, and 64 characters are allowed.
  create("lobby");
  create(std::string(64, 'a'));
  EXPECT_EQ(catalog().size(), 3u);
  EXPECT_EQ(message(RoomError::InvalidName), "room name is invalid");
}

TEST_F(RoomsTest, UnknownRoomIdsAreNotFound) {
  const RoomRecord room = create("lobby");
  const core::RoomId unknown = core::RoomId::random();
  EXPECT_EQ(edit_room(*store_, std::nullopt, unknown, {"x", std::nullopt}).error(),
            RoomError::NotFound);
  EXPECT_EQ(delete_room(*store_, std::nullopt, unknown).error(), RoomError::NotFound);
  // The existence of the room is judged after the name.
  EXPECT_EQ(edit_room(*store_, std::nullopt, unknown, {"", std::nullopt}).error(),
            RoomError::InvalidName);
  EXPECT_EQ(catalog(), std::vector<RoomRecord>{room});
  EXPECT_EQ(message(RoomError::NotFound), "room does not exist");
}

TEST_F(RoomsTest, EditReplacesNameAndLimitInPlaceAndDeleteKeepsTheOrder) {
  const RoomRecord a = create("a", 4), b = create("b", 2), c = create("c");
  // An edit replaces both settings, so passing no limit removes the limit of 4 instead of keeping
  // it.
  auto edited = edit_room(*store_, std::nullopt, id_of(a), {"a2", std::nullopt});
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, (RoomRecord{a.room_id, "a2", std::nullopt}));
  edited = edit_room(*store_, std::nullopt, id_of(c), {"c", 9});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->max_members, 9u);

  auto deleted = delete_room(*store_, std::nullopt, id_of(b));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, b);
  // With the middle room b gone, a and c keep their creation order, and editing a did not move it
  // to the end.
  const std::vector<RoomRecord> expected = {{a.room_id, "a2", std::nullopt}, {c.room_id, "c", 9}};
  EXPECT_EQ(catalog(), expected);
}

TEST(RoomCatalog, ChangesArePersistedAcrossReopen) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  std::vector<RoomRecord> expected;
  {
    // The store lives only in this block, so it is closed before the file is opened again below.
    auto store = open_state_database(path, key);
    ASSERT_NE(store, nullptr);
    auto first = create_room(*store, std::nullopt, {"first", std::nullopt});
    auto second = create_room(*store, std::nullopt, {"second", 10});
    auto third = create_room(*store, std::nullopt, {"third", std::nullopt});
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(edit_room(*store, std::nullopt, id_of(*first), {"first!", 2}));
    ASSERT_TRUE(delete_room(*store, std::nullopt, id_of(*second)));
    expected = {{first->room_id, "first!", 2}, *third};
  }
  auto store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*managed_rooms(*store), expected);
}

TEST(CanonicalRoomId, AcceptsOnlyTheCanonicalText) {
  const core::RoomId id = core::RoomId::random();
  const std::string text = id.to_text();
  EXPECT_EQ(canonical_room_id(text), id);
  std::string upper = text;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another spelling of a room id names no room.
  for (const std::string& other : {upper, text.substr(1), text + "0", std::string(),
                                   std::string(26, 'z'), std::string("lobby")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(canonical_room_id(other), std::nullopt);
  }
}

}  // namespace
}  // namespace vorn::coordinator
