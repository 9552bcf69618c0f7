/*
 * Converts the coordinator's records, settings and errors to JSON and back, and supplies the texts
 * of its errors. Writers build ordered objects key by key and call the overload for a nested type,
 * up to encode_state, which dumps the whole state. Record readers run the other way from
 * decode_state down: they open a value against a fixed field list, fill a local struct by field
 * index, and hand it to finish, which gives the result or the error. Writers and readers share key
 * names only by convention, so a key changed on one side must change on the other. Nothing is
 * remembered between calls.
 */
#include "vorn/coordinator/records.h"

#include <array>
#include <utility>

#include "platform/crypto/hex.h"
#include "vorn/core/identifier.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {

namespace json = platform::json;
using nlohmann::ordered_json;

namespace {

// The order matters to read_access_mode, which takes index 0 as Open and any other index as
// Protected. A third name added here would be read as Protected until that function tests for it.
constexpr std::array<std::string_view, 2> kModeNames = {"open", "protected"};
// Declaration order of the JSON form; the C++ enumeration is in rank order.
constexpr std::array<std::string_view, 2> kRoleNames = {"admin", "moderator"};
// A name's position is the numeric value of its enumerator, used for writing, for debug text and
// for the cast back when reading. Storage has to stay last, because the error helpers treat the
// last name as the one that carries data.
constexpr std::array<std::string_view, 11> kAccessErrorNames = {
    "Required",      "PasswordRequired", "InvalidPassword", "InvalidInvite",
    "InviteExpired", "InviteExhausted",  "RateLimited",     "InvalidSettings",
    "InvalidDevice", "OwnerDevice",      "Storage"};
// The same contract as for the access errors: positions equal enumerator values and Storage comes
// last. Here Storage is index 3, and 3 + 1 equals the table size of 4.
constexpr std::array<std::string_view, 4> kRoomErrorNames = {"PermissionDenied", "InvalidName",
                                                             "NotFound", "Storage"};

// An empty optional becomes an explicit null, so the key stays in the object. Writers that must
// leave the key out test the optional themselves instead of calling this.
template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ordered_json(*v);
}

// Reads the number first and tests for zero only if that worked, so a wrong type or range keeps
// its own error. A limit of 0 is thus refused; having no limit is expressed by an empty optional
// in the calling record.
json::Result<std::uint32_t> read_nonzero_u32(const json::Value& v) {
  auto n = json::read_u32(v);
  if (n && *n == 0) return tl::unexpected(json::invalid_value("integer `0`", "a nonzero u32"));
  return n;
}

// Applies the ID format test on top of the string read. A value that is no string keeps the error
// of read_string; a string of the wrong form gets the InvalidInviteId text.
json::Result<std::string> read_invite_id(const json::Value& v) {
  auto id = json::read_string(v);
  if (id && !is_invite_id_text(*id)) {
    return tl::unexpected(json::custom(std::string(core::InvalidInviteId::message())));
  }
  return id;
}

// An error enumeration whose last variant, Storage, carries StorageError.
template <class E, std::size_t N>
json::Result<E> read_error_enum(const json::Value& v, std::string_view kind,
                                const std::array<std::string_view, N>& names) {
  auto variant = json::read_variant(v, kind, names);
  if (!variant) return tl::unexpected(std::move(variant.error()));
  // Only the last name may carry data. For the room errors N is 4, so "Storage" at index 3 enters
  // this branch and "NotFound" at index 2 does not.
  if (variant->index + 1 == N) {
    auto data = json::variant_data(*variant);
    if (!data) return tl::unexpected(std::move(data.error()));
    // The payload is read only to prove that it is well formed. StorageError holds nothing to
    // keep, so the value is dropped and the enumerator alone is returned.
    auto unit = read_storage_error(**data);
    if (!unit) return tl::unexpected(std::move(unit.error()));
  } else if (variant->data != nullptr && !variant->data->is_null()) {
    // A payload of null counts as no payload and passes the test above; only a payload with real
    // content ends here.
    return tl::unexpected(json::invalid_type(*variant->data, "unit variant"));
  }
  // The cast holds only while the name table follows the enumeration's numeric order.
  return static_cast<E>(variant->index);
}

