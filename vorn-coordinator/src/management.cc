/*
 * Converts management commands, replies and errors to JSON text and back. A variant with data is
 * written as an object whose single key is the variant's name, and one without data as a bare
 * string. Encoding visits the held alternative and dumps the tree compactly; decoding looks the
 * name up in a table and switches on its position to choose the reader for the data. That position
 * ties everything together, so the tables, the alternatives of each variant type and the case
 * numbers have to keep the same order. Read errors are passed up as results, and the first one met
 * ends the decoding of the value around it.
 */
#include "vorn/coordinator/management.h"

#include <array>
#include <utility>

#include "platform/crypto/hex.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {

namespace json = platform::json;
using nlohmann::ordered_json;

namespace {

// The position of a name is the index of its alternative in Command::Value and the case number in
// the readers. SetRole, for instance, stands at 10, so its data is read by case 10 of
// read_command_data.
constexpr std::array<std::string_view, 16> kCommandNames = {
    "Snapshot",       "Configure",        "UpdatePolicy",     "CreateInvite",
    "StandingInvite", "RevokeInvite",     "RevokeAllInvites", "EnrollDevice",
    "RevokeDevice",   "RevokeAllDevices", "SetRole",          "ListSessions",
    "ListRooms",      "CreateRoom",       "EditRoom",         "DeleteRoom"};
// Done, at position 6, is the one reply without data, and read_reply treats that number specially.
constexpr std::array<std::string_view, 7> kReplyNames = {"Snapshot", "Invite", "Sessions", "Rooms",
                                                         "Room",     "RoomId", "Done"};
constexpr std::array<std::string_view, 4> kErrorNames = {"Access", "Room", "Unsupported",
                                                         "Unavailable"};
// Names the two sides of a ManagementResult, which is an expected and not a variant, so there is
// no size check for it below. Position 0 has to stay the success side.
constexpr std::array<std::string_view, 2> kResultNames = {"Ok", "Err"};

// These compare sizes only. Two names swapped by mistake would still compile and would then be
// sent and read as each other.
static_assert(std::variant_size_v<Command::Value> == kCommandNames.size());
static_assert(std::variant_size_v<Reply::Value> == kReplyNames.size());
static_assert(std::variant_size_v<ManagementError::Value> == kErrorNames.size());

// Builds the form for a variant with data: the name RevokeInvite with the id "a" gives
// {"RevokeInvite":"a"}.
ordered_json tagged(std::string_view name, ordered_json data) {
  ordered_json j = ordered_json::object();
  j[std::string(name)] = std::move(data);
  return j;
}

// An absent role is written as null, so the key is present in the output either way.
ordered_json optional_role(const std::optional<Role>& role) {
  if (!role) return nullptr;
  return write_json(*role);
}

// Carries an error from a result of one type into a result of another, as when a failed string
// read has to become a failed Command. T cannot be deduced from the argument, so each call names
// it.
template <class T>
json::Result<T> fail(json::Error error) {
  return tl::unexpected(std::move(error));
}

// The data of a variant without any: absent or null.
json::Result<std::monostate> no_data(const json::Variant& variant) {
  // The data is a pointer, so absent data and a JSON null are tested separately. Anything else,
  // even an empty object, is a type error.
  if (variant.data != nullptr && !variant.data->is_null()) {
    return fail<std::monostate>(json::invalid_type(*variant.data, "unit variant"));
  }
  return std::monostate{};
}

json::Result<std::string> read_invite_id(const json::Value& v) {
  auto id = json::read_string(v);
  // Tests id first, so a failed string read skips the format check and its own error is returned
  // below.
  if (id && !is_invite_id_text(*id)) {
    return fail<std::string>(json::custom(std::string(core::InvalidInviteId::message())));
  }
  return id;
}

// Accepts exactly 64 lowercase hex digits, the text form of 32 bytes; uppercase digits are
// refused.
json::Result<platform::crypto::SecretString> read_invite_token(const json::Value& v) {
  auto token = json::read_string(v);
  if (!token) return fail<platform::crypto::SecretString>(std::move(token.error()));
  // Wrapped before the format check, so a token that is then refused is also held as a secret. The
  // error carries a fixed message and not the text that was read.
  platform::crypto::SecretString secret(std::move(*token));
  if (!platform::crypto::is_lower_hex(secret.expose(), 64)) {
    return fail<platform::crypto::SecretString>(
        json::custom(std::string(core::InvalidInviteToken::message())));
  }
  return secret;
}

// Reads a key written as a JSON array of 32 numbers, the form write_json gives a StandingInvite. A
// hex string is refused as the wrong type, and 31 or 33 elements as the wrong length.
json::Result<std::array<std::uint8_t, 32>> read_key(const json::Value& v) {
  using Key = std::array<std::uint8_t, 32>;
  constexpr std::string_view kExpected = "an array of length 32";
  // The kind is checked before items is used, and the length before the loop, which indexes 32
  // elements without further checks.
  if (v.kind() != json::Value::Kind::array) return fail<Key>(json::invalid_type(v, kExpected));
  if (v.items().size() != 32) return fail<Key>(json::invalid_length(v.items().size(), kExpected));
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Each element has to fit a byte: 255 is accepted and 256 ends the read with an error.
    auto byte = json::read_u8(v.items()[i]);
    if (!byte) return fail<Key>(std::move(byte.error()));
    key[i] = *byte;
  }
  return key;
}

