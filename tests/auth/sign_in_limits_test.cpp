// One address's share of the sign-ins under way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/sign_in_limits.hpp"

namespace dorvane::auth {
namespace {

TEST(SignInPlaces, AnAddressHoldsItsShareAndNoMoreAndTheOthersKeepTheirs) {
  SignInPlaces places(3);
  std::vector<SignInPlaces::Place> flood;
  for (int i = 0; i < 3; ++i) {
    auto p = places.take("127.0.0.1");
    ASSERT_TRUE(p);
    flood.push_back(std::move(*p));
  }
  EXPECT_FALSE(places.take("127.0.0.1"));
  EXPECT_EQ(places.held("127.0.0.1"), 3u);
  {
    auto other = places.take("127.0.0.3");
    EXPECT_TRUE(other);
    EXPECT_EQ(places.held("127.0.0.3"), 1u);
    EXPECT_EQ(places.addresses(), 2u);
  }
  // A place given back is free again, and an address without places leaves the table.
  EXPECT_EQ(places.held("127.0.0.3"), 0u);
  EXPECT_EQ(places.addresses(), 1u);
  flood.pop_back();
  EXPECT_TRUE(places.take("127.0.0.1"));
  flood.clear();
  EXPECT_EQ(places.addresses(), 0u);
}

}  // namespace
}  // namespace dorvane::auth
