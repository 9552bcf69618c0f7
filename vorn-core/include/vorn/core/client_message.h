// The decoded form of a client's control message (package vorn.control.v0), one plain record
// per message type. Decoding only checks the encoding; which fields must be present and what
// their values may be is decided afterwards by validation into a typed request.
//
// The records live in namespace `vorn::core::msg` because several of them share their schema
// name with the validated types (`RoomId`, `DeviceId`, `RoleId`, `OpenSession`, ...).
// Optional fields and message fields are std::optional; a oneof is an optional variant with
// one alternative per field. Secrets the client sends (password, invitation token, bootstrap
// secret) are held in wiping strings. Plain values, no threading rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"

namespace vorn::core::msg {

// Identifier messages: contents are checked by validation, any length decodes.
struct RoomId {
  std::optional<std::string> value;  // bytes
  friend bool operator==(const RoomId&, const RoomId&) = default;
};
struct ScreenShareInstanceId {
  std::optional<std::string> value;  // bytes
  friend bool operator==(const ScreenShareInstanceId&, const ScreenShareInstanceId&) = default;
};
struct DeviceId {
  std::optional<std::string> value;  // bytes
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};
struct RoleId {
  std::string value;
  friend bool operator==(const RoleId&, const RoleId&) = default;
};

struct CreateRoomCommand {
  std::optional<std::string> name;
  std::optional<std::uint32_t> max_members;
  friend bool operator==(const CreateRoomCommand&, const CreateRoomCommand&) = default;
};
struct JoinRoomCommand {
  std::optional<RoomId> room_id;
  friend bool operator==(const JoinRoomCommand&, const JoinRoomCommand&) = default;
};
struct LeaveRoomCommand {
  friend bool operator==(const LeaveRoomCommand&, const LeaveRoomCommand&) = default;
};
struct ChangeNicknameCommand {
  std::optional<std::string> nickname;
  friend bool operator==(const ChangeNicknameCommand&, const ChangeNicknameCommand&) = default;
};
struct DeleteRoomCommand {
  std::optional<RoomId> room_id;
  friend bool operator==(const DeleteRoomCommand&, const DeleteRoomCommand&) = default;
};
struct StartScreenShareCommand {
  friend bool operator==(const StartScreenShareCommand&, const StartScreenShareCommand&) = default;
};
struct StopScreenShareCommand {
  std::optional<ScreenShareInstanceId> instance_id;
  friend bool operator==(const StopScreenShareCommand&, const StopScreenShareCommand&) = default;
};
struct ClaimAdminCommand {
  platform::crypto::SecretString secret;  // absent reads as empty
  friend bool operator==(const ClaimAdminCommand&, const ClaimAdminCommand&) = default;
};
struct ClearRole {
  friend bool operator==(const ClearRole&, const ClearRole&) = default;
};
struct SetRoleCommand {
  std::optional<DeviceId> device_id;
  std::optional<std::variant<RoleId, ClearRole>> change;
  friend bool operator==(const SetRoleCommand&, const SetRoleCommand&) = default;
};
struct RemoveDeviceCommand {
  std::optional<DeviceId> device_id;
  friend bool operator==(const RemoveDeviceCommand&, const RemoveDeviceCommand&) = default;
};
struct InviteLimits {
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::optional<std::uint32_t> max_claims;
  friend bool operator==(const InviteLimits&, const InviteLimits&) = default;
};
struct CreateInviteCommand {
  std::optional<InviteLimits> limits;
  friend bool operator==(const CreateInviteCommand&, const CreateInviteCommand&) = default;
};
struct ListInvitesCommand {
  friend bool operator==(const ListInvitesCommand&, const ListInvitesCommand&) = default;
};
struct RevokeInviteCommand {
  std::string id;
  friend bool operator==(const RevokeInviteCommand&, const RevokeInviteCommand&) = default;
};
struct RevokeAllInvitesCommand {
  friend bool operator==(const RevokeAllInvitesCommand&, const RevokeAllInvitesCommand&) = default;
};
struct EditRoomCommand {
  std::optional<RoomId> room_id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> max_members;
  friend bool operator==(const EditRoomCommand&, const EditRoomCommand&) = default;
};
struct SetRoomMessageCommand {
  std::optional<std::string> text;
  friend bool operator==(const SetRoomMessageCommand&, const SetRoomMessageCommand&) = default;
};
struct ClearRoomMessageCommand {
  friend bool operator==(const ClearRoomMessageCommand&, const ClearRoomMessageCommand&) = default;
};
struct NoRoom {
  friend bool operator==(const NoRoom&, const NoRoom&) = default;
};
struct MoveMemberCommand {
  std::optional<DeviceId> device_id;
  std::optional<std::variant<RoomId, NoRoom>> destination;
  friend bool operator==(const MoveMemberCommand&, const MoveMemberCommand&) = default;
};

// Alternatives in field-number order: 1-4, then 8-21 (5, 6 and 7 are unused numbers).
using CommandVariant =
    std::variant<CreateRoomCommand, JoinRoomCommand, LeaveRoomCommand, ChangeNicknameCommand,
                 DeleteRoomCommand, StartScreenShareCommand, StopScreenShareCommand,
                 ClaimAdminCommand, SetRoleCommand, RemoveDeviceCommand, CreateInviteCommand,
                 ListInvitesCommand, RevokeInviteCommand, RevokeAllInvitesCommand, EditRoomCommand,
                 SetRoomMessageCommand, ClearRoomMessageCommand, MoveMemberCommand>;

struct Command {
  std::optional<CommandVariant> command;
  friend bool operator==(const Command&, const Command&) = default;
};
struct CommandRequest {
  std::optional<std::uint64_t> request_id;
  std::optional<Command> command;
  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};
struct SelfMutedStatus {
  std::optional<bool> muted;
  friend bool operator==(const SelfMutedStatus&, const SelfMutedStatus&) = default;
};
struct StatusUpdate {
  std::optional<std::variant<SelfMutedStatus>> update;
  friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};
struct SessionRequest {
  std::optional<std::variant<CommandRequest, StatusUpdate>> request;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

struct OpenSession {
  std::optional<std::string> nickname;
  std::optional<platform::crypto::SecretString> password;
  std::optional<platform::crypto::SecretString> invite;
  std::optional<std::string> user_agent;
  // Folded while decoding: only texts that name a known feature are kept, each once, so a
  // hostile opening full of feature entries cannot grow into millions of strings.
  std::vector<std::string> features;
  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};
struct ClientHandshake {
  std::optional<std::variant<OpenSession>> message;
  friend bool operator==(const ClientHandshake&, const ClientHandshake&) = default;
};
struct ClientMessage {
  std::optional<std::variant<ClientHandshake, SessionRequest>> message;
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

}  // namespace vorn::core::msg

namespace vorn::core {
using ClientMessage = msg::ClientMessage;
}  // namespace vorn::core
