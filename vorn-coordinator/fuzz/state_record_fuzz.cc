// Fuzzes the state database's one record: the input is read as the stored value is at start-up,
// then checked against its own coordinator key as opening the database does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crypto/hex.h"
#include "round_trip.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace coordinator = vorn::coordinator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::fuzz::check_round_trip(
      text, [](std::string_view t) { return coordinator::decode_state(t); },
      [](const coordinator::State& state) { return coordinator::encode_state(state); });

  auto state = coordinator::decode_state(text);
  if (!state) return 0;
  auto key = platform::crypto::from_hex_exact<32>(state->coordinator);
  if (key) (void)coordinator::is_compatible(*state, *key);
  return 0;
}
