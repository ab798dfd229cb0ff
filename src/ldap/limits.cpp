#include "ldap/limits.hpp"

#include <fmt/format.h>

#include "ldap/answer_budget.hpp"
#include "util/environment.hpp"

namespace dorvane::ldap {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

LdapLimits limits_from_environment() {
  LdapLimits l;
  if (auto ms = env_count("DORVANE_LDAP_CONNECT_TIMEOUT_MS")) l.connect_timeout = std::chrono::milliseconds(*ms);
  if (auto ms = env_count("DORVANE_LDAP_OPERATION_TIMEOUT_MS")) l.operation_timeout = std::chrono::milliseconds(*ms);
  if (auto n = env_count("DORVANE_LDAP_MAX_SEARCH_ENTRIES")) l.max_search_entries = *n;
  if (auto n = env_count("DORVANE_LDAP_MAX_SEARCH_BYTES")) l.max_search_bytes = *n;
  if (auto ms = env_count("DORVANE_LDAP_PROBE_TIMEOUT_MS")) l.probe_timeout = std::chrono::milliseconds(*ms);
  if (auto n = env_count("DORVANE_LDAP_MAX_ANSWER_BYTES_IN_ALL")) l.max_answer_bytes_in_all = *n;
  if (auto ms = env_count("DORVANE_LDAP_MAX_WAIT_FOR_ROOM_MS")) l.max_wait_for_room = std::chrono::milliseconds(*ms);
  return l;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string connect_timeout_text(std::chrono::milliseconds timeout) {
  return "timed out: no connection to the directory server within " + duration_text(timeout);
}

std::string operation_timeout_text(std::chrono::milliseconds timeout) {
  return "timed out: no answer from the directory server within " + duration_text(timeout);
}

std::string answers_in_all_text(std::size_t max_in_all) {
  return "answers under way too large: more than " + size_text(max_in_all) + " in all";
}

std::string answers_from_server_text(std::size_t max_in_all) {
  const double mib = static_cast<double>(share_of(max_in_all)) / (1024.0 * 1024.0);
  return fmt::format("answers under way from this server too large: more than {:g} MiB", mib);
}

AnswerBound::AnswerBound(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<AnswerShare> share)
    : max_entries_(budget->limits().max_search_entries),
      max_bytes_(budget->limits().max_search_bytes),
      max_in_all_(budget->limits().max_answer_bytes_in_all),
      max_wait_(budget->limits().max_wait_for_room),
      budget_(budget),
      charge_(std::move(budget), std::move(share)),
      ticket_(budget_->next_ticket()) {}

std::size_t AnswerBound::room(std::size_t besides) {
  const std::size_t own = bytes_ + besides < max_bytes_ ? max_bytes_ - bytes_ - besides : 0;
  // What the process's answers hold includes this one's share already.
  const std::size_t held = budget_->held();
  const std::size_t in_all = held + besides < max_in_all_ ? max_in_all_ - held - besides : 0;
  std::size_t room = own;
  short_of_ = Short::Own;
  if (in_all < room) room = in_all, short_of_ = Short::InAll;
  if (const auto& share = charge_.share()) {
    const std::size_t part = share_of(max_in_all_);
    const std::size_t from_server = share->under_way();
    const std::size_t left = from_server + besides < part ? part - from_server - besides : 0;
    if (left < room) {
      // Where the share is tighter than the answer's own bound only by what the server's small
      // reads hold (its root DSE, a base entry: with the default bounds the share is exactly one
      // answer's bound), this answer is the large one and the text names its own bound.
      const bool by_others = own > left && own - left > max_bytes_ / kShareNamedPast;
      if (by_others || short_of_ != Short::Own) short_of_ = Short::Share;
      room = left;
    }
  }
  return room;
}

std::optional<std::string> AnswerBound::add(std::size_t bytes) {
  ++entries_;
  bytes_ += bytes;
  if (entries_ > max_entries_)
    return fmt::format("search answer too large: more than {} entries and references", max_entries_);
  if (bytes_ > max_bytes_) return too_large_text(true);
  const AnswerCharge::Taken taken = charge_.take(bytes);
  if (taken == AnswerCharge::Taken::Yes) return std::nullopt;
  // Short because of the other answers: nothing of this one is counted, so that it may ask again
  // once they have given room back.
  --entries_;
  bytes_ -= bytes;
  short_of_ = taken == AnswerCharge::Taken::PastAll ? Short::InAll : Short::Share;
  return too_large_text(true);
}

bool AnswerBound::may_wait_for_room(std::size_t own_elsewhere) {
  if (short_of_ == Short::Own) return false;
  const auto now = budget_->now();
  if (waiting_since_ && now - *waiting_since_ >= max_wait_) return false;
  const bool by_share = short_of_ == Short::Share && charge_.share() != nullptr;
  const std::size_t held = by_share ? charge_.share()->under_way() : budget_->held();
  if (held <= charge_.bytes() + own_elsewhere) return false;  // no other answer holds room that could come back
  if (!claim_.claim(by_share ? charge_.share()->room_slot() : budget_->in_all_slot(), ticket_)) return false;
  if (!waiting_since_) waiting_since_ = now;
  return true;
}

std::optional<std::chrono::steady_clock::time_point> AnswerBound::wait_until() const {
  if (!waiting_since_) return std::nullopt;
  return *waiting_since_ + max_wait_;
}

std::string AnswerBound::too_large_text(bool search) const {
  if (short_of_ == Short::InAll) return answers_in_all_text(max_in_all_);
  if (short_of_ == Short::Share) return answers_from_server_text(max_in_all_);
  return std::string(search ? "search answer" : "answer") + " too large: more than " + size_text(max_bytes_);
}

}  // namespace dorvane::ldap
