// The sentence that tells a refused client how long to wait.
#include <gtest/gtest.h>

#include "util/wait_text.hpp"

namespace dorvane {
namespace {

TEST(WaitText, OneSecondAndMore) {
  EXPECT_EQ(wait_text("Too many failed sign-ins from this address.", 1),
            "Too many failed sign-ins from this address. Try again in 1 second.");
  EXPECT_EQ(wait_text("Too many failed sign-ins from this address.", 2),
            "Too many failed sign-ins from this address. Try again in 2 seconds.");
  EXPECT_EQ(wait_text("Too many wrong current passwords.", 60), "Too many wrong current passwords. Try again in 60 seconds.");
}

}  // namespace
}  // namespace dorvane
