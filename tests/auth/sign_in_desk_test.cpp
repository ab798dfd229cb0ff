// The sign-in desk's rules, on a clock of the test's own: which queue a sign-in's check goes
// to, the waits after failures per address and per browser, the places per address and per
// browser, the own-password check per session, and a check dropped once its client has gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/sign_in_desk.hpp"

namespace dorvane::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Admission = SignInDesk::Admission;
using Refusal = SignInDesk::Refusal;

// A desk on a clock that moves only when the test says so.
struct Desk {
  std::shared_ptr<SignInDesk::Clock::time_point> t =
      std::make_shared<SignInDesk::Clock::time_point>(SignInDesk::Clock::time_point{} + 1h);
  SignInDesk desk{[t = t] { return *t; }, 1};

  void pass(SignInDesk::Clock::duration d) { *t += d; }

  // Runs `work` on an io_context of its own until it has finished.
  template <class T>
  static T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
  }

  Admission admit(const std::string& client, std::optional<std::string> device = std::nullopt) {
    return run(desk.admit(client, std::move(device), nullptr));
  }
  // A sign-in whose check fails.
  void fail(const std::string& client, std::optional<std::string> device = std::nullopt) {
    Admission a = admit(client, std::move(device));
    ASSERT_EQ(a.refused, Refusal::None);
    desk.checked(a);
    desk.failed(a);
  }
  void succeed(const std::string& client, std::optional<std::string> device = std::nullopt) {
    Admission a = admit(client, std::move(device));
    ASSERT_EQ(a.refused, Refusal::None);
    desk.checked(a);
    desk.succeeded(a);
  }
};

