// Fuzzes what a Pkarr client controls: the key text of the path and the PUT body. The first
// byte picks what the rest is: a relay payload as sent (its signature almost never holds, but
// its DNS message is read first), a timestamp and DNS message that the target signs itself so
// the reader's whole path is reached, or a key text. A signed payload is taken exactly when
// its DNS message reads, and then keeps its bytes; a key is taken only in its canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/ed25519.h"
#include "vorn/server/pkarr.h"

namespace {

using vorn::server::PkarrPublicKey;
using vorn::server::SignedPacket;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pkarr packet: %s\n", what);
  std::abort();
}

const platform::crypto::Ed25519KeyPair& signer() {
  static const auto pair = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return platform::crypto::Ed25519KeyPair::from_seed(seed);
  }();
  return pair;
}

std::string signed_payload(std::uint64_t timestamp, std::string_view dns) {
  const std::string message = SignedPacket::signable(timestamp, dns);
  const auto signature = signer().sign(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  }
  out.append(dns);
  return out;
}

void as_sent(std::string_view payload) {
  const PkarrPublicKey key(signer().public_key());
  auto packet = SignedPacket::from_relay_payload(key, payload);
  if (packet && packet->relay_payload() != payload) fail("a payload was not kept as sent");
}

void as_signed(std::string_view input) {
  if (input.size() < 8) return;
  std::uint64_t timestamp = 0;
  for (std::size_t i = 0; i < 8; ++i) timestamp = timestamp << 8 | std::uint8_t(input[i]);
  const std::string_view dns = input.substr(8);
  const std::string payload = signed_payload(timestamp, dns);
  const PkarrPublicKey key(signer().public_key());
  auto packet = SignedPacket::from_relay_payload(key, payload);
  if (!packet) {
    if (dns.size() > vorn::server::kPkarrMaxDnsBytes) return;
    if (packet.error() != "invalid DNS message") fail("a well signed payload refused otherwise");
    return;
  }
  if (dns.size() > vorn::server::kPkarrMaxDnsBytes) fail("a DNS message over the limit was taken");
  if (packet->relay_payload() != payload || packet->dns() != dns ||
      packet->timestamp() != timestamp || !(packet->key() == key)) {
    fail("a packet does not hold what was signed");
  }
  if (packet->more_recent_than(*packet)) fail("a packet is more recent than itself");
  // Any other key refuses it.
  auto other = signer().public_key();
  other[0] ^= 1;
  if (platform::crypto::is_ed25519_point(other) &&
      SignedPacket::from_relay_payload(PkarrPublicKey(other), payload)) {
    fail("a packet was taken under a key that did not sign it");
  }
}

void as_key(std::string_view text) {
  if (auto bytes = vorn::server::zbase32_decode(text)) {
    if (vorn::server::zbase32_encode(*bytes) != text) fail("a z-base-32 text is not canonical");
  }
  if (auto key = PkarrPublicKey::parse(text)) {
    if (key->to_text() != text) fail("a key was taken in a text not its own");
    if (!platform::crypto::is_ed25519_point(key->bytes())) fail("a key that is no point");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      as_sent(rest);
      break;
    case 1:
      as_signed(rest);
      break;
    default:
      as_key(rest);
      break;
  }
  return 0;
}
