#include "log/refusal_reports.hpp"

#include "log/logger.hpp"

namespace dorvane::log {

std::optional<RefusalReport> RefusalReports::count(Entry& e, Clock::time_point now) {
  ++e.refused_since;
  if (now - e.last_line < every_) return std::nullopt;
  RefusalReport r{e.address, e.refused_since, std::chrono::duration_cast<std::chrono::seconds>(now - e.last_line)};
  e.last_line = now;
  e.refused_since = 0;
  return r;
}

std::optional<RefusalReport> RefusalReports::note(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (auto found = by_address_.find(address); found != by_address_.end()) {
    auto r = count(*found->second, now);
    // A line was written: the entry is now the one whose last line is newest.
    if (r) entries_.splice(entries_.end(), entries_, found->second);
    return r;
  }
  // A full table makes room only by forgetting the address whose last line is the oldest (at
  // the front), and only once that line is a whole period old; its refusals since then go
  // uncounted.
  if (entries_.size() >= max_ && !entries_.empty() && now - entries_.front().last_line >= every_) {
    by_address_.erase(entries_.front().address);
    entries_.pop_front();
  }
  if (entries_.size() < max_) {
    entries_.push_back(Entry{address, now, 0});
    by_address_.emplace(address, std::prev(entries_.end()));
    return RefusalReport{address, 1, std::chrono::seconds(0), true};
  }
  if (!others_) {
    others_ = Entry{std::string(), now, 0};
    return RefusalReport{std::string(), 1, std::chrono::seconds(0), true};
  }
  return count(*others_, now);
}

std::size_t RefusalReports::addresses() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void log_refusal(RefusalReports& reports, std::string_view target, std::string_view what, const std::string& address,
                 std::string_view reason) {
  log_counted(reports, target, fmt::format("{} refused from ", what), address, fmt::format(": {}", reason));
}

void log_counted(RefusalReports& reports, std::string_view target, std::string_view before, const std::string& address,
                 std::string_view after, RefusalReports::Clock::time_point now) {
  auto report = reports.note(address, now);
  if (!report) return;
  std::string who = report->address.empty()
                        ? fmt::format("addresses past the {} counted one by one", reports.max_addresses())
                        : report->address;
  std::string times =
      report->first ? std::string() : fmt::format(" ({} times in the last {} s)", report->refused, report->over.count());
  warn(target, "{}{}{}{}", before, who, after, times);
}

}  // namespace dorvane::log