std::uint64_t nanoseconds(SignInDesk::Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

TEST(SignInDesk, EachSignInIsCheckedInTheQueueOfWhoItIs) {
  Desk d;
  d.succeed("10.0.0.1");  // signed in lately
  d.fail("10.0.0.2");     // failed lately
  struct Case {
    std::string label, client;
    std::optional<std::string> device;
    PasswordQueue queue;
  };
  const std::vector<Case> cases = {
      {"a browser with its device cookie", "10.0.0.2", "nonce-1", PasswordQueue::Device},
      {"an address that signed in lately", "10.0.0.1", std::nullopt, PasswordQueue::KnownAddress},
      {"a new address", "10.0.0.3", std::nullopt, PasswordQueue::NewAddress},
      {"an address that failed lately", "10.0.0.2", std::nullopt, PasswordQueue::Failing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Admission a = d.admit(c.client, c.device);
    EXPECT_EQ(a.refused, Refusal::None);
    EXPECT_EQ(a.queue, c.queue);
    EXPECT_NE(a.place, nullptr);
  }

  // A new address's second sign-in under way beside its first goes with the failing ones.
  Admission first = d.admit("10.0.0.4");
  Admission second = d.admit("10.0.0.4");
  EXPECT_EQ(first.queue, PasswordQueue::NewAddress);
  EXPECT_EQ(second.queue, PasswordQueue::Failing);
}

TEST(SignInDesk, ANewAddressKeepsItsTurnAcrossRetriesUntilItIsChecked) {
  Desk d;
  const auto asked = *d.t;
  { EXPECT_EQ(d.admit("10.0.1.1").turn, nanoseconds(asked)); }  // refused busy, say: not checked
  d.pass(5ms);
  Admission retry = d.admit("10.0.1.1");
  EXPECT_EQ(retry.turn, nanoseconds(asked));
  EXPECT_EQ(d.admit("10.0.1.2").turn, nanoseconds(asked + 5ms));  // a later newcomer comes after
  d.desk.checked(retry);
  retry = Admission{};
  d.pass(5ms);
  EXPECT_EQ(d.admit("10.0.1.1").turn, nanoseconds(asked + 10ms));
}

// From the 5th failure an address waits 1 s, then 2 s ...; a sign-in inside the wait is refused
// before any work, the one let through after it holds the next wait for the others, and a
// success forgets the failures. Another address is never held up.
TEST(SignInDesk, AnAddressThatKeepsFailingWaitsLongerEachTime) {
  Desk d;
  const std::string a = "10.0.2.1";
  // Four failures bring no wait: the 5th sign-in is checked at once, and its failure starts one.
  for (int i = 0; i < 5; ++i) d.fail(a);
  Admission waiting = d.admit(a);
  EXPECT_EQ(waiting.refused, Refusal::MustWait);
  EXPECT_EQ(waiting.wait, 1000ms);
  EXPECT_EQ(waiting.place, nullptr);
  EXPECT_EQ(d.admit("10.0.2.2").refused, Refusal::None);
  d.pass(999ms);
  EXPECT_EQ(d.admit(a).wait, 1ms);
  d.pass(1ms);
  Admission let_through = d.admit(a);
  EXPECT_EQ(let_through.refused, Refusal::None);
  EXPECT_EQ(let_through.queue, PasswordQueue::Failing);
  // Its other connections wait beside it, as if it had failed again.
  EXPECT_EQ(d.admit(a).wait, 2000ms);
  d.desk.checked(let_through);
  d.desk.failed(let_through);  // the 6th
  EXPECT_EQ(d.admit(a).wait, 2000ms);
  d.pass(2000ms);
  d.succeed(a);
  EXPECT_EQ(d.desk.address_failures().failures(a, *d.t), 0u);
  for (int i = 0; i < 4; ++i) d.fail(a);
  EXPECT_EQ(d.admit(a).refused, Refusal::None);
}

// An address that signed in lately goes ahead until the failure that makes it wait, not at
// its first.
TEST(SignInDesk, AKnownAddressStaysKnownUntilItHasToWait) {
  Desk d;
  const std::string a = "10.0.3.1";
  d.succeed(a);
  for (int i = 0; i < 4; ++i) d.fail(a);
  Admission fifth = d.admit(a);
  EXPECT_EQ(fifth.queue, PasswordQueue::KnownAddress);
  d.desk.checked(fifth);
  d.desk.failed(fifth);
  fifth = Admission{};
  d.pass(1000ms);
  EXPECT_EQ(d.admit(a).queue, PasswordQueue::Failing);
}

// A browser's failures count on its cookie alone, its checks under way count as failures
// already, and its address's failures never hold it.
TEST(SignInDesk, ABrowserWithItsCookieCountsItsOwnFailures) {
  Desk d;
  const std::string a = "10.0.4.1";
  for (int i = 0; i < 5; ++i) d.fail(a);
  EXPECT_EQ(d.admit(a).refused, Refusal::MustWait);
  EXPECT_EQ(d.admit(a, "nonce-1").refused, Refusal::None);

  const std::string b = "10.0.4.2";
  for (int i = 0; i < 4; ++i) d.fail(b, "nonce-2");
  {
    Admission under_way = d.admit(b, "nonce-2");
    ASSERT_EQ(under_way.refused, Refusal::None);
    Admission beside = d.admit(b, "nonce-2");
    EXPECT_EQ(beside.refused, Refusal::MustWait);
    EXPECT_EQ(beside.wait, 1000ms);
    d.desk.checked(under_way);
    d.desk.failed(under_way);  // the 5th
  }
  Admission waiting = d.admit(b, "nonce-2");
  EXPECT_EQ(waiting.refused, Refusal::MustWait);
  EXPECT_TRUE(waiting.device.has_value());
  EXPECT_EQ(waiting.wait, 1000ms);
  EXPECT_EQ(d.admit(b).queue, PasswordQueue::NewAddress);  // its address never failed
  d.pass(1000ms);
  d.succeed(b, "nonce-2");
  EXPECT_EQ(d.desk.device_failures().failures("nonce-2", *d.t), 0u);
  EXPECT_EQ(d.desk.address_failures().failures(b, *d.t), 0u);
}

// Three sign-ins under way per address; the fourth is refused until one ends.
TEST(SignInDesk, AnAddressHasThreeSignInsUnderWay) {
  Desk d;
  std::vector<Admission> held;
  for (std::size_t i = 0; i < kSignInsPerAddress; ++i) held.push_back(d.admit("10.0.5.1"));
  EXPECT_EQ(d.admit("10.0.5.1").refused, Refusal::ShareTaken);
  EXPECT_EQ(d.admit("10.0.5.2").refused, Refusal::None);
  held.pop_back();
  EXPECT_EQ(d.admit("10.0.5.1").refused, Refusal::None);
  held.clear();
  EXPECT_EQ(d.desk.places().addresses(), 0u);
}

// One check at a time per browser: two more wait behind it in order, a further one is refused
// as busy at once.
TEST(SignInDesk, ABrowserHasOneCheckAtATimeAndTwoWaiting) {
  Desk d;
  asio::io_context io;
  std::vector<std::optional<Admission>> got(kDeviceChecksWaiting + 2);
  for (auto& slot : got)
    asio::co_spawn(io, d.desk.admit("10.0.6.1", "nonce-6", nullptr), [&slot](std::exception_ptr e, Admission a) {
      if (e) std::rethrow_exception(e);
      slot.emplace(std::move(a));
    });
  // Runs the io_context until `done`, or a second has passed.
  auto until = [&io](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) io.run_one_for(10ms);
  };
  until([&] { return got[0] && got.back(); });
  ASSERT_TRUE(got[0] && got.back());
  EXPECT_EQ(got[0]->refused, Refusal::None);
  EXPECT_FALSE(got[1] || got[2]);  // waiting
  EXPECT_EQ(got.back()->refused, Refusal::DeviceBusy);
  got[0].reset();  // its sign-in ends: the next one has its turn
  until([&] { return got[1].has_value(); });
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->refused, Refusal::None);
  EXPECT_FALSE(got[2]);
  got[1].reset();
  until([&] { return got[2].has_value(); });
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->refused, Refusal::None);
}

