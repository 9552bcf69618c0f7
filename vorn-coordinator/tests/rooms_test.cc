#include "vorn/coordinator/rooms.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/crypto/ed25519.h"
#include "support/temp_dir.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"

namespace vorn::coordinator {
namespace {

using testing::TempDir;

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

std::string new_device() { return core::DeviceId::from_bytes(new_key()).to_text(); }

class RoomsTest : public ::testing::Test {
 protected:
  RoomsTest() : store_(StateStore::ephemeral(new_key())) {
    EXPECT_TRUE(store_->set_role(admin_, Role::admin));
    EXPECT_TRUE(store_->set_role(moderator_, Role::moderator));
    EXPECT_TRUE(store_->enroll_device(member_));
  }

  RoomRecord create(std::string name, std::optional<std::uint32_t> max = std::nullopt) {
    auto created = create_managed_room(*store_, std::nullopt, {std::move(name), max});
    EXPECT_TRUE(created);
    return *created;
  }

  std::vector<RoomRecord> catalog() { return *managed_rooms(*store_); }

  StateStorePtr store_;
  const std::string admin_ = new_device();
  const std::string moderator_ = new_device();
  const std::string member_ = new_device();
};

TEST_F(RoomsTest, OnlyAdministratorsAndTheOperatorChangeTheCatalog) {
  const RoomRecord room = create("lobby");
  const RoomSettings settings{"renamed", std::nullopt};
  for (const std::optional<std::string>& actor :
       {std::optional(member_), std::optional(moderator_), std::optional(new_device())}) {
    SCOPED_TRACE(*actor);
    // The permission test comes before the name test.
    EXPECT_EQ(create_managed_room(*store_, actor, {"", std::nullopt}).error(),
              RoomError::PermissionDenied);
    EXPECT_EQ(edit_managed_room(*store_, actor, room.room_id, settings).error(),
              RoomError::PermissionDenied);
    EXPECT_EQ(delete_managed_room(*store_, actor, room.room_id).error(),
              RoomError::PermissionDenied);
  }
  EXPECT_EQ(catalog(), std::vector<RoomRecord>{room});

  auto created = create_managed_room(*store_, admin_, {"by admin", 3});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "by admin");
  EXPECT_EQ(created->max_members, 3u);
  EXPECT_TRUE(normalize_room_id(created->room_id));
  EXPECT_TRUE(edit_managed_room(*store_, admin_, room.room_id, settings));
  EXPECT_TRUE(delete_managed_room(*store_, admin_, created->room_id));
  EXPECT_EQ(catalog().size(), 1u);
}

TEST_F(RoomsTest, InvalidNamesAreRefused) {
  const RoomRecord room = create("lobby");
  for (const std::string& name :
       {std::string(), std::string(" lobby"), std::string("lobby "), std::string("lob\x01y"),
        std::string("\tlobby"), std::string(65, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create_managed_room(*store_, std::nullopt, {name, std::nullopt}).error(),
              RoomError::InvalidName);
    EXPECT_EQ(edit_managed_room(*store_, std::nullopt, room.room_id, {name, std::nullopt}).error(),
              RoomError::InvalidName);
  }
  EXPECT_EQ(catalog(), std::vector<RoomRecord>{room});
  // Names need not be unique, and 64 characters are allowed.
  create("lobby");
  create(std::string(64, 'a'));
  EXPECT_EQ(catalog().size(), 3u);
  EXPECT_EQ(message(RoomError::InvalidName), "room name is invalid");
}

TEST_F(RoomsTest, UnknownOrNonCanonicalRoomIdsAreNotFound) {
  const RoomRecord room = create("lobby");
  std::string upper = room.room_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unknown = core::RoomId::random().to_text();
  for (const std::string& id :
       {upper, room.room_id.substr(1), room.room_id + "0", unknown, std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(edit_managed_room(*store_, std::nullopt, id, {"x", std::nullopt}).error(),
              RoomError::NotFound);
    EXPECT_EQ(delete_managed_room(*store_, std::nullopt, id).error(), RoomError::NotFound);
  }
  // The form of the id is judged before the name, its existence after.
  EXPECT_EQ(edit_managed_room(*store_, std::nullopt, upper, {"", std::nullopt}).error(),
            RoomError::NotFound);
  EXPECT_EQ(edit_managed_room(*store_, std::nullopt, unknown, {"", std::nullopt}).error(),
            RoomError::InvalidName);
  EXPECT_EQ(message(RoomError::NotFound), "room does not exist");
}

TEST_F(RoomsTest, EditReplacesNameAndLimitInPlaceAndDeleteKeepsTheOrder) {
  const RoomRecord a = create("a", 4), b = create("b", 2), c = create("c");
  auto edited = edit_managed_room(*store_, std::nullopt, a.room_id, {"a2", std::nullopt});
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, (RoomRecord{a.room_id, "a2", std::nullopt}));
  edited = edit_managed_room(*store_, std::nullopt, c.room_id, {"c", 9});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->max_members, 9u);

  auto deleted = delete_managed_room(*store_, std::nullopt, b.room_id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, b);
  const std::vector<RoomRecord> expected = {{a.room_id, "a2", std::nullopt}, {c.room_id, "c", 9}};
  EXPECT_EQ(catalog(), expected);
}

TEST(RoomCatalog, ChangesArePersistedAcrossReopen) {
  TempDir dir;
  const auto path = dir / "state.mdb";
  const CoordinatorKey key = new_key();
  std::vector<RoomRecord> expected;
  {
    auto store = open_state_database(path, key);
    ASSERT_NE(store, nullptr);
    auto first = create_managed_room(*store, std::nullopt, {"first", std::nullopt});
    auto second = create_managed_room(*store, std::nullopt, {"second", 10});
    auto third = create_managed_room(*store, std::nullopt, {"third", std::nullopt});
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(edit_managed_room(*store, std::nullopt, first->room_id, {"first!", 2}));
    ASSERT_TRUE(delete_managed_room(*store, std::nullopt, second->room_id));
    expected = {{first->room_id, "first!", 2}, *third};
  }
  auto store = open_state_database(path, key);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*managed_rooms(*store), expected);
}

TEST(NormalizeRoomId, AcceptsOnlyTheCanonicalText) {
  const std::string id = core::RoomId::random().to_text();
  EXPECT_EQ(normalize_room_id(id), id);
  EXPECT_EQ(normalize_room_id(std::string(26, 'z')), std::nullopt) << "exceeds 128 bits";
  EXPECT_EQ(normalize_room_id("lobby"), std::nullopt);
}

}  // namespace
}  // namespace vorn::coordinator
