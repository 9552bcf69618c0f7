// Control-protocol hot paths: decoding client messages, reassembling and cutting frames,
// converting and encoding server messages, fanning one event out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vorn/control/v0/control.pb.h"
#include "vorn/proto/decode.h"
#include "vorn/proto/server_message.h"
#include "vorn/proto/wire.h"

namespace {

using namespace vorn;

// Copies the serialised string into the byte vector that the decoder is given.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

void BM_DecodeLeaveRoom(benchmark::State& state) {
  const std::vector<std::uint8_t> input = {0x12, 0x08, 0x0a, 0x06, 0x08,
                                           0x05, 0x12, 0x02, 0x1a, 0x00};
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_client_message(input));
}
BENCHMARK(BM_DecodeLeaveRoom);

void BM_DecodeOpening(benchmark::State& state) {
  control::v0::ClientMessage m;
  auto* open = m.mutable_handshake()->mutable_open_session();
  open->set_nickname("a nickname");
  open->set_invite(std::string(64, 'a'));
  open->set_user_agent("vorn-desktop/2026.2 (linux)");
  open->add_features("move-members");
  // Serialised once, outside the loop, so the figure is for decoding alone.
  const auto input = bytes(m.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_client_message(input));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DecodeOpening);

// The worst opening a peer can send before it is authenticated: 16 MiB of empty features.
void BM_DecodeHostileFeatures(benchmark::State& state) {
  control::v0::ClientMessage m;
  auto* open = m.mutable_handshake()->mutable_open_session();
  // An empty entry takes two bytes, its tag and a zero length. The 8,388,592 entries make
  // 16,777,184 bytes, 32 short of 16 MiB, which leaves room for the headers of the enclosing
  // messages.
  for (int i = 0; i < 8 * 1024 * 1024 - 16; ++i) open->add_features("");
  const auto input = bytes(m.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(proto::decode_client_message(input));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DecodeHostileFeatures)->Unit(benchmark::kMillisecond);

void BM_ReassembleLargestMessage(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(proto::MAX_FRAME_PAYLOAD, 7);
  for (auto _ : state) {
    // A new buffer per message, so the cost of growing it from empty is measured too.
    platform::crypto::SecureBytes buffer;
    // 63 frames are pushed with the flag true and a last one with false, which completes the
    // message: 64 full payloads in all.
    for (int i = 0; i < 63; ++i) benchmark::DoNotOptimize(proto::push_frame(buffer, true, payload));
    benchmark::DoNotOptimize(proto::push_frame(buffer, false, payload));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(proto::MAX_MESSAGE_SIZE));
}
BENCHMARK(BM_ReassembleLargestMessage)->Unit(benchmark::kMillisecond);

void BM_EncodeEvent(benchmark::State& state) {
  core::DeviceId::Bytes device{};
  device.fill(3);
  core::RoomId::Bytes room{};
  room.fill(4);
  // Built once and encoded repeatedly, so neither parsing the nickname nor filling the ids is
  // timed.
  const proto::ServerMessage message{proto::ServerMessage::Event{
      12, proto::CommunityEvent{proto::event::MemberJoined{
              core::RoomId(room), proto::Member{core::DeviceId(device),
                                                core::Nickname::parse("someone").value()}}}}};
  for (auto _ : state) benchmark::DoNotOptimize(proto::encode_server_message(message));
}
BENCHMARK(BM_EncodeEvent);

// One room message fanned out to N recipients, each with its own sequence number: encoded
// for each recipient, or encoded once and framed per recipient around the shared bytes.
proto::SessionEvent room_message_event() {
  core::DeviceId::Bytes device{};
  device.fill(3);
  core::RoomId::Bytes room{};
  room.fill(4);
  // Both fan-out benchmarks use this same event, so their figures can be compared. Its 200-byte
  // text is the part that sharing spares from being encoded again for each recipient.
  return proto::RoomEvent{
      core::RoomId(room),
      proto::event::RoomMessageSet{proto::RoomMessageEntry{
          core::DeviceId(device), core::RoomMessage::parse(std::string(200, 'm')).value()}}};
}

void BM_FanOutPerRecipient(benchmark::State& state) {
  const proto::SessionEvent event = room_message_event();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      // The event is copied into a new message for each recipient, so that copy is in the figure
      // along with the encoding.
      benchmark::DoNotOptimize(proto::encode_server_message(proto::ServerMessage{
          proto::ServerMessage::Event{static_cast<std::uint64_t>(100 + i), event}}));
    }
  }
  // An item is one recipient, here and in the shared variant, so both report recipients per
  // second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOutPerRecipient)->Arg(1000);

void BM_FanOutShared(benchmark::State& state) {
  const proto::SessionEvent event = room_message_event();
  for (auto _ : state) {
    // Inside the timed loop on purpose: the single encoding is part of a fan-out, and its cost is
    // spread over the 1,000 recipients.
    const auto shared = proto::EncodedEvent::share(event);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      // Each recipient gets a batch of its own, holding its own sequence number, while the encoded
      // event is shared.
      proto::FrameBatch batch;
      benchmark::DoNotOptimize(shared->append_frames(batch, static_cast<std::uint64_t>(100 + i)));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOutShared)->Arg(1000);

void BM_EncodeSnapshot(benchmark::State& state) {
  const auto sessions = state.range(0);
  // The members are initialised by position, so a change to their order in CommunitySnapshot has
  // to be followed here.
  proto::CommunitySnapshot snapshot{
      {},
      {},
      proto::RoomCatalog::Managed,
      proto::CommunityInfo{core::RoomName::parse("2026.2").value(), std::nullopt},
      {},
      false,
      core::builtin_roles(),
      {},
      proto::AccessSummary{}};
  for (std::int64_t i = 0; i < sessions; ++i) {
    core::DeviceId::Bytes device{};
    device.fill(static_cast<std::uint8_t>(i));
    // The fill alone would repeat after 256 sessions. With the high byte in front, session 258
    // gets a first byte of 1 and 2 in the rest, so the ids stay distinct up to 65,536.
    device[0] = static_cast<std::uint8_t>(i >> 8);
    snapshot.sessions.push_back(
        proto::Member{core::DeviceId(device), core::Nickname::parse("member").value()});
  }
  core::DeviceId::Bytes own{};
  // Takes a copy of the finished snapshot, so the sessions must be added before this point.
  const proto::ServerMessage message{proto::ServerMessage::Opened{
      proto::SessionOpened{0, core::DeviceId(own), snapshot, std::nullopt, {}, std::nullopt}}};
  for (auto _ : state) benchmark::DoNotOptimize(proto::encode_server_message(message));
}
// The small size shows mostly the fixed part of the snapshot, the large one the cost per member.
BENCHMARK(BM_EncodeSnapshot)->Arg(10)->Arg(1000);

}  // namespace
