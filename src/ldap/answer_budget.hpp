#pragma once
// The memory that the decoded answers of every search under way may hold together, as one rule:
// at most LdapLimits::max_answer_bytes_in_all of answers under way in all, at most half of it
// from one directory server, and the first answer that finds a bound full may wait
// LdapLimits::max_wait_for_room for room. Without it, many large pages at once would take as much
// memory as they are many; with it they take at most the bound, and the ones that fit are shown.
// The README's "Limits at a glance" table states the bound and its setting.
//
// The process makes one at start-up (the application state owns it) from the LDAP limits, which
// it hands to every connection opened with it; a test makes its own. What it holds:
//   - the bound in all: every answer counts its decoded entries and references into it while
//     they arrive (one atomic add) and gives them back when whoever holds its Charge drops it
//     (the connection that read it, then the page made from it; one atomic subtract);
//   - each server's Share of it: one server that answers with just under the bound of a single
//     answer, asked for two pages at once, would otherwise hold every byte of the bound and fail
//     the pages of every other server; its answers together take at most share_of the bound in
//     all, so the rest is always left for the others. This room knows no servers: the caller
//     names a share by its own number for the server (ServerId). A share lives while a
//     connection or a charge holds it, and its key leaves the table with it;
//   - the claim on room of each full bound: asked at the same moment, several large pages that
//     would each fit alone all reach a full bound together, and each would be refused before any
//     of the others had given room back, so that none would be shown. So the first Answer that
//     finds a bound full claims it and waits for room while the others are refused; the room they
//     give back lets it go on. It gives the claim up when it completes, when it fails, or when it
//     has waited the limit. An answer waits only while other answers hold part of the bound: one
//     that fills it alone is refused at once.
// An answer asks through one call (Answer::ask), which answers fit, wait (until when) or refuse
// (with the failure text). One that waits is told when room comes back (a Watch on give-backs)
// instead of looking again and again, so that it decodes its message again only then.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ldap/limits.hpp"

namespace dorvane::ldap {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // The caller's number for a directory server: the connections opened with one count into one
  // share.
  enum class ServerId : std::int64_t {};
  // Which bound refused what an answer asked for: none, the one in all, or the share's part of it.
  enum class Taken { Yes, PastAll, PastShare };

  class Share;
  class Charge;
  class Answer;
  class Watch;
  struct Verdict;
  struct Ask;

  // The part of the bound in all that one share may take.
  static constexpr std::size_t share_of(std::size_t max_in_all) { return max_in_all / 2; }
  // A refusal names the server's share only where the share is tighter than the answer's own
  // bound by more than that bound's 1/kShareNamedPast: by what the server's other answers hold.
  static constexpr std::size_t kShareNamedPast = 64;
  // An answer larger than this, once given back, makes the process return its free memory
  // (runtime/allocator.hpp): a large answer leaves a lot of freed memory in the allocator's heaps.
  static constexpr std::size_t kTrimAfterBytes = 16u * 1024 * 1024;

  // Held through a shared_ptr (std::make_shared): its charges and answers keep it alive. `now` is
  // the clock of the waits for room (tests give their own).
  explicit AnswerBudget(LdapLimits limits = {}, Now now = &Clock::now) : limits_(limits), now_(std::move(now)) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The limits the connections opened with this budget keep to.
  const LdapLimits& limits() const { return limits_; }
  Clock::time_point now() const { return now_(); }

  // Counts `bytes` more in all, and in `share` when given: they must fit both in the bound in
  // all and in the share's part of it. Nothing is counted when they do not.
  Taken take(std::size_t bytes, Share* share);
  // Gives back what take() counted, and tells the watches of room, if any.
  void give_back(std::size_t bytes, Share* share) noexcept;
  // The bytes that every answer counted here holds together.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // The share of `server`, the same object for as long as anything holds it; none without a
  // server (the connection then counts only in the bound in all).
  std::shared_ptr<Share> share(std::optional<ServerId> server);
  // The shares alive.
  std::size_t shares() const;

