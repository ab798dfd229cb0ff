#pragma once
// How the C allocator treats freed memory. A page of a large directory allocates a few
// megabytes (the search's entries, the rows, the page model) and frees them when it is sent;
// by default each thread's heap hands such memory back to the kernel at once, and the next
// page takes every page of it back through a page fault, which costs more than building the
// rows. Set at start-up, before the threads start.
//
// The price is that freed memory stays with the process: after pages of a very large answer
// the heaps of every thread that decoded or rendered them hold it, free but resident, long
// after the pages have gone. return_free_memory gives it back when such a page ends.
#include <cstddef>

namespace dorvane {

// Freed memory up to this much at the top of a heap stays with the process.
inline constexpr std::size_t kKeptFreeMemory = 32 * 1024 * 1024;
// Blocks from this size up are mapped on their own (and unmapped when freed).
inline constexpr std::size_t kOwnMappingFrom = 4 * 1024 * 1024;

// Applies the two settings above; a setting the allocator refuses is left as it was.
void tune_allocator();

// Gives the free memory of every heap back to the system (malloc_trim), on the blocking pool:
// on a heap of a few hundred megabytes the walk takes tens of milliseconds, which no
// io_context thread may spend. Calls while one is still waiting to run are folded into it.
// Never throws.
void return_free_memory() noexcept;

}  // namespace dorvane