// The own-password form: from the 5th wrong current password the session waits, another
// session does not.
TEST(SignInDesk, ASessionThatKeepsGivingWrongCurrentPasswordsWaits) {
  Desk d;
  auto check = [&](const std::string& session) {
    // A stored text that is no bcrypt hash never matches, at once.
    return Desk::run(d.desk.check_current_password(session, "password-1", "not-a-hash", {}));
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check("s1").checked, PasswordCheck::Mismatch);
  auto waiting = check("s1");
  EXPECT_EQ(waiting.wait, 1000ms);
  EXPECT_EQ(waiting.checked, PasswordCheck::QueueFull);  // nothing checked
  EXPECT_EQ(check("s2").checked, PasswordCheck::Mismatch);
  d.pass(1000ms);
  EXPECT_EQ(check("s1").checked, PasswordCheck::Mismatch);
}

// A check whose client goes while it waits for a password thread is dropped unhashed at once.
TEST(SignInDesk, ACheckIsDroppedOnceItsClientHasGone) {
  Desk d;
  asio::io_context io;
  // The desk's one password thread is taken until the test lets it go.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::optional<std::optional<int>> blocker;
  asio::co_spawn(io, d.desk.password_pool().try_run([held] { held.wait(); return 1; }),
                 [&](std::exception_ptr e, std::optional<int> v) {
                   if (e) std::rethrow_exception(e);
                   blocker.emplace(v);
                 });
  Admission a = d.admit("10.0.7.1");
  asio::cancellation_signal cancel;
  std::optional<PasswordCheck> checked;
  asio::co_spawn(io, d.desk.check(a, "password-1", std::string(kDummyHash), cancel.slot()),
                 [&](std::exception_ptr e, PasswordCheck c) {
                   if (e) std::rethrow_exception(e);
                   checked = c;
                 });
  io.poll();
  EXPECT_FALSE(checked);
  cancel.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 100 && !checked; ++i) io.run_one_for(10ms);
  const bool before_its_turn = checked.has_value();
  release.set_value();
  while (!checked || !blocker) io.run_one_for(10ms);
  EXPECT_TRUE(before_its_turn);
  EXPECT_EQ(*checked, PasswordCheck::Gone);
}

}  // namespace
}  // namespace dorvane::auth
