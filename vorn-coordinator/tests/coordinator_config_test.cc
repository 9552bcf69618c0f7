// The coordinator configuration's checks and the start errors' texts.
#include "vorn/coordinator/coordinator_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::coordinator {
namespace {

// An ID that is zero except for its last byte, index 15 of 16. It is the same on every run, so an
// expected message can be built from `to_text()`, and two calls with the same number give a
// duplicate.
core::RoomId room(std::uint8_t last) {
  core::RoomId::Bytes bytes{};
  bytes[15] = last;
  return core::RoomId(bytes);
}

// A missing list and an empty one are different things here: `std::nullopt` passes validation,
// while a list with no rooms is refused.
CoordinatorConfig community(std::optional<std::vector<ConfiguredRoom>> rooms) {
  return CoordinatorConfig{"2026.2", std::nullopt, std::nullopt,
                           CoordinatorConfig::Community{std::move(rooms)}};
}

// Puts both outcomes into one string, so that accepted and refused settings fit in the same table.
std::string failure(const CoordinatorConfig& config) {
  auto valid = config.validate();
  return valid ? "valid" : valid.error().message();
}

// Cases with two faults fix the order: version, then name, then the room list, then the device
// limit. Only the first fault is reported, so moving a check changes the message.
TEST(CoordinatorConfigValidate, ChecksInItsFixedOrder) {
  const std::string version =
      "host version must contain 1..=64 Unicode scalar values, without surrounding whitespace "
      "or control characters";
  const std::string name =
      "coordinator name must contain 1..=64 Unicode scalar values, without surrounding "
      "whitespace or control characters";
  struct Case {
    std::string label;
    CoordinatorConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh configuration that is valid, with one room and no device limit,
  // and `change` spoils it. Whatever error comes back is therefore due to the change alone.
  auto add = [&](std::string label, auto change, std::string message) {
    CoordinatorConfig config = community(std::vector<ConfiguredRoom>{{room(1), "Lobby", {}}});
    change(config);
    cases.push_back({std::move(label), std::move(config), std::move(message)});
  };
  add(
      "valid", [](CoordinatorConfig&) {}, "valid");
  add(
      "version before name",
      [](CoordinatorConfig& c) {
        c.host_version = " 2026.2";
        c.name = "";
      },
      version);
  add(
      "empty version", [](CoordinatorConfig& c) { c.host_version = ""; }, version);
  // One above the limit of 64; in plain ASCII, bytes and scalar values count the same.
  add(
      "version of 65 characters",
      [](CoordinatorConfig& c) { c.host_version = std::string(65, 'v'); }, version);
  add(
      "empty name", [](CoordinatorConfig& c) { c.name = ""; }, name);
  add(
      "name with a trailing tab", [](CoordinatorConfig& c) { c.name = "Example\t"; }, name);
  // The hex escape ends at the "m", which is no hex digit. A letter from a to f there would be
  // read as part of the escape.
  add(
      "name with a control character", [](CoordinatorConfig& c) { c.name = "Ex\x01mple"; }, name);
  add(
      "name before the room list",
      [](CoordinatorConfig& c) {
        c.name = " x";
        c.layout = CoordinatorConfig::Community{std::vector<ConfiguredRoom>{}};
      },
      name);
  add(
      "empty room list, device limit 0 too",
      [](CoordinatorConfig& c) {
        c.layout = CoordinatorConfig::Community{std::vector<ConfiguredRoom>{}};
        c.max_connected_devices = 0;
      },
      "the configured room count must be at least 1");
  // Both IDs occur twice, but reading in order, "C" repeats ID 1 before "D" repeats ID 2, so ID 1
  // is the one named.
  add(
      "repeated room id names the first repeat",
      [](CoordinatorConfig& c) {
        c.layout = CoordinatorConfig::Community{std::vector<ConfiguredRoom>{
            {room(1), "A", {}}, {room(2), "B", {}}, {room(1), "C", {}}, {room(2), "D", {}}}};
      },
      "duplicate configured room ID: " + room(1).to_text());
  add(
      "device limit 0", [](CoordinatorConfig& c) { c.max_connected_devices = 0; },
      "max_connected_devices must be at least 1 when set");
  // The smallest limit allowed. The "valid" case covers a limit that is not set.
  add(
      "device limit 1", [](CoordinatorConfig& c) { c.max_connected_devices = 1; }, "valid");
  add(
      "managed catalog",
      [](CoordinatorConfig& c) { c.layout = CoordinatorConfig::Community{std::nullopt}; }, "valid");
  add(
      "personal layout",
      [](CoordinatorConfig& c) {
        c.layout = CoordinatorConfig::Personal{{room(3), "Home", 4}, core::DeviceId{}};
      },
      "valid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure(c.config), c.message);
  }
}

TEST(StartError, DisplayAndDebugTexts) {
  EXPECT_EQ(StartError{StartError::InvalidStateIdentity{}}.message(),
            "state belongs to a different coordinator or is unavailable");
  EXPECT_EQ(StartError{StartError::Access{"invalid access settings"}}.message(),
            "failed to configure host access: invalid access settings");
  // The debug text puts the detail in quotes, while the room ID below stands without them and an
  // error with no detail is just its name.
  EXPECT_EQ(StartError{StartError::Access{"x"}}.debug(), "Access(\"x\")");
  EXPECT_EQ(StartError{StartError::DuplicateRoomId{room(1)}}.debug(),
            "DuplicateRoomId(" + room(1).to_text() + ")");
  EXPECT_EQ(StartError{StartError::InvalidRoomCount{}}.debug(), "InvalidRoomCount");
  // Only the end is checked, so the cause must be kept but the words before it may change.
  const std::string endpoint = StartError{StartError::Endpoint{"address in use"}}.message();
  EXPECT_TRUE(endpoint.ends_with(": address in use")) << endpoint;
}

}  // namespace
}  // namespace vorn::coordinator
