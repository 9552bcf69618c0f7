// Identifiers for tests: every byte the same, so a value is easy to spot in encoded bytes.
#pragma once

#include <cstdint>

#include "vorn/core/identifier.h"

namespace vorn::proto::test_support {

inline core::DeviceId device(std::uint8_t fill) {
  core::DeviceId::Bytes bytes;
  bytes.fill(fill);
  return core::DeviceId(bytes);
}

inline core::RoomId room(std::uint8_t fill) {
  core::RoomId::Bytes bytes;
  bytes.fill(fill);
  return core::RoomId(bytes);
}

}  // namespace vorn::proto::test_support
