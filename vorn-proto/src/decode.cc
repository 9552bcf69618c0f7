/*
 * Decodes one protobuf-encoded client message from a byte span into plain structs. Each message
 * type has a Spec table tying field numbers to a wire type, a name and an apply function, and
 * decode_message walks the bytes and looks up every key there. Nested messages return to
 * decode_message through their apply function, with a narrower Reader and one level less of depth.
 * The first failing step stores its cause in Ctx and returns false, and the levels it unwinds
 * through add their names for the final DecodeError. Unknown field numbers are skipped but must
 * still be well formed.
 */
#include "vorn/proto/decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/text/utf8.h"

namespace vorn::proto {

std::string_view message(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::TruncatedVarint:
      return "invalid varint: truncated";
    case DecodeFailure::VarintOverflow:
      return "invalid varint: overflows 64 bits";
    case DecodeFailure::InvalidKey:
      return "invalid key value";
    case DecodeFailure::InvalidWireType:
      return "invalid wire type value";
    case DecodeFailure::InvalidFieldNumber:
      return "invalid tag value: 0";
    case DecodeFailure::WrongWireType:
      return "invalid wire type for field";
    case DecodeFailure::Truncated:
      return "buffer underflow";
    case DecodeFailure::InvalidUtf8:
      return "invalid string value: data is not UTF-8 encoded";
    case DecodeFailure::RecursionLimit:
      return "recursion limit reached";
    case DecodeFailure::UnexpectedEndGroup:
      return "unexpected end group tag";
    case DecodeFailure::UnterminatedGroup:
      return "unterminated group";
  }
  return "unknown decode failure";
}

// Levels were appended from the inside out, so the innermost message comes first: a failure in
// field b of B, itself held in field a of A, reads "B.b: A.a: " before the cause.
std::string DecodeError::message() const {
  std::string text = "failed to decode message: ";
  for (const auto& level : path) {
    text.append(level.message).append(".").append(level.field).append(": ");
  }
  text.append(proto::message(failure));
  return text;
}

namespace {

using namespace core::msg;
using platform::crypto::SecretString;

// The wire types of the protobuf encoding, held in the low three bits of a key. 6 and 7 are not
// defined, and read_key refuses them before it casts to this type.
enum class Wire : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// A cursor over borrowed bytes, so the input must outlive it. Each step checks its length before
// it moves pos, which keeps pos from passing end and remaining() from wrapping.
struct Reader {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  bool empty() const { return pos == end; }
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Where a failure is recorded; levels are appended while the decoder unwinds.
struct Ctx {
  DecodeFailure failure = DecodeFailure::Truncated;
  std::vector<DecodeError::Level> path;
};

bool fail(Ctx& c, DecodeFailure failure) {
  c.failure = failure;
  return false;
}

// Gathers seven bits per byte, lowest group first, until a byte without the top bit. The bytes
// 0x90 0x03 give 0x10 + (3 << 7) = 400. out is written only on success, but the reader has moved
// past the bytes read even on failure.
bool read_varint(Reader& r, Ctx& c, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.empty()) return fail(c, DecodeFailure::TruncatedVarint);
    const std::uint8_t byte = *r.pos++;
    // The tenth byte may only hold the 64th bit.
    if (i == 9 && byte > 1) return fail(c, DecodeFailure::VarintOverflow);
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80u) == 0) {
      out = value;
      return true;
    }
  }
  return fail(c, DecodeFailure::VarintOverflow);
}

struct Key {
  std::uint32_t number;
  Wire wire;
};

// Splits a key into wire type and field number: 0x1A is 26, so the wire type is 26 & 7 = 2 and the
// number 26 >> 3 = 3. The order of the checks decides which failure is reported when a key breaks
// several rules.
bool read_key(Reader& r, Ctx& c, Key& key) {
  std::uint64_t raw = 0;
  if (!read_varint(r, c, raw)) return false;
  // Keys are 32-bit values, so field numbers end at 2^29 - 1. Without this test the cast of raw >>
  // 3 could drop high bits and match a wrong field.
  if (raw > 0xFFFFFFFFu) return fail(c, DecodeFailure::InvalidKey);
  const auto wire = static_cast<std::uint8_t>(raw & 7u);
  if (wire > 5) return fail(c, DecodeFailure::InvalidWireType);
  const auto number = static_cast<std::uint32_t>(raw >> 3);
  if (number == 0) return fail(c, DecodeFailure::InvalidFieldNumber);
  key = Key{number, static_cast<Wire>(wire)};
  return true;
}

