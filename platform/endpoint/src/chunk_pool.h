// The allocator the endpoint hands ngtcp2.
//
// ngtcp2 builds its sorted lists and object pools out of blocks of several KiB (eight list
// nodes, or 64 objects, at a time) that it mallocs and then fills from the front; an idle
// connection holds a dozen of them and uses the first few hundred bytes of most. Such blocks
// are given page-aligned slots of a reserved address range, so the pages nobody writes are never
// resident, and a freed slot keeps the pages it was given (see SlotClass). Zeroed blocks
// (ngtcp2 calloc()s the structures it fills whole), small blocks and very large ones are plain
// malloc, as is everything once the range is used up or when it could not be reserved.
//
// Safe from any thread without a lock: a connection's blocks are taken on its shard, but the
// connection may be freed elsewhere.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace platform::endpoint::detail {

const ngtcp2_mem* ngtcp2_allocator();

// For tests: whether blocks of `size` come from the slots, and whether `p` is one.
bool chunk_pool_serves(std::size_t size);
bool in_chunk_pool(const void* p);

}  // namespace platform::endpoint::detail