// Produces the form read_error_enum takes back: AccessError::Required becomes "Required", while
// AccessError::Storage becomes {"Storage":null}. N comes from the table, so passing the wrong
// table would misplace the data-carrying variant.
template <class E, std::size_t N>
ordered_json write_error_enum(E e, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(e);
  if (index + 1 == N) {
    ordered_json j = ordered_json::object();
    j[std::string(names[index])] = nullptr;
    return j;
  }
  return std::string(names[index]);
}

}  // namespace

// The Storage cases of AccessError and RoomError return this same text, so a change here shows in
// all three.
std::string_view message(StorageError) { return "coordinator state storage unavailable"; }
std::string_view debug(StorageError) { return "StorageError"; }

// These words have to agree with kRoleNames and parse_role, since the JSON form is written from
// here but read through the table. A value other than admin comes out as "moderator".
std::string_view to_text(Role role) { return role == Role::admin ? "admin" : "moderator"; }

// The match is exact and case-sensitive: "Admin" or a padded "admin " gives nullopt.
std::optional<Role> parse_role(std::string_view text) {
  if (text == "admin") return Role::admin;
  if (text == "moderator") return Role::moderator;
  return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enumerators will point out a
// new one. The empty text at the end is reached only by a value outside the enumeration.
std::string_view message(AccessError error) {
  switch (error) {
    case AccessError::Required:
      return "authentication required";
    case AccessError::PasswordRequired:
      return "password authentication required";
    case AccessError::InvalidPassword:
      return "invalid password";
    case AccessError::InvalidInvite:
      return "invalid or revoked invite";
    case AccessError::InviteExpired:
      return "invite expired";
    case AccessError::InviteExhausted:
      return "invite has no claims remaining";
    case AccessError::RateLimited:
      return "enrollment rate limited; try again shortly";
    case AccessError::InvalidSettings:
      return "invalid access settings";
    case AccessError::InvalidDevice:
      return "invalid device ID";
    case AccessError::OwnerDevice:
      return "the personal owner's device must stay an administrator";
    case AccessError::Storage:
      return message(StorageError{});
  }
  return "";
}

// Storage is handled before the table lookup because its debug form also shows the payload, which
// the table's bare name lacks. The lookup has no bounds test, so the argument must be a declared
// enumerator.
std::string_view debug(AccessError error) {
  if (error == AccessError::Storage) return "Storage(StorageError)";
  return kAccessErrorNames[static_cast<std::size_t>(error)];
}

std::string_view message(RoomError error) {
  switch (error) {
    case RoomError::PermissionDenied:
      return "permission denied";
    case RoomError::InvalidName:
      return "room name is invalid";
    case RoomError::NotFound:
      return "room does not exist";
    case RoomError::Storage:
      return message(StorageError{});
  }
  return "";
}

// Works as the AccessError form does, with its own table: NotFound is index 2 and gives
// "NotFound".
std::string_view debug(RoomError error) {
  if (error == RoomError::Storage) return "Storage(StorageError)";
  return kRoomErrorNames[static_cast<std::size_t>(error)];
}

// An invite ID is 32 lowercase hex digits, the text of 16 bytes. Uppercase digits are refused, so
// one ID has a single spelling and can serve as a map key.
bool is_invite_id_text(std::string_view text) { return platform::crypto::is_lower_hex(text, 32); }

// Parses the text, renders the result and accepts it only if both texts are equal. Rooms are
// looked up by comparing ID texts, so a second spelling of the same ID would miss its room.
std::optional<core::RoomId> canonical_room_id(std::string_view text) {
  auto id = core::RoomId::parse(text);
  if (!id || id->to_text() != text) return std::nullopt;
  return *id;
}

// The key's length is fixed by the span type, so the coordinator text has 64 hex digits for 32
// bytes. The access and room parts keep the defaults of their types.
State fresh_state(std::span<const std::uint8_t, 32> coordinator_key) {
  State state;
  state.version = kStateVersion;
  state.coordinator = platform::crypto::to_hex(coordinator_key);
  return state;
}

// Writers.

ordered_json write_json(AccessMode v) { return std::string(to_text(v)); }
ordered_json write_json(Role v) { return std::string(to_text(v)); }
ordered_json write_json(AccessError v) { return write_error_enum(v, kAccessErrorNames); }
ordered_json write_json(RoomError v) { return write_error_enum(v, kRoomErrorNames); }
// A struct without content is written as null, the same payload write_error_enum puts under
// "Storage".
ordered_json write_json(StorageError) { return nullptr; }

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. The same holds for the writers below.
ordered_json write_json(const DeviceRecord& v) {
  ordered_json j = ordered_json::object();
  j["device_id"] = v.device_id;
  j["enrolled_at"] = v.enrolled_at;
  j["source"] = v.source;
  return j;
}

// Empty options are written in two ways here. An invite without expiry, claim limit or role has
// "expires_at":null and "max_claims":null, but no "role" key at all.
ordered_json write_json(const InviteRecord& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.id;
  j["created_at"] = v.created_at;
  j["expires_at"] = optional_json(v.expires_at);
  j["max_claims"] = optional_json(v.max_claims);
  j["claims"] = v.claims;
  if (v.role) j["role"] = write_json(*v.role);
  return j;
}

// The verifier sits beside the record, not in it, so output that carries only InviteRecord, such
// as AccessSnapshot, does not include it.
ordered_json write_json(const StoredInvite& v) {
  ordered_json j = ordered_json::object();
  j["record"] = write_json(v.record);
  j["verifier"] = v.verifier;
  return j;
}

ordered_json write_json(const RoleRecord& v) {
  ordered_json j = ordered_json::object();
  j["device_id"] = v.device_id;
  j["role_id"] = v.role_id;
  return j;
}

ordered_json write_json(const RoomRecord& v) {
  ordered_json j = ordered_json::object();
  j["room_id"] = v.room_id;
  j["name"] = v.name;
  // The key is left out when there is no limit, unlike in RoomSettings below, which writes null.
  if (v.max_members) j["max_members"] = *v.max_members;
  return j;
}

ordered_json write_json(const RoomSettings& v) {
  ordered_json j = ordered_json::object();
  j["name"] = v.name;
  j["max_members"] = optional_json(v.max_members);
  return j;
}

ordered_json write_json(const AccessPolicy& v) {
  ordered_json j = ordered_json::object();
  j["mode"] = write_json(v.mode);
  if (v.password) {
    // expose gives the plain text, so the returned JSON holds the password itself, outside the
    // SecretString wrapper. read_access_policy wraps it again.
    j["password"] = std::string(v.password->expose());
  } else {
    j["password"] = nullptr;
  }
  j["invites_enabled"] = v.invites_enabled;
  return j;
}

ordered_json write_json(const Wire& v) {
  ordered_json j = ordered_json::object();
  j["expires_at"] = optional_json(v.expires_at);
  j["max_claims"] = optional_json(v.max_claims);
  return j;
}

ordered_json write_json(const AccessSnapshot& v) {
  ordered_json j = ordered_json::object();
  j["mode"] = write_json(v.mode);
  j["password_enabled"] = v.password_enabled;
  j["invites_enabled"] = v.invites_enabled;
  // The array is set before the loop so that an empty list is written as []. Without it, no
  // push_back would run and the key would be absent. The same goes for the two lists below.
  j["devices"] = ordered_json::array();
  for (const auto& d : v.devices) j["devices"].push_back(write_json(d));
  j["invites"] = ordered_json::array();
  for (const auto& i : v.invites) j["invites"].push_back(write_json(i));
  j["roles"] = ordered_json::array();
  for (const auto& r : v.roles) j["roles"].push_back(write_json(r));
  j["bootstrap_available"] = v.bootstrap_available;
  return j;
}

// The map's keys are unique and sorted already, so entries are appended as they come:
// ordered_json's operator[] searches linearly and would make large maps quadratic.
template <class Map, class Write>
ordered_json write_map(const Map& map, Write write) {
  ordered_json object = ordered_json::object();
  // ordered_json stores an object as a vector of key and value pairs, which is why reserve and
  // emplace_back are available on it.
  auto& entries = object.get_ref<ordered_json::object_t&>();
  entries.reserve(map.size());
  // emplace_back makes no test for an existing key, so a source with repeated keys would yield an
  // object with repeated keys.
  for (const auto& [key, value] : map) entries.emplace_back(key, write(value));
  return object;
}

ordered_json write_json(const access::Persisted& v) {
  ordered_json j = ordered_json::object();
  j["mode"] = write_json(v.mode);
  j["password_hash"] = optional_json(v.password_hash);
  j["invites_enabled"] = v.invites_enabled;
  // std::map walks its keys in byte order, the order the record is written in.
  j["devices"] = write_map(v.devices, [](const DeviceRecord& d) { return write_json(d); });
  j["invites"] = write_map(v.invites, [](const StoredInvite& i) { return write_json(i); });
  // The map's values are already role ID strings and need no writer of their own, only the
  // conversion to JSON.
  j["roles"] = write_map(v.roles, [](const auto& role) { return ordered_json(role); });
  j["bootstrap_consumed"] = v.bootstrap_consumed;
  j["owner_device_id"] = optional_json(v.owner_device_id);
  return j;
}

// Rooms are written as an array in vector order, so the order in which they were created survives
// a save and a load.
ordered_json write_json(const rooms::Persisted& v) {
  ordered_json j = ordered_json::object();
  j["managed"] = ordered_json::array();
  for (const auto& room : v.managed) j["managed"].push_back(write_json(room));
  return j;
}

ordered_json write_json(const State& v) {
  ordered_json j = ordered_json::object();
  j["version"] = v.version;
  j["coordinator"] = v.coordinator;
  j["access"] = write_json(v.access);
  j["rooms"] = write_json(v.rooms);
  return j;
}

// Fields go out in a fixed order and map entries in key order, so equal states give equal text.
std::string encode_state(const State& state) { return json::dump_compact(write_json(state)); }

std::string serialize_room_record_pretty(const RoomRecord& v) {
  return json::dump_pretty(write_json(v));
}
// Takes the bare InviteRecord, so the verifier of a StoredInvite cannot appear in this output.
std::string serialize_invite_record_pretty(const InviteRecord& v) {
  return json::dump_pretty(write_json(v));
}

// Readers.

json::Result<StorageError> read_storage_error(const json::Value& v) {
  auto unit = json::read_unit(v, "unit struct StorageError");
  if (!unit) return tl::unexpected(std::move(unit.error()));
  return StorageError{};
}

json::Result<AccessMode> read_access_mode(const json::Value& v) {
  auto index = json::read_unit_variant(v, "enum AccessMode", kModeNames);
  if (!index) return tl::unexpected(std::move(index.error()));
  // Two names exist, so the index is 0 or 1 after a successful read.
  return *index == 0 ? AccessMode::Open : AccessMode::Protected;
}

json::Result<Role> read_role(const json::Value& v) {
  auto index = json::read_unit_variant(v, "enum Role", kRoleNames);
  if (!index) return tl::unexpected(std::move(index.error()));
  // The index is tested and not cast: the name table and the C++ enumeration are in different
  // orders, so a cast would swap the roles.
  return *index == 0 ? Role::admin : Role::moderator;
}

json::Result<AccessError> read_access_error(const json::Value& v) {
  return read_error_enum<AccessError>(v, "enum AccessError", kAccessErrorNames);
}

json::Result<RoomError> read_room_error(const json::Value& v) {
  return read_error_enum<RoomError>(v, "enum RoomError", kRoomErrorNames);
}

// Shows the pattern of the record readers. The numbers are positions in kFields, so moving a name
// means changing the call too. The field calls return plain values with no test after them; a
// failure is reported by finish, and the local struct must not be used before that.
json::Result<DeviceRecord> read_device_record(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"device_id", "enrolled_at", "source"};
  // Unknown keys are skipped in this shape, so a record with additional fields still reads. Shapes
  // marked refuse turn such a key into an error.
  static constexpr json::RecordShape kShape{"struct DeviceRecord", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  DeviceRecord out;
  out.device_id = r->required(0, json::read_string);
  out.enrolled_at = r->required(1, json::read_u64);
  out.source = r->required(2, json::read_string);
  return r->finish(std::move(out));
}

json::Result<InviteRecord> read_invite_record(const json::Value& v) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "id", "created_at", "expires_at", "max_claims", "claims", "role"};
  static constexpr json::RecordShape kShape{"struct InviteRecord", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  InviteRecord out;
  out.id = r->required(0, read_invite_id);
  out.created_at = r->required(1, json::read_u64);
  out.expires_at = r->optional(2, json::read_u64);
  // Uses the plain u32 reader, so 0 is a valid claim limit here, whereas a room's max_members
  // refuses it.
  out.max_claims = r->optional(3, json::read_u32);
  out.claims = r->required(4, json::read_u32);
  // The writer omits the key for an invite without a role, so making it required would refuse this
  // module's own output.
  out.role = r->optional(5, read_role);
  return r->finish(std::move(out));
}

