// Framing of messages on a control stream: a 4-byte big-endian header (continuation flag in
// bit 31, payload length in bits 0..30) followed by the payload. A message of up to 16 MiB
// is cut into frames of at most 256 KiB. Every frame and message buffer here wipes itself
// before its memory is released. Functions are synchronous and work on values owned by one
// connection; nothing is shared or locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/crypto/secure.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vorn::proto {

inline constexpr std::uint32_t MORE_FRAMES = 0x80000000u;
inline constexpr std::uint32_t LENGTH_MASK = 0x7FFFFFFFu;
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD = 262144;
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 16777216;
inline constexpr std::size_t FRAME_HEADER_SIZE = 4;

// The framing error. It has no text of its own: the connection maps each variant to its own
// outcome.
struct FrameError {
  struct FrameTooLarge {
    std::uint64_t length;
    std::uint64_t limit;
    friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
  };
  struct MessageTooLarge {
    std::uint64_t length;
    std::uint64_t limit;
    friend bool operator==(const MessageTooLarge&, const MessageTooLarge&) = default;
  };
  // The encoder's own failure: bytes it needed and bytes that were left.
  struct Encode {
    std::uint64_t required;
    std::uint64_t remaining;
    friend bool operator==(const Encode&, const Encode&) = default;
  };

  std::variant<FrameTooLarge, MessageTooLarge, Encode> value;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Debug form, e.g. "FrameTooLarge { length: 262145, limit: 262144 }".
std::string debug(const FrameError& error);

// One frame: the 4 header bytes followed by the payload, capacity exactly 4 + payload.
using Frame = platform::crypto::SecureBytes;
using FrameList = std::vector<Frame>;

struct FrameHeader {
  std::uint32_t length;
  bool more;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Reads a header. A length above MAX_FRAME_PAYLOAD is refused here, so the reader never
// allocates for it.
tl::expected<FrameHeader, FrameError> decode_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_SIZE> header);
std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(FrameHeader header);

// How many frames a message of this length takes: max(1, ceil(length / MAX_FRAME_PAYLOAD)).
std::size_t frame_count(std::size_t message_length);

// Cuts an encoded message into frames. The caller guarantees message.size() <=
// MAX_MESSAGE_SIZE; the list has max(1, ceil(size / MAX_FRAME_PAYLOAD)) entries.
FrameList split_into_frames(std::span<const std::uint8_t> message);

// Encodes one message at its exact length and frames it. Fails with MessageTooLarge before
// anything is allocated, or with Encode when the encoder fails.
tl::expected<FrameList, FrameError> encode_server_frames(
    const google::protobuf::MessageLite& message);

// The frames of several messages laid end to end in one wiping buffer, so a writer can hand
// them to its stream in one write. The frame boundaries are kept for a writer that has to go
// frame by frame. Owned by one writer; not shared.
class FrameBatch {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return frame_ends_.empty(); }
  std::size_t frame_count() const { return frame_ends_.size(); }
  // The header and payload of one frame, in order.
  std::span<const std::uint8_t> frame(std::size_t index) const;

  // Frames one message given as `head` followed by `body`, either possibly empty, exactly as
  // split_into_frames frames their concatenation, without building it. The caller guarantees
  // head.size() + body.size() <= MAX_MESSAGE_SIZE.
  void append_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // Encodes one message at its exact length and frames it, as encode_server_frames does; on
  // an error nothing is added.
  tl::expected<void, FrameError> append_encoded(const google::protobuf::MessageLite& message);

  // Wipes the bytes and keeps the storage for the next batch.
  void clear() noexcept;

 private:
  platform::crypto::SecureBytes bytes_;
  std::vector<std::size_t> frame_ends_;
};

// The capacity `buffer` needs to take a frame of `length` more bytes: its own when that
// suffices, else doubled, never past the largest message. FrameTooLarge or MessageTooLarge
// when the frame or the message would be too large. push_frame grows by this rule, and so does
// a reader that receives straight into the buffer.
tl::expected<std::size_t, FrameError> reassembly_capacity(
    const platform::crypto::SecureBytes& buffer, std::uint64_t length);

// Adds one received frame to the reassembly buffer. Returns std::nullopt while more frames
// are needed, the complete message (leaving `buffer` empty) on the last frame, or an error,
// in which case `buffer` is untouched.
tl::expected<std::optional<platform::crypto::SecureBytes>, FrameError> push_frame(
    platform::crypto::SecureBytes& buffer, bool more, std::span<const std::uint8_t> payload);

}  // namespace vorn::proto
