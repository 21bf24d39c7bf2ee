// Heap blocks for table copies and file buffers.
#pragma once

#include <cstddef>

namespace halvorn {

// One zero-filled heap block of `size` bytes (a usable block also for size 0), or null when
// memory is exhausted. Give it back with ReleaseMemory.
void* AllocateCleared(size_t size);

// Gives back a block from AllocateCleared; null is ignored.
void ReleaseMemory(void* block);

// The largest block AllocateCleared hands out; a larger request is answered with null, as an
// exhausted heap would answer it. Unlimited in the programs: tests lower it to take the paths of
// exhaustion (and put it back).
extern size_t AllocationLimit;

}  // namespace halvorn
