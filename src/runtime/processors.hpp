#pragma once
// How many processors this process may run on: those of its affinity mask (taskset, a
// container's cpuset), not all of the machine's. A thread per processor past those only waits
// for its turn on one of them.
#include <cstddef>

namespace dorvane {

// At least one.
std::size_t usable_processors();

}  // namespace dorvane
