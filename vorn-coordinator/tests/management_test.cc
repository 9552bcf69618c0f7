/*
 * Pins down the JSON text of management commands, replies and errors. Tables pair a C++ value with
 * its exact compact text; each pair is encoded and compared, then decoded and compared again, so
 * both directions are held to one form. Further tables feed the decoders text that the encoders do
 * not write, such as positional arrays or unknown keys, and text that must be refused, paired with
 * a piece of the expected error. The fixed ids, tokens and keys at the top are spliced into that
 * text, so their lengths and letter case matter.
 */
#include "vorn/coordinator/management.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vorn::coordinator {
namespace {

namespace json = platform::json;

// An id the decoder accepts: 32 lower-case hex digits. The refusal tables vary it to 31 and 33
// digits, upper case and a letter outside hex.
const std::string kInvite = "0123456789abcdef0123456789abcdef";
// Has the 64 characters an invite token needs; the same letter repeated 63 times is refused in the
// reply tests.
const std::string kToken(64, 'e');
// Carried through as plain text. The reader does not insist on this length, as the shorter "c" in
// the reading tests shows.
const std::string kCoord(64, 'c');

// Folds success and failure into one string, so a text that decodes by mistake shows up as "<ok>"
// in a failed comparison and error() is not read on a successful result.
template <class T>
std::string error_of(const json::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Every byte holds its own index, so a dropped, repeated or swapped element changes the result. It
// matches the text of key_json(32).
std::array<std::uint8_t, 32> key_0_to_31() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Writes the numbers 0 to n-1 as a JSON array, with `last` put in unquoted as the final element
// when it is given. key_json(3) gives [0,1,2] and key_json(3, "-1") gives [0,1,-1], which allows
// wrong lengths and elements that do not fit a byte. With n of 0 the array is empty and `last` has
// no effect.
std::string key_json(std::size_t n, std::string_view last = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += (i + 1 == n && !last.empty()) ? std::string(last) : std::to_string(i);
  }
  return out + "]";
}

struct CommandForm {
  Command command;
  std::string json;
};

// The canonical text of each form. A variant without data is a bare string; one with data is an
// object with the variant name as its single key. Optional values that are unset are written as
// null here, not left out, and the optional role and limit appear both set and unset so that each
// is covered.
std::vector<CommandForm> command_forms() {
  AccessPolicy protected_policy{AccessMode::Protected, platform::crypto::SecretString("pw"), true};
  return {
      {Command::Snapshot{}, R"("Snapshot")"},
      {Command::Configure{protected_policy},
       R"({"Configure":{"mode":"protected","password":"pw","invites_enabled":true}})"},
      {Command::UpdatePolicy{AccessPolicy{}, false},
       R"({"UpdatePolicy":{"policy":{"mode":"open","password":null,"invites_enabled":false},)"
       R"("change_password":false}})"},
      {Command::CreateInvite{Wire{100, 3}, Role::moderator},
       R"({"CreateInvite":{"limits":{"expires_at":100,"max_claims":3},"role":"moderator"}})"},
      {Command::CreateInvite{Wire{}, std::nullopt},
       R"({"CreateInvite":{"limits":{"expires_at":null,"max_claims":null},"role":null}})"},
      {Command::StandingInvite(key_0_to_31()), R"({"StandingInvite":)" + key_json(32) + "}"},
      {Command::RevokeInvite{kInvite}, R"({"RevokeInvite":")" + kInvite + R"("})"},
      {Command::RevokeAllInvites{}, R"("RevokeAllInvites")"},
      {Command::EnrollDevice{"dev"}, R"({"EnrollDevice":"dev"})"},
      {Command::RevokeDevice{"dev"}, R"({"RevokeDevice":"dev"})"},
      {Command::RevokeAllDevices{}, R"("RevokeAllDevices")"},
      {Command::SetRole{"dev", Role::admin}, R"({"SetRole":{"device_id":"dev","role":"admin"}})"},
      {Command::SetRole{"dev", std::nullopt}, R"({"SetRole":{"device_id":"dev","role":null}})"},
      {Command::ListSessions{}, R"("ListSessions")"},
      {Command::ListRooms{}, R"("ListRooms")"},
      {Command::CreateRoom{RoomSettings{"Lobby", std::nullopt}},
       R"({"CreateRoom":{"name":"Lobby","max_members":null}})"},
      {Command::EditRoom{"r1", RoomSettings{"Hall", 8}},
       R"({"EditRoom":{"room_id":"r1","settings":{"name":"Hall","max_members":8}}})"},
      {Command::DeleteRoom{"r1"}, R"({"DeleteRoom":{"room_id":"r1"}})"},
  };
}

// Comparing whole strings fixes the key order and the absence of spaces, not just the content.
// Decoding the same text must then give an equal command with the same name, so a new variant
// needs a row in command_forms to be covered in both directions.
TEST(ManagementCommand, WritesEachVariantCompactAndReadsItBack) {
  for (const auto& form : command_forms()) {
    SCOPED_TRACE(form.json);
    EXPECT_EQ(encode_command(form.command), form.json);
    auto back = decode_command(form.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, form.command);
    EXPECT_EQ(back->name(), form.command.name());
  }
}

// What the reader tolerates beyond the encoder's own form: null as the value of a variant without
// data, whitespace around the text, unknown keys, fields in another order, and arrays that list
// the fields by position. A left-out optional reads as unset, so a SetRole with only a device_id
// equals one whose role is null. These texts are only decoded, since encoding the result would
// give the canonical form instead.
TEST(ManagementCommand, AcceptsTheAlternativeForms) {
  const std::vector<std::pair<std::string, Command>> cases = {
      {R"({"Snapshot":null})", Command::Snapshot{}},
      {" \t\r\n\"ListRooms\"\n ", Command::ListRooms{}},
      {R"({"ListRooms": null})", Command::ListRooms{}},
      {R"({"DeleteRoom":{"room_id":"r","force":true}})", Command::DeleteRoom{"r"}},
      {R"({"DeleteRoom":["r"]})", Command::DeleteRoom{"r"}},
      {R"({"SetRole":{"device_id":"d"}})", Command::SetRole{"d", std::nullopt}},
      {R"({"SetRole":["d","moderator"]})", Command::SetRole{"d", Role::moderator}},
      {R"({"CreateInvite":{"limits":[null,2]}})",
       Command::CreateInvite{Wire{std::nullopt, 2}, std::nullopt}},
      {R"({"EditRoom":{"settings":{"name":"n"},"room_id":"r"}})",
       Command::EditRoom{"r", RoomSettings{"n", std::nullopt}}},
      {R"({"UpdatePolicy":[{"mode":"open","invites_enabled":true},true]})",
       Command::UpdatePolicy{AccessPolicy{AccessMode::Open, std::nullopt, true}, true}},
      {R"({"StandingInvite":)" + key_json(32, "255") + "}",
       [] {
         // 255 is the largest value a key byte can hold; the refusal table has the same array
         // ending in 256.
         auto key = key_0_to_31();
         key[31] = 255;
         return Command(Command::StandingInvite(key));
       }()},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto got = decode_command(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

// The refusals sit close to accepted forms. DeleteRoom takes a one-element array, so both the
// empty and the two-element array fail. An array must also fill the slot of an optional field:
// ["d"] is too short for SetRole, although the object form may leave the role out. Role names are
// matched by case, and a repeated field is an error, not an overwrite.
TEST(ManagementCommand, RefusesMalformedBodies) {
  // Bodies paired with a piece of the error text (empty: any error).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Configure")", "newtype variant"},
      {R"({"ListRooms":{}})", "unit variant"},
      {R"({"Snapshot":null,"ListRooms":null})", ""},
      {R"("Reboot")", "unknown variant `Reboot`"},
      {R"({"Reboot":null})", "unknown variant"},
      {R"("Snapshot" "Snapshot")", ""},
      {R"("Snapshot"x)", ""},
      {"", ""},
      {"42", ""},
      {R"({"DeleteRoom":{}})", "missing field `room_id`"},
      {R"({"DeleteRoom":{"room_id":"a","room_id":"b"}})", "duplicate field `room_id`"},
      {R"({"DeleteRoom":[]})", "struct variant Command::DeleteRoom with 1 element"},
      {R"({"DeleteRoom":["a","b"]})", "fewer elements"},
      {R"({"SetRole":["d"]})", "struct variant Command::SetRole with 2 elements"},
      {R"({"SetRole":{"role":"admin"}})", "missing field `device_id`"},
      {R"({"SetRole":{"device_id":"d","role":"Admin"}})", "unknown variant `Admin`"},
      {R"({"UpdatePolicy":{"policy":{"mode":"open","invites_enabled":true}}})",
       "missing field `change_password`"},
      {R"({"UpdatePolicy":[]})", "struct variant Command::UpdatePolicy with 2 elements"},
      {R"({"CreateInvite":{}})", "missing field `limits`"},
      {R"({"CreateInvite":[]})", "struct variant Command::CreateInvite with 2 elements"},
      {R"({"EditRoom":["r"]})", "struct variant Command::EditRoom with 2 elements"},
      {R"({"RevokeInvite":"0123456789abcdef0123456789abcde"})", "invalid invite ID"},
      {R"({"RevokeInvite":"0123456789abcdef0123456789abcdef0"})", "invalid invite ID"},
      {R"({"RevokeInvite":"0123456789ABCDEF0123456789abcdef"})", "invalid invite ID"},
      {R"({"RevokeInvite":7})", "invalid type"},
      {R"({"StandingInvite":)" + key_json(31) + "}", "invalid length 31"},
      {R"({"StandingInvite":)" + key_json(33) + "}", "invalid length 33"},
      {R"({"StandingInvite":)" + key_json(32, "256") + "}", ""},
      {R"({"StandingInvite":)" + key_json(32, "-1") + "}", ""},
      {R"({"StandingInvite":)" + key_json(32, "1.0") + "}", ""},
      {R"({"StandingInvite":"00"})", ""},
      {R"({"CreateRoom":{"name":"x","max_members":0}})", ""},
      {R"({"EnrollDevice":null})", ""},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    auto got = decode_command(text);
    // Has to stop the test here, because the next line reads the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(got);
    // An empty fragment is found at position 0 of any string, so those rows check only that the
    // text is refused.
    EXPECT_NE(got.error().message().find(fragment), std::string::npos) << got.error().message();
  }
}

TEST(ManagementCommand, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  // The object counts as one level and the arrays add depth - 1 more. nested(127) is therefore one
  // object around 126 arrays, and nested(128) one object around 127.
  auto nested = [](std::size_t depth) {
    return R"({"CreateRoom":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // One level short of the limit still parses (and fails as a record); at the limit the text
  // itself is refused.
  EXPECT_EQ(error_of(decode_command(nested(127))).find("recursion limit"), std::string::npos);
  EXPECT_NE(error_of(decode_command(nested(128))).find("recursion limit"), std::string::npos);
  // About a million opening brackets and no closing ones. The expected error is the depth limit
  // and not an unexpected end of text, so the parser has to give up while descending, long before
  // it has used the whole input.
  EXPECT_NE(error_of(decode_command(std::string(1 << 20, '['))).find("recursion limit"),
            std::string::npos);
}

// Each error has three texts: a sentence for people, a debug form and the JSON. The two Storage
// errors read the same as sentences, but their debug and JSON forms still tell whether access or
// rooms raised them. Changing any of these strings means changing the row.
TEST(ManagementError, DisplayDebugAndJsonForms) {
  struct Case {
    ManagementError error;
    std::string_view display;
    std::string_view debug;
    std::string_view json;
  };
  const Case cases[] = {
      {AccessError::InvalidDevice, "invalid device ID", "Access(InvalidDevice)",
       R"({"Access":"InvalidDevice"})"},
      {AccessError::Storage, "coordinator state storage unavailable",
       "Access(Storage(StorageError))", R"({"Access":{"Storage":null}})"},
      {RoomError::NotFound, "room does not exist", "Room(NotFound)", R"({"Room":"NotFound"})"},
      {RoomError::PermissionDenied, "permission denied", "Room(PermissionDenied)",
       R"({"Room":"PermissionDenied"})"},
      {RoomError::Storage, "coordinator state storage unavailable", "Room(Storage(StorageError))",
       R"({"Room":{"Storage":null}})"},
      {ManagementError::unsupported(), "room management is unsupported for this layout",
       "Unsupported", R"("Unsupported")"},
      {ManagementError::unavailable(), "coordinator management unavailable", "Unavailable",
       R"("Unavailable")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(message(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
    EXPECT_EQ(json::dump_compact(write_json(c.error)), c.json);
    auto back = json::decode(c.json, read_management_error);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.error);
  }
  // Storage carries a value inside the access error, so its bare name is refused, and so is Access
  // without an inner error. Unavailable carries nothing and may be written with null.
  EXPECT_FALSE(json::decode(R"({"Access":"Storage"})", read_management_error));
  EXPECT_FALSE(json::decode(R"("Access")", read_management_error));
  EXPECT_TRUE(json::decode(R"({"Unavailable":null})", read_management_error));
}

// Fields left untouched here test the defaults: invites_enabled and bootstrap_available must come
// out false. The invitation has no role, so its role key must be missing from the text, while its
// unset expiry is written as null.
AccessSnapshot sample_snapshot() {
  AccessSnapshot s;
  s.mode = AccessMode::Protected;
  s.password_enabled = true;
  s.devices = {DeviceRecord{"dev-a", 10, "operator"}};
  s.invites = {InviteRecord{kInvite, 1, std::nullopt, 5, 2, std::nullopt}};
  s.roles = {RoleRecord{"dev-a", "admin"}};
  return s;
}

// Each row is a whole reply: result, coordinator and origin. The result is wrapped in Ok or Err,
// and origin is written as null when unset. Unset optionals differ by record: a session outside
// any room has a null room_id, whereas a room without a limit has no max_members key at all. The
// empty session list is there to show that it stays an empty array and does not collapse to a bare
// name.
TEST(AdminReply, WritesEachReplyKindAndReadsItBack) {
  const std::vector<std::pair<AdminReply, std::string>> cases = {
      {{Reply::Done{}, kCoord, std::nullopt},
       R"({"result":{"Ok":"Done"},"coordinator":")" + kCoord + R"(","origin":null})"},
      {{Reply::Invite{kInvite, platform::crypto::SecretString(kToken)}, kCoord,
        "https://chat.example"},
       R"({"result":{"Ok":{"Invite":{"id":")" + kInvite + R"(","token":")" + kToken +
           R"("}}},"coordinator":")" + kCoord + R"(","origin":"https://chat.example"})"},
      {{Reply::Sessions{}, kCoord, std::nullopt},
       R"({"result":{"Ok":{"Sessions":[]}},"coordinator":")" + kCoord + R"(","origin":null})"},
      {{Reply::Sessions{{SessionRecord{"a", "Ann", "r1"}, SessionRecord{"b", "Bo", std::nullopt}}},
        kCoord, std::nullopt},
       R"({"result":{"Ok":{"Sessions":[{"device_id":"a","nickname":"Ann","room_id":"r1"},)"
       R"({"device_id":"b","nickname":"Bo","room_id":null}]}},"coordinator":")" +
           kCoord + R"(","origin":null})"},
      {{Reply::Rooms{{RoomRecord{"r1", "Lobby", std::nullopt}, RoomRecord{"r2", "Hall", 4}}},
        kCoord, std::nullopt},
       R"({"result":{"Ok":{"Rooms":[{"room_id":"r1","name":"Lobby"},)"
       R"({"room_id":"r2","name":"Hall","max_members":4}]}},"coordinator":")" +
           kCoord + R"(","origin":null})"},
      {{Reply::Room{RoomRecord{"r1", "Lobby", 2}}, kCoord, std::nullopt},
       R"({"result":{"Ok":{"Room":{"room_id":"r1","name":"Lobby","max_members":2}}},)"
       R"("coordinator":")" +
           kCoord + R"(","origin":null})"},
      {{Reply::RoomId{"r9"}, kCoord, std::nullopt},
       R"({"result":{"Ok":{"RoomId":"r9"}},"coordinator":")" + kCoord + R"(","origin":null})"},
      {{Reply::Snapshot{sample_snapshot()}, kCoord, std::nullopt},
       R"({"result":{"Ok":{"Snapshot":{"mode":"protected","password_enabled":true,)"
       R"("invites_enabled":false,"devices":[{"device_id":"dev-a","enrolled_at":10,)"
       R"("source":"operator"}],"invites":[{"id":")" +
           kInvite +
           R"(","created_at":1,"expires_at":null,"max_claims":5,"claims":2}],)"
           R"("roles":[{"device_id":"dev-a","role_id":"admin"}],"bootstrap_available":false}}},)"
           R"("coordinator":")" +
           kCoord + R"(","origin":null})"},
      {{tl::unexpected(ManagementError(AccessError::Storage)), kCoord, std::nullopt},
       R"({"result":{"Err":{"Access":{"Storage":null}}},"coordinator":")" + kCoord +
           R"(","origin":null})"},
      {{tl::unexpected(ManagementError::unsupported()), kCoord, std::nullopt},
       R"({"result":{"Err":"Unsupported"},"coordinator":")" + kCoord + R"(","origin":null})"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode_admin_reply(reply), text);
    auto back = decode_admin_reply(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, reply);
  }
}