// Strictness applies per level: an unknown key next to "verifier" is an error, while one inside
// "record" is skipped by the InviteRecord shape.
json::Result<StoredInvite> read_stored_invite(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"record", "verifier"};
  static constexpr json::RecordShape kShape{"struct StoredInvite", kFields,
                                            json::UnknownFields::refuse};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  StoredInvite out;
  out.record = r->required(0, read_invite_record);
  out.verifier = r->required(1, json::read_string);
  return r->finish(std::move(out));
}

json::Result<RoleRecord> read_role_record(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"device_id", "role_id"};
  static constexpr json::RecordShape kShape{"struct RoleRecord", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  RoleRecord out;
  out.device_id = r->required(0, json::read_string);
  out.role_id = r->required(1, json::read_string);
  return r->finish(std::move(out));
}

json::Result<RoomRecord> read_room_record(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"room_id", "name", "max_members"};
  static constexpr json::RecordShape kShape{"struct RoomRecord", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  RoomRecord out;
  out.room_id = r->required(0, json::read_string);
  out.name = r->required(1, json::read_string);
  // Has to be optional because the writer drops the key when no limit is set. A stored 0 is an
  // error, not a missing limit.
  out.max_members = r->optional(2, read_nonzero_u32);
  return r->finish(std::move(out));
}

