/*
 * Checks a coordinator's start configuration and words the errors that can stop a start. validate
 * goes through the host version, the optional name, the room list and the device limit in that
 * order and returns the first problem as a StartError, whose detail variant records which rule
 * failed. message turns that variant into text for people and debug into a compact form naming the
 * alternative; the stream operator prints the former.
 */
#include "vorn/coordinator/coordinator_config.h"

#include <fmt/format.h>

#include <set>

#include "vorn/core/overloaded.h"
#include "vorn/core/text.h"

namespace vorn::coordinator {
namespace {

using core::Overloaded;

// The room-name rule, applied to texts that are not room names.
bool is_valid_label(const std::string& text) { return !core::RoomName::check(text).has_value(); }

}  // namespace

// There is no catch-all handler, so a new alternative in detail does not compile until it has a
// text here and in debug. The lambdas that return literals spell out std::string because
// std::visit needs one return type.
std::string StartError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidStateIdentity&) -> std::string {
            return "state belongs to a different coordinator or is unavailable";
          },
          [](const Access& e) {
            return fmt::format("failed to configure host access: {}", e.text);
          },
          [](const InvalidName&) -> std::string {
            return "coordinator name must contain 1..=64 Unicode scalar values, without "
                   "surrounding whitespace or control characters";
          },
          [](const InvalidVersion&) -> std::string {
            return "host version must contain 1..=64 Unicode scalar values, without "
                   "surrounding whitespace or control characters";
          },
          [](const InvalidRoomCount&) -> std::string {
            return "the configured room count must be at least 1";
          },
          [](const DuplicateRoomId& e) {
            return fmt::format("duplicate configured room ID: {}", e.room_id.to_text());
          },
          [](const InvalidMaxConnectedDevices&) -> std::string {
            return "max_connected_devices must be at least 1 when set";
          },
          [](const Endpoint& e) {
            return fmt::format("failed to bind the coordinator endpoint: {}", e.text);
          },
      },
      detail);
}

// The {:?} format quotes and escapes the carried text, so a line break inside it does not split
// the output.
std::string StartError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidStateIdentity&) -> std::string { return "InvalidStateIdentity"; },
          [](const Access& e) { return fmt::format("Access({:?})", e.text); },
          [](const InvalidName&) -> std::string { return "InvalidName"; },
          [](const InvalidVersion&) -> std::string { return "InvalidVersion"; },
          [](const InvalidRoomCount&) -> std::string { return "InvalidRoomCount"; },
          [](const DuplicateRoomId& e) {
            return fmt::format("DuplicateRoomId({})", e.room_id.to_text());
          },
          [](const InvalidMaxConnectedDevices&) -> std::string {
            return "InvalidMaxConnectedDevices";
          },
          [](const Endpoint& e) { return fmt::format("Endpoint({:?})", e.text); },
      },
      detail);
}

std::ostream& operator<<(std::ostream& out, const StartError& error) {
  return out << error.message();
}

tl::expected<void, StartError> CoordinatorConfig::validate() const {
  if (!is_valid_label(host_version))
    return tl::unexpected(StartError{StartError::InvalidVersion{}});
  if (name && !is_valid_label(*name)) return tl::unexpected(StartError{StartError::InvalidName{}});

  std::vector<const ConfiguredRoom*> rooms;
  // Tells a community without a list, which skips the room checks, from one with an empty list,
  // which fails them. A personal layout always contributes one room.
  bool has_list = true;
  if (const auto* personal = std::get_if<Personal>(&layout)) {
    rooms.push_back(&personal->room);
  } else if (const auto& community = std::get<Community>(layout); community.rooms) {
    for (const auto& room : *community.rooms) rooms.push_back(&room);
  } else {
    has_list = false;
  }
  if (has_list) {
    if (rooms.empty()) return tl::unexpected(StartError{StartError::InvalidRoomCount{}});
    std::set<core::RoomId> seen;
    for (const ConfiguredRoom* room : rooms) {
      // insert reports false for an id already seen: with ids A, B, A the third insert fails and
      // the error names A.
      if (!seen.insert(room->room_id).second) {
        return tl::unexpected(StartError{StartError::DuplicateRoomId{room->room_id}});
      }
    }
  }

  // An unset limit compares unequal to 0 and passes; 0 itself is refused and 1 is the smallest
  // accepted value.
  if (max_connected_devices == std::uint64_t{0}) {
    return tl::unexpected(StartError{StartError::InvalidMaxConnectedDevices{}});
  }
  return {};
}

}  // namespace vorn::coordinator