// Covers reply text the encoder does not produce, first the accepted forms and then the refused
// ones. In the object form origin may be left out and reads as unset.
TEST(AdminReply, ReadingFormsAndRefusals) {
  const std::string done_no_origin = R"({"result":{"Ok":"Done"},"coordinator":"c"})";
  auto got = decode_admin_reply(done_no_origin);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->origin);
  EXPECT_TRUE(got->result && got->result->is<Reply::Done>());

  // By position all three elements are needed, so the null for origin must be there; the refusal
  // table has the same array without it.
  got = decode_admin_reply(R"([{"Ok":{"Done":null}},"c",null])");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->result && got->result->is<Reply::Done>());

  auto sessions =
      decode_admin_reply(R"({"result":{"Ok":{"Sessions":[["d","n",null],{"device_id":"e",)"
                         R"("nickname":"m","x":1}]}},"coordinator":"c"})");
  ASSERT_TRUE(sessions) << sessions.error().message();
  // The first session was given by position; the second was an object with an unknown key and no
  // room_id. Both must end up as ordinary records without a room, in the order they were listed.
  EXPECT_EQ(sessions->result->get_if<Reply::Sessions>()->sessions,
            (std::vector<SessionRecord>{{"d", "n", std::nullopt}, {"e", "m", std::nullopt}}));

  // The right length with one wrong character at the very end, so a check of the length alone, or
  // one that stopped early, would let it through.
  const std::string bad_id = "0123456789abcdef0123456789abcdeG";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"result":"Ok","coordinator":"c"})", ""},
      {R"({"result":"Err","coordinator":"c"})", ""},
      {R"({"result":{"Ok":"Done"}})", "missing field `coordinator`"},
      {R"({"coordinator":"c"})", "missing field `result`"},
      {R"([{"Ok":"Done"},"c"])", "struct AdminReply with 3 elements"},
      {R"({"result":{"Ok":"Invite"},"coordinator":"c"})", ""},
      {R"({"result":{"Ok":{"Invite":{"id":")" + bad_id + R"(","token":")" + kToken +
           R"("}}},"coordinator":"c"})",
       "invalid invite ID"},
      {R"({"result":{"Ok":{"Invite":{"id":")" + kInvite + R"(","token":")" + std::string(63, 'e') +
           R"("}}},"coordinator":"c"})",
       "invalid invite token"},
      {R"({"result":{"Ok":{"Invite":[")" + kInvite + R"("]}},"coordinator":"c"})",
       "struct variant Reply::Invite with 2 elements"},
      {R"({"result":{"Ok":{"Sessions":[["d","n"]]}},"coordinator":"c"})",
       "struct SessionRecord with 3 elements"},
      {R"({"result":{"Ok":{"Sessions":[{"nickname":"n"}]}},"coordinator":"c"})",
       "missing field `device_id`"},
      {R"({"result":{"Err":{"Access":"Storage"}},"coordinator":"c"})", ""},
      {done_no_origin + "{}", ""},
  };
  // Besides bad ids and tokens, the rows cover a bare Ok or Err without content, and a complete
  // reply followed by a second object, which must not be read as just the first. Rows with an
  // empty fragment accept any error text.
  for (const auto& [text, fragment] : refused) {
    SCOPED_TRACE(text);
    auto r = decode_admin_reply(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vorn::coordinator
