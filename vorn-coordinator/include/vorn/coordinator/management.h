// The records of the management socket: the operator's commands, their replies and errors,
// and the reply envelope, with their JSON forms. Enumerations are externally tagged by variant
// name; readers are strict (see platform/json) and refuse documents nested 128 levels deep.
// Plain values; no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"
#include "platform/json/json.h"
#include "vorn/coordinator/records.h"

namespace vorn::coordinator {

// Typed tests and access for a record whose `value` is a variant of its alternatives.
template <class Record>
struct Alternatives {
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(record().value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&record().value);
  }
  friend bool operator==(const Alternatives&, const Alternatives&) = default;

 private:
  const Record& record() const noexcept { return static_cast<const Record&>(*this); }
};

// One connected session, as the operator lists them.
struct SessionRecord {
  std::string device_id;  // device id text
  std::string nickname;
  std::optional<std::string> room_id;  // none: in no room (written as null)
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// An operator command. Device and room ids travel as text; the operation that uses them
// parses them.
struct Command : Alternatives<Command> {
  struct Snapshot {
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Configure {
    AccessPolicy policy;
    friend bool operator==(const Configure&, const Configure&) = default;
  };
  struct UpdatePolicy {
    AccessPolicy policy;
    bool change_password = false;
    friend bool operator==(const UpdatePolicy&, const UpdatePolicy&) = default;
  };
  struct CreateInvite {
    Wire limits;
    std::optional<Role> role;
    friend bool operator==(const CreateInvite&, const CreateInvite&) = default;
  };
  // The key standing invitation tokens are derived from; wiped when released.
  struct StandingInvite {
    std::array<std::uint8_t, 32> key{};
    StandingInvite() = default;
    explicit StandingInvite(const std::array<std::uint8_t, 32>& k) : key(k) {}
    StandingInvite(const StandingInvite&) = default;
    StandingInvite(StandingInvite&&) = default;
    StandingInvite& operator=(const StandingInvite&) = default;
    StandingInvite& operator=(StandingInvite&&) = default;
    ~StandingInvite() { platform::crypto::wipe(key.data(), key.size()); }
    friend bool operator==(const StandingInvite& a, const StandingInvite& b) noexcept {
      return platform::crypto::constant_time_equal(a.key, b.key);
    }
  };
  struct RevokeInvite {
    std::string id;  // 32 lowercase hexadecimal characters (checked when read)
    friend bool operator==(const RevokeInvite&, const RevokeInvite&) = default;
  };
  struct RevokeAllInvites {
    friend bool operator==(const RevokeAllInvites&, const RevokeAllInvites&) = default;
  };
  struct EnrollDevice {
    std::string device_id;
    friend bool operator==(const EnrollDevice&, const EnrollDevice&) = default;
  };
  struct RevokeDevice {
    std::string device_id;
    friend bool operator==(const RevokeDevice&, const RevokeDevice&) = default;
  };
  struct RevokeAllDevices {
    friend bool operator==(const RevokeAllDevices&, const RevokeAllDevices&) = default;
  };
  struct SetRole {
    std::string device_id;
    std::optional<Role> role;  // none clears the role
    friend bool operator==(const SetRole&, const SetRole&) = default;
  };
  struct ListSessions {
    friend bool operator==(const ListSessions&, const ListSessions&) = default;
  };
  struct ListRooms {
    friend bool operator==(const ListRooms&, const ListRooms&) = default;
  };
  struct CreateRoom {
    RoomSettings settings;
    friend bool operator==(const CreateRoom&, const CreateRoom&) = default;
  };
  struct EditRoom {
    std::string room_id;
    RoomSettings settings;
    friend bool operator==(const EditRoom&, const EditRoom&) = default;
  };
  struct DeleteRoom {
    std::string room_id;
    friend bool operator==(const DeleteRoom&, const DeleteRoom&) = default;
  };

