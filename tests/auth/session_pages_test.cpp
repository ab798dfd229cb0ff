// One session's share of the directory pages under way.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "auth/session_pages.hpp"

namespace dorvane::auth {
namespace {

TEST(SessionPages, ASessionHoldsItsShareAndNoMoreAndTheOthersKeepTheirs) {
  auto pages = std::make_shared<SessionPages>(kPagesPerSession);
  std::vector<std::shared_ptr<void>> mine;
  for (std::size_t i = 0; i < kPagesPerSession; ++i) {
    mine.push_back(pages->take("mine"));
    ASSERT_TRUE(mine.back());
  }
  EXPECT_FALSE(pages->take("mine"));
  EXPECT_EQ(pages->held("mine"), kPagesPerSession);
  {
    auto other = pages->take("other");
    EXPECT_TRUE(other);
    EXPECT_EQ(pages->sessions(), 2u);
  }
  // A place given back is free again, and a session without places leaves the table.
  EXPECT_EQ(pages->held("other"), 0u);
  EXPECT_EQ(pages->sessions(), 1u);
  mine.pop_back();
  EXPECT_TRUE(pages->take("mine"));
  mine.clear();
  EXPECT_EQ(pages->sessions(), 0u);
}

TEST(SessionPages, APlaceOutlivesTheTableThatGaveIt) {
  auto pages = std::make_shared<SessionPages>(1);
  auto place = pages->take("s");
  ASSERT_TRUE(place);
  std::weak_ptr<SessionPages> table = pages;
  pages.reset();
  EXPECT_FALSE(table.expired());  // the place keeps it, to give itself back
  place.reset();
  EXPECT_TRUE(table.expired());
}

}  // namespace
}  // namespace dorvane::auth
