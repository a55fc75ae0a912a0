/*
 * Adjusts glibc malloc's process-wide settings and trims its heap.
 */
#include "base/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace base {

void KeepLargeBlocksInOneArena() {
  // A mallopt call would override the environment's setting.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace base
