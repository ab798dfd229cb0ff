#pragma once
// Counted log lines of refusals per client address. A refusal that costs the client nothing (a
// sign-in refused before its password was checked, a body refused because the budget of bodies
// under way is taken) may be retried at once, so that a flood of them would write one line each;
// instead each address gets its first line at once and then at most one line per period, with
// the count of the refusals since its last one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dorvane::log {

// Refusals of one address get at most one log line per this long.
inline constexpr std::chrono::seconds kRefusalReportEvery{5};
// Addresses whose refusals are counted one by one; past them, refusals from further addresses
// are counted together.
inline constexpr std::size_t kMaxReportedAddresses = 1024;

// One log line about refusals.
struct RefusalReport {
  std::string address;           // empty: the addresses past the table's bound, together
  std::uint64_t refused = 0;     // refusals since the last line about them, this one included
  std::chrono::seconds over{0};  // time since that line
  bool first = false;            // there was no line about them before (refused is 1)
};

// Decides which refusals get a line: the first of an address, then the first one after each
// `every` since its last line, counting the ones in between. The table of addresses holds at
// most `max_addresses`; an address whose last line is older than `every` makes room for a new
// one, and when none has, the new addresses' refusals are counted together under one entry
// with the same rule. Each call takes constant time.
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;
  RefusalReports(std::size_t max_addresses, Clock::duration every) : max_(max_addresses), every_(every) {}
  RefusalReports(const RefusalReports&) = delete;
  RefusalReports& operator=(const RefusalReports&) = delete;

  // Counts one refusal of the address at `now`; gives the line to write, if one is due.
  std::optional<RefusalReport> note(const std::string& address, Clock::time_point now);

  std::size_t addresses() const;
  std::size_t max_addresses() const { return max_; }

 private:
  struct Entry {
    std::string address;
    Clock::time_point last_line;
    std::uint64_t refused_since = 0;  // not yet in a line
  };
  std::optional<RefusalReport> count(Entry& e, Clock::time_point now);

  const std::size_t max_;
  const Clock::duration every_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // oldest last line first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_address_;
  std::optional<Entry> others_;
};

// Counts one refusal of `address` now and, when a line is due, writes it as a warning to
// `target`: "{what} refused from {address}: {reason}", followed after the first line by
// " ({n} times in the last {s} s)". The addresses counted together are named "addresses past
// the {max} counted one by one".
void log_refusal(RefusalReports& reports, std::string_view target, std::string_view what, const std::string& address,
                 std::string_view reason);

// The same for any event counted per address, at `now`: "{before}{address}{after}", followed
// after the first line by the count as above.
void log_counted(RefusalReports& reports, std::string_view target, std::string_view before, const std::string& address,
                 std::string_view after, RefusalReports::Clock::time_point now = RefusalReports::Clock::now());

}  // namespace dorvane::log
