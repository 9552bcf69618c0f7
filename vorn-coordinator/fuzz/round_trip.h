// What every codec fuzz target checks of a value it could read: written back, the text reads
// as the same value, and writing that value again gives the same text. A failure aborts, so
// libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorn::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "round trip failed: %s\n", what);
  std::abort();
}

// `decode` gives an expected-like result; `encode` the text of a value.
template <class Decode, class Encode>
void check_round_trip(std::string_view text, Decode&& decode, Encode&& encode) {
  auto value = decode(text);
  if (!value) return;
  const std::string written = encode(*value);
  auto again = decode(written);
  if (!again) fail("the written text does not read back");
  if (!(*again == *value)) fail("the value read back differs");
  if (encode(*again) != written) fail("writing the value read back gives other text");
}

}  // namespace vorn::fuzz
