/*
 * Exercises framing in both directions: messages are cut into frames with a four-byte header, and
 * frames are joined again through a buffer that the caller keeps between calls. Sizes sit on and
 * around the limits of 262144 bytes for a frame and 16777216 for a message. The later tests hold
 * FrameBatch to the output of split_into_frames and encode_server_frames, so those two serve as
 * the reference. Refused input is also checked for leaving the buffer or batch as it was.
 */
#include "vorn/proto/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "vorn/control/v0/control.pb.h"

namespace vorn::proto {
namespace {

using platform::crypto::SecureBytes;
namespace pb = vorn::control::v0;

std::vector<std::uint8_t> header_of(const Frame& frame) {
  return {frame.data(), frame.data() + FRAME_HEADER_SIZE};
}

// The values step by 7 modulo 256, as in 3, 10, 17, and repeat only after 256 bytes, so a lost or
// doubled byte shows up in the comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(Framing, SplitsMessagesAtTheFrameLimitWithExactHeaders) {
  struct Case {
    std::size_t length;
    std::vector<std::vector<std::uint8_t>> headers;
  };
  // The header is a big-endian length whose top bit says that more frames follow, so 80 04 00 00
  // is 262144 bytes with a continuation. An empty message still gets one frame, and an exact
  // multiple such as 524288 ends with a full frame and no empty one after it.
  const std::vector<Case> cases = {
      {0, {{0x00, 0x00, 0x00, 0x00}}},
      {1, {{0x00, 0x00, 0x00, 0x01}}},
      {262144, {{0x00, 0x04, 0x00, 0x00}}},
      {262145, {{0x80, 0x04, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01}}},
      {524288, {{0x80, 0x04, 0x00, 0x00}, {0x00, 0x04, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto message = pattern(c.length);
    const FrameList frames = split_into_frames(message);
    ASSERT_EQ(frames.size(), c.headers.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(header_of(frames[i]), c.headers[i]);
      EXPECT_EQ(frames[i].capacity(), frames[i].size()) << "frame buffers are sized exactly";
      // The four header bytes are skipped, so only payload is joined and compared with the
      // message.
      joined.insert(joined.end(), frames[i].data() + 4, frames[i].data() + frames[i].size());
    }
    EXPECT_EQ(joined, message);
  }
}

TEST(Framing, LargestMessageIsSixtyFourFramesAndReassembles) {
  const auto message = pattern(MAX_MESSAGE_SIZE);
  const FrameList frames = split_into_frames(message);
  ASSERT_EQ(frames.size(), 64u);
  SecureBytes buffer;
  std::optional<SecureBytes> complete;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto header = decode_frame_header(std::span<const std::uint8_t, 4>(frames[i].data(), 4));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->length, MAX_FRAME_PAYLOAD);
    EXPECT_EQ(header->more, i + 1 < frames.size());
    // The result has two layers: the outer one says whether the frame was accepted, the inner one
    // holds the message once a frame without the continuation flag completes it.
    auto pushed =
        push_frame(buffer, header->more, std::span(frames[i].data() + 4, frames[i].size() - 4));
    ASSERT_TRUE(pushed);
    if (i + 1 < frames.size()) {
      EXPECT_FALSE(pushed->has_value());
    }
    if (pushed->has_value()) complete = std::move(**pushed);
  }
  ASSERT_TRUE(complete);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), complete->data(),
                         complete->data() + complete->size()));
  // Completing a message must leave the buffer empty, or the next message would begin with old
  // bytes.
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_LE(complete->capacity(), MAX_MESSAGE_SIZE) << "growth stops at the largest message";
}

TEST(Framing, HeadersAboveTheFrameLimitAreRefused) {
  const std::uint8_t too_long[4] = {0x00, 0x04, 0x00, 0x01};
  EXPECT_EQ(decode_frame_header(too_long).error(),
            (FrameError{FrameError::FrameTooLarge{262145, 262144}}));
  // The top bit is the flag and not part of the length, so this reads as 7fffffff bytes, still far
  // over the limit.
  const std::uint8_t flagged_too_long[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_frame_header(flagged_too_long));
  const std::uint8_t largest_continued[4] = {0x80, 0x04, 0x00, 0x00};
  EXPECT_EQ(decode_frame_header(largest_continued).value(), (FrameHeader{262144, true}));

  // push_frame checks the payload length itself and does not depend on the header having been
  // decoded first.
  SecureBytes buffer;
  const std::vector<std::uint8_t> payload(262145, 1);
  EXPECT_EQ(push_frame(buffer, true, payload).error(),
            (FrameError{FrameError::FrameTooLarge{262145, 262144}}));
  EXPECT_TRUE(buffer.empty());
}

