/*
 * Cuts encoded messages into length-prefixed frames and joins received payloads back into
 * messages. A frame is a big-endian 32-bit word, holding the payload length and a more-frames
 * flag, followed by the payload. On the sending side encode_exact applies the message limit before
 * it serializes, and for_each_frame decides the cuts for both the frame list and FrameBatch, so
 * the two frame a message alike. On the receiving side decode_frame_header checks a header, and
 * push_frame collects payloads in a buffer the caller keeps between calls until a frame comes
 * without the flag.
 */
#include "vorn/proto/wire.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <string>

namespace vorn::proto {

using platform::crypto::SecureBytes;

std::string debug(const FrameError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The last branch takes whatever is not named here, so a new alternative without
        // `required` and `remaining` stops the build.
        if constexpr (std::is_same_v<T, FrameError::FrameTooLarge>) {
          return "FrameTooLarge { length: " + std::to_string(e.length) +
                 ", limit: " + std::to_string(e.limit) + " }";
        } else if constexpr (std::is_same_v<T, FrameError::MessageTooLarge>) {
          return "MessageTooLarge { length: " + std::to_string(e.length) +
                 ", limit: " + std::to_string(e.limit) + " }";
        } else {
          return "Encode { required: " + std::to_string(e.required) +
                 ", remaining: " + std::to_string(e.remaining) + " }";
        }
      },
      error.value);
}