// Hands out exactly the announced bytes as sub and moves r past them at once, so the outer reader
// continues at the next field however much of sub is consumed. The length is compared as a 64-bit
// count before a pointer is formed from it.
bool read_len(Reader& r, Ctx& c, Reader& sub) {
  std::uint64_t len = 0;
  if (!read_varint(r, c, len)) return false;
  if (len > r.remaining()) return fail(c, DecodeFailure::Truncated);
  sub = Reader{r.pos, r.pos + len};
  r.pos += len;
  return true;
}

bool skip_bytes(Reader& r, Ctx& c, std::size_t n) {
  if (n > r.remaining()) return fail(c, DecodeFailure::Truncated);
  r.pos += n;
  return true;
}

// Steps over a field that has no table row. The depth test comes before the wire type, so at depth
// 0 even an unknown varint fails with RecursionLimit. The fields inside a group cost one level,
// which bounds the recursion on nested groups.
bool skip_field(Reader& r, Ctx& c, Wire wire, std::uint32_t number, int depth) {
  if (depth <= 0) return fail(c, DecodeFailure::RecursionLimit);
  switch (wire) {
    case Wire::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(r, c, ignored);
    }
    case Wire::Fixed64:
      return skip_bytes(r, c, 8);
    case Wire::Fixed32:
      return skip_bytes(r, c, 4);
    case Wire::Len: {
      Reader ignored{};
      return read_len(r, c, ignored);
    }
    case Wire::StartGroup:
      // A group has no length, so its end is found only by reading its fields up to an end key.
      // That key must carry the number the group was opened with; running out of bytes first is
      // UnterminatedGroup.
      for (;;) {
        if (r.empty()) return fail(c, DecodeFailure::UnterminatedGroup);
        Key inner{};
        if (!read_key(r, c, inner)) return false;
        if (inner.wire == Wire::EndGroup) {
          if (inner.number != number) return fail(c, DecodeFailure::UnexpectedEndGroup);
          return true;
        }
        if (!skip_field(r, c, inner.wire, inner.number, depth - 1)) return false;
      }
    case Wire::EndGroup:
      return fail(c, DecodeFailure::UnexpectedEndGroup);
  }
  return fail(c, DecodeFailure::InvalidWireType);
}

bool read_text(Reader& r, Ctx& c, Reader& text) {
  if (!read_len(r, c, text)) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(text.pos),
                               static_cast<std::size_t>(text.end - text.pos));
  if (!platform::text::is_valid_utf8(bytes)) return fail(c, DecodeFailure::InvalidUtf8);
  return true;
}

std::string_view view(const Reader& r) {
  return {reinterpret_cast<const char*>(r.pos), r.remaining()};
}

// A secret's text is placed in heap storage from the start, so moving it into the wiping
// string leaves no copy behind in a small-string buffer.
SecretString make_secret(const Reader& r) {
  std::string text;
  // A string's inline buffer lies inside the object, so a capacity of sizeof(std::string) cannot
  // fit there and forces an allocation even for an empty secret. The assign below stays within
  // this capacity and does not reallocate.
  text.reserve(std::max<std::size_t>(r.remaining(), sizeof(std::string)));
  text.assign(view(r));
  return SecretString(std::move(text));
}

// ---- The field table machinery ----

template <class T>
struct FieldSpec {
  std::uint32_t number;
  Wire wire;
  std::string_view name;  // the field, or for a oneof the oneof, as errors name it
  // Called with r just behind the key. On success it must have consumed the whole value, since
  // decode_message reads the next key from where it stops.
  bool (*apply)(Reader& r, T& msg, int depth, Ctx& c);
};

