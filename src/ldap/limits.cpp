/*
 * Builds the client's limits from defaults and environment settings, and words the messages shown
 * when a limit is passed. The messages quote the configured bound, not the amount reached, through
 * two helpers that choose the unit.
 */
#include "ldap/limits.hpp"

#include <fmt/format.h>

#include "util/environment.hpp"

namespace dorvane::ldap {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Only exact multiples are shortened, so no bound is rounded: 1572864 stays "1572864 bytes",
  // although it is 1.5 MiB.
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

LdapLimits limits_from_environment() {
  // Starts from the defaults in the struct; each setting found replaces its own field and leaves
  // the others alone.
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
  // 10000 ms reads "10 s", while 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string connect_timeout_text(std::chrono::milliseconds timeout) {
  return "timed out: no connection to the directory server within " + duration_text(timeout);
}

std::string operation_timeout_text(std::chrono::milliseconds timeout) {
  return "timed out: no answer from the directory server within " + duration_text(timeout);
}

std::string AnswerCount::entries_text() const {
  // "More than" matches past_entries(): an answer with exactly the maximum is still kept.
  return fmt::format("search answer too large: more than {} entries and references", max_entries_);
}

std::string AnswerCount::too_large_text(bool search) const {
  return std::string(search ? "search answer" : "answer") + " too large: more than " + size_text(max_bytes_);
}

}  // namespace dorvane::ldap