json::Result<RoomSettings> read_room_settings(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"name", "max_members"};
  static constexpr json::RecordShape kShape{"struct RoomSettings", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  RoomSettings out;
  out.name = r->required(0, json::read_string);
  out.max_members = r->optional(1, read_nonzero_u32);
  return r->finish(std::move(out));
}

json::Result<AccessPolicy> read_access_policy(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"mode", "password",
                                                              "invites_enabled"};
  // With refuse, a misspelt key such as "invite_enabled" is reported and not silently passed over.
  static constexpr json::RecordShape kShape{"struct AccessPolicy", kFields,
                                            json::UnknownFields::refuse};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  AccessPolicy out;
  out.mode = r->required(0, read_access_mode);
  // The lambda moves the text that was read straight into a SecretString, so the policy never
  // holds it as a plain string. No password leaves the option empty.
  out.password =
      r->optional(1, [](const json::Value& p) -> json::Result<platform::crypto::SecretString> {
        auto text = json::read_string(p);
        if (!text) return tl::unexpected(std::move(text.error()));
        return platform::crypto::SecretString(std::move(*text));
      });
  out.invites_enabled = r->required(2, json::read_bool);
  return r->finish(std::move(out));
}

// Neither limit is required, and 0 passes for both since the plain number readers are used.
json::Result<Wire> read_wire(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"expires_at", "max_claims"};
  static constexpr json::RecordShape kShape{"struct Wire", kFields, json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  Wire out;
  out.expires_at = r->optional(0, json::read_u64);
  out.max_claims = r->optional(1, json::read_u32);
  return r->finish(std::move(out));
}

