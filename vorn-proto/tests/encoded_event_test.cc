// Events encoded once and numbered per recipient give the bytes of the per-recipient encoding.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/ids.h"
#include "vorn/control/v0/control.pb.h"
#include "vorn/proto/server_message.h"
#include "vorn/proto/wire.h"

namespace vorn::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::device;
using test_support::room;

// The text is one-byte letters, so `length` is also its encoded size in bytes, which
// details_of_size counts on. The result of parse is taken unchecked, so the length must be one
// RoomMessage accepts.
core::RoomMessage message_text(std::size_t length) {
  return core::RoomMessage::parse(std::string(length, 'm')).value();
}

// std::span has no equality operator, so both sides of a comparison are copied into vectors first.
Bytes bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// What the connection wrote for one recipient before events were shared: the message
// converted and encoded on its own.
FrameList per_recipient(std::uint64_t sequence, const SessionEvent& event) {
  auto frames = encode_server_message(ServerMessage{ServerMessage::Event{sequence, event}});
  // An ASSERT would need a void function, so a failed encoding is recorded here and an empty list
  // returned; the frame count check in expect_same_frames then fails too if the batch holds a
  // frame.
  EXPECT_TRUE(frames.has_value());
  return frames ? std::move(*frames) : FrameList{};
}

// The count is asserted before the loop because frame(i) is asked for by the index of the other
// list. A mismatch leaves only this helper, and the calling test goes on.
void expect_same_frames(const FrameBatch& batch, const FrameList& frames) {
  ASSERT_EQ(batch.frame_count(), frames.size());
  Bytes joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(bytes_of(batch.frame(i)), bytes_of(frames[i].span())) << "frame " << i;
    // Whole frames are joined, headers included, so the last check shows that the batch stores
    // them end to end with nothing between.
    joined.insert(joined.end(), frames[i].data(), frames[i].data() + frames[i].size());
  }
  EXPECT_EQ(bytes_of(batch.bytes()), joined);
}

// Room details whose whole message, numbered `sequence`, is exactly `total` bytes long: full
// 2048-byte messages and one last message whose length makes up the rest.
SessionEvent details_of_size(std::size_t total, std::uint64_t sequence) {
  constexpr std::size_t kFullEntry = 2090;  // one full message entry, key and length included
  // For a total of 262143 this starts with 125 full entries, 261250 bytes, leaving 893 for the
  // last entry and everything around it.
  std::size_t full = total / kFullEntry;
  std::size_t last = 1000;
  for (int attempt = 0; attempt < 50; ++attempt) {
    event::RoomDetails details;
    details.messages.assign(full, RoomMessageEntry{device(1), message_text(2048)});
    details.messages.push_back(RoomMessageEntry{device(1), message_text(last)});
    SessionEvent event(RoomEvent{room(2), std::move(details)});
    // The size is measured on the converted message rather than computed, because each enclosing
    // length is a varint whose own width depends on what it holds.
    const std::size_t size =
        to_proto_server_message(ServerMessage{ServerMessage::Event{sequence, event}})
            .ByteSizeLong();
    if (size == total) return event;
    // Move the last length by the difference, keeping it clear of its own varint step.
    last += total - size;
    if (static_cast<std::ptrdiff_t>(last) > 2048) {
      ++full;
      last -= kFullEntry;
    } else if (static_cast<std::ptrdiff_t>(last) < 200) {
      --full;
      last += kFullEntry;
    }
  }
  // The failure is recorded without stopping, and a small event is returned so that the caller
  // still has something to encode.
  ADD_FAILURE() << "no room details of " << total << " bytes";
  return SessionEvent(UnrecognizedEvent{});
}

