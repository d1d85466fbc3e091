#pragma once

namespace velmor {

// glibc gives each thread that allocates an arena of its own, up to eight per core, and every
// arena keeps pages it has freed. The program's threads are many, mostly idle and seldom allocate
// at the same moment, so one arena holds the same objects in about a MiB less than two. Call it
// first thing in the process, before any thread starts; an arena limit the user set
// (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is left as it is.
void limit_allocator_arenas();

// Once the program has started, much of what starting it took is free again: the allocator gives
// those pages back to the system. Call it from any thread, once start-up is over.
void release_start_up_memory();

}  // namespace velmor
