#pragma once

namespace velmor {

// glibc gives each thread that allocates an arena of its own, up to eight per core, and every
// arena keeps pages it has freed. The program's threads are many and mostly idle, so two arenas
// hold the same objects in several MiB less. Call it first thing in the process, before any
// thread starts; an arena limit the user set (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is left as it is.
void limit_allocator_arenas();

}  // namespace velmor
