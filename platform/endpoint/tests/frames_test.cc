// The STOP_SENDING reader walks decrypted payloads a peer wrote: it must find the frames
// among the others and stay inside the buffer whatever the bytes are.
#include "frames.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace platform::endpoint::detail {
namespace {

using Found = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// Collects each reported stream id and error code in the order of the callbacks, so a comparison
// also catches extra, repeated or reordered reports.
Found scan(const std::vector<std::uint8_t>& payload) {
  Found found;
  scan_stop_sending(payload,
                    [&](std::int64_t id, std::uint64_t code) { found.emplace_back(id, code); });
  return found;
}

TEST(Frames, stop_sending_is_found_among_other_frames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    Found expected;
  };
  // Lengths follow QUIC's variable-length integers: in "two-byte code" the top two bits of 0x41
  // select two bytes and the rest gives 0x0100, which is 256. Several cases that expect nothing
  // still end in 0x05, 0x04, 0x09, the bytes of a complete STOP_SENDING; a reader that searched
  // for the type byte instead of walking frame by frame would wrongly report them.
  const Case cases[] = {
      {"alone", {0x05, 0x04, 0x09}, {{4, 9}}},
      {"two-byte code", {0x05, 0x00, 0x41, 0x00}, {{0, 256}}},
      {"after padding, ping and an ACK with a range",
       {0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x01, 0x02, 0x01, 0x03, 0x05, 0x08, 0x07},
       {{8, 7}}},
      {"after a STREAM frame with offset and length",
       {0x0e, 0x04, 0x10, 0x03, 'a', 'b', 'c', 0x05, 0x04, 0x01},
       {{4, 1}}},
      {"after MAX_STREAM_DATA, NEW_CONNECTION_ID and RESET_STREAM",
       {0x11, 0x04, 0x40, 0x80, 0x18, 0x01, 0x00, 0x02, 0xaa, 0xbb, 0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0x04, 0x00, 0x02, 0x05, 0x05, 0x00, 0x03},
       {{0, 3}}},
      {"a STREAM frame without length runs to the end", {0x08, 0x04, 0x05, 0x04, 0x09}, {}},
      {"an unknown frame ends the walk", {0x3f, 0x05, 0x04, 0x09}, {}},
      {"truncated STOP_SENDING", {0x05, 0x04}, {}},
      {"CRYPTO length past the end", {0x06, 0x00, 0x40, 0xff, 0x05, 0x04, 0x09}, {}},
      {"ACK range count past the end", {0x02, 0x01, 0x00, 0x7f, 0x00, 0x00}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.payload), c.expected);
  }
}

TEST(Frames, every_truncation_of_a_payload_stays_inside_it) {
  const std::vector<std::uint8_t> full = {0x02, 0x10, 0x00, 0x01, 0x02, 0x01, 0x03, 0x0e,
                                          0x04, 0x10, 0x03, 'a',  'b',  'c',  0x1c, 0x0a,
                                          0x00, 0x02, 'h',  'i',  0x05, 0x04, 0x09};
  // Both ends are included, so the walk sees the empty payload as well as the whole one.
  // STOP_SENDING is the last three of the 23 bytes: at n = 22 its code is still missing and
  // nothing may be reported, and only n = 23 yields one result.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // Copied so a read past the end is a real overrun for the sanitizers.
    std::vector<std::uint8_t> part(full.begin(), full.begin() + n);
    auto found = scan(part);
    EXPECT_EQ(found.size(), n == full.size() ? 1u : 0u) << n;
  }
}

}  // namespace
}  // namespace platform::endpoint::detail
