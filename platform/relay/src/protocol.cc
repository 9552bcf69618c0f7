/*
 * Encodes and decodes the relay's wire format: a one-byte type, a four-byte big-endian payload
 * length, then the payload. append_frame writes frames, while FrameReader takes raw bytes through
 * prepare and commit (or append) and gives back whole frames from next, whose payloads the parse
 * functions then split into fixed-size fields. Frames and keyed packets are views into the
 * reader's buffer, so they must be used up before more bytes are taken in. proof_url and
 * auth_message build the exact text and bytes that relay authentication works on.
 */
#include "platform/relay/protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/url/url.h"

namespace platform::relay {

// Joins head and body into one payload, so a caller can put a prefix before its data without
// copying both together first. Neither span may point into out, because the resize can reallocate
// it.
void append_frame(std::vector<std::uint8_t>& out, FrameType type,
                  std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t len = head.size() + body.size();
  const std::size_t at = out.size();
  out.resize(at + kFrameHeader + len);
  std::uint8_t* p = out.data() + at;
  p[0] = static_cast<std::uint8_t>(type);
  // A payload of 300 bytes (0x12c) has its length written as 00 00 01 2c.
  p[1] = static_cast<std::uint8_t>(len >> 24);
  p[2] = static_cast<std::uint8_t>(len >> 16);
  p[3] = static_cast<std::uint8_t>(len >> 8);
  p[4] = static_cast<std::uint8_t>(len);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(p + kFrameHeader, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + kFrameHeader + head.size(), body.data(), body.size());
}

tl::expected<std::string, std::string> proof_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  std::string text = "relay URL ";
  if (!parsed) {
    text.append(url).append(": ").append(url::message(parsed.error()));
    return tl::unexpected(std::move(text));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return tl::unexpected(text.append(parsed->text()).append(" is not http(s)"));
  }
  if (parsed->host().empty()) {
    return tl::unexpected(text.append(parsed->text()).append(" has no host"));
  }
  // From here text is the result: the assignment drops the error prefix, and path and query are
  // left out, so two URLs that differ only there give the same string.
  text = parsed->scheme();
  text.append("://").append(parsed->host());
  if (parsed->port()) text.append(":").append(std::to_string(*parsed->port()));
  text.push_back('/');
  return text;
}

// The length before the URL fixes where it ends and the nonce begins, so two different pairs
// cannot give the same bytes. A URL of 300 bytes gets the length bytes 01 2c.
std::vector<std::uint8_t> auth_message(std::string_view url, const Nonce& nonce) {
  // The length takes two bytes; no URL a host can be reached under comes near it.
  url = url.substr(0, 0xffff);
  std::vector<std::uint8_t> message;
  message.reserve(kAuthContext.size() + 2 + url.size() + nonce.size());
  message.insert(message.end(), kAuthContext.begin(), kAuthContext.end());
  message.push_back(static_cast<std::uint8_t>(url.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(url.size()));
  message.insert(message.end(), url.begin(), url.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return message;
}

std::string_view message(FrameError error) {
  switch (error) {
    case FrameError::unknown_type:
      return "unknown relay frame type";
    case FrameError::oversized:
      return "relay frame over the size limit";
  }
  return "bad relay frame";
}

// Gives n writable bytes after the unread range [start_, end_); commit then says how many were
// filled. With 100 bytes of buffer, start_ 60, end_ 90 and n 40, only 10 are free, so the 30
// unread bytes move to the front and 70 are free without growing.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < n) {
    // Move the unread tail to the front before growing, so the buffer stays near one frame.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return {buf_.data() + end_, n};
}

// The count may be smaller than what was prepared, as after a short read; the clamp keeps end_
// inside the buffer.
void FrameReader::commit(std::size_t n) { end_ = std::min(buf_.size(), end_ + n); }

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// An empty optional means more bytes are needed. An error leaves start_ where it was, so calling
// again meets the same bad header.
tl::expected<std::optional<Frame>, FrameError> FrameReader::next() {
  const std::size_t have = end_ - start_;
  if (have < kFrameHeader) return std::optional<Frame>{};
  const std::uint8_t* p = buf_.data() + start_;
  // The range test accepts each value between the two ends, so it relies on the enumerators
  // leaving no gaps.
  if (p[0] < static_cast<std::uint8_t>(FrameType::server_challenge) ||
      p[0] > static_cast<std::uint8_t>(FrameType::pong)) {
    return tl::unexpected(FrameError::unknown_type);
  }
  // Widening before the shift keeps a top byte of 0x80 or more from overflowing int.
  const std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                          (std::size_t{p[3]} << 8) | std::size_t{p[4]};
  // Tested before waiting for the payload, so a huge announced length is refused from its header
  // alone instead of making the buffer grow.
  if (len > kMaxFramePayload) return tl::unexpected(FrameError::oversized);
  if (have < kFrameHeader + len) return std::optional<Frame>{};
  Frame frame{static_cast<FrameType>(p[0]), {p + kFrameHeader, len}};
  // Only the index moves; the bytes stay in place, which keeps the returned payload view valid for
  // now.
  start_ += kFrameHeader + len;
  return std::optional<Frame>{frame};
}

std::optional<Challenge> parse_challenge(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1 + kNonceBytes) return std::nullopt;
  Challenge challenge{payload[0], {}};
  std::memcpy(challenge.nonce.data(), payload.data() + 1, kNonceBytes);
  return challenge;
}

std::optional<ClientAuth> parse_client_auth(std::span<const std::uint8_t> payload) {
  if (payload.size() != kKeyBytes + kSignatureBytes) return std::nullopt;
  ClientAuth auth{};
  std::memcpy(auth.key.data(), payload.data(), kKeyBytes);
  std::memcpy(auth.signature.data(), payload.data() + kKeyBytes, kSignatureBytes);
  return auth;
}

// The key is copied but the datagram stays a view into payload. A payload of just a key is
// refused, so the datagram is never empty.
std::optional<KeyedPacket> parse_keyed_packet(std::span<const std::uint8_t> payload) {
  if (payload.size() <= kKeyBytes) return std::nullopt;
  KeyedPacket packet{};
  std::memcpy(packet.key.data(), payload.data(), kKeyBytes);
  packet.datagram = payload.subspan(kKeyBytes);
  return packet;
}

}  // namespace platform::relay
