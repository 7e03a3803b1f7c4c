#pragma once
// Hints to the system about the few large blocks the program holds (the blocker's lists of a
// million names, their tables, the files they are read from).

#include <cstddef>

namespace durvo::os {

// Asks for the block to be backed by large pages where the system grants them on request
// (Linux's transparent huge pages in "madvise" mode). Call it before the block is first written:
// tens of megabytes then arrive in a few dozen page faults instead of thousands, which is most of
// the cost of filling a fresh block. Blocks under a few large pages are left alone. No effect
// where there is no such thing (Windows grants large pages only to privileged processes).
void prefer_large_pages(void* block, std::size_t bytes);

// Hands back the physical pages wholly inside the block, which stays allocated and usable; what
// the bytes there held is given up (a later write gets fresh pages). For the unused end of a large
// buffer that cannot shrink in place.
void discard_pages(void* block, std::size_t bytes);

// Has every block of a megabyte and more mapped on its own, so that it goes back to the system the
// moment it is freed. By default glibc raises that threshold after each large free, and the next
// lists of tens of megabytes then live in a thread's heap, which keeps them resident after they
// are freed (malloc_trim does not reach the top of a thread's heap). Once is enough; further
// calls do nothing. No effect on Windows, whose heap already maps large blocks on their own.
void map_large_blocks_separately();

}  // namespace durvo::os