TEST(Framing, ReassemblyRefusesTheByteBeyondTheLargestMessageAndKeepsTheBuffer) {
  SecureBytes buffer;
  const std::vector<std::uint8_t> full(MAX_FRAME_PAYLOAD, 9);
  // The 63 full frames and the one that is a byte short add up to 16777215, leaving room for
  // exactly one more byte.
  for (int i = 0; i < 63; ++i) ASSERT_FALSE(push_frame(buffer, true, full).value());
  ASSERT_FALSE(push_frame(buffer, true, std::span(full).first(MAX_FRAME_PAYLOAD - 1)).value());
  const std::uint8_t two[2] = {1, 2};
  EXPECT_EQ(push_frame(buffer, false, two).error(),
            (FrameError{FrameError::MessageTooLarge{16777217, 16777216}}));
  EXPECT_EQ(buffer.size(), MAX_MESSAGE_SIZE - 1) << "a refused frame is not appended";
  // The refusal does not end the reassembly: a frame that fits can still complete the message at
  // exactly the limit.
  const std::uint8_t one[1] = {3};
  auto done = push_frame(buffer, false, one);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->size(), MAX_MESSAGE_SIZE);
}

TEST(Framing, EmptyContinuationFramesAddNothingAndBufferIsFreshAfterEachMessage) {
  SecureBytes buffer;
  EXPECT_FALSE(push_frame(buffer, true, {}).value());
  EXPECT_FALSE(push_frame(buffer, true, {}).value());
  // A final frame without payload completes a message of zero bytes, which is a present value and
  // not the same as having no message yet.
  auto empty = push_frame(buffer, false, {});
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->size(), 0u);

  const std::uint8_t ab[2] = {'a', 'b'};
  const std::uint8_t c[1] = {'c'};
  ASSERT_FALSE(push_frame(buffer, true, ab).value());
  // An empty frame between two others neither ends the message nor adds to it, so the result below
  // is still the three letters.
  EXPECT_FALSE(push_frame(buffer, true, {}).value());
  auto abc = push_frame(buffer, false, c);
  ASSERT_TRUE(abc && abc->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*abc)->data(), (*abc)->data() + 3),
            (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(buffer.empty());

  // Had anything of the previous message remained, this one would be longer than its single byte.
  auto next = push_frame(buffer, false, c);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->size(), 1u);
}