json::Result<AccessSnapshot> read_access_snapshot(const json::Value& v) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "mode",  "password_enabled",   "invites_enabled", "devices", "invites",
      "roles", "bootstrap_available"};
  static constexpr json::RecordShape kShape{"struct AccessSnapshot", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  AccessSnapshot out;
  out.mode = r->required(0, read_access_mode);
  out.password_enabled = r->required(1, json::read_bool);
  out.invites_enabled = r->required(2, json::read_bool);
  // required calls its reader with one value, so the lambda supplies the element reader that
  // read_list needs as its second argument.
  out.devices =
      r->required(3, [](const json::Value& l) { return json::read_list(l, read_device_record); });
  out.invites =
      r->required(4, [](const json::Value& l) { return json::read_list(l, read_invite_record); });
  out.roles =
      r->required(5, [](const json::Value& l) { return json::read_list(l, read_role_record); });
  out.bootstrap_available = r->required(6, json::read_bool);
  return r->finish(std::move(out));
}

json::Result<access::Persisted> read_access_persisted(const json::Value& v) {
  static constexpr std::array<std::string_view, 8> kFields = {
      "mode",    "password_hash", "invites_enabled",    "devices",
      "invites", "roles",         "bootstrap_consumed", "owner_device_id"};
  static constexpr json::RecordShape kShape{"struct Persisted", kFields,
                                            json::UnknownFields::refuse};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  access::Persisted out;
  out.mode = r->required(0, read_access_mode);
  out.password_hash = r->optional(1, json::read_string);
  out.invites_enabled = r->required(2, json::read_bool);
  out.devices =
      r->required(3, [](const json::Value& m) { return json::read_map(m, read_device_record); });
  // The lambda names its return type because its return statements have different types, a result
  // and an unexpected, from which none could be deduced.
  out.invites =
      r->required(4, [](const json::Value& m) -> json::Result<std::map<std::string, StoredInvite>> {
        auto invites = json::read_map(m, read_stored_invite);
        if (!invites) return invites;
        // Every entry is decoded first; then the keys are tested in order.
        for (const auto& entry : *invites) {
          // read_stored_invite has tested only the ID inside the record; the map key is separate
          // text and needs its own test. One bad key fails the whole map.
          if (!is_invite_id_text(entry.first)) {
            return tl::unexpected(json::custom(std::string(core::InvalidInviteId::message())));
          }
        }
        return invites;
      });
  out.roles =
      r->required(5, [](const json::Value& m) { return json::read_map(m, json::read_string); });
  out.bootstrap_consumed = r->required(6, json::read_bool);
  out.owner_device_id = r->optional(7, json::read_string);
  return r->finish(std::move(out));
}

