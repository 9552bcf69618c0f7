// The token bucket on a session's requests.
#include "vorn/coordinator/command_rate.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace vorn::coordinator {
namespace {

using C = core::ClientCommand;

// Whether a command's effects reach every session rather than one room or the sender alone.
bool reaches_community(const C& command) {
  // A command type not listed here counts as ordinary and costs one token, so a new one with wide
  // effects must be added by hand.
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return std::is_same_v<T, C::JoinRoom> || std::is_same_v<T, C::LeaveRoom> ||
               std::is_same_v<T, C::ChangeNickname> || std::is_same_v<T, C::CreateRoom> ||
               std::is_same_v<T, C::EditRoom> || std::is_same_v<T, C::DeleteRoom> ||
               std::is_same_v<T, C::MoveMember> || std::is_same_v<T, C::SetRole> ||
               std::is_same_v<T, C::RemoveDevice> || std::is_same_v<T, C::ClaimAdmin>;
      },
      command.value);
}

}  // namespace

// Zero rates and costs are raised to 1, which also avoids dividing by zero. With 10 per second and
// a burst of 20, a token takes 100 ms and the depth is 2 s.
CommandPacer::CommandPacer(const CommandRate& rate)
    : per_token_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                 std::max<std::uint32_t>(rate.per_second, 1)),
      depth_(per_token_ * rate.burst),
      community_cost_(std::max<std::uint32_t>(rate.community_cost, 1)) {}

std::uint32_t CommandPacer::cost(const core::SessionAction& action) const {
  const auto* command = std::get_if<core::SessionAction::Command>(&action.value);
  if (command != nullptr && reaches_community(command->command)) return community_cost_;
  return 1;
}

std::optional<CommandPacer::Clock::time_point> CommandPacer::charge(std::uint32_t cost,
                                                                    Clock::time_point now) {
  // full_at_ is when the bucket would be full again; taking the later of it and now keeps idle
  // time from saving up more than the burst. The cost is booked even when over the limit. With a
  // depth of 2 s, reaching now + 2.3 s returns now + 300 ms.
  full_at_ = std::max(full_at_, now) + per_token_ * cost;
  if (full_at_ - now <= depth_) return std::nullopt;
  return full_at_ - depth_;
}

}  // namespace vorn::coordinator
