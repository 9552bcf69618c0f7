/*
 * Holds the stored State record and the smaller management records to their exact JSON, and checks
 * what their readers refuse. The State tests start from a fresh or a full state, encode it, and
 * then cut, replace or damage pieces of the text before decoding it. Error texts are compared
 * whole in the rule tables, so rewording an error or adding a field to a record breaks them. How
 * unknown keys are treated differs between records, and the tables spell out which ones refuse
 * them.
 */
#include "vorn/coordinator/records.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vorn::coordinator {
namespace {

namespace json = platform::json;

// Bytes run from 0xa0 to 0xbf, since 0xa0 + 31 = 0xbf. Their hex form is kKeyHex, two lower-case
// digits a byte, and the two must be changed together.
std::array<std::uint8_t, 32> sample_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

const std::string kKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
// This id sorts before kInviteB, which the key order test relies on.
const std::string kInviteA = "0123456789abcdef0123456789abcdef";
const std::string kInviteB = "fedcba9876543210fedcba9876543210";

// Gives "<ok>" for a value that decoded, so a table can compare one string whether success or a
// certain error is expected.
template <class T>
std::string error_of(const json::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// A state with one of everything, to round-trip and to mutate.
State full_state() {
  State s = fresh_state(sample_key());
  s.access.mode = AccessMode::Protected;
  s.access.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  s.access.invites_enabled = true;
  // dev-b is put in before dev-a, and invitation B before A, so that key order in the output
  // cannot come from the order of insertion.
  s.access.devices["dev-b"] = DeviceRecord{"dev-b", 20, "password"};
  s.access.devices["dev-a"] = DeviceRecord{"dev-a", 10, "invite:" + kInviteA};
  // Invitation B leaves its expiry, claim limit and role unset; invitation A sets all three.
  // Together they cover both ways of writing each optional field.
  s.access.invites[kInviteB] = StoredInvite{
      InviteRecord{kInviteB, 5, std::nullopt, std::nullopt, 0, std::nullopt}, std::string(64, 'b')};
  s.access.invites[kInviteA] =
      StoredInvite{InviteRecord{kInviteA, 1, 99, 3, 1, Role::admin}, std::string(64, 'a')};
  s.access.roles["dev-a"] = "admin";
  s.access.roles["dev-b"] = "moderator";
  s.access.bootstrap_consumed = true;
  s.access.owner_device_id = "dev-a";
  // Rooms are a list and not a map: room-2 stays ahead of room-1 through the round trip, and only
  // one of them has a limit.
  s.rooms.managed = {RoomRecord{"room-2", "Second", std::nullopt},
                     RoomRecord{"room-1", "First", 4}};
  return s;
}

// Spells out the whole record, so a renamed key, a changed order or a different default shows up
// here. Empty maps are written as {}, and unset access fields as null.
TEST(StateRecord, FreshStateIsWrittenExactly) {
  EXPECT_EQ(encode_state(fresh_state(sample_key())),
            "{\"version\":1,\"coordinator\":\"" + kKeyHex +
                "\",\"access\":{\"mode\":\"open\",\"password_hash\":null,\"invites_enabled\":false,"
                "\"devices\":{},\"invites\":{},\"roles\":{},\"bootstrap_consumed\":false,"
                "\"owner_device_id\":null},\"rooms\":{\"managed\":[]}}");
}

TEST(StateRecord, FullStateRoundTripsWithMapsInKeyOrder) {
  const State s = full_state();
  const std::string text = encode_state(s);
  // No value in the full state contains a space, so finding one would mean the writer added it
  // between tokens.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The search text includes the colon and opening brace, so it matches only the map key. The same
  // id also occurs as a device_id value and as a key under roles, where a string follows it.
  EXPECT_LT(text.find("\"dev-a\":{"), text.find("\"dev-b\":{"));
  EXPECT_LT(text.find("\"" + kInviteA + "\":{"), text.find("\"" + kInviteB + "\":{"));
  // A member invitation has no role key; a role invitation ends with it.
  EXPECT_NE(text.find("\"id\":\"" + kInviteB +
                      "\",\"created_at\":5,\"expires_at\":null,\"max_claims\":null,\"claims\":0}"),
            std::string::npos);
  EXPECT_NE(text.find("\"max_claims\":3,\"claims\":1,\"role\":\"admin\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"room_id\":\"room-2\",\"name\":\"Second\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"room_id\":\"room-1\",\"name\":\"First\",\"max_members\":4}"),
            std::string::npos);
  auto back = decode_state(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Encoding the decoded state must give the same bytes again, which catches differences that the
  // equality above would not notice, such as the order of keys.
  EXPECT_EQ(encode_state(*back), text);
}

// Replaces the first occurrence of `from` in the fresh record.
std::string fresh_with(std::string_view from, std::string_view to) {
  std::string text = encode_state(fresh_state(sample_key()));
  // With two empty strings the match is at position 0 and nothing is replaced, so fresh_with("",
  // "") returns the fresh record as it is.
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // EXPECT_NE reports a missing piece but carries on, and replace would throw if it were given
  // npos as a position. The text is then returned unchanged.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

const std::string kDevice = R"({"device_id":"d","enrolled_at":1,"source":"password"})";
// `extra` lands inside the inner record after claims, so it must bring its own leading comma, as
// in ,"role":"owner". The outer object holds only the record and the verifier. One case drops the
// first brace with substr(1) to put a further key in front of them.
std::string invite_json(const std::string& id, const std::string& extra = "") {
  return R"({"record":{"id":")" + id + R"(","created_at":1,"claims":0)" + extra +
         R"(},"verifier":"v"})";
}

// Shows how strict each level is. State, access, rooms and the stored invitation refuse unknown
// keys, while device and invitation records skip them. Errors are given in full, including the
// list of expected names.
TEST(StateRecord, DecodingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes
  };
  const std::string hex = "\"" + kKeyHex + "\"";
  // The eight access fields by position, without brackets, for the array form. The short case
  // writes out seven of them and is refused for its length.
  const std::string access_fields = R"("open",null,false,{},{},{},false,null)";
  // Some rows depend on an exact boundary. 4294967296 is one more than a u32 can hold, and 1.0 is
  // refused as a floating point number although its value is whole. A missing password_hash reads
  // as unset, but a missing mode is an error. In "nested duplicate" the second claims is -1, yet
  // the error is about the repeated field, so the name is checked before the value is judged.
  const Case cases[] = {
      {"whitespace around", "\n " + fresh_with("", "") + " \t\n", ""},
      {"trailing text", fresh_with("", "") + " x", "trailing characters"},
      {"unknown State key", fresh_with("{\"version\"", "{\"extra\":0,\"version\""),
       "unknown field `extra`, expected one of `version`, `coordinator`, `access`, `rooms`"},
      {"unknown access key", fresh_with("\"mode\"", "\"colour\":1,\"mode\""),
       "unknown field `colour`, expected one of `mode`, `password_hash`, `invites_enabled`, "
       "`devices`, `invites`, `roles`, `bootstrap_consumed`, `owner_device_id`"},
      {"unknown rooms key", fresh_with("\"managed\"", "\"other\":[],\"managed\""),
       "unknown field `other`, expected `managed`"},
      {"duplicate key", fresh_with("{\"version\":1", "{\"version\":1,\"version\":1"),
       "duplicate field `version`"},
      {"missing mode", fresh_with("\"mode\":\"open\",", ""), "missing field `mode`"},
      {"missing password_hash", fresh_with("\"password_hash\":null,", ""), ""},
      {"missing rooms", fresh_with(",\"rooms\":{\"managed\":[]}", ""), "missing field `rooms`"},
      {"version too wide", fresh_with("\"version\":1", "\"version\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"version negative", fresh_with("\"version\":1", "\"version\":-1"),
       "invalid value: integer `-1`, expected u32"},
      {"version fraction", fresh_with("\"version\":1", "\"version\":1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {"array form", "[1," + hex + ",[" + access_fields + "],[[]]]", ""},
      {"array form too short", "[1," + hex + ",[" + access_fields + "]]",
       "invalid length 3, expected struct State with 4 elements"},
      {"access array too short", "[1," + hex + ",[\"open\",null,false,{},{},{},false],[[]]]",
       "invalid length 7, expected struct Persisted with 8 elements"},
      {"mode as object", fresh_with("\"mode\":\"open\"", "\"mode\":{\"protected\":null}"), ""},
      {"mode with data", fresh_with("\"mode\":\"open\"", "\"mode\":{\"protected\":1}"),
       "invalid type: integer `1`, expected unit variant"},
      {"mode unknown", fresh_with("\"mode\":\"open\"", "\"mode\":\"Open\""),
       "unknown variant `Open`, expected `open` or `protected`"},
      {"device with extra key",
       fresh_with("\"devices\":{}",
                  R"("devices":{"d":{"device_id":"d","x":[1],"enrolled_at":1,"source":"s"}})"),
       ""},
      {"device missing source",
       fresh_with("\"devices\":{}", R"("devices":{"d":{"device_id":"d","enrolled_at":1}})"),
       "missing field `source`"},
      {"invite",
       fresh_with("\"invites\":{}",
                  "\"invites\":{\"" + kInviteA + "\":" + invite_json(kInviteA) + "}"),
       ""},
      {"invite key of 31",
       fresh_with("\"invites\":{}",
                  "\"invites\":{\"" + kInviteA.substr(1) + "\":" + invite_json(kInviteA) + "}"),
       "invalid invite ID"},
      {"invite key upper case",
       fresh_with("\"invites\":{}", "\"invites\":{\"0123456789ABCDEF0123456789abcdef\":" +
                                        invite_json(kInviteA) + "}"),
       "invalid invite ID"},
      {"invite id of 31",
       fresh_with("\"invites\":{}",
                  "\"invites\":{\"" + kInviteA + "\":" + invite_json(kInviteA.substr(1)) + "}"),
       "invalid invite ID"},
      {"nested duplicate",
       fresh_with("\"invites\":{}", "\"invites\":{\"" + kInviteA +
                                        "\":" + invite_json(kInviteA, ",\"claims\":-1") + "}"),
       "duplicate field `claims`"},
      {"stored invite extra key",
       fresh_with("\"invites\":{}", "\"invites\":{\"" + kInviteA + "\":{\"x\":1," +
                                        invite_json(kInviteA).substr(1) + "}"),
       "unknown field `x`, expected `record` or `verifier`"},
      {"invite record extra key",
       fresh_with("\"invites\":{}", "\"invites\":{\"" + kInviteA +
                                        "\":" + invite_json(kInviteA, ",\"note\":{}") + "}"),
       ""},
      {"invite role",
       fresh_with("\"invites\":{}", "\"invites\":{\"" + kInviteA +
                                        "\":" + invite_json(kInviteA, ",\"role\":\"owner\"") + "}"),
       "unknown variant `owner`, expected `admin` or `moderator`"},
      {"room max_members 0",
       fresh_with("\"managed\":[]", R"("managed":[{"room_id":"r","name":"n","max_members":0}])"),
       "invalid value: integer `0`, expected a nonzero u32"},
      {"room max_members null",
       fresh_with("\"managed\":[]", R"("managed":[{"room_id":"r","name":"n","max_members":null}])"),
       ""},
      {"room as string", fresh_with("\"managed\":[]", R"("managed":["r"])"),
       "invalid type: string \"r\", expected struct RoomRecord"},
      {"State not an object", "\"state\"", "invalid type: string \"state\", expected struct State"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_state(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // The whole message has to match. If the text decodes after all, the comparison is against
      // "<ok>" and fails, instead of reading an error that is not there.
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

// Below zero, one past the largest u32, and a fraction: a count must be refused, not wrapped, cut
// or rounded. Wrapping 4294967296 to 32 bits would turn it into 0 claims.
TEST(StateRecord, ClaimsOutsideTheirWidthAreRefused) {
  for (const char* claims : {"-1", "4294967296", "1.5"}) {
    SCOPED_TRACE(claims);
    std::string invite = R"({"id":")" + kInviteA + R"(","created_at":1,"claims":)" + claims + "}";
    EXPECT_FALSE(json::decode(invite, read_invite_record));
  }
  // The largest u32 itself is still accepted and comes back unchanged, which puts the boundary
  // exactly between 4294967295 and 4294967296.
  auto max = json::decode(R"({"id":")" + kInviteA + R"(","created_at":1,"claims":4294967295})",
                          read_invite_record);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->claims, 4294967295u);
}

TEST(StateRecord, DepthLimitCountsFromTheTop) {
  // State, access, devices and the device record are four levels; an extra key's value adds
  // the rest, so 123 arrays make 127 levels and 124 make 128.
  auto with_depth = [](std::size_t arrays) {
    // A device record skips the unknown key x, so this shows that levels inside a skipped value
    // count towards the limit just like those inside a value that is kept.
    return fresh_with("\"devices\":{}", R"("devices":{"d":{"device_id":"d","enrolled_at":1,)"
                                        R"("source":"s","x":)" +
                                            std::string(arrays, '[') + std::string(arrays, ']') +
                                            "}}");
  };
  EXPECT_TRUE(decode_state(with_depth(123)));
  EXPECT_EQ(error_of(decode_state(with_depth(124))), "recursion limit exceeded");
}

// A stored value cut short or with one byte damaged must come back as a decoding error,
// never as an exception, a crash or a partly read record.
TEST(StateRecord, TruncatedOrDamagedRecordsAreRefusedWithoutThrowing) {
  const std::string text = encode_state(full_state());
  // Stops one byte short of the whole text. The last byte closes the outermost object, so each
  // shorter prefix, the empty one included, is incomplete and must be refused.
  for (std::size_t length = 0; length < text.size(); ++length) {
    auto r = decode_state(std::string_view(text).substr(0, length));
    EXPECT_FALSE(r) << "prefix of " << length << " bytes was accepted";
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes that upset a parser in different ways: a quote that opens or ends a string early,
    // brackets, a backslash that starts an escape, control characters, a byte that cannot occur in
    // UTF-8, and number characters.
    for (char c : {'"', '{', ']', '\\', '\0', '\x1f', '\xff', '-', '9'}) {
      std::string damaged = text;
      damaged[at] = c;
      EXPECT_NO_THROW({
        auto r = decode_state(damaged);
        if (r) {
          // Some damage still leaves a valid record, for example a 9 written over a digit of a
          // timestamp. That is allowed, but what was read must then survive being written and read
          // again unchanged.
          EXPECT_EQ(decode_state(encode_state(*r)), r);
        }
      }) << "byte "
         << at << " set to " << static_cast<int>(c);
    }
  }
}

// Map keys and record fields follow different rules: a repeated device id keeps the later entry,
// whereas a repeated field such as version is refused. The unknown key on the device is skipped on
// reading, so it is gone when the state is written back.
TEST(StateRecord, SkippedKeysAreDroppedAndRepeatedMapKeysKeepTheLast) {
  const std::string text = fresh_with(
      "\"devices\":{}",
      R"("devices":{"d":{"device_id":"first","enrolled_at":1,"source":"s","extra":true},)"
      R"("d":{"device_id":"second","enrolled_at":2,"source":"s","extra":true}})");
  auto r = decode_state(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->access.devices.size(), 1u);
  EXPECT_EQ(r->access.devices.at("d").device_id, "second");
  EXPECT_EQ(encode_state(*r).find("extra"), std::string::npos);
}

// The same unset limit is written in two ways: room settings give max_members as null, a room
// record leaves the key out. Swapping the writers would change the text even though the fields
// look alike.
TEST(ManagementRecords, WritersLeaveOutOrNullOptionalsAsEachRecordSays) {
  EXPECT_EQ(json::dump_compact(write_json(RoomSettings{"Lobby", std::nullopt})),
            R"({"name":"Lobby","max_members":null})");
  EXPECT_EQ(json::dump_compact(write_json(RoomRecord{"r", "Lobby", std::nullopt})),
            R"({"room_id":"r","name":"Lobby"})");
  EXPECT_EQ(json::dump_compact(write_json(Wire{})), R"({"expires_at":null,"max_claims":null})");
  EXPECT_EQ(json::dump_compact(write_json(
                AccessPolicy{AccessMode::Protected, platform::crypto::SecretString("pw"), true})),
            R"({"mode":"protected","password":"pw","invites_enabled":true})");
  // Only devices and roles are filled in. The rest shows the defaults in the text: open mode, all
  // flags false and an empty invites array, which is written and not left out.
  AccessSnapshot snap;
  snap.devices = {DeviceRecord{"d", 1, "operator"}};
  snap.roles = {RoleRecord{"d", "admin"}};
  EXPECT_EQ(json::dump_compact(write_json(snap)),
            R"({"mode":"open","password_enabled":false,"invites_enabled":false,)"
            R"("devices":[{"device_id":"d","enrolled_at":1,"source":"operator"}],"invites":[],)"
            R"("roles":[{"device_id":"d","role_id":"admin"}],"bootstrap_available":false})");
  auto back = json::decode(json::dump_compact(write_json(snap)), read_access_snapshot);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snap);
}

TEST(ManagementRecords, Readers) {
  // Both fields are plain strings, because the reader has already run when the table is built. The
  // loop only compares the outcomes.
  struct Case {
    std::string got;   // the reader's outcome
    std::string want;  // "<ok>" when it decodes, else the error
  };
  auto policy = [](const char* t) { return error_of(json::decode(t, read_access_policy)); };
  auto settings = [](const char* t) { return error_of(json::decode(t, read_room_settings)); };
  auto wire = [](const char* t) { return error_of(json::decode(t, read_wire)); };
  auto snapshot = [](const char* t) { return error_of(json::decode(t, read_access_snapshot)); };
  // Strictness differs here too: an access policy refuses an unknown key, while room settings and
  // the snapshot skip it. Both limits in a Wire are optional, so {} is enough, but -5 and
  // 4294967296 do not fit their unsigned types. A room limit of 0 is refused; no limit is
  // expressed by leaving the field out or by null.
  const Case cases[] = {
      {policy(R"({"mode":"open","invites_enabled":true})"), "<ok>"},
      {policy(R"(["protected","pw",false])"), "<ok>"},
      {policy(R"({"mode":"open","invites_enabled":true,"extra":1})"),
       "unknown field `extra`, expected one of `mode`, `password`, `invites_enabled`"},
      {policy(R"({"mode":"open"})"), "missing field `invites_enabled`"},
      {policy(R"({"mode":"open","password":7,"invites_enabled":true})"),
       "invalid type: integer `7`, expected a string"},
      {settings(R"({"name":"n","extra":1})"), "<ok>"},
      {settings(R"({"name":"n","max_members":0})"),
       "invalid value: integer `0`, expected a nonzero u32"},
      {settings(R"({"max_members":1})"), "missing field `name`"},
      {wire(R"({})"), "<ok>"},
      {wire(R"({"expires_at":-5})"), "invalid value: integer `-5`, expected u64"},
      {wire(R"({"max_claims":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {snapshot(R"({"mode":"open","password_enabled":false,"invites_enabled":false,"devices":[],)"
                R"("invites":[],"roles":[],"bootstrap_available":true,"later":0})"),
       "<ok>"},
      {snapshot(R"({"mode":"open","password_enabled":false,"invites_enabled":false,"devices":[],)"
                R"("invites":[],"roles":[]})"),
       "missing field `bootstrap_available`"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no names, so a failure is reported by its index in the table, counted from 0.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
  auto p = json::decode(R"({"mode":"protected","password":"secret","invites_enabled":true})",
                        read_access_policy);
  ASSERT_TRUE(p);
  // Checked before expose is called, since a policy may come without a password. A null one, as in
  // the next text, must read as unset and not as an empty password.
  ASSERT_TRUE(p->password);
  EXPECT_EQ(p->password->expose(), "secret");
  auto none = json::decode(R"({"mode":"open","password":null,"invites_enabled":false})",
                           read_access_policy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->password);
}

TEST(Errors, JsonFormsAndTexts) {
  // Walks the enum by number from 0 to Storage. This covers all values only while Storage stays
  // last and the numbers have no gaps; an error added after it would be left out without any
  // failure here.
  for (int i = 0; i <= static_cast<int>(AccessError::Storage); ++i) {
    const auto e = static_cast<AccessError>(i);
    SCOPED_TRACE(debug(e));
    auto back = json::decode(json::dump_compact(write_json(e)), read_access_error);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
    EXPECT_FALSE(message(e).empty());
  }
  // The same walk over the room errors, with the same need for Storage to be last.
  for (int i = 0; i <= static_cast<int>(RoomError::Storage); ++i) {
    const auto e = static_cast<RoomError>(i);
    auto back = json::decode(json::dump_compact(write_json(e)), read_room_error);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
  }
  EXPECT_EQ(json::dump_compact(write_json(AccessError::Storage)), R"({"Storage":null})");
  EXPECT_EQ(json::dump_compact(write_json(AccessError::OwnerDevice)), R"("OwnerDevice")");
  // An error without data may also be written as an object with null, though the writer uses the
  // bare name.
  EXPECT_EQ(*json::decode(R"({"Required":null})", read_access_error), AccessError::Required);
  // Storage is the exception among these errors: it wraps a StorageError, which is itself written
  // as null. It therefore needs the object form with exactly null inside, and both the bare name
  // and a 1 are refused.
  EXPECT_EQ(error_of(json::decode(R"("Storage")", read_access_error)),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of(json::decode(R"("Storage")", read_room_error)),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of(json::decode(R"({"Storage":1})", read_room_error)),
            "invalid type: integer `1`, expected unit struct StorageError");
  // The error for an unknown name lists the accepted ones in order, so adding a room error changes
  // this text.
  EXPECT_EQ(error_of(json::decode(R"("Gone")", read_room_error)),
            "unknown variant `Gone`, expected one of `PermissionDenied`, `InvalidName`, "
            "`NotFound`, `Storage`");
  EXPECT_TRUE(json::decode("null", read_storage_error));
  EXPECT_EQ(json::dump_compact(write_json(StorageError{})), "null");

  EXPECT_EQ(message(AccessError::RateLimited), "enrollment rate limited; try again shortly");
  EXPECT_EQ(message(AccessError::Storage), "coordinator state storage unavailable");
  EXPECT_EQ(debug(AccessError::Storage), "Storage(StorageError)");
  EXPECT_EQ(debug(AccessError::InvalidInvite), "InvalidInvite");
  EXPECT_EQ(message(RoomError::NotFound), "room does not exist");
  EXPECT_EQ(debug(RoomError::Storage), "Storage(StorageError)");
  EXPECT_EQ(debug(StorageError{}), "StorageError");
}

// The pretty form follows the same rules on unset fields as the compact one: the room's missing
// limit has no line, while the invitation's missing expiry is shown as null. There is one space
// after each colon and no newline after the closing brace.
TEST(CommandLineOutput, PrettyRecordsIndentByTwo) {
  EXPECT_EQ(serialize_room_record_pretty(RoomRecord{"r", "Lobby", std::nullopt}),
            "{\n  \"room_id\": \"r\",\n  \"name\": \"Lobby\"\n}");
  EXPECT_EQ(serialize_invite_record_pretty(
                InviteRecord{kInviteA, 1, std::nullopt, 2, 0, Role::moderator}),
            "{\n  \"id\": \"" + kInviteA +
                "\",\n  \"created_at\": 1,\n  \"expires_at\": null,\n  \"max_claims\": 2,\n"
                "  \"claims\": 0,\n  \"role\": \"moderator\"\n}");
}

}  // namespace
}  // namespace vorn::coordinator