// Reads the data of a command whose name has already been resolved to index. The commands without
// data, at 0, 6, 9, 11 and 12, are handled by read_command and have no case here.
json::Result<Command> read_command_data(std::size_t index, const json::Value& d) {
  switch (index) {
    case 1: {
      auto policy = read_access_policy(d);
      if (!policy) return fail<Command>(std::move(policy.error()));
      return Command(Command::Configure{std::move(*policy)});
    }
    case 2: {
      // The numbers passed to required and optional are positions in this list: 0 is policy and 1
      // is change_password. Reordering the names means renumbering the reads, here and in the
      // other records below.
      static constexpr std::array<std::string_view, 2> kFields = {"policy", "change_password"};
      static constexpr json::RecordShape kShape{"struct variant Command::UpdatePolicy", kFields,
                                                json::UnknownFields::skip};
      // The open fails when the data does not fit the record shape, so the fields are read only
      // after this check.
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Command>(std::move(r.error()));
      Command::UpdatePolicy out;
      out.policy = r->required(0, read_access_policy);
      out.change_password = r->required(1, json::read_bool);
      // The field reads return plain values and do not report failure themselves. An error in any
      // of them comes out of finish, so out must not be used before finish has succeeded.
      auto done = r->finish(std::move(out));
      if (!done) return fail<Command>(std::move(done.error()));
      return Command(std::move(*done));
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> kFields = {"limits", "role"};
      static constexpr json::RecordShape kShape{"struct variant Command::CreateInvite", kFields,
                                                json::UnknownFields::skip};
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Command>(std::move(r.error()));
      Command::CreateInvite out;
      out.limits = r->required(0, read_wire);
      // Read as optional, so an invite without a role decodes to an empty role and is not an
      // error.
      out.role = r->optional(1, read_role);
      auto done = r->finish(std::move(out));
      if (!done) return fail<Command>(std::move(done.error()));
      return Command(std::move(*done));
    }
    case 4: {
      auto key = read_key(d);
      if (!key) return fail<Command>(std::move(key.error()));
      // The command has to be built before the wipe, which clears the array the key was read into.
      // The wipe keeps the key bytes from staying behind in this function's memory.
      Command::StandingInvite out(*key);
      platform::crypto::wipe(key->data(), key->size());
      return Command(std::move(out));
    }
    case 5: {
      // Checks the format of the id as well, unlike the device and room ids below, which are
      // accepted here as any string.
      auto id = read_invite_id(d);
      if (!id) return fail<Command>(std::move(id.error()));
      return Command(Command::RevokeInvite{std::move(*id)});
    }
    // Enrolling and revoking a device carry the same data, a bare device id, so they share the
    // read and the index picks the command.
    case 7:
    case 8: {
      auto id = json::read_string(d);
      if (!id) return fail<Command>(std::move(id.error()));
      if (index == 7) return Command(Command::EnrollDevice{std::move(*id)});
      return Command(Command::RevokeDevice{std::move(*id)});
    }
    case 10: {
      static constexpr std::array<std::string_view, 2> kFields = {"device_id", "role"};
      static constexpr json::RecordShape kShape{"struct variant Command::SetRole", kFields,
                                                json::UnknownFields::skip};
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Command>(std::move(r.error()));
      Command::SetRole out;
      out.device_id = r->required(0, json::read_string);
      // An empty role is a valid value of this command and is passed on as such.
      out.role = r->optional(1, read_role);
      auto done = r->finish(std::move(out));
      if (!done) return fail<Command>(std::move(done.error()));
      return Command(std::move(*done));
    }
    case 13: {
      // The settings are the data itself, with no record around them; EditRoom below nests them
      // beside a room id.
      auto settings = read_room_settings(d);
      if (!settings) return fail<Command>(std::move(settings.error()));
      return Command(Command::CreateRoom{std::move(*settings)});
    }
    case 14: {
      static constexpr std::array<std::string_view, 2> kFields = {"room_id", "settings"};
      static constexpr json::RecordShape kShape{"struct variant Command::EditRoom", kFields,
                                                json::UnknownFields::skip};
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Command>(std::move(r.error()));
      Command::EditRoom out;
      out.room_id = r->required(0, json::read_string);
      out.settings = r->required(1, read_room_settings);
      auto done = r->finish(std::move(out));
      if (!done) return fail<Command>(std::move(done.error()));
      return Command(std::move(*done));
    }
    case 15: {
      // A record even with a single field, so the data is {"room_id":"r1"} and not the bare string
      // that RevokeDevice uses.
      static constexpr std::array<std::string_view, 1> kFields = {"room_id"};
      static constexpr json::RecordShape kShape{"struct variant Command::DeleteRoom", kFields,
                                                json::UnknownFields::skip};
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Command>(std::move(r.error()));
      Command::DeleteRoom out;
      out.room_id = r->required(0, json::read_string);
      auto done = r->finish(std::move(out));
      if (!done) return fail<Command>(std::move(done.error()));
      return Command(std::move(*done));
    }
    default:
      break;
  }
  // Reached for an index without a case, so a name added to the table without a reader gives an
  // error and not some other command.
  return fail<Command>(json::custom("unexpected command variant"));
}