// Left without a definition, so a message type that has no table is a compile error instead of a
// type whose fields are all skipped.
template <class T>
struct Spec;

template <class>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};
template <auto M>
using ClassOf = typename MemberTraits<decltype(M)>::Class;
template <auto M>
using FieldOf = typename MemberTraits<decltype(M)>::Field;

// Reads keys and values until the bytes run out, so an empty message succeeds and leaves msg as it
// was. msg is filled in place, so fields decoded before a failure stay set. r is a copy; the
// caller's own reader does not move.
template <class T>
bool decode_message(Reader r, T& msg, int depth, Ctx& c) {
  while (!r.empty()) {
    Key key{};
    if (!read_key(r, c, key)) return false;
    const FieldSpec<T>* field = nullptr;
    for (const auto& candidate : Spec<T>::fields) {
      if (candidate.number == key.number) {
        field = &candidate;
        break;
      }
    }
    if (field == nullptr) {
      if (!skip_field(r, c, key.wire, key.number, depth)) return false;
      continue;
    }
    // A known number with another wire type is an error, not an unknown field. Both this and a
    // failing apply add one level, while a bad key or a failure in a skipped field adds none for
    // this message.
    if (key.wire != field->wire) {
      c.failure = DecodeFailure::WrongWireType;
      c.path.push_back({Spec<T>::name, field->name});
      return false;
    }
    if (!field->apply(r, msg, depth, c)) {
      c.path.push_back({Spec<T>::name, field->name});
      return false;
    }
  }
  return true;
}

// uint32 keeps the low 32 bits, uint64 the whole value, bool is any nonzero value.
template <auto M>
bool varint(Reader& r, ClassOf<M>& msg, int, Ctx& c) {
  std::uint64_t value = 0;
  if (!read_varint(r, c, value)) return false;
  using V = typename FieldOf<M>::value_type;
  if constexpr (std::is_same_v<V, bool>) {
    msg.*M = value != 0;
  } else {
    msg.*M = static_cast<V>(value);
  }
  return true;
}

// A repeated occurrence replaces the earlier text, so the last one wins. The member's declared
// type picks the storage: the two secret types go through make_secret, the plain ones are copied
// directly.
template <auto M>
bool text(Reader& r, ClassOf<M>& msg, int, Ctx& c) {
  Reader content{};
  if (!read_text(r, c, content)) return false;
  using F = FieldOf<M>;
  if constexpr (std::is_same_v<F, std::string>) {
    (msg.*M).assign(view(content));
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    (msg.*M).emplace(view(content));
  } else if constexpr (std::is_same_v<F, SecretString>) {
    msg.*M = make_secret(content);
  } else {
    static_assert(std::is_same_v<F, std::optional<SecretString>>);
    msg.*M = make_secret(content);
  }
  return true;
}

template <auto M>
bool bytes(Reader& r, ClassOf<M>& msg, int, Ctx& c) {
  Reader content{};
  if (!read_len(r, c, content)) return false;
  (msg.*M).emplace(view(content));
  return true;
}

// Only the texts of known features are kept, each once (see client_message.h).
constexpr std::string_view KNOWN_FEATURES[] = {"move-members"};

// Adds at most one entry for each known name, however often the client repeats it. An unknown name
// is dropped without an error but must still be valid UTF-8. The stored text is a copy of the
// table's constant.
template <auto M>
bool features(Reader& r, ClassOf<M>& msg, int, Ctx& c) {
  Reader content{};
  if (!read_text(r, c, content)) return false;
  const std::string_view feature = view(content);
  auto& list = msg.*M;
  for (std::string_view known : KNOWN_FEATURES) {
    if (feature == known && std::find(list.begin(), list.end(), known) == list.end()) {
      list.emplace_back(known);
    }
  }
  return true;
}

// A message field that occurs again is merged into the value it already has.
template <auto M>
bool message(Reader& r, ClassOf<M>& msg, int depth, Ctx& c) {
  Reader content{};
  if (!read_len(r, c, content)) return false;
  // Tested after the length is read, so a truncated field is reported as Truncated even at the
  // limit. Each nested message uses up one level of the budget.
  if (depth <= 0) return fail(c, DecodeFailure::RecursionLimit);
  auto& field = msg.*M;
  // Done before the content is decoded, so a message of length 0 is present with default fields
  // instead of absent.
  if (!field.has_value()) field.emplace();
  return decode_message(content, *field, depth - 1, c);
}

