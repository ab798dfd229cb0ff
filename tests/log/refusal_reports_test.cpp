// The counted log lines of refusals: one line at the first refusal of an address, then at most
// one per period with the count, in a table of bounded size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log/refusal_reports.hpp"

namespace dorvane::log {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalReports::Clock;

struct Note {
  std::string address;
  Clock::duration at;
  std::optional<RefusalReport> line;  // expected
};

void expect_notes(RefusalReports& reports, Clock::time_point t0, const std::vector<Note>& notes) {
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    SCOPED_TRACE("note " + std::to_string(i) + " from " + n.address);
    auto got = reports.note(n.address, t0 + n.at);
    ASSERT_EQ(got.has_value(), n.line.has_value());
    if (!got) continue;
    EXPECT_EQ(got->address, n.line->address);
    EXPECT_EQ(got->refused, n.line->refused);
    EXPECT_EQ(got->over, n.line->over);
    EXPECT_EQ(got->first, n.line->first);
  }
}

RefusalReport line(std::string address, std::uint64_t refused, std::chrono::seconds over, bool first = false) {
  return RefusalReport{std::move(address), refused, over, first};
}

TEST(RefusalReports, TheFirstRefusalOfAnAddressIsLoggedThenOneCountedLinePerPeriod) {
  RefusalReports reports(16, 5s);
  auto t0 = Clock::now();
  expect_notes(reports, t0,
               {
                   {"10.0.0.1", 0s, line("10.0.0.1", 1, 0s, true)},
                   {"10.0.0.1", 1s, std::nullopt},
                   {"10.0.0.2", 1s, line("10.0.0.2", 1, 0s, true)},  // each address has its own
                   {"10.0.0.1", 2s, std::nullopt},
                   {"10.0.0.1", 4999ms, std::nullopt},
                   {"10.0.0.1", 5s, line("10.0.0.1", 4, 5s)},  // the three in between and this one
                   {"10.0.0.1", 6s, std::nullopt},
                   {"10.0.0.1", 17s, line("10.0.0.1", 2, 12s)},  // a quiet spell: the time since the last line
                   {"10.0.0.2", 17s, line("10.0.0.2", 1, 16s)},
               });
  EXPECT_EQ(reports.addresses(), 2u);
}

TEST(RefusalReports, TheTableIsBoundedAndFurtherAddressesAreCountedTogether) {
  RefusalReports reports(2, 5s);
  auto t0 = Clock::now();
  expect_notes(reports, t0,
               {
                   {"10.0.0.1", 0s, line("10.0.0.1", 1, 0s, true)},
                   {"10.0.0.2", 1s, line("10.0.0.2", 1, 0s, true)},
                   // Full, and both had their line within the period: the others' entry.
                   {"10.0.0.3", 2s, line("", 1, 0s, true)},
                   {"10.0.0.4", 3s, std::nullopt},
                   {"10.0.0.5", 4s, std::nullopt},
                   // 10.0.0.1's line is a period old: it makes room for a new address.
                   {"10.0.0.6", 5s, line("10.0.0.6", 1, 0s, true)},
                   {"10.0.0.1", 5500ms, std::nullopt},  // forgotten: counted with the others now
                   // 10.0.0.2's line is a period old now: it makes room in turn.
                   {"10.0.0.7", 7s, line("10.0.0.7", 1, 0s, true)},
                   // The others' line: the three since their first line, and this one.
                   {"10.0.0.2", 8s, line("", 4, 6s)},
                   // An address still in the table keeps its own count.
                   {"10.0.0.6", 9s, std::nullopt},
                   {"10.0.0.6", 10s, line("10.0.0.6", 2, 5s)},
               });
  EXPECT_EQ(reports.addresses(), 2u);
}

// Many addresses, each refused once: the table never outgrows its bound and the lines stay few.
TEST(RefusalReports, AFloodFromManyAddressesStaysBounded) {
  RefusalReports reports(kMaxReportedAddresses, kRefusalReportEvery);
  auto t0 = Clock::now();
  int lines = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    if (reports.note(address, t0 + std::chrono::milliseconds(i / 100))) ++lines;  // 100 per millisecond: 1 s in all
  }
  EXPECT_EQ(reports.addresses(), kMaxReportedAddresses);
  EXPECT_EQ(lines, static_cast<int>(kMaxReportedAddresses) + 1);  // one per address counted, one for the rest
}

}  // namespace
}  // namespace dorvane::log