// The counterpart of read_command_data for replies, with index taken from kReplyNames. Done, at 6,
// is handled by read_reply before this is called.
json::Result<Reply> read_reply_data(std::size_t index, const json::Value& d) {
  switch (index) {
    case 0: {
      auto snapshot = read_access_snapshot(d);
      if (!snapshot) return fail<Reply>(std::move(snapshot.error()));
      return Reply(Reply::Snapshot{std::move(*snapshot)});
    }
    case 1: {
      static constexpr std::array<std::string_view, 2> kFields = {"id", "token"};
      static constexpr json::RecordShape kShape{"struct variant Reply::Invite", kFields,
                                                json::UnknownFields::skip};
      auto r = json::Record::open(d, kShape);
      if (!r) return fail<Reply>(std::move(r.error()));
      Reply::Invite out;
      // Both fields go through checking readers, so a reply with a malformed id or token fails to
      // decode as a whole.
      out.id = r->required(0, read_invite_id);
      out.token = r->required(1, read_invite_token);
      auto done = r->finish(std::move(out));
      if (!done) return fail<Reply>(std::move(done.error()));
      return Reply(std::move(*done));
    }
    case 2: {
      // The session reader is applied to the elements of the list. An error from the list read
      // fails the whole reply, so no partial list is returned.
      auto sessions = json::read_list(d, read_session_record);
      if (!sessions) return fail<Reply>(std::move(sessions.error()));
      return Reply(Reply::Sessions{std::move(*sessions)});
    }
    case 3: {
      auto rooms = json::read_list(d, read_room_record);
      if (!rooms) return fail<Reply>(std::move(rooms.error()));
      return Reply(Reply::Rooms{std::move(*rooms)});
    }
    case 4: {
      auto room = read_room_record(d);
      if (!room) return fail<Reply>(std::move(room.error()));
      return Reply(Reply::Room{std::move(*room)});
    }
    case 5: {
      // The new or affected room is named by a bare string here, while Room above carries a full
      // record.
      auto id = json::read_string(d);
      if (!id) return fail<Reply>(std::move(id.error()));
      return Reply(Reply::RoomId{std::move(*id)});
    }
    default:
      break;
  }
  return fail<Reply>(json::custom("unexpected reply variant"));
}

