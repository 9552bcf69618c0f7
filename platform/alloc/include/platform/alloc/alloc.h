// The process allocator (mimalloc, linked by every program that serves or measures serving).
// configure() is called once at the start of main, before any other thread exists; a child
// forked after it inherits the settings.
#pragma once

namespace platform::alloc {

// Keeps freed memory committed for reuse instead of handing it back to the system as soon as
// a page empties: under connection churn the give-back and the page faults that follow cost
// more processor time than the handshakes themselves. Memory stays at the process's peak.
// MIMALLOC_ALLOW_DECOMMIT in the environment, when set, still decides.
void configure();

// Whether freed memory is given back to the system.
bool returns_freed_memory();

}  // namespace platform::alloc
