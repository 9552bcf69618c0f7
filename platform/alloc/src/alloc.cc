#include "platform/alloc/alloc.h"

#include <mimalloc.h>

#include <cstdlib>

namespace platform::alloc {

void configure() {
  if (std::getenv("MIMALLOC_ALLOW_DECOMMIT") != nullptr) return;
  mi_option_disable(mi_option_allow_decommit);
}

bool returns_freed_memory() { return mi_option_is_enabled(mi_option_allow_decommit); }

}  // namespace platform::alloc
