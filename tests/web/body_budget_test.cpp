// A body under way on its own: a small one held on the heap, a larger one in pages mapped for
// it alone (and moved there once it passes the heap's share); charged to the budget in whole
// pages as its bytes arrive (one of a declared length past the heap's share: that length whole
// with its first bytes), refused with nothing appended past the budget, and given back whole
// when released.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "web/body_budget.hpp"
#include "web/server.hpp"

using namespace dorvane::web;

namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

std::size_t whole_pages(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

// True when the process has a mapping that begins at `at` and is `length` bytes long.
bool mapped_exactly(const void* at, std::size_t length) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto begin = reinterpret_cast<std::uintptr_t>(at);
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream in(line);
    in >> std::hex >> from >> dash >> to;
    if (from == begin) return to - from == length;
  }
  return false;
}

std::string pattern(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(HeldBody, ASmallBodyIsOnTheHeapALargeOneInPagesOfItsOwn) {
  struct Case {
    std::string name;
    std::size_t most;     // the declared length, or the body limit for a chunked body
    bool declared;        // false: a chunked body
    std::size_t size;     // what is sent
    std::size_t piece;    // sent in pieces of this many bytes
    bool own_mapping;
  };
  const std::vector<Case> cases = {
      {"a sign-in form", 29, true, 29, 29, false},
      {"a form of a few pages, in pieces", 40'000, true, 40'000, 16 * 1024, false},
      {"at the heap's share", kHeapBodyLimit, true, kHeapBodyLimit, 16 * 1024, false},
      {"a small chunked body", kBodyLimit, false, 3'000, 1'000, false},
      {"one byte past the heap's share", kHeapBodyLimit + 1, true, kHeapBodyLimit + 1, 16 * 1024, true},
      {"a declared large body", 1'000'000, true, 1'000'000, 16 * 1024, true},
      {"a chunked body that grows past the heap's share", kBodyLimit, false, 200'000, 16 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(kBodyBudget);
    const std::string sent = pattern(c.size);
    {
      HeldBody body(budget, c.most, c.declared);
      const bool whole = c.declared && c.most > kHeapBodyLimit;
      for (std::size_t at = 0; at < sent.size(); at += c.piece) {
        std::size_t n = std::min(c.piece, sent.size() - at);
        ASSERT_TRUE(body.append(sent.data() + at, n));
        // Charged in whole pages as the bytes arrive, whichever memory holds them; a declared
        // large body its whole length from the first piece on.
        EXPECT_EQ(budget.held(), whole ? whole_pages(c.most) : whole_pages(at + n));
      }
      EXPECT_EQ(body.bytes(), sent);
      EXPECT_EQ(body.own_mapping(), c.own_mapping);
      // A body with pages of its own has the mapping of the largest it may become.
      EXPECT_EQ(mapped_exactly(body.bytes().data(), whole_pages(c.most)), c.own_mapping);
      body.release();
      EXPECT_EQ(budget.held(), 0u);
      EXPECT_TRUE(body.bytes().empty());
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

// Past the budget (or past the body's own most) nothing is appended and nothing more is
// charged, on the heap as in a mapping; what was held stays whole.
TEST(HeldBody, PastTheBudgetNothingIsAppended) {
  struct Case {
    std::string name;
    std::size_t budget;
    std::size_t most;
    std::size_t first;   // appended and kept
    std::size_t second;  // refused
  };
  const std::vector<Case> cases = {
      {"on the heap", 3 * kPage, 10 * kPage, 2 * kPage + 1, kPage},
      {"moving to a mapping", 24 * kPage, kBodyLimit, 16 * kPage, kHeapBodyLimit},
      {"in a mapping", kHeapBodyLimit + 2 * kPage, kBodyLimit, kHeapBodyLimit + 1, 2 * kPage},
      {"past its most", kBodyBudget, 100, 60, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(c.budget);
    HeldBody body(budget, c.most);
    const std::string first = pattern(c.first);
    ASSERT_TRUE(body.append(first.data(), first.size()));
    const std::size_t held = budget.held();
    const bool mapped = body.own_mapping();
    const std::string second(c.second, '!');
    EXPECT_FALSE(body.append(second.data(), second.size()));
    EXPECT_EQ(budget.held(), held);
    EXPECT_EQ(body.own_mapping(), mapped);
    EXPECT_EQ(body.bytes(), first);
    body.release();
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A burst of large bodies past the budget, their pieces arriving in turn: the bodies that fit
// whole are read to their end, the others are refused with their first piece, holding nothing.
// (Charged piece by piece, each took a share and then each was refused for want of the rest.)
TEST(HeldBody, ABurstPastTheBudgetReadsTheBodiesThatFitWhole) {
  const std::size_t size = 1'900'000, piece = 16 * 1024;
  BodyBudget budget(4 * 1024 * 1024);  // two such bodies
  std::vector<std::unique_ptr<HeldBody>> bodies;
  for (int i = 0; i < 40; ++i) bodies.push_back(std::make_unique<HeldBody>(budget, size, true));
  const std::string sent = pattern(size);
  std::vector<bool> refused(bodies.size(), false);
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (refused[i]) continue;
      if (!bodies[i]->append(sent.data() + at, n)) {
        EXPECT_EQ(at, 0u) << "body " << i << " refused part-way";
        refused[i] = true;
        bodies[i]->release();
      }
    }
  }
  EXPECT_EQ(std::count(refused.begin(), refused.end(), false), 2);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!refused[i]) EXPECT_EQ(bodies[i]->bytes(), sent);
  }
  bodies.clear();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
