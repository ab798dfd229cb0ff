#pragma once
// The directory pages under way per session. A page of a directory server that is slow, or
// never answers, keeps its connection busy until its deadline, and a busy connection is never
// closed to make room for a new one (web/connection_limit.hpp): without a share per session,
// one signed-in browser (or script) asking for hundreds of such pages at once would hold every
// connection and keep every other client out. A session holds at most kPagesPerSession of
// them; past that a request is refused at once, before any directory work and any audit row.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/place_counts.hpp"

namespace dorvane::auth {

inline constexpr std::size_t kPagesPerSession = 8;
inline constexpr std::string_view kTooManyPagesForSession = "Too many pages under way for this session";

// The places of the directory pages under way, per session (by its stored key). A session has
// an entry only while it holds a place, so the table never holds more sessions than there are
// pages under way.
class SessionPages : public std::enable_shared_from_this<SessionPages> {
 public:
  explicit SessionPages(std::size_t per_session) : places_(per_session) {}
  SessionPages(const SessionPages&) = delete;
  SessionPages& operator=(const SessionPages&) = delete;

  // A place for the session, given back when the last copy of the handle is dropped (the
  // handle keeps the table alive); none when the session holds all of its share already.
  // The table must be owned by a shared_ptr.
  std::shared_ptr<void> take(const std::string& session);

  std::size_t held(const std::string& session) const { return places_.held(session); }
  std::size_t sessions() const { return places_.keys(); }

 private:
  class Place;

  PlaceCounts places_;
};

}  // namespace dorvane::auth
