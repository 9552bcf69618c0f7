// The coordinator's configuration as its host receives it, and the reasons the host refuses
// to start. Built by the settings loading (always the Community layout) or by tests; checked by
// CoordinatorConfig::validate before anything is bound. Plain values; share them freely.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vorn/core/identifier.h"

namespace vorn::coordinator {

// One room of a configured catalog. The name has passed the room-name rule already.
struct ConfiguredRoom {
  core::RoomId room_id;
  std::string name;
  std::optional<std::uint32_t> max_members;  // never 0; absent: no member limit
  friend bool operator==(const ConfiguredRoom&, const ConfiguredRoom&) = default;
};

// Why the host refuses to start. Variants in declaration order; Access and Endpoint carry the
// display text of the underlying error.
struct StartError {
  struct InvalidStateIdentity {
    bool operator==(const InvalidStateIdentity&) const = default;
  };
  struct Access {
    std::string text;
    bool operator==(const Access&) const = default;
  };
  struct InvalidName {
    bool operator==(const InvalidName&) const = default;
  };
  struct InvalidVersion {
    bool operator==(const InvalidVersion&) const = default;
  };
  struct InvalidRoomCount {
    bool operator==(const InvalidRoomCount&) const = default;
  };
  struct DuplicateRoomId {
    core::RoomId room_id;
    bool operator==(const DuplicateRoomId&) const = default;
  };
  struct InvalidMaxConnectedDevices {
    bool operator==(const InvalidMaxConnectedDevices&) const = default;
  };
  struct Endpoint {
    std::string text;
    bool operator==(const Endpoint&) const = default;
  };

  std::variant<InvalidStateIdentity, Access, InvalidName, InvalidVersion, InvalidRoomCount,
               DuplicateRoomId, InvalidMaxConnectedDevices, Endpoint>
      detail;

  // The display text.
  std::string message() const;
  // The variant name, with its payload in parentheses for Access, DuplicateRoomId and Endpoint.
  std::string debug() const;
  bool operator==(const StartError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StartError& error);

struct CoordinatorConfig {
  // One room that always exists and one owner device holding the admin role.
  struct Personal {
    ConfiguredRoom room;
    core::DeviceId owner_device;
    friend bool operator==(const Personal&, const Personal&) = default;
  };
  // A community: rooms absent means the catalog is managed at run time and kept in the state
  // database; present means exactly these rooms exist.
  struct Community {
    std::optional<std::vector<ConfiguredRoom>> rooms;
    friend bool operator==(const Community&, const Community&) = default;
  };

  std::string host_version;
  std::optional<std::string> name;
  std::optional<std::uint64_t> max_connected_devices;  // absent: unlimited
  std::variant<Personal, Community> layout = Community{};

  // Checks without side effects; the first failure in a fixed order: version, name, room
  // count, repeated room id, device limit.
  tl::expected<void, StartError> validate() const;

  friend bool operator==(const CoordinatorConfig&, const CoordinatorConfig&) = default;
};

}  // namespace vorn::coordinator