// The same case again merges; another case of the oneof replaces the held one.
template <auto M, std::size_t I>
bool oneof(Reader& r, ClassOf<M>& msg, int depth, Ctx& c) {
  Reader content{};
  if (!read_len(r, c, content)) return false;
  if (depth <= 0) return fail(c, DecodeFailure::RecursionLimit);
  auto& field = msg.*M;
  // Replacing happens before the new content is read and discards the old case's fields. With case
  // 0 held, a field for case 1 starts from an empty case 1, and a later one for case 0 starts
  // empty again.
  if (!field.has_value() || field->index() != I) field.emplace(std::in_place_index<I>);
  return decode_message(content, std::get<I>(*field), depth - 1, c);
}

template <class T, std::size_t N>
using Fields = std::array<FieldSpec<T>, N>;

constexpr Wire V = Wire::Varint;
constexpr Wire L = Wire::Len;

// ---- The schema, leaves first ----

#define VORN_EMPTY_MESSAGE(Type)                    \
  template <>                                       \
  struct Spec<Type> {                               \
    static constexpr std::string_view name = #Type; \
    static constexpr Fields<Type, 0> fields{};      \
  }

VORN_EMPTY_MESSAGE(LeaveRoomCommand);
VORN_EMPTY_MESSAGE(StartScreenShareCommand);
VORN_EMPTY_MESSAGE(ClearRole);
VORN_EMPTY_MESSAGE(ListInvitesCommand);
VORN_EMPTY_MESSAGE(RevokeAllInvitesCommand);
VORN_EMPTY_MESSAGE(ClearRoomMessageCommand);
VORN_EMPTY_MESSAGE(NoRoom);

#undef VORN_EMPTY_MESSAGE

template <>
struct Spec<RoomId> {
  static constexpr std::string_view name = "RoomId";
  static constexpr Fields<RoomId, 1> fields{{{1, L, "value", &bytes<&RoomId::value>}}};
};
template <>
struct Spec<ScreenShareInstanceId> {
  static constexpr std::string_view name = "ScreenShareInstanceId";
  static constexpr Fields<ScreenShareInstanceId, 1> fields{
      {{1, L, "value", &bytes<&ScreenShareInstanceId::value>}}};
};
template <>
struct Spec<DeviceId> {
  static constexpr std::string_view name = "DeviceId";
  static constexpr Fields<DeviceId, 1> fields{{{1, L, "value", &bytes<&DeviceId::value>}}};
};
template <>
struct Spec<RoleId> {
  static constexpr std::string_view name = "RoleId";
  static constexpr Fields<RoleId, 1> fields{{{1, L, "value", &text<&RoleId::value>}}};
};