// The commands without data: Snapshot, RevokeAllInvites, RevokeAllDevices, ListSessions and
// ListRooms. This set, the cases in unit_command and the gaps in read_command_data describe the
// same split and have to change together.
bool is_unit_command(std::size_t index) {
  return index == 0 || index == 6 || index == 9 || index == 11 || index == 12;
}

// Expects an index that is_unit_command accepts. Snapshot, at 0, is covered by the default, so a
// further command without data needs a case of its own here or it would come out as Snapshot.
Command unit_command(std::size_t index) {
  switch (index) {
    case 6:
      return Command::RevokeAllInvites{};
    case 9:
      return Command::RevokeAllDevices{};
    case 11:
      return Command::ListSessions{};
    case 12:
      return Command::ListRooms{};
    default:
      return Command::Snapshot{};
  }
}

}  // namespace

// The lookup needs no bounds check, because the assertions above give each alternative a name. The
// view refers to static text and does not depend on the command's lifetime.
std::string_view Command::name() const noexcept { return kCommandNames[value.index()]; }
std::string_view Reply::name() const noexcept { return kReplyNames[value.index()]; }

// Access and room errors supply their own text. The last return is left for Unavailable, the one
// alternative not tested above it.
std::string_view message(const ManagementError& error) {
  if (const auto* access = error.get_if<AccessError>()) return message(*access);
  if (const auto* room = error.get_if<RoomError>()) return message(*room);
  if (error.is<ManagementError::Unsupported>()) {
    return "room management is unsupported for this layout";
  }
  return "coordinator management unavailable";
}

// Shows the nesting, as in Access(...) around the inner error's debug text, where message gives
// the inner text alone. The two alternatives without data print just their name.
std::string debug(const ManagementError& error) {
  if (const auto* access = error.get_if<AccessError>()) {
    return "Access(" + std::string(debug(*access)) + ")";
  }
  if (const auto* room = error.get_if<RoomError>()) {
    return "Room(" + std::string(debug(*room)) + ")";
  }
  return std::string(kErrorNames[error.value.index()]);
}

// Writers.

ordered_json write_json(const SessionRecord& v) {
  ordered_json j = ordered_json::object();
  j["device_id"] = v.device_id;
  j["nickname"] = v.nickname;
  // Written as null for a session that is in no room, so the key is there in both cases.
  if (v.room_id) {
    j["room_id"] = *v.room_id;
  } else {
    j["room_id"] = nullptr;
  }
  return j;
}

// Writes the form that read_command reads. The name is fetched before the visit because the
// visitor sees only the held alternative and not its index.
ordered_json write_json(const Command& v) {
  const std::string_view name = v.name();
  return std::visit(
      [name](const auto& c) -> ordered_json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Configure>) {
          return tagged(name, write_json(c.policy));
        } else if constexpr (std::is_same_v<T, Command::UpdatePolicy>) {
          ordered_json d = ordered_json::object();
          d["policy"] = write_json(c.policy);
          d["change_password"] = c.change_password;
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Command::CreateInvite>) {
          ordered_json d = ordered_json::object();
          d["limits"] = write_json(c.limits);
          d["role"] = optional_role(c.role);
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Command::StandingInvite>) {
          // The key goes out as an array of numbers, so bytes 1 and 255 appear as 1 and 255,
          // matching read_key.
          ordered_json d = ordered_json::array();
          for (std::uint8_t b : c.key) d.push_back(b);
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Command::RevokeInvite>) {
          return tagged(name, c.id);
        } else if constexpr (std::is_same_v<T, Command::EnrollDevice> ||
                             std::is_same_v<T, Command::RevokeDevice>) {
          // The device id is the data itself, without a record, as cases 7 and 8 of
          // read_command_data expect.
          return tagged(name, c.device_id);
        } else if constexpr (std::is_same_v<T, Command::SetRole>) {
          ordered_json d = ordered_json::object();
          d["device_id"] = c.device_id;
          d["role"] = optional_role(c.role);
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Command::CreateRoom>) {
          return tagged(name, write_json(c.settings));
        } else if constexpr (std::is_same_v<T, Command::EditRoom>) {
          ordered_json d = ordered_json::object();
          d["room_id"] = c.room_id;
          d["settings"] = write_json(c.settings);
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Command::DeleteRoom>) {
          ordered_json d = ordered_json::object();
          d["room_id"] = c.room_id;
          return tagged(name, std::move(d));
        } else {
          // Reached by the commands without data, which become a bare string such as "ListRooms".
          // A command that gains data needs a branch above, since this one compiles for any type
          // and would write the name alone.
          return std::string(name);
        }
      },
      v.value);
}

