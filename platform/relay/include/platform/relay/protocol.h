// The relay's wire protocol: an HTTP/1.1 upgrade to kUpgradeProtocol on kRelayPath, then frames
// of type (1 byte), payload length (4 bytes, big-endian, at most kMaxFramePayload), payload.
// Shared by the relay server and the endpoint's relay client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace platform::relay {

inline constexpr std::string_view kUpgradeProtocol = "vorn-relay/1";
inline constexpr std::string_view kRelayPath = "/relay";
inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxFramePayload = 65536;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPingBytes = 8;
// What a client signs first; the relay URL it dialled and the server's nonce follow.
inline constexpr std::string_view kAuthContext = "vorn relay auth v2";

enum class FrameType : std::uint8_t {
  server_challenge = 1,  // version (1 byte), nonce (32)
  client_auth = 2,       // key (32), signature (64) over auth_message()
  server_accepted = 3,   // empty
  server_refused = 4,    // UTF-8 reason
  send_packet = 5,       // destination key (32), datagram
  recv_packet = 6,       // source key (32), datagram
  peer_gone = 7,         // key (32)
  ping = 8,              // 8 opaque bytes
  pong = 9,              // the ping's 8 bytes
};

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Key = std::array<std::uint8_t, kKeyBytes>;

// Appends one frame; the payload is the concatenation of `head` and `body`, so a key and a
// datagram need no copy of their own first. The payload must fit kMaxFramePayload.
void append_frame(std::vector<std::uint8_t>& out, FrameType type,
                  std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});

// A relay URL as the key proof names it: scheme and host lower-cased, the default port left
// out, path "/" (so "HTTPS://Relay.Example:443/x" is "https://relay.example/"); the error is
// the reason the text is not a usable http(s) URL.
tl::expected<std::string, std::string> proof_url(std::string_view url);

// The bytes a client signs to prove its key to the relay it dialled as `url` (proof_url's
// form): kAuthContext, the URL's length (2 bytes, big-endian), the URL, the nonce. Naming the
// relay keeps a relay that passes another relay's challenge on from using the answer there.
std::vector<std::uint8_t> auth_message(std::string_view url, const Nonce& nonce);

enum class FrameError {
  unknown_type,  // a type byte outside FrameType
  oversized,     // a payload length over kMaxFramePayload
};
std::string_view message(FrameError error);

struct Frame {
  FrameType type;
  std::span<const std::uint8_t> payload;  // valid until the reader is fed or advanced again
};

// Cuts a byte stream into frames. Feed it what was read; take frames until none is complete.
// A bad header is reported as soon as its 5 bytes are in, before its payload arrives.
class FrameReader {
 public:
  // Room for at least `n` more bytes; write into it, then commit what was written.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame, nothing while it is incomplete, or the stream's fault.
  tl::expected<std::optional<Frame>, FrameError> next();
  // Bytes held that no frame has taken yet.
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Payload readers; nothing when the payload has the wrong size.
struct Challenge {
  std::uint8_t version;
  Nonce nonce;
};
std::optional<Challenge> parse_challenge(std::span<const std::uint8_t> payload);
struct ClientAuth {
  Key key;
  std::array<std::uint8_t, kSignatureBytes> signature;
};
std::optional<ClientAuth> parse_client_auth(std::span<const std::uint8_t> payload);
// A keyed packet (send_packet, recv_packet): the key, then at least one byte of datagram.
struct KeyedPacket {
  Key key;
  std::span<const std::uint8_t> datagram;
};
std::optional<KeyedPacket> parse_keyed_packet(std::span<const std::uint8_t> payload);

}  // namespace platform::relay