  // Alternatives in declaration order: the index is the variant number.
  using Value =
      std::variant<Snapshot, Configure, UpdatePolicy, CreateInvite, StandingInvite, RevokeInvite,
                   RevokeAllInvites, EnrollDevice, RevokeDevice, RevokeAllDevices, SetRole,
                   ListSessions, ListRooms, CreateRoom, EditRoom, DeleteRoom>;
  Value value;

  Command() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> Command(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // The variant name, e.g. "RevokeDevice".
  std::string_view name() const noexcept;
  friend bool operator==(const Command&, const Command&) = default;
};

// A successful command's result.
struct Reply : Alternatives<Reply> {
  struct Snapshot {
    AccessSnapshot snapshot;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Invite {
    std::string id;                        // 32 lowercase hexadecimal characters
    platform::crypto::SecretString token;  // 64 lowercase hexadecimal characters
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct Sessions {
    std::vector<SessionRecord> sessions;
    friend bool operator==(const Sessions&, const Sessions&) = default;
  };
  struct Rooms {
    std::vector<RoomRecord> rooms;
    friend bool operator==(const Rooms&, const Rooms&) = default;
  };
  struct Room {
    RoomRecord room;
    friend bool operator==(const Room&, const Room&) = default;
  };
  struct RoomId {
    std::string room_id;
    friend bool operator==(const RoomId&, const RoomId&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  using Value = std::variant<Snapshot, Invite, Sessions, Rooms, Room, RoomId, Done>;
  Value value;

  Reply() : value(Done{}) {}
  template <class T>
  requires std::is_constructible_v<Value, T&&> Reply(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  std::string_view name() const noexcept;  // "Snapshot", ..., "Done"
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Why a management command failed; the display text is the operator's error message.
struct ManagementError : Alternatives<ManagementError> {
  struct Unsupported {
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  // Access, Room, Unsupported, Unavailable.
  using Value = std::variant<AccessError, RoomError, Unsupported, Unavailable>;
  Value value;

  ManagementError() : value(Unavailable{}) {}
  template <class T>
  requires std::is_constructible_v<Value, T&&> ManagementError(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit

  static ManagementError unsupported() { return ManagementError(Unsupported{}); }
  static ManagementError unavailable() { return ManagementError(Unavailable{}); }

  friend bool operator==(const ManagementError&, const ManagementError&) = default;
};
std::string_view message(const ManagementError& error);
// "Access(InvalidDevice)", "Room(NotFound)", "Unsupported", "Unavailable".
std::string debug(const ManagementError& error);

using ManagementResult = tl::expected<Reply, ManagementError>;

// What the management socket sends back for one command.
struct AdminReply {
  ManagementResult result;
  std::string coordinator;            // the coordinator's endpoint id, 64 lowercase hex
  std::optional<std::string> origin;  // the community's public origin, when it has one
  friend bool operator==(const AdminReply&, const AdminReply&) = default;
};

// Writers: compact-ready values with keys in declared order.
nlohmann::ordered_json write_json(const SessionRecord& v);
nlohmann::ordered_json write_json(const Command& v);
nlohmann::ordered_json write_json(const Reply& v);
nlohmann::ordered_json write_json(const ManagementError& v);
nlohmann::ordered_json write_json(const AdminReply& v);

// Readers of the same forms (object or array form for records; "Name" or {"Name": null} for a
// variant without data).
platform::json::Result<SessionRecord> read_session_record(const platform::json::Value& v);
platform::json::Result<Command> read_command(const platform::json::Value& v);
platform::json::Result<Reply> read_reply(const platform::json::Value& v);
platform::json::Result<ManagementError> read_management_error(const platform::json::Value& v);
platform::json::Result<AdminReply> read_admin_reply(const platform::json::Value& v);

// Whole frame bodies: compact JSON text, and its strict reading (one value, white space
// around it only).
std::string encode_command(const Command& command);
platform::json::Result<Command> decode_command(std::string_view body);
std::string encode_admin_reply(const AdminReply& reply);
platform::json::Result<AdminReply> decode_admin_reply(std::string_view body);

}  // namespace vorn::coordinator
