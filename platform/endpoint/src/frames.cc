/*
 * Walks a decrypted packet payload frame by frame and reports each STOP_SENDING it reaches. QUIC
 * frames carry no common length field, so every frame in front has to be parsed exactly to find
 * where the next begins. A bounds-checked cursor does the reading, and the first short read or
 * unknown type ends the scan; frames reported before that stand.
 */
#include "frames.h"

#include <optional>

namespace platform::endpoint::detail {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool empty() const { return pos_ >= b_.size(); }
  std::optional<std::uint64_t> varint() {
    if (pos_ >= b_.size()) return std::nullopt;
    // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. Bytes 0x40 0x19 have
    // 01 on top, so two bytes are read and the value is 25.
    const std::size_t len = std::size_t{1} << (b_[pos_] >> 6);
    if (b_.size() - pos_ < len) return std::nullopt;
    std::uint64_t v = b_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += len;
    return v;
  }
  bool skip(std::uint64_t n) {
    // `pos_` never passes the end, so the subtraction cannot wrap however large a length the
    // packet claims.
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool skip_varints(int n) {
    for (int i = 0; i < n; ++i) {
      if (!varint()) return false;
    }
    return true;
  }
  std::size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

void scan_stop_sending(std::span<const std::uint8_t> payload,
                       const std::function<void(std::int64_t, std::uint64_t)>& found) {
  Reader r(payload);
  while (!r.empty()) {
    auto type = r.varint();
    if (!type) return;
    const std::uint64_t t = *type;
    bool ok = true;
    if (t == 0x00 || t == 0x01 || t == 0x1e) {
      // PADDING, PING, HANDSHAKE_DONE
    } else if (t == 0x02 || t == 0x03) {  // ACK
      ok = r.varint() && r.varint();
      auto ranges = ok ? r.varint() : std::nullopt;
      ok = ranges && r.varint();
      // The count comes from the packet, but each round consumes bytes or fails, so the payload's
      // size bounds the loop.
      for (std::uint64_t i = 0; ok && ranges && i < *ranges; ++i) ok = r.skip_varints(2);
      if (ok && t == 0x03) ok = r.skip_varints(3);
    } else if (t == 0x04) {  // RESET_STREAM
      ok = r.skip_varints(3);
    } else if (t == 0x05) {  // STOP_SENDING
      auto id = r.varint();
      auto code = id ? r.varint() : std::nullopt;
      if (!code) return;
      found(static_cast<std::int64_t>(*id), *code);
    } else if (t == 0x06) {  // CRYPTO
      auto len = r.varint() ? r.varint() : std::nullopt;
      ok = len && r.skip(*len);
    } else if (t == 0x07) {  // NEW_TOKEN
      auto len = r.varint();
      ok = len && r.skip(*len);
    } else if (t >= 0x08 && t <= 0x0f) {  // STREAM
      ok = r.varint().has_value();
      // The type's low bits say which fields follow: 0x04 an offset, 0x02 a length. The FIN bit,
      // 0x01, adds no bytes.
      if (ok && (t & 0x04)) ok = r.varint().has_value();
      if (ok && (t & 0x02)) {
        auto len = r.varint();
        ok = len && r.skip(*len);
      } else if (ok) {
        return;  // runs to the end of the packet
      }
    } else if (t == 0x10 || t == 0x12 || t == 0x13 || t == 0x14 || t == 0x16 || t == 0x17 ||
               t == 0x19) {
      ok = r.skip_varints(1);
    } else if (t == 0x11 || t == 0x15) {
      ok = r.skip_varints(2);
    } else if (t == 0x18) {  // NEW_CONNECTION_ID
      ok = r.skip_varints(2) && r.remaining() >= 1;
      if (ok) {
        auto len = r.varint();  // one byte, below 64: reads as a 1-byte varint
        // The 16 bytes after the id are the stateless reset token: an 8-byte id skips 24.
        ok = len && r.skip(*len + 16);
      }
    } else if (t == 0x1a || t == 0x1b) {  // PATH_CHALLENGE, PATH_RESPONSE
      ok = r.skip(8);
    } else if (t == 0x1c || t == 0x1d) {  // CONNECTION_CLOSE
      // Only 0x1c names the offending frame type after its error code; both end in a
      // length-prefixed reason.
      ok = r.skip_varints(t == 0x1c ? 2 : 1);
      auto len = ok ? r.varint() : std::nullopt;
      ok = len && r.skip(*len);
    } else if (t == 0x30) {  // DATAGRAM without length
      return;
    } else if (t == 0x31) {
      auto len = r.varint();
      ok = len && r.skip(*len);
    } else {
      return;
    }
    if (!ok) return;
  }
}

}  // namespace platform::endpoint::detail
