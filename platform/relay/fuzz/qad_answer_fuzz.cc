// Fuzzes the address discovery answer as a client reads it from the server's stream. An answer
// is taken only at its exact length for its family, says the address and port its bytes hold,
// and encodes back to the same bytes (an IPv4-mapped address to its IPv4 form); anything else
// is refused as malformed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "qad_quic.h"

namespace {

namespace qad = platform::relay::qad;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "address discovery answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto seen = qad::decode_answer(bytes);
  if (!seen) {
    if (!seen.error().starts_with("malformed address discovery answer")) {
      fail("a refusal that does not say the answer is malformed");
    }
    return 0;
  }
  if (size > qad::kMaxAnswer) fail("an answer longer than any answer was taken");
  const auto address = seen->address();
  const std::size_t address_len = data[0] == 4 ? 4 : 16;
  if (size != 1 + address_len + 2 || address.is_v4() != (data[0] == 4)) {
    fail("an answer was taken at the wrong length or family");
  }
  const std::uint16_t port = static_cast<std::uint16_t>(data[size - 2] << 8 | data[size - 1]);
  if (seen->port() != port) fail("the port is not the one the answer holds");
  std::vector<std::uint8_t> held(data + 1, data + 1 + address_len);
  std::vector<std::uint8_t> read;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    read.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    read.assign(b.begin(), b.end());
  }
  if (read != held) fail("the address is not the one the answer holds");

  const auto again = qad::encode_answer(*seen);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    if (again.size() != 7 || again[0] != 4 ||
        !std::equal(again.begin() + 1, again.begin() + 5, held.begin() + 12)) {
      fail("an IPv4-mapped address does not encode as its IPv4 form");
    }
  } else if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) {
    fail("the answer does not encode back to its bytes");
  }
  return 0;
}
