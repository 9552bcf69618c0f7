// The managed room catalog: the rooms section of the state, changed only by creating,
// editing and deleting a room, each one transaction on the StateStore. Blocking; run on the
// pool for blocking work. Without an actor (the operator) nothing is permission-tested.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn/coordinator/records.h"

namespace vorn::coordinator {

class StateStore;

// The text when it is the canonical text of a room id, else none.
std::optional<std::string> normalize_room_id(std::string_view text);

tl::expected<std::vector<RoomRecord>, RoomError> managed_rooms(StateStore& store);
tl::expected<RoomRecord, RoomError> create_managed_room(StateStore& store,
                                                        const std::optional<std::string>& actor,
                                                        const RoomSettings& settings);
tl::expected<RoomRecord, RoomError> edit_managed_room(StateStore& store,
                                                      const std::optional<std::string>& actor,
                                                      std::string_view room_id,
                                                      const RoomSettings& settings);
tl::expected<RoomRecord, RoomError> delete_managed_room(StateStore& store,
                                                        const std::optional<std::string>& actor,
                                                        std::string_view room_id);

}  // namespace vorn::coordinator