// Writes the form that read_reply reads, with the same choice by type as for commands.
ordered_json write_json(const Reply& v) {
  const std::string_view name = v.name();
  return std::visit(
      [name](const auto& r) -> ordered_json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Reply::Snapshot>) {
          return tagged(name, write_json(r.snapshot));
        } else if constexpr (std::is_same_v<T, Reply::Invite>) {
          ordered_json d = ordered_json::object();
          d["id"] = r.id;
          // The token leaves its secret wrapper here because the receiver needs the text. The JSON
          // tree and the string encoded from it then hold it in the clear, so handle both as
          // secrets and keep them out of logs.
          d["token"] = std::string(r.token.expose());
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Reply::Sessions>) {
          ordered_json d = ordered_json::array();
          for (const auto& s : r.sessions) d.push_back(write_json(s));
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Reply::Rooms>) {
          ordered_json d = ordered_json::array();
          for (const auto& room : r.rooms) d.push_back(write_json(room));
          return tagged(name, std::move(d));
        } else if constexpr (std::is_same_v<T, Reply::Room>) {
          return tagged(name, write_json(r.room));
        } else if constexpr (std::is_same_v<T, Reply::RoomId>) {
          return tagged(name, r.room_id);
        } else {
          // Done ends up here and is written as the bare string "Done".
          return std::string(name);
        }
      },
      v.value);
}

// The two tags are spelled out here and have to match the entries in kErrorNames, which
// read_management_error looks them up in. The remaining errors take their name from that table.
ordered_json write_json(const ManagementError& v) {
  if (const auto* access = v.get_if<AccessError>()) return tagged("Access", write_json(*access));
  if (const auto* room = v.get_if<RoomError>()) return tagged("Room", write_json(*room));
  return std::string(kErrorNames[v.value.index()]);
}

ordered_json write_json(const AdminReply& v) {
  ordered_json j = ordered_json::object();
  // Tags nest: a successful RoomId reply gives {"Ok":{"RoomId":"r1"}}, a Done reply {"Ok":"Done"},
  // and an unsupported request {"Err":"Unsupported"}.
  j["result"] =
      v.result ? tagged("Ok", write_json(*v.result)) : tagged("Err", write_json(v.result.error()));
  j["coordinator"] = v.coordinator;
  // As with the room of a session, an absent origin is written as null and the key is kept.
  if (v.origin) {
    j["origin"] = *v.origin;
  } else {
    j["origin"] = nullptr;
  }
  return j;
}

// Readers.

json::Result<SessionRecord> read_session_record(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"device_id", "nickname", "room_id"};
  static constexpr json::RecordShape kShape{"struct SessionRecord", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return fail<SessionRecord>(std::move(r.error()));
  SessionRecord out;
  out.device_id = r->required(0, json::read_string);
  out.nickname = r->required(1, json::read_string);
  // Optional because a session need not be in a room; the other two fields are required.
  out.room_id = r->optional(2, json::read_string);
  return r->finish(std::move(out));
}

// Resolves the name first, then takes one of two paths. "ListRooms" has index 12 and needs no
// data, so unit_command builds it; {"RevokeDevice":"d1"} has index 8, so its data goes to
// read_command_data. A name outside the table fails in read_variant.
json::Result<Command> read_command(const json::Value& v) {
  auto variant = json::read_variant(v, "enum Command", kCommandNames);
  if (!variant) return fail<Command>(std::move(variant.error()));
  // Decided before variant_data is called, since that asks for data these commands do not have.
  if (is_unit_command(variant->index)) {
    auto unit = no_data(*variant);
    if (!unit) return fail<Command>(std::move(unit.error()));
    return unit_command(variant->index);
  }
  auto data = json::variant_data(*variant);
  if (!data) return fail<Command>(std::move(data.error()));
  return read_command_data(variant->index, **data);
}