template <>
struct Spec<CreateRoomCommand> {
  static constexpr std::string_view name = "CreateRoomCommand";
  static constexpr Fields<CreateRoomCommand, 2> fields{{
      {1, L, "name", &text<&CreateRoomCommand::name>},
      {2, V, "max_members", &varint<&CreateRoomCommand::max_members>},
  }};
};
// Taking the address of message<...> instantiates decode_message for the inner type, which uses
// that type's Spec. The specialization must therefore stand above the message that holds it.
template <>
struct Spec<JoinRoomCommand> {
  static constexpr std::string_view name = "JoinRoomCommand";
  static constexpr Fields<JoinRoomCommand, 1> fields{
      {{1, L, "room_id", &message<&JoinRoomCommand::room_id>}}};
};
template <>
struct Spec<ChangeNicknameCommand> {
  static constexpr std::string_view name = "ChangeNicknameCommand";
  static constexpr Fields<ChangeNicknameCommand, 1> fields{
      {{1, L, "nickname", &text<&ChangeNicknameCommand::nickname>}}};
};
template <>
struct Spec<DeleteRoomCommand> {
  static constexpr std::string_view name = "DeleteRoomCommand";
  static constexpr Fields<DeleteRoomCommand, 1> fields{
      {{1, L, "room_id", &message<&DeleteRoomCommand::room_id>}}};
};
template <>
struct Spec<StopScreenShareCommand> {
  static constexpr std::string_view name = "StopScreenShareCommand";
  static constexpr Fields<StopScreenShareCommand, 1> fields{
      {{1, L, "instance_id", &message<&StopScreenShareCommand::instance_id>}}};
};
template <>
struct Spec<ClaimAdminCommand> {
  static constexpr std::string_view name = "ClaimAdminCommand";
  static constexpr Fields<ClaimAdminCommand, 1> fields{
      {{1, L, "secret", &text<&ClaimAdminCommand::secret>}}};
};
// Two rows share one name because errors name the oneof, not its case. Numbers 2 and 3 select
// alternatives 0 and 1 of change, so the order of the variant's types is part of the wire mapping.
template <>
struct Spec<SetRoleCommand> {
  static constexpr std::string_view name = "SetRoleCommand";
  static constexpr Fields<SetRoleCommand, 3> fields{{
      {1, L, "device_id", &message<&SetRoleCommand::device_id>},
      {2, L, "change", &oneof<&SetRoleCommand::change, 0>},
      {3, L, "change", &oneof<&SetRoleCommand::change, 1>},
  }};
};
template <>
struct Spec<RemoveDeviceCommand> {
  static constexpr std::string_view name = "RemoveDeviceCommand";
  static constexpr Fields<RemoveDeviceCommand, 1> fields{
      {{1, L, "device_id", &message<&RemoveDeviceCommand::device_id>}}};
};
template <>
struct Spec<InviteLimits> {
  static constexpr std::string_view name = "InviteLimits";
  static constexpr Fields<InviteLimits, 2> fields{{
      {1, V, "expires_at", &varint<&InviteLimits::expires_at>},
      {2, V, "max_claims", &varint<&InviteLimits::max_claims>},
  }};
};
template <>
struct Spec<CreateInviteCommand> {
  static constexpr std::string_view name = "CreateInviteCommand";
  static constexpr Fields<CreateInviteCommand, 1> fields{
      {{1, L, "limits", &message<&CreateInviteCommand::limits>}}};
};
template <>
struct Spec<RevokeInviteCommand> {
  static constexpr std::string_view name = "RevokeInviteCommand";
  static constexpr Fields<RevokeInviteCommand, 1> fields{
      {{1, L, "id", &text<&RevokeInviteCommand::id>}}};
};
template <>
struct Spec<EditRoomCommand> {
  static constexpr std::string_view name = "EditRoomCommand";
  static constexpr Fields<EditRoomCommand, 3> fields{{
      {1, L, "room_id", &message<&EditRoomCommand::room_id>},
      {2, L, "name", &text<&EditRoomCommand::name>},
      {3, V, "max_members", &varint<&EditRoomCommand::max_members>},
  }};
};
template <>
struct Spec<SetRoomMessageCommand> {
  static constexpr std::string_view name = "SetRoomMessageCommand";
  static constexpr Fields<SetRoomMessageCommand, 1> fields{
      {{1, L, "text", &text<&SetRoomMessageCommand::text>}}};
};
template <>
struct Spec<MoveMemberCommand> {
  static constexpr std::string_view name = "MoveMemberCommand";
  static constexpr Fields<MoveMemberCommand, 3> fields{{
      {1, L, "device_id", &message<&MoveMemberCommand::device_id>},
      {2, L, "destination", &oneof<&MoveMemberCommand::destination, 0>},
      {3, L, "destination", &oneof<&MoveMemberCommand::destination, 1>},
  }};
};

