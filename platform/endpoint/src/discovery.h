// Reflexive addresses: every relay entry with a QUIC port is asked, from each bound socket's
// own port, where this endpoint's packets appear to come from; the answers join the address
// record after the endpoint's own direct addresses. Runs as one task on a strand of its own,
// from bind until the endpoint closes.
#pragma once

#include <memory>

#include "core.h"

namespace platform::endpoint::detail {

// Starts asking when some relay has a QUIC port. Called by bind once the sockets are bound.
void start_discovery(const std::shared_ptr<Core>& core);
// Ends the task; idempotent.
void stop_discovery(Core& core);
// Puts the latest answers into a record about to be published (under Core::mu): after the
// last direct address, leaving out those the record already has.
void add_reflexive(Core& core, AddressRecord& record);

}  // namespace platform::endpoint::detail
