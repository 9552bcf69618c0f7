// The community's durable records and the records and errors the management socket carries,
// with their JSON forms. Field names are the JSON keys. Writers produce compact JSON with keys
// in declared order; readers are strict (see platform/json). Plain values; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secure.h"
#include "platform/json/json.h"
#include "vorn/core/identifier.h"
#include "vorn/proto/server_message.h"

namespace vorn::coordinator {

// The only state record version this server reads and writes.
inline constexpr std::uint32_t kStateVersion = 1;

// The state storage failure. Its JSON form is null.
struct StorageError {
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
std::string_view message(StorageError);
std::string_view debug(StorageError);

// The mode sessions are shown is the mode the state keeps, as its text ("open", "protected").
using proto::AccessMode;

// The two built-in roles an invitation can grant, in rank order.
enum class Role { moderator, admin };
std::string_view to_text(Role role);  // "moderator", "admin"
std::optional<Role> parse_role(std::string_view text);

// Variants in declaration order; Storage carries StorageError.
enum class AccessError {
  Required,
  PasswordRequired,
  InvalidPassword,
  InvalidInvite,
  InviteExpired,
  InviteExhausted,
  RateLimited,
  InvalidSettings,
  InvalidDevice,
  OwnerDevice,
  Storage,
};
std::string_view message(AccessError error);
std::string_view debug(AccessError error);  // "Required", ..., "Storage(StorageError)"

enum class RoomError { PermissionDenied, InvalidName, NotFound, Storage };
std::string_view message(RoomError error);
std::string_view debug(RoomError error);

struct DeviceRecord {
  std::string device_id;  // device id text; not validated when read
  std::uint64_t enrolled_at = 0;
  std::string source;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct InviteRecord {
  std::string id;  // 32 lowercase hexadecimal characters
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_claims;
  std::uint32_t claims = 0;
  std::optional<Role> role;  // none: a member invitation (the key is left out)
  friend bool operator==(const InviteRecord&, const InviteRecord&) = default;
};

struct StoredInvite {
  InviteRecord record;
  std::string verifier;  // 64 lowercase hex; the token itself is never stored
  friend bool operator==(const StoredInvite&, const StoredInvite&) = default;
};

struct RoleRecord {
  std::string device_id;
  std::string role_id;
  friend bool operator==(const RoleRecord&, const RoleRecord&) = default;
};

struct RoomRecord {
  std::string room_id;  // room id text
  std::string name;
  std::optional<std::uint32_t> max_members;  // nonzero; none: no limit (the key is left out)
  friend bool operator==(const RoomRecord&, const RoomRecord&) = default;
};

// The editable settings of a room.
struct RoomSettings {
  std::string name;
  std::optional<std::uint32_t> max_members;  // nonzero; written as null when none
  friend bool operator==(const RoomSettings&, const RoomSettings&) = default;
};

// Access settings sent in a management command.
struct AccessPolicy {
  AccessMode mode = AccessMode::Open;
  std::optional<platform::crypto::SecretString> password;
  bool invites_enabled = false;
  friend bool operator==(const AccessPolicy&, const AccessPolicy&) = default;
};

// The limits of a new invitation.
struct Wire {
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_claims;
  friend bool operator==(const Wire&, const Wire&) = default;
};

// The access state as reported to administrators.
struct AccessSnapshot {
  AccessMode mode = AccessMode::Open;
  bool password_enabled = false;
  bool invites_enabled = false;
  std::vector<DeviceRecord> devices;
  std::vector<InviteRecord> invites;
  std::vector<RoleRecord> roles;
  bool bootstrap_available = false;
  friend bool operator==(const AccessSnapshot&, const AccessSnapshot&) = default;
};

namespace access {
// The access section of the state record. Maps are ordered by key in byte order.
struct Persisted {
  AccessMode mode = AccessMode::Open;
  std::optional<std::string> password_hash;  // Argon2id PHC text
  bool invites_enabled = false;
  std::map<std::string, DeviceRecord> devices;  // by device id text
  std::map<std::string, StoredInvite> invites;  // by invitation id
  std::map<std::string, std::string> roles;     // device id text to role text
  bool bootstrap_consumed = false;
  std::optional<std::string> owner_device_id;
  friend bool operator==(const Persisted&, const Persisted&) = default;
};
}  // namespace access

namespace rooms {
// The rooms section of the state record: the managed catalog in its order.
struct Persisted {
  std::vector<RoomRecord> managed;
  friend bool operator==(const Persisted&, const Persisted&) = default;
};
}  // namespace rooms

// The one record of the state database.
struct State {
  std::uint32_t version = kStateVersion;
  std::string coordinator;  // the coordinator public key, 64 lowercase hex
  access::Persisted access;
  rooms::Persisted rooms;
  friend bool operator==(const State&, const State&) = default;
};

// A new community's state for the given coordinator public key.
State fresh_state(std::span<const std::uint8_t, 32> coordinator_key);
// True for exactly 32 characters of 0-9 and a-f.
bool is_invite_id_text(std::string_view text);
// The room id whose canonical text this is, else none: another spelling names no room.
std::optional<core::RoomId> canonical_room_id(std::string_view text);

// Writers (keys in declared order; optional values as null unless the record leaves them out).
nlohmann::ordered_json write_json(const State& v);
nlohmann::ordered_json write_json(const access::Persisted& v);
nlohmann::ordered_json write_json(const rooms::Persisted& v);
nlohmann::ordered_json write_json(const DeviceRecord& v);
nlohmann::ordered_json write_json(const StoredInvite& v);
nlohmann::ordered_json write_json(const InviteRecord& v);
nlohmann::ordered_json write_json(const RoleRecord& v);
nlohmann::ordered_json write_json(const RoomRecord& v);
nlohmann::ordered_json write_json(const RoomSettings& v);
nlohmann::ordered_json write_json(const AccessPolicy& v);
nlohmann::ordered_json write_json(const Wire& v);
nlohmann::ordered_json write_json(const AccessSnapshot& v);
nlohmann::ordered_json write_json(AccessMode v);
nlohmann::ordered_json write_json(Role v);
nlohmann::ordered_json write_json(AccessError v);
nlohmann::ordered_json write_json(RoomError v);
nlohmann::ordered_json write_json(StorageError v);

// Readers of the same forms (object or array form; see platform/json for the rules).
platform::json::Result<State> read_state(const platform::json::Value& v);
platform::json::Result<access::Persisted> read_access_persisted(const platform::json::Value& v);
platform::json::Result<rooms::Persisted> read_rooms_persisted(const platform::json::Value& v);
platform::json::Result<DeviceRecord> read_device_record(const platform::json::Value& v);
platform::json::Result<StoredInvite> read_stored_invite(const platform::json::Value& v);
platform::json::Result<InviteRecord> read_invite_record(const platform::json::Value& v);
platform::json::Result<RoleRecord> read_role_record(const platform::json::Value& v);
platform::json::Result<RoomRecord> read_room_record(const platform::json::Value& v);
platform::json::Result<RoomSettings> read_room_settings(const platform::json::Value& v);
platform::json::Result<AccessPolicy> read_access_policy(const platform::json::Value& v);
platform::json::Result<Wire> read_wire(const platform::json::Value& v);
platform::json::Result<AccessSnapshot> read_access_snapshot(const platform::json::Value& v);
platform::json::Result<AccessMode> read_access_mode(const platform::json::Value& v);
platform::json::Result<Role> read_role(const platform::json::Value& v);
platform::json::Result<AccessError> read_access_error(const platform::json::Value& v);
platform::json::Result<RoomError> read_room_error(const platform::json::Value& v);
platform::json::Result<StorageError> read_storage_error(const platform::json::Value& v);

// The state database value: compact JSON text, and its strict reading.
std::string encode_state(const State& state);
platform::json::Result<State> decode_state(std::string_view text);

// The command line's indented output of one record (two spaces; `max_members` and `role` left
// out when none, `expires_at` and `max_claims` null when none). To embed a record in a larger
// indented document, use write_json and platform::json::dump_pretty.
std::string serialize_room_record_pretty(const RoomRecord& v);
std::string serialize_invite_record_pretty(const InviteRecord& v);

}  // namespace vorn::coordinator