  // How many times room has been given back: an answer reads it before it looks for room, and
  // waits only while it is unchanged.
  std::uint64_t room_given() const { return room_given_.load(std::memory_order_acquire); }
  // While the watch lives, `on_room` is called (from the thread that gives room back, under the
  // budget's lock: it may only post) whenever room is given back.
  [[nodiscard]] Watch watch_room(std::function<void()> on_room);

 private:
  using Watches = std::list<std::function<void()>>;
  // Deletes a share whose last holder has gone, and takes its key out of the table.
  struct ForgetShare {
    std::weak_ptr<AnswerBudget> budget;
    void operator()(Share* share) const noexcept;
  };

  const LdapLimits limits_;
  const Now now_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> next_ticket_{1};  // each Answer's own, to claim a full bound with
  std::atomic<std::uint64_t> in_all_claim_{0};  // the ticket of the answer that claimed the bound in all
  std::atomic<std::uint64_t> room_given_{0};
  std::atomic<std::size_t> watching_{0};  // the watches alive: give_back looks at the list only then
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::weak_ptr<Share>> shares_;
  Watches watches_;
};

// One server's part of the bound in all.
class AnswerBudget::Share {
 public:
  explicit Share(ServerId server) : server_(server) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // The bytes the answers of this share hold together.
  std::size_t under_way() const { return under_way_.load(std::memory_order_relaxed); }
  ServerId server() const { return server_; }

 private:
  friend class AnswerBudget;
  const ServerId server_;
  std::atomic<std::size_t> under_way_{0};
  std::atomic<std::uint64_t> claim_{0};  // the ticket of the answer that claimed this full share
};

// The memory one decoded answer holds in the budget, counted for as long as whoever holds the
// charge keeps the answer, and given back when it is dropped. A charge may count in one server's
// share too. It keeps its budget alive.
class AnswerBudget::Charge {
 public:
  // A charge of nothing, in no budget (it takes a budget when another is merged into it).
  Charge() = default;
  // A charge in `budget` that counts in `share` too (none: only in the bound in all).
  explicit Charge(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<Share> share = nullptr)
      : budget_(std::move(budget)), share_(std::move(share)) {}
  Charge(Charge&& other) noexcept
      : bytes_(std::exchange(other.bytes_, 0)), budget_(std::move(other.budget_)), share_(std::move(other.share_)),
        more_(std::move(other.more_)) {}
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { give_back(); }

  // Counts `bytes` more, in this charge and in its budget, when the answers under way stay within
  // the budget's bound in all (and the share's part of it); false, and nothing counted, when they
  // would not (the caller then drops its answer, and gives its charge back with it).
  bool add(std::size_t bytes) { return take(bytes) == Taken::Yes; }
  // The same, saying which bound refused.
  Taken take(std::size_t bytes);

  // Takes over what `other` holds (which then holds nothing), in whichever shares it counts.
  void merge(Charge&& other) noexcept;

  // The bytes this charge holds.
  std::size_t bytes() const { return bytes_ + (more_ ? more_->bytes() : 0); }

  // The share this charge counts in; none when it counts only in the bound in all.
  const std::shared_ptr<Share>& share() const { return share_; }
  const std::shared_ptr<AnswerBudget>& budget() const { return budget_; }

  // Gives the bytes back now.
  void give_back() noexcept;

 private:
  std::size_t bytes_ = 0;
  std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<Share> share_;
  // What was merged in from a charge of another share (rare: one page reads one server).
  std::unique_ptr<Charge> more_;
};

// Ends its wait for room when dropped.
class AnswerBudget::Watch {
 public:
  Watch() = default;
  Watch(Watch&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), at_(o.at_) {}
  Watch& operator=(Watch&& o) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { end(); }
  void end() noexcept;

 private:
  friend class AnswerBudget;
  Watch(AnswerBudget* budget, Watches::iterator at) : budget_(budget), at_(at) {}
  AnswerBudget* budget_ = nullptr;
  Watches::iterator at_;
};