// Numbers 5, 6 and 7 are unused and skipped like any undefined field.
template <>
struct Spec<Command> {
  static constexpr std::string_view name = "Command";
  static constexpr auto C = &Command::command;
  // The second argument is the alternative's index in the variant: number - 1 up to 4, then number
  // - 4 from 8 on because of the gap, so 8 maps to 4 and 21 to 17. Reordering the variant would
  // decode a command as another type.
  static constexpr Fields<Command, 18> fields{{
      {1, L, "command", &oneof<C, 0>},
      {2, L, "command", &oneof<C, 1>},
      {3, L, "command", &oneof<C, 2>},
      {4, L, "command", &oneof<C, 3>},
      {8, L, "command", &oneof<C, 4>},
      {9, L, "command", &oneof<C, 5>},
      {10, L, "command", &oneof<C, 6>},
      {11, L, "command", &oneof<C, 7>},
      {12, L, "command", &oneof<C, 8>},
      {13, L, "command", &oneof<C, 9>},
      {14, L, "command", &oneof<C, 10>},
      {15, L, "command", &oneof<C, 11>},
      {16, L, "command", &oneof<C, 12>},
      {17, L, "command", &oneof<C, 13>},
      {18, L, "command", &oneof<C, 14>},
      {19, L, "command", &oneof<C, 15>},
      {20, L, "command", &oneof<C, 16>},
      {21, L, "command", &oneof<C, 17>},
  }};
};
// Ties the variant's size to the table's 18 rows. It checks the count alone, not that each index
// names the right type.
static_assert(std::variant_size_v<CommandVariant> == 18);

template <>
struct Spec<CommandRequest> {
  static constexpr std::string_view name = "CommandRequest";
  static constexpr Fields<CommandRequest, 2> fields{{
      {1, V, "request_id", &varint<&CommandRequest::request_id>},
      {2, L, "command", &message<&CommandRequest::command>},
  }};
};
template <>
struct Spec<SelfMutedStatus> {
  static constexpr std::string_view name = "SelfMutedStatus";
  static constexpr Fields<SelfMutedStatus, 1> fields{
      {{1, V, "muted", &varint<&SelfMutedStatus::muted>}}};
};
template <>
struct Spec<StatusUpdate> {
  static constexpr std::string_view name = "StatusUpdate";
  static constexpr Fields<StatusUpdate, 1> fields{
      {{1, L, "update", &oneof<&StatusUpdate::update, 0>}}};
};
template <>
struct Spec<SessionRequest> {
  static constexpr std::string_view name = "SessionRequest";
  static constexpr Fields<SessionRequest, 2> fields{{
      {1, L, "request", &oneof<&SessionRequest::request, 0>},
      {2, L, "request", &oneof<&SessionRequest::request, 1>},
  }};
};
template <>
struct Spec<OpenSession> {
  static constexpr std::string_view name = "OpenSession";
  static constexpr Fields<OpenSession, 5> fields{{
      {1, L, "nickname", &text<&OpenSession::nickname>},
      {2, L, "password", &text<&OpenSession::password>},
      {3, L, "invite", &text<&OpenSession::invite>},
      {4, L, "user_agent", &text<&OpenSession::user_agent>},
      {5, L, "features", &features<&OpenSession::features>},
  }};
};
template <>
struct Spec<ClientHandshake> {
  static constexpr std::string_view name = "ClientHandshake";
  static constexpr Fields<ClientHandshake, 1> fields{
      {{1, L, "message", &oneof<&ClientHandshake::message, 0>}}};
};
template <>
struct Spec<ClientMessage> {
  static constexpr std::string_view name = "ClientMessage";
  static constexpr Fields<ClientMessage, 2> fields{{
      {1, L, "message", &oneof<&ClientMessage::message, 0>},
      {2, L, "message", &oneof<&ClientMessage::message, 1>},
  }};
};

}  // namespace

// Empty input is a valid message with no case set, since the decoding loop does not run. On
// failure the partly filled message is dropped, so a caller gets either a complete result or the
// error with its path.
tl::expected<core::ClientMessage, DecodeError> decode_client_message(
    std::span<const std::uint8_t> bytes) {
  core::ClientMessage message;
  Ctx ctx;
  Reader reader{bytes.data(), bytes.data() + bytes.size()};
  if (!decode_message(reader, message, DECODE_DEPTH_BUDGET, ctx)) {
    return tl::unexpected(DecodeError{ctx.failure, std::move(ctx.path)});
  }
  return message;
}

}  // namespace vorn::proto
