// Fuzzes what a relay peer controls on the byte stream after the upgrade: the input arrives in
// reads of varying size, through both ways a reader is fed, and is cut into frames whose
// payloads go through every payload reader. Whatever the bytes, the frames taken re-encode to
// exactly the bytes consumed, a fault is reported exactly when a header is bad, and what is
// left over is an incomplete frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/relay/protocol.h"

namespace {

namespace relay = platform::relay;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay frames: %s\n", what);
  std::abort();
}

// The header's fault as the protocol defines it, read independently of the reader.
bool bad_header(const std::uint8_t* p) {
  const std::size_t len = std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 |
                          std::size_t{p[3]} << 8 | std::size_t{p[4]};
  return p[0] < static_cast<std::uint8_t>(relay::FrameType::server_challenge) ||
         p[0] > static_cast<std::uint8_t>(relay::FrameType::pong) || len > relay::kMaxFramePayload;
}

void check_payload(relay::FrameType type, std::span<const std::uint8_t> payload) {
  if (auto challenge = relay::parse_challenge(payload)) {
    if (payload.size() != 1 + relay::kNonceBytes || challenge->version != payload[0] ||
        std::memcmp(challenge->nonce.data(), payload.data() + 1, relay::kNonceBytes) != 0) {
      fail("a challenge read wrong");
    }
  } else if (payload.size() == 1 + relay::kNonceBytes) {
    fail("a challenge of the right size was refused");
  }
  if (auto auth = relay::parse_client_auth(payload)) {
    if (payload.size() != relay::kKeyBytes + relay::kSignatureBytes ||
        std::memcmp(auth->key.data(), payload.data(), relay::kKeyBytes) != 0 ||
        std::memcmp(auth->signature.data(), payload.data() + relay::kKeyBytes,
                    relay::kSignatureBytes) != 0) {
      fail("a key proof read wrong");
    }
  } else if (payload.size() == relay::kKeyBytes + relay::kSignatureBytes) {
    fail("a key proof of the right size was refused");
  }
  auto packet = relay::parse_keyed_packet(payload);
  if (packet.has_value() != (payload.size() > relay::kKeyBytes)) {
    fail("a keyed packet was taken or refused by the wrong size");
  }
  if (packet && (std::memcmp(packet->key.data(), payload.data(), relay::kKeyBytes) != 0 ||
                 packet->datagram.data() != payload.data() + relay::kKeyBytes ||
                 packet->datagram.size() != payload.size() - relay::kKeyBytes)) {
    fail("a keyed packet read wrong");
  }
  (void)type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte shapes the reads: their sizes, and whether they go through prepare/commit
  // (as a socket read does, with room for a whole frame) or append.
  const std::uint8_t shape = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  relay::FrameReader reader;
  std::vector<std::uint8_t> reencoded;
  std::size_t fed = 0;
  std::size_t read_number = 0;
  for (;;) {
    auto frame = reader.next();
    const std::size_t consumed = reencoded.size();
    if (!frame) {
      if (fed - consumed < relay::kFrameHeader || !bad_header(input.data() + consumed)) {
        fail("a fault was reported for a good header");
      }
      (void)relay::message(frame.error());
      break;
    }
    if (*frame) {
      const relay::Frame& f = **frame;
      if (f.payload.size() > relay::kMaxFramePayload) fail("a payload over the limit was taken");
      check_payload(f.type, f.payload);
      relay::append_frame(reencoded, f.type, f.payload);
      if (reencoded.size() > fed ||
          std::memcmp(reencoded.data() + consumed, input.data() + consumed,
                      reencoded.size() - consumed) != 0) {
        fail("a frame does not re-encode to the bytes it came from");
      }
      continue;
    }
    // Nothing complete: what is held must be the start of one frame with a good header.
    if (reader.buffered() != fed - consumed) fail("the reader lost or invented bytes");
    if (fed - consumed >= relay::kFrameHeader) {
      const std::uint8_t* p = input.data() + consumed;
      const std::size_t len = std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 |
                              std::size_t{p[3]} << 8 | std::size_t{p[4]};
      if (bad_header(p)) fail("a bad header was not reported");
      if (fed - consumed >= relay::kFrameHeader + len) fail("a whole frame was not taken");
    }
    if (fed == input.size()) break;
    // Short reads split headers; long ones (high bit set) bring whole frames at once.
    const std::size_t span = (shape & 0x80) ? 4093 : 97;
    const std::size_t step = 1 + (static_cast<std::size_t>(shape) * 31 + read_number * 7) % span;
    const std::size_t n = std::min(step, input.size() - fed);
    if ((shape >> (read_number % 8)) & 1) {
      auto room = reader.prepare(relay::kFrameHeader + relay::kMaxFramePayload);
      std::memcpy(room.data(), input.data() + fed, n);
      reader.commit(n);
    } else {
      reader.append(input.subspan(fed, n));
    }
    fed += n;
    ++read_number;
  }
  return 0;
}