// What an answer asks for: room to decode a message in while `besides` bytes are held for it
// (its raw bytes, its place in the answer's list), more room than `more_than` when it came that
// short before; or, once decoded, `count` bytes counted in.
struct AnswerBudget::Ask {
  std::size_t besides = 0;
  std::optional<std::size_t> more_than;
  std::optional<std::size_t> count;
  // What the answer's own connection keeps of answers it has delivered: room it cannot wait for.
  std::size_t own_elsewhere = 0;
  // Whether the answer may wait for room at all (a message of no known operation may not).
  bool may_wait = true;
  // A search's answer (its refusals name a search answer).
  bool search = true;
};

// The answer to an Ask: it fits (with the room there is, for a room asked for), it waits for room
// until a time (by the budget's clock), or it is refused with a failure text.
struct AnswerBudget::Verdict {
  enum class Kind { Fit, Wait, Refuse };
  Kind kind = Kind::Fit;
  std::size_t room = 0;
  Clock::time_point until{};
  std::string text;

  static Verdict fit(std::size_t room) { return {Kind::Fit, room, {}, {}}; }
  static Verdict wait(Clock::time_point until) { return {Kind::Wait, 0, until, {}}; }
  static Verdict refuse(std::string text) { return {Kind::Refuse, 0, {}, std::move(text)}; }
  bool fits() const { return kind == Kind::Fit; }
  bool operator==(const Verdict&) const = default;
};

// One operation's answer as it arrives: its own counts (AnswerCount), and what it holds of the
// budget, in all and in its server's share (its charge), and the claim on room of a full bound.
class AnswerBudget::Answer {
 public:
  // Counts in `budget`, and in `share` too when given (the share of the server the connection
  // reaches).
  explicit Answer(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<Share> share = nullptr);
  ~Answer() { stop_waiting(); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // The one question: fit, wait or refuse (see Ask and Verdict). A refusal's text is the answer's
  // own bound's ("search answer too large: ...", "answer too large: ..." for the other
  // operations, "... more than N entries and references"), or answers_in_all_text or
  // answers_from_server_text when the room was short because of the other answers under way.
  Verdict ask(const Ask& what);

  // What decoding one more message may still allocate while `besides` bytes are held for it,
  // within the answer's own bound, what is left of the bound in all and of its server's share;
  // 0 when even those do not fit.
  std::size_t room(std::size_t besides);
  // Counts an entry or a reference that costs `bytes` in memory; the failure text once the
  // answer, or the answers under way, are past a bound (then, when short because of the others,
  // nothing of it is counted, so that it may ask again once they have given room back).
  std::optional<std::string> add(std::size_t bytes);
  // The failure text of the last room() or add() that came short.
  std::string too_large_text(bool search) const;

  // After room() or add() came short because of the other answers under way (in all, or of the
  // answer's server), and not of its own bounds: true when this answer waits for room rather than
  // failing. It then holds the full bound's claim, which no other answer holds, and other answers
  // hold part of that bound besides this one and `own_elsewhere`, so that room may come back; and
  // it has waited less than LdapLimits::max_wait_for_room (by the budget's clock) since it first
  // did.
  bool may_wait_for_room(std::size_t own_elsewhere);
  // When a wait for room that began gives up; none before one began.
  std::optional<Clock::time_point> wait_until() const;
  // Gives up the claim of may_wait_for_room, if held.
  void stop_waiting() noexcept;

  // The answer's charge, to be held as long as the answer is.
  Charge take_charge() { return std::move(charge_); }

 private:
  enum class Short { Own, InAll, Share };
  std::shared_ptr<AnswerBudget> budget_;
  AnswerCount own_;
  Charge charge_;
  Short short_of_ = Short::Own;  // which bound the last room or add was short of
  const std::uint64_t ticket_;
  std::atomic<std::uint64_t>* claimed_ = nullptr;  // the claim it holds, if any
  std::optional<Clock::time_point> waiting_since_;
};

// "answers under way too large: more than {bound} in all".
std::string answers_in_all_text(std::size_t max_in_all);
// "answers under way from this server too large: more than {share} MiB", the share being
// AnswerBudget::share_of(max_in_all).
std::string answers_from_server_text(std::size_t max_in_all);

}  // namespace dorvane::ldap
