#pragma once
// How the C allocator treats freed memory. A page of a large directory allocates a few
// megabytes (the search's entries, the rows, the page model) and frees them when it is sent;
// by default each thread's heap hands such memory back to the kernel at once, and the next
// page takes every page of it back through a page fault, which costs more than building the
// rows. Set at start-up, before the threads start.
#include <cstddef>

namespace dorvane {

// Freed memory up to this much at the top of a heap stays with the process.
inline constexpr std::size_t kKeptFreeMemory = 32 * 1024 * 1024;
// Blocks from this size up are mapped on their own (and unmapped when freed).
inline constexpr std::size_t kOwnMappingFrom = 4 * 1024 * 1024;

// Applies the two settings above; a setting the allocator refuses is left as it was.
void tune_allocator();

}  // namespace dorvane
