// The managed room catalog: the rooms section of the state, changed only by creating,
// editing and deleting a room, each one transaction on the StateStore. Blocking; run on the
// pool for blocking work. Without an actor (the operator) nothing is permission-tested.
#pragma once

#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "vorn/coordinator/access.h"
#include "vorn/coordinator/records.h"
#include "vorn/coordinator/state.h"
#include "vorn/core/identifier.h"

namespace vorn::coordinator {

tl::expected<std::vector<RoomRecord>, RoomError> managed_rooms(StateStore& store);
tl::expected<RoomRecord, RoomError> create_room(StateStore& store,
                                                const std::optional<Actor>& actor,
                                                const RoomSettings& settings);
tl::expected<RoomRecord, RoomError> edit_room(StateStore& store, const std::optional<Actor>& actor,
                                              const core::RoomId& room_id,
                                              const RoomSettings& settings);
tl::expected<RoomRecord, RoomError> delete_room(StateStore& store,
                                                const std::optional<Actor>& actor,
                                                const core::RoomId& room_id);

}  // namespace vorn::coordinator