tl::expected<FrameHeader, FrameError> decode_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_SIZE> header) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would run
  // into the sign bit. Bytes 00 01 00 02 give 0x00010002.
  std::uint32_t word = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                       (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  std::uint32_t length = word & LENGTH_MASK;
  // Judged from the header alone, so a caller can refuse the frame before making room for its
  // payload.
  if (length > MAX_FRAME_PAYLOAD) {
    return tl::unexpected(FrameError{FrameError::FrameTooLarge{length, MAX_FRAME_PAYLOAD}});
  }
  return FrameHeader{length, (word & MORE_FRAMES) != 0};
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(FrameHeader header) {
  // The mask keeps a too-large length from spilling into the flag, but cuts it silently, so
  // callers pass at most MAX_FRAME_PAYLOAD.
  std::uint32_t word = (header.length & LENGTH_MASK) | (header.more ? MORE_FRAMES : 0u);
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

namespace {

// Calls cut(start, n, more) for each frame of a message of `len` bytes, in order: frames of
// MAX_FRAME_PAYLOAD bytes, the last one shorter, and one empty frame for an empty message.
template <class Cut>
void for_each_frame(std::size_t len, Cut&& cut) {
  const std::size_t count = frame_count(len);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * MAX_FRAME_PAYLOAD;
    const std::size_t end = std::min<std::size_t>(start + MAX_FRAME_PAYLOAD, len);
    // The cast loses nothing, as a frame holds at most MAX_FRAME_PAYLOAD bytes. `more` is false
    // just for the last frame.
    cut(start, static_cast<std::uint32_t>(end - start), i + 1 < count);
  }
}

// The message at its exact encoded length, in a buffer that wipes itself.
tl::expected<SecureBytes, FrameError> encode_exact(const google::protobuf::MessageLite& message) {
  // Also caches the sizes that the serializer below relies on, so it must run first and the
  // message must not change in between.
  const std::size_t length = message.ByteSizeLong();
  if (length > MAX_MESSAGE_SIZE) {
    return tl::unexpected(FrameError{FrameError::MessageTooLarge{length, MAX_MESSAGE_SIZE}});
  }
  SecureBytes encoded;
  // The serializer writes through a raw pointer, so the buffer must have its full size by now.
  encoded.resize(length);
  std::uint8_t* end = message.SerializeWithCachedSizesToArray(encoded.data());
  const auto written = static_cast<std::size_t>(end - encoded.data());
  // Writing 7 of 10 bytes reports 3 remaining; an overrun reports 0, since the unsigned
  // subtraction would wrap.
  if (written != length) {
    // `encoded` wipes itself on the way out.
    return tl::unexpected(
        FrameError{FrameError::Encode{length, written > length ? 0 : length - written}});
  }
  return encoded;
}

}  // namespace

std::size_t frame_count(std::size_t message_length) {
  // Rounds up: MAX_FRAME_PAYLOAD bytes need one frame and one byte more needs two, so an exact
  // multiple gets no empty frame at its end.
  return message_length == 0 ? 1 : (message_length + MAX_FRAME_PAYLOAD - 1) / MAX_FRAME_PAYLOAD;
}

FrameList split_into_frames(std::span<const std::uint8_t> message) {
  FrameList frames;
  frames.reserve(frame_count(message.size()));
  for_each_frame(message.size(), [&](std::size_t start, std::uint32_t n, bool more) {
    Frame frame;
    frame.reserve(FRAME_HEADER_SIZE + n);
    frame.append(encode_frame_header(FrameHeader{n, more}));
    frame.append(message.subspan(start, n));
    frames.push_back(std::move(frame));
  });
  return frames;
}

tl::expected<FrameList, FrameError> encode_server_frames(
    const google::protobuf::MessageLite& message) {
  auto encoded = encode_exact(message);
  if (!encoded) return tl::unexpected(encoded.error());
  return split_into_frames(encoded->span());
}

// frame_ends_ holds the offset just past each frame, header included: with ends 10 and 25, frame 1
// is the 15 bytes from 10. The index must name an existing frame, and the view lasts until the
// batch next changes.
std::span<const std::uint8_t> FrameBatch::frame(std::size_t index) const {
  const std::size_t start = index == 0 ? 0 : frame_ends_[index - 1];
  return bytes_.span().subspan(start, frame_ends_[index] - start);
}

// Frames the two parts as if they were joined, without building the joined message first. Neither
// may point into this batch, whose bytes can move on growth.
void FrameBatch::append_message(std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body) {
  const std::size_t len = head.size() + body.size();
  const std::size_t count = proto::frame_count(len);
  // Doubling, so a batch of many small messages does not move its bytes on every message.
  const std::size_t needed = bytes_.size() + len + count * FRAME_HEADER_SIZE;
  if (needed > bytes_.capacity()) bytes_.reserve(std::max(needed, bytes_.capacity() * 2));
  for_each_frame(len, [&](std::size_t start, std::uint32_t n, bool more) {
    bytes_.append(encode_frame_header(FrameHeader{n, more}));
    // The part of [start, start + n) that lies in `head`, then the part that lies in `body`.
    const std::size_t end = start + n;
    // With a 5-byte head, the range [0, 9) takes all of it and body bytes 0 to 3; the range [9,
    // 12) skips the head and takes body bytes 4 to 6.
    if (start < head.size()) {
      const std::size_t in_head = std::min(end, head.size()) - start;
      bytes_.append(head.subspan(start, in_head));
    }
    if (end > head.size()) {
      const std::size_t from = std::max(start, head.size()) - head.size();
      bytes_.append(body.subspan(from, end - head.size() - from));
    }
    frame_ends_.push_back(bytes_.size());
  });
}

tl::expected<void, FrameError> FrameBatch::append_encoded(
    const google::protobuf::MessageLite& message) {
  auto encoded = encode_exact(message);
  // Nothing has been appended yet, so a failed message leaves the batch as it was.
  if (!encoded) return tl::unexpected(encoded.error());
  append_message({}, encoded->span());
  return {};
}

void FrameBatch::clear() noexcept {
  bytes_.clear();
  frame_ends_.clear();
}

// Works out the capacity needed to take `length` more bytes, leaving the buffer alone.
tl::expected<std::size_t, FrameError> reassembly_capacity(const SecureBytes& buffer,
                                                          std::uint64_t length) {
  if (length > MAX_FRAME_PAYLOAD) {
    return tl::unexpected(FrameError{FrameError::FrameTooLarge{length, MAX_FRAME_PAYLOAD}});
  }
  const std::uint64_t total = std::uint64_t{buffer.size()} + length;
  if (total > MAX_MESSAGE_SIZE) {
    return tl::unexpected(FrameError{FrameError::MessageTooLarge{total, MAX_MESSAGE_SIZE}});
  }
  // With 90 bytes held in a capacity of 100, 20 more make 110 and ask for 200.
  if (total <= buffer.capacity()) return buffer.capacity();
  // Doubling, but never past the largest message.
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(total, std::uint64_t{buffer.capacity()} * 2), MAX_MESSAGE_SIZE));
}

// Returns an empty optional while frames are still to come, and the whole message after the last.
// On an error the buffer keeps what it had. An empty last payload still completes the message.
tl::expected<std::optional<SecureBytes>, FrameError> push_frame(
    SecureBytes& buffer, bool more, std::span<const std::uint8_t> payload) {
  auto capacity = reassembly_capacity(buffer, payload.size());
  if (!capacity) return tl::unexpected(capacity.error());
  // The old storage is wiped on the move.
  if (*capacity > buffer.capacity()) buffer.reserve(*capacity);
  buffer.append(payload);
  if (more) return std::optional<SecureBytes>{};
  SecureBytes message = std::move(buffer);
  return std::optional<SecureBytes>{std::move(message)};
}

}  // namespace vorn::proto
