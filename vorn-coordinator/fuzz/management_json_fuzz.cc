// Fuzzes the frame bodies of the management socket: the input is read as the server reads a
// request (a Command) and as the admin client reads a reply (an AdminReply).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.h"
#include "vorn/coordinator/management.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace coordinator = vorn::coordinator;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vorn::fuzz::check_round_trip(
      body, [](std::string_view text) { return coordinator::decode_command(text); },
      [](const coordinator::Command& command) { return coordinator::encode_command(command); });
  vorn::fuzz::check_round_trip(
      body, [](std::string_view text) { return coordinator::decode_admin_reply(text); },
      [](const coordinator::AdminReply& reply) { return coordinator::encode_admin_reply(reply); });
  return 0;
}
