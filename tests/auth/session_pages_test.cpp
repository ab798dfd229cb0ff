// One administrator's share of the directory pages under way, their waits in order, and the
// bound in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "auth/session_pages.hpp"

namespace dorvane::auth {
namespace {

using Admission = AdministratorPages::Admission;

// Each step asks for a page of one administrator, or gives back the oldest place one holds,
// or has the oldest waiter of one leave; then the counts are as given.
TEST(AdministratorPages, PlacesWaitsAndRefusalsInOrder) {
  enum class Do { Ask, GiveBack, Leave };
  struct Step {
    Do what;
    std::string who;
    Admission admission;  // for Ask
    std::size_t held, waiting, in_all;  // of `who`, and in all, afterwards
  };
  // Two places each, two waiting each, three in all.
  auto pages = std::make_shared<AdministratorPages>(2, 2, 3);
  const std::vector<Step> steps = {
      {Do::Ask, "ann", Admission::Place, 1, 0, 1},
      {Do::Ask, "ann", Admission::Place, 2, 0, 2},
      {Do::Ask, "ann", Admission::Waiting, 2, 1, 2},         // past her share: she waits
      {Do::Ask, "ann", Admission::Waiting, 2, 2, 2},
      {Do::Ask, "ann", Admission::TooManyWaiting, 2, 2, 2},  // past her waiting: refused
      {Do::Ask, "bob", Admission::Place, 1, 0, 3},           // another keeps his share
      {Do::Ask, "bob", Admission::TooManyInAll, 1, 0, 3},    // but not past the bound in all
      {Do::Ask, "cid", Admission::TooManyInAll, 0, 0, 3},    // which leaves no entry behind
      {Do::GiveBack, "ann", Admission::Place, 2, 1, 3},      // her place goes to her first waiter
      {Do::Leave, "ann", Admission::Place, 2, 0, 3},         // the second leaves unserved
      {Do::GiveBack, "ann", Admission::Place, 1, 0, 2},
      {Do::GiveBack, "bob", Admission::Place, 0, 0, 1},
      {Do::Ask, "cid", Admission::Place, 1, 0, 2},
  };
  std::vector<std::pair<std::string, std::shared_ptr<void>>> places;
  std::vector<std::pair<std::string, std::shared_ptr<AdministratorPages::Waiter>>> waiters;
  int woken = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (s.what == Do::Ask) {
      auto asked = pages->ask(s.who, [&] { ++woken; });
      EXPECT_EQ(asked.admission, s.admission);
      EXPECT_EQ(asked.place != nullptr, s.admission == Admission::Place);
      if (asked.place) places.emplace_back(s.who, asked.place);
      if (asked.waiter) waiters.emplace_back(s.who, asked.waiter);
    } else if (s.what == Do::GiveBack) {
      auto it = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == s.who; });
      ASSERT_NE(it, places.end());
      places.erase(it);
    } else {
      auto it = std::find_if(waiters.begin(), waiters.end(),
                             [&](const auto& w) { return w.first == s.who && !w.second->place(); });
      ASSERT_NE(it, waiters.end());
      EXPECT_EQ(pages->leave(s.who, *it->second), nullptr);
      waiters.erase(it);
    }
    EXPECT_EQ(pages->held(s.who), s.held);
    EXPECT_EQ(pages->waiting(s.who), s.waiting);
    EXPECT_EQ(pages->held_in_all(), s.in_all);
  }
  // The first of ann's waiters was woken with a place, the one that asked first.
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_TRUE(waiters.front().second->place());
  // A waiter that leaves once handed a place takes it with it; dropped, it goes back.
  auto kept = pages->leave("ann", *waiters.front().second);
  EXPECT_TRUE(kept);
  waiters.clear();
  EXPECT_EQ(pages->held("ann"), 1u);
  kept.reset();
  places.clear();
  EXPECT_EQ(pages->held_in_all(), 0u);
  EXPECT_EQ(pages->administrators(), 0u);  // no entry without a place
}