json::Result<Reply> read_reply(const json::Value& v) {
  auto variant = json::read_variant(v, "enum Reply", kReplyNames);
  if (!variant) return fail<Reply>(std::move(variant.error()));
  // Position 6 is Done, which takes no data and so must not reach variant_data.
  if (variant->index == 6) {
    auto unit = no_data(*variant);
    if (!unit) return fail<Reply>(std::move(unit.error()));
    return Reply(Reply::Done{});
  }
  auto data = json::variant_data(*variant);
  if (!data) return fail<Reply>(std::move(data.error()));
  return read_reply_data(variant->index, **data);
}

json::Result<ManagementError> read_management_error(const json::Value& v) {
  auto variant = json::read_variant(v, "enum ManagementError", kErrorNames);
  if (!variant) return fail<ManagementError>(std::move(variant.error()));
  // Access and Room, at 0 and 1, wrap another error and need data. Unsupported and Unavailable, at
  // 2 and 3, must come without any.
  switch (variant->index) {
    case 0:
    case 1: {
      auto data = json::variant_data(*variant);
      if (!data) return fail<ManagementError>(std::move(data.error()));
      if (variant->index == 0) {
        auto access = read_access_error(**data);
        if (!access) return fail<ManagementError>(std::move(access.error()));
        return ManagementError(*access);
      }
      auto room = read_room_error(**data);
      if (!room) return fail<ManagementError>(std::move(room.error()));
      return ManagementError(*room);
    }
    default: {
      auto unit = no_data(*variant);
      if (!unit) return fail<ManagementError>(std::move(unit.error()));
      if (variant->index == 2) return ManagementError::unsupported();
      return ManagementError::unavailable();
    }
  }
}

json::Result<AdminReply> read_admin_reply(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"result", "coordinator", "origin"};
  static constexpr json::RecordShape kShape{"struct AdminReply", kFields,
                                            json::UnknownFields::skip};
  auto r = json::Record::open(v, kShape);
  if (!r) return fail<AdminReply>(std::move(r.error()));
  AdminReply out;
  // Reads the outer Ok or Err tag, then passes its data to the matching reader. For {"Ok":"Done"}
  // the data is the string "Done", which read_reply takes as a variant name in turn.
  out.result = r->required(0, [](const json::Value& res) -> json::Result<ManagementResult> {
    auto variant = json::read_variant(res, "enum Result", kResultNames);
    if (!variant) return fail<ManagementResult>(std::move(variant.error()));
    auto data = json::variant_data(*variant);
    if (!data) return fail<ManagementResult>(std::move(data.error()));
    if (variant->index == 0) {
      auto reply = read_reply(**data);
      if (!reply) return fail<ManagementResult>(std::move(reply.error()));
      return ManagementResult(std::move(*reply));
    }
    auto error = read_management_error(**data);
    if (!error) return fail<ManagementResult>(std::move(error.error()));
    // The unexpect tag makes this a successfully read result that holds an error. Without it, a
    // management error sent by the coordinator could not be told from a failure to parse, which
    // fail reports.
    return ManagementResult(tl::unexpect, std::move(*error));
  });
  out.coordinator = r->required(1, json::read_string);
  out.origin = r->optional(2, json::read_string);
  // Reports a failure from any of the three fields, including one from inside the nested result.
  return r->finish(std::move(out));
}

std::string encode_command(const Command& command) {
  return json::dump_compact(write_json(command));
}

// Parses the body and applies read_command to it. Malformed JSON and an unknown or ill-formed
// command both come back as a json::Error, so a caller has one failure path to handle.
json::Result<Command> decode_command(std::string_view body) {
  return json::decode(body, read_command);
}

// The text may contain an invite token, as an Invite reply carries it unmasked.
std::string encode_admin_reply(const AdminReply& reply) {
  return json::dump_compact(write_json(reply));
}

// Success here means only that the reply could be read; the result field inside it can still hold
// a ManagementError, which the caller has to check separately.
json::Result<AdminReply> decode_admin_reply(std::string_view body) {
  return json::decode(body, read_admin_reply);
}

}  // namespace vorn::coordinator
