#include "util/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace velmor {

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)
    return;
  // A failure leaves glibc's default, which only costs memory.
  (void)mallopt(M_ARENA_MAX, 1);
}

void release_start_up_memory() {
  // Start-up frees much of what it allocated (page sources, parsed catalogues, the views' set-up);
  // every arena keeps such pages until asked to give them back.
  (void)malloc_trim(0);
}

}  // namespace velmor
