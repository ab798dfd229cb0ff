// The processors the process may run on are those of its affinity mask, not the machine's.
#include <gtest/gtest.h>

#include <sched.h>

#include "runtime/processors.hpp"

using dorvane::usable_processors;

TEST(UsableProcessors, AreThoseOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));

  // Held to one processor (as `taskset -c N` does), the process counts one.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t held = usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(held, 1u);
}