json::Result<rooms::Persisted> read_rooms_persisted(const json::Value& v) {
  static constexpr std::array<std::string_view, 1> kFields = {"managed"};
  // This shape has the same type name as the one for access, so that name alone does not tell
  // which of the two a message concerns.
  static constexpr json::RecordShape kShape{"struct Persisted", kFields,
                                            json::UnknownFields::refuse};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  rooms::Persisted out;
  out.managed =
      r->required(0, [](const json::Value& l) { return json::read_list(l, read_room_record); });
  return r->finish(std::move(out));
}

json::Result<State> read_state(const json::Value& v) {
  static constexpr std::array<std::string_view, 4> kFields = {"version", "coordinator", "access",
                                                              "rooms"};
  static constexpr json::RecordShape kShape{"struct State", kFields, json::UnknownFields::refuse};
  auto r = json::Record::open(v, kShape);
  if (!r) return tl::unexpected(std::move(r.error()));
  State out;
  // Taken as it stands, with no comparison to kStateVersion here, so a decoded state may carry
  // another version number.
  out.version = r->required(0, json::read_u32);
  out.coordinator = r->required(1, json::read_string);
  out.access = r->required(2, read_access_persisted);
  out.rooms = r->required(3, read_rooms_persisted);
  return r->finish(std::move(out));
}

// Gives a whole State or an error; a failure in a nested part fails the entire decode.
json::Result<State> decode_state(std::string_view text) { return json::decode(text, read_state); }

}  // namespace vorn::coordinator
