#include "util/memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velmor {

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)
    return;
  // A failure leaves glibc's default, which only costs memory.
  (void)mallopt(M_ARENA_MAX, 2);
}

namespace {

// The read-only segments of the program itself (the first object the loader lists), shrunk to
// whole pages of their own, so that no page a writable segment shares is touched.
int drop_read_only_segments(dl_phdr_info* info, std::size_t, void*) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr + page - 1) / page * page;
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) / page * page;
    // A failure leaves the pages mapped, which only costs memory. The loader hands out addresses
    // as numbers, so a cast back to a pointer cannot be avoided.
    if (end <= begin) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  return 1;
}

}  // namespace

void release_start_up_memory() {
  (void)malloc_trim(0);
  // Nothing writes the program's read-only segments, so their pages are the file's own: dropping
  // them only unmaps them, and the next use maps them again from the page cache or the file.
  (void)dl_iterate_phdr(drop_read_only_segments, nullptr);
}

void prefer_passive_waits() {
  // A failure leaves OpenMP's own policy, which only costs time on a busy machine.
  (void)setenv("OMP_WAIT_POLICY", "passive", 0);
}

}  // namespace velmor
