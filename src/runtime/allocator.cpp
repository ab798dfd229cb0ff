#include "runtime/allocator.hpp"

#include <malloc.h>

namespace dorvane {

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeMemory));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

}  // namespace dorvane