// A stop wakes every waiter without a place and refuses every page asked for later as one past
// the bound in all (the 503 page); the places held stay held until given back.
TEST(AdministratorPages, AStopRefusesTheWaitersAndEveryLaterPage) {
  auto pages = std::make_shared<AdministratorPages>(1, 2, 4);
  int woken = 0;
  auto held = pages->ask("ann", [&] { ++woken; });
  ASSERT_EQ(held.admission, Admission::Place);
  auto first = pages->ask("ann", [&] { ++woken; });
  auto second = pages->ask("ann", [&] { ++woken; });
  ASSERT_EQ(second.admission, Admission::Waiting);
  EXPECT_FALSE(pages->stopping());

  pages->stop();
  EXPECT_TRUE(pages->stopping());
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(pages->waiting("ann"), 0u);
  EXPECT_FALSE(first.waiter->place());
  EXPECT_EQ(pages->leave("ann", *first.waiter), nullptr);
  EXPECT_EQ(pages->ask("bob", [] {}).admission, Admission::TooManyInAll);
  EXPECT_EQ(pages->held("ann"), 1u);
  held.place.reset();
  EXPECT_EQ(pages->held_in_all(), 0u);
  EXPECT_EQ(woken, 2);  // the place given back goes to nobody
}

TEST(AdministratorPages, TheWaitersOfOneAdministratorAreServedInTheOrderTheyAsked) {
  auto pages = std::make_shared<AdministratorPages>(1, kWaitingPerAdministrator, 100);
  auto first = pages->ask("ann", nullptr);
  ASSERT_EQ(first.admission, Admission::Place);
  std::vector<int> order;
  std::vector<std::shared_ptr<AdministratorPages::Waiter>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(pages->ask("ann", [&order, i] { order.push_back(i); }).waiter);
  std::shared_ptr<void> place = std::move(first.place);
  for (auto& w : waiters) {
    place.reset();  // handed on to the next waiter
    place = w->place();
    ASSERT_TRUE(place);
    pages->leave("ann", *w);  // done waiting: it holds its place on its own
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pages->held("ann"), 1u);
  place.reset();
  EXPECT_EQ(pages->administrators(), 0u);
}

TEST(AdministratorPages, TheBoundsAreThoseOfTheReadme) {
  EXPECT_EQ(kPagesPerAdministrator, 8u);
  EXPECT_EQ(kWaitingPerAdministrator, 32u);
  EXPECT_EQ(pages_in_all(462), 231u);
  EXPECT_EQ(pages_in_all(1), 1u);
  EXPECT_EQ(kTooManyPagesForAdministrator, "Too many pages under way for this administrator");
  EXPECT_EQ(kTooManyPagesInAll, "Too many pages under way. Try again in a moment.");
}

// The process's table takes its bound in all from the connection cap it is given (the server's
// own), not from the environment: a cap of 4 leaves two pages under way in all.
TEST(AdministratorPages, TheProcesssTableIsSizedFromTheServersCap) {
  auto pages = administrator_pages_for(4);
  auto ann = pages->ask("ann", nullptr);
  auto bob = pages->ask("bob", nullptr);
  EXPECT_EQ(ann.admission, Admission::Place);
  EXPECT_EQ(bob.admission, Admission::Place);
  EXPECT_EQ(pages->ask("cid", nullptr).admission, Admission::TooManyInAll);
  for (std::size_t i = 1; i < kPagesPerAdministrator; ++i) pages->ask("ann", nullptr);
  EXPECT_EQ(pages->held("ann"), 1u);  // her share is not reached: the bound in all is
}

TEST(AdministratorPages, APlaceOutlivesTheTableThatGaveIt) {
  auto pages = std::make_shared<AdministratorPages>(1, 1, 1);
  auto place = pages->ask("s", nullptr).place;
  ASSERT_TRUE(place);
  std::weak_ptr<AdministratorPages> table = pages;
  pages.reset();
  EXPECT_FALSE(table.expired());  // the place keeps it, to give itself back
  place.reset();
  EXPECT_TRUE(table.expired());
}

}  // namespace
}  // namespace dorvane::auth