TEST(EncodedEvent, EachRecipientGetsThePerRecipientBytes) {
  // Numbers on both sides of each step in varint width: 127 takes one byte and 128 two, 16383 two
  // and 16384 three, 2097151 three and 2097152 four. The last two have the top bit set and take
  // ten.
  const std::vector<std::uint64_t> sequences = {0,
                                                1,
                                                127,
                                                128,
                                                16383,
                                                16384,
                                                2097151,
                                                2097152,
                                                std::uint64_t{1} << 63,
                                                std::numeric_limits<std::uint64_t>::max()};
  event::RoomDetails details;
  details.self_muted = {SelfMutedState{device(4), true}, SelfMutedState{device(5), false}};
  details.messages = {RoomMessageEntry{device(4), message_text(300)}};
  struct Case {
    std::string name;
    SessionEvent event;
  };
  const std::vector<Case> cases = {
      {"session ended", CommunityEvent{event::SessionEnded{device(0xab)}}},
      {"member joined", CommunityEvent{event::MemberJoined{
                            room(1), Member{device(2), core::Nickname::parse("nick").value()}}}},
      {"cleared role", CommunityEvent{event::RoleChanged{device(3), std::nullopt}}},
      {"room created with members", CommunityEvent{event::RoomCreated{RoomState{
                                        room(1),
                                        core::RoomName::parse("Lobby").value(),
                                        {Member{device(2), core::Nickname::parse("a").value()}},
                                        4}}}},
      {"muted false", RoomEvent{room(5), event::SelfMutedChanged{device(3), false}}},
      // A body over 127 bytes, so the enclosing lengths take two bytes.
      {"room details", RoomEvent{room(5), details}},
      {"unrecognized: nothing but the number", UnrecognizedEvent{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared once outside the inner loop, so the same encoded event serves every number and an
    // append that altered it would spoil the later ones.
    const auto shared = EncodedEvent::share(c.event);
    EXPECT_EQ(shared->event(), c.event);
    for (std::uint64_t sequence : sequences) {
      SCOPED_TRACE(sequence);
      // append_frames adds to what a batch already holds, so each comparison starts from an empty
      // one.
      FrameBatch batch;
      ASSERT_TRUE(shared->append_frames(batch, sequence));
      expect_same_frames(batch, per_recipient(sequence, c.event));
    }
  }
}

// Sizes around the frame limit and past it, where the enclosing lengths also change width.
TEST(EncodedEvent, MessagesOfSeveralFramesAreCutWhereThePerRecipientOnesAre) {
  struct Case {
    std::size_t total;
    std::uint64_t sequence;
  };
  // With 262144 bytes to a frame, these give one frame, one, two, two, three and four. The total
  // includes the sequence number, so with the ten-byte number the details are shorter for the same
  // 262145 bytes.
  const std::vector<Case> cases = {
      {262143, 1},           {262144, 1},
      {262145, 1},           {262145, std::numeric_limits<std::uint64_t>::max()},
      {2 * 262144 + 1, 300}, {1000000, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " bytes, sequence " << c.sequence);
    const SessionEvent event = details_of_size(c.total, c.sequence);
    const auto shared = EncodedEvent::share(event);
    FrameBatch batch;
    ASSERT_TRUE(shared->append_frames(batch, c.sequence));
    const FrameList expected = per_recipient(c.sequence, event);
    // The expected count comes from the length alone, so the reference encoding is itself checked
    // before the batch is compared with it.
    EXPECT_EQ(expected.size(), frame_count(c.total));
    expect_same_frames(batch, expected);
  }
}

TEST(EncodedEvent, AMessageOverTheLimitIsRefusedAsThePerRecipientOneIs) {
  // The largest message that may be sent, and one byte more.
  for (std::size_t total : {std::size_t{MAX_MESSAGE_SIZE}, std::size_t{MAX_MESSAGE_SIZE} + 1}) {
    SCOPED_TRACE(total);
    const SessionEvent event = details_of_size(total, 1);
    const auto shared = EncodedEvent::share(event);
    FrameBatch batch;
    auto appended = shared->append_frames(batch, 1);
    auto expected = encode_server_message(ServerMessage{ServerMessage::Event{1, event}});
    // Both ways must agree on acceptance before either error or value is read, since the branches
    // below look only at `expected`.
    ASSERT_EQ(appended.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(appended.error(), expected.error());
      EXPECT_EQ(appended.error(),
                (FrameError{FrameError::MessageTooLarge{total, MAX_MESSAGE_SIZE}}));
      // The refusal comes without a partial write: no frame of the oversized message may stay in
      // the batch.
      EXPECT_TRUE(batch.empty());
    } else {
      expect_same_frames(batch, *expected);
    }
  }
}

}  // namespace
}  // namespace vorn::proto
