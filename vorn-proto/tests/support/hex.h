// Byte strings written as hexadecimal text in tests: "0a 06 0a 04".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::proto::test_support {

// Reads hex digit pairs of either case; spaces and any other character are skipped.
std::vector<std::uint8_t> hex(std::string_view text);

}  // namespace vorn::proto::test_support
