// Pkarr signed packets: the z-base-32 key text, the Ed25519 signature over the bencoded
// signable form, the DNS message (parsed with ldns) and the recency rule.
#include <array>

#include "platform/crypto/ed25519.h"
#include "vorn/server/pkarr.h"

// Last: ldns's C headers define names that would clash with the C++ library.
#include <ldns/ldns.h>

namespace vorn::server {
namespace {

// A character's position is its five-bit value: y is 0, b is 1 and 9 is 31.
constexpr std::string_view kAlphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

int alphabet_index(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The caller must supply at least eight bytes. The cast stops a byte above 127 from being
// sign-extended over the bits already gathered.
std::uint64_t read_be64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

bool dns_message_parses(std::string_view dns) {
  ldns_pkt* packet = nullptr;
  const ldns_status status =
      ldns_wire2pkt(&packet, reinterpret_cast<const std::uint8_t*>(dns.data()), dns.size());
  // Freed whatever the status, as only the verdict is wanted and the parsed packet is not kept.
  if (packet != nullptr) ldns_pkt_free(packet);
  return status == LDNS_STATUS_OK;
}

}  // namespace

// Takes bits from the high end in groups of five and pads the last group with zeros. The byte 0xFF
// gives 31, then the remaining 111 padded to 11100, which is 28, so the text is "9h". A 32-byte
// key gives 52 characters.
std::string zbase32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Reverses zbase32_encode and refuses characters outside the alphabet, capitals included. 52
// characters carry 260 bits: 32 bytes and four spare bits that must be zero. Empty text decodes to
// no bytes.
std::optional<std::vector<std::uint8_t>> zbase32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = alphabet_index(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // A whole spare character, or spare bits that are not zero, is not a canonical text.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Accepts only text that decodes to 32 bytes, names a valid curve point and encodes back to the
// same text, so a key has one accepted spelling.
std::optional<PkarrPublicKey> PkarrPublicKey::parse(std::string_view text) {
  auto bytes = zbase32_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!platform::crypto::is_ed25519_point(key)) return std::nullopt;
  PkarrPublicKey parsed(key);
  if (parsed.to_text() != text) return std::nullopt;
  return parsed;
}

// Rebuilds the exact bytes that were signed. Timestamp 5 with the three bytes abc gives
// "3:seqi5e1:v3:abc"; a change of even one character here makes signatures fail.
std::string SignedPacket::signable(std::uint64_t timestamp, std::string_view dns) {
  std::string out =
      "3:seqi" + std::to_string(timestamp) + "e1:v" + std::to_string(dns.size()) + ":";
  out.append(dns);
  return out;
}

// The payload is the signature, an eight-byte timestamp with the high byte first, then the DNS
// message. The length test comes first because the slices and read_be64 rely on it.
tl::expected<SignedPacket, std::string> SignedPacket::from_relay_payload(const PkarrPublicKey& key,
                                                                         std::string_view payload) {
  if (payload.size() < kPkarrSignatureSize + 8)
    return tl::unexpected(std::string("packet too short"));
  if (payload.size() > kPkarrMaxPayload) return tl::unexpected(std::string("packet too large"));
  const std::string_view dns = payload.substr(kPkarrSignatureSize + 8);
  const std::uint64_t timestamp = read_be64(payload.substr(kPkarrSignatureSize));
  if (!dns_message_parses(dns)) return tl::unexpected(std::string("invalid DNS message"));
  const std::string message = signable(timestamp, dns);
  std::array<std::uint8_t, 64> signature{};
  std::copy_n(payload.begin(), 64, signature.begin());
  if (!platform::crypto::ed25519_verify(
          key.bytes(),
          std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
          signature)) {
    return tl::unexpected(std::string("invalid signature"));
  }
  // The whole payload is kept as received, so the timestamp is read from the same bytes that were
  // verified.
  return SignedPacket(key, std::string(payload));
}

std::uint64_t SignedPacket::timestamp() const {
  return read_be64(std::string_view(payload_).substr(kPkarrSignatureSize));
}

// The higher timestamp wins, and on a tie the DNS bytes that sort later. The outcome does not
// depend on arrival order, and a packet is never more recent than an identical one.
bool SignedPacket::more_recent_than(const SignedPacket& other) const {
  if (timestamp() != other.timestamp()) return timestamp() > other.timestamp();
  return dns() > other.dns();
}

}  // namespace vorn::server
