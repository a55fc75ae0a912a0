// The C allocator's settings for a server that builds large answers (several MiB for a list of
// thousands of records) and gives memory back once it has gone quiet.
#pragma once

namespace base {

// Call first thing in main, before any thread starts. One arena for every thread, and blocks of
// up to 32 MiB taken from it and kept there when freed: mapped afresh for each answer, as glibc
// does above its default thresholds, every answer pays a page fault per 4 KiB it writes. With a
// single arena, ReleaseFreeMemory reaches all of what is kept (glibc trims the top of the main
// arena only). MALLOC_ARENA_MAX in the environment still decides the number of arenas.
void KeepLargeBlocksInOneArena();

// Gives the allocator's free memory back to the system; for a server that has gone quiet.
void ReleaseFreeMemory();

}  // namespace base
