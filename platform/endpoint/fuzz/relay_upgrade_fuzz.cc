// Fuzzes what a relay sends an endpoint before the key proof: the answer to the upgrade request,
// arriving in reads of varying size, then the first frame read as the relay's challenge. An
// answer is taken only once its head is whole, only as a 101 that names the relay protocol,
// and the frames start right after the head; a head past its bound is refused.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/relay/protocol.h"
#include "relay.h"

namespace {

namespace relay = platform::relay;
using platform::endpoint::detail::read_upgrade_response;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay upgrade: %s\n", what);
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Reads of at most 4096 bytes, as the client makes them.
  std::string received;
  std::size_t fed = 0;
  std::size_t frames_at = 0;
  for (std::size_t read_number = 0;; ++read_number) {
    auto answer = read_upgrade_response(received);
    const std::size_t end = received.find("\r\n\r\n");
    if (!answer) {
      if (answer.error().empty()) fail("a refusal without a reason");
      if (end == std::string::npos && received.size() <= 16 * 1024) {
        fail("an incomplete head within its bound was refused");
      }
      return 0;
    }
    if (*answer) {
      frames_at = **answer;
      if (end == std::string::npos || frames_at != end + 4) {
        fail("the frames do not start right after the head");
      }
      const std::string head = lower(received.substr(0, end + 2));
      if (!head.starts_with("http/1.1 101") || head.find("\r\nupgrade:") == std::string::npos ||
          head.find(lower(relay::kUpgradeProtocol)) == std::string::npos) {
        fail("an answer that is no upgrade to the relay protocol was taken");
      }
      break;
    }
    if (end != std::string::npos) fail("a whole head was left waiting");
    if (fed == input.size()) return 0;
    const std::size_t step = 1 + (static_cast<std::size_t>(shape) * 131 + read_number * 17) % 4096;
    const std::size_t n = std::min(step, input.size() - fed);
    received.append(input.substr(fed, n));
    fed += n;
  }

  // What came with the head and after it: the relay's first frame, its challenge.
  relay::FrameReader reader;
  reader.append({reinterpret_cast<const std::uint8_t*>(received.data()) + frames_at,
                 received.size() - frames_at});
  reader.append({reinterpret_cast<const std::uint8_t*>(input.data()) + fed, input.size() - fed});
  auto frame = reader.next();
  if (frame && *frame && (*frame)->type == relay::FrameType::server_challenge) {
    (void)relay::parse_challenge((*frame)->payload);
  }
  return 0;
}
