// The rate at which a session's requests are taken, and the token bucket that holds one
// session to it. The connection task charges each request it reads and reads nothing more
// while the bucket is in debt, so QUIC flow control holds the sender: nothing is refused,
// dropped or reordered. The bucket reads no clock (the caller gives it the time) and is owned
// by one connection task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vorn/core/control.h"

namespace vorn::coordinator {

// The defaults are the production values: well above what a person typing, clicking through
// rooms or a client flushing what it queued while offline sends, and low enough that one
// session cannot outrun the members who read what it posts.
struct CommandRate {
  std::uint32_t per_second = 20;  // tokens gained each second; at least 1
  std::uint32_t burst = 200;      // tokens a full bucket holds
  // What a request costs whose effects reach every session (a join, a leave, a nickname, the
  // room catalogue, a role, a removal); every other request costs one token.
  std::uint32_t community_cost = 10;
};

class CommandPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CommandPacer(const CommandRate& rate);

  // Tokens `action` costs.
  std::uint32_t cost(const core::SessionAction& action) const;

  // Charges a request read at `now`. Nothing while the bucket still has tokens; otherwise the
  // time from which the next request may be read.
  std::optional<Clock::time_point> charge(std::uint32_t cost, Clock::time_point now);

 private:
  // Kept as the time the bucket is full again rather than a token count: a charge is one
  // addition, and refilling needs no timer.
  Clock::duration per_token_;
  Clock::duration depth_;  // a full bucket's worth of time
  std::uint32_t community_cost_;
  Clock::time_point full_at_ = Clock::time_point::min();
};

}  // namespace vorn::coordinator
