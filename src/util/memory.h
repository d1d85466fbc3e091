#pragma once

namespace velmor {

// glibc gives each thread that allocates an arena of its own, up to eight per core, and every
// arena keeps pages it has freed. The program's threads are many and mostly idle, so two arenas
// hold the same objects in several MiB less. Call it first thing in the process, before any
// thread starts; an arena limit the user set (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is left as it is.
void limit_allocator_arenas();

// Once the program has started, much of what starting it took is no longer needed: the allocator
// gives its free pages back, and the program's own code and constants, which the loader maps in
// whole windows as start-up runs through them, leave memory; what runs later is mapped again from
// the file as it is reached. Nothing written is lost: only pages that are exactly the file's are
// dropped. Call it from any thread, once start-up is over.
void release_start_up_memory();

}  // namespace velmor

namespace velmor {

// The speech engine's OpenMP threads spin while they wait for each other; on a busy machine a
// pass then takes many times longer than on one thread. The runtime reads its wait policy only
// when it loads, so the program calls this from its pre-initialisers, which the loader runs before
// any shared library's constructor: the policy is passive from the start, without a second exec. A
// policy the user set is left alone.
void prefer_passive_waits();

}  // namespace velmor