TEST(Framing, EncodesServerMessagesAtExactSizeAndRefusesOversizedOnes) {
  pb::ServerMessage closed;
  closed.mutable_session()->mutable_closed()->set_reason(pb::SESSION_END_REASON_PROTOCOL_VIOLATION);
  auto frames = encode_server_frames(closed);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x00, 0x06, 0x12,
                                              0x04, 0x1a, 0x02, 0x08, 0x02};
  EXPECT_EQ(
      std::vector<std::uint8_t>((*frames)[0].data(), (*frames)[0].data() + (*frames)[0].size()),
      expected);

  // A message with nothing set serializes to no bytes but is still sent, as a lone header of
  // zeros.
  pb::ServerMessage nothing;
  auto empty = encode_server_frames(nothing);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(header_of((*empty)[0]), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // A feature text sized so that the whole message is one byte over the limit.
  pb::ServerMessage huge;
  auto* opened = huge.mutable_handshake()->mutable_opened();
  opened->add_features(std::string(16777216 - 12, 'x'));
  // The first text is a guess that comes out too long. Three keys and three four-byte lengths add
  // 15 bytes to 16777204, giving 16777219, so 3 are cut off below. The lengths keep their width,
  // which makes one correction exact.
  const auto size = huge.ByteSizeLong();
  ASSERT_GT(size, MAX_MESSAGE_SIZE);
  opened->mutable_features(0)->resize(16777216 - 12 - (size - MAX_MESSAGE_SIZE));
  ASSERT_EQ(huge.ByteSizeLong(), MAX_MESSAGE_SIZE);
  auto largest = encode_server_frames(huge);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 64u);
  // One more letter takes the message just past the limit without changing any length's width.
  opened->mutable_features(0)->push_back('x');
  EXPECT_EQ(encode_server_frames(huge).error(),
            (FrameError{FrameError::MessageTooLarge{16777217, 16777216}}));
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// A batch holds each message's frames as split_into_frames makes them, end to end, whichever
// way the message is cut into head and body (the cut may fall anywhere, a frame boundary
// inside the head included).
TEST(Framing, ABatchFramesHeadAndBodyAsOneMessage) {
  struct Case {
    std::size_t head;
    std::size_t body;
  };
  // The pairs place the cut before, on and after a frame boundary. For example, 12 and 262132 fill
  // one frame exactly and one byte more opens a second, while 262143 and 2 make the first frame
  // take its last byte from the body.
  const std::vector<Case> cases = {
      {0, 0},      {3, 0},      {0, 5},       {12, 262132},        {12, 262133},
      {262143, 2}, {262144, 1}, {262150, 10}, {1, 2 * 262144 + 7}, {40, 3 * 262144},
  };
  FrameBatch batch;
  std::vector<std::uint8_t> expected;
  std::vector<std::vector<std::uint8_t>> expected_frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << ", body " << c.body);
    const auto message = pattern(c.head + c.body);
    const auto head = std::span<const std::uint8_t>(message).first(c.head);
    const auto body = std::span<const std::uint8_t>(message).subspan(c.head);

    // Each message goes into a batch of its own and into the one shared by all cases, so framing
    // and accumulation are checked apart.
    FrameBatch alone;
    alone.append_message(head, body);
    batch.append_message(head, body);
    std::vector<std::uint8_t> joined;
    const FrameList frames = split_into_frames(message);
    ASSERT_EQ(alone.frame_count(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto frame = bytes_of(frames[i].span());
      EXPECT_EQ(bytes_of(alone.frame(i)), frame);
      joined.insert(joined.end(), frame.begin(), frame.end());
      expected_frames.push_back(frame);
    }
    EXPECT_EQ(bytes_of(alone.bytes()), joined);
    expected.insert(expected.end(), joined.begin(), joined.end());
  }
  // The messages follow one another with every boundary kept.
  EXPECT_EQ(bytes_of(batch.bytes()), expected);
  // Frame indexes run on across messages, so the shared batch is compared with one flat list of
  // all frames in order.
  ASSERT_EQ(batch.frame_count(), expected_frames.size());
  for (std::size_t i = 0; i < expected_frames.size(); ++i) {
    EXPECT_EQ(bytes_of(batch.frame(i)), expected_frames[i]) << "frame " << i;
  }
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.size(), 0u);
}

TEST(Framing, ABatchTakesEncodedMessagesOrNothing) {
  pb::ServerMessage closed;
  closed.mutable_session()->mutable_closed()->set_reason(pb::SESSION_END_REASON_PROTOCOL_VIOLATION);
  FrameBatch batch;
  ASSERT_TRUE(batch.append_encoded(closed));
  const auto frames = encode_server_frames(closed);
  ASSERT_TRUE(frames);
  EXPECT_EQ(bytes_of(batch.bytes()), bytes_of((*frames)[0].span()));

  pb::ServerMessage huge;
  // The text alone is as long as the limit, so its keys and lengths are enough to push the message
  // over.
  huge.mutable_handshake()->mutable_opened()->add_features(std::string(MAX_MESSAGE_SIZE, 'x'));
  EXPECT_EQ(batch.append_encoded(huge).error(),
            (FrameError{FrameError::MessageTooLarge{huge.ByteSizeLong(), MAX_MESSAGE_SIZE}}));
  // The earlier message must survive the refused one unchanged, in both count and bytes.
  EXPECT_EQ(batch.frame_count(), 1u);
  EXPECT_EQ(bytes_of(batch.bytes()), bytes_of((*frames)[0].span()));
}

// The text is compared in full, so the field names, spacing and order of length before limit are
// all fixed by it.
TEST(Framing, ErrorsHaveADebugForm) {
  EXPECT_EQ(debug(FrameError{FrameError::FrameTooLarge{262145, 262144}}),
            "FrameTooLarge { length: 262145, limit: 262144 }");
  EXPECT_EQ(debug(FrameError{FrameError::MessageTooLarge{16777217, 16777216}}),
            "MessageTooLarge { length: 16777217, limit: 16777216 }");
}

}  // namespace
}  // namespace vorn::proto
