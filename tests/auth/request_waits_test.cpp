// How a request's waits at the desk and at the page places end: its place handed over, its
// client gone (before it asked, or while it waits), the server stopping, its wait run out; and
// a browser's sign-in waiting behind its own check whose client goes; a stop reaching the waits
// through each connection's signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "auth/session_pages.hpp"
#include "auth/sign_in_desk.hpp"
#include "web/connection_link.hpp"

namespace dorvane::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Admission = AdministratorPages::Admission;

// A connection of the test's own: one end of a socket pair, which the test closes as the
// server does when its client goes.
struct Connection {
  int fds[2] = {-1, -1};
  std::shared_ptr<web::ConnectionLink> link;
  Connection() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    link = std::make_shared<web::ConnectionLink>(fds[0]);
  }
  ~Connection() {
    link.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void gone() { link->closed(); }
};

// Runs `io` until `done`, or 2 s have passed; and for a while.
template <class F>
void run_until(asio::io_context& io, F done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    io.restart();
    io.run_one_for(10ms);
  }
}
void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

TEST(RequestWaits, AWaitForAPageEndsAsItsPlaceItsClientOrTheServerSays) {
  enum class End { PlaceBack, ClientGoes, ClientGoneBefore, ServerStops, WaitRunsOut };
  struct Case {
    const char* what;
    End end;
    Admission admission;
    bool gone;
    bool place;
  };
  const Case cases[] = {
      {"its place handed over", End::PlaceBack, Admission::Place, false, true},
      {"its client goes while it waits", End::ClientGoes, Admission::Waiting, true, false},
      {"its client had gone before it asked", End::ClientGoneBefore, Admission::Waiting, true, false},
      {"the server stops", End::ServerStops, Admission::TooManyInAll, false, false},
      {"its wait runs out", End::WaitRunsOut, Admission::TooManyWaiting, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto pages = std::make_shared<AdministratorPages>(1, 4, 8);
    std::shared_ptr<void> held = pages->ask("admin", {}).place;
    ASSERT_TRUE(held);
    Connection conn;
    if (c.end == End::ClientGoneBefore) conn.gone();
    const auto longest = c.end == End::WaitRunsOut ? 50ms : 5s;
    std::optional<PlaceTaken> got;
    const std::string admin = "admin";  // outlives the wait, which holds a reference
    asio::co_spawn(io, take_place(*pages, admin, conn.link.get(), longest), [&](std::exception_ptr e, PlaceTaken t) {
      if (e) std::rethrow_exception(e);
      got.emplace(std::move(t));
    });
    run_for(io, 20ms);
    const bool ends_alone = c.end == End::ClientGoneBefore;
    EXPECT_EQ(got.has_value(), ends_alone);
    if (!ends_alone && c.end != End::WaitRunsOut) EXPECT_EQ(pages->waiting("admin"), 1u);
    if (c.end == End::PlaceBack) held.reset();
    if (c.end == End::ClientGoes) conn.gone();
    if (c.end == End::ServerStops) pages->stop();
    run_until(io, [&] { return got.has_value(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->admission, c.admission);
    EXPECT_EQ(got->gone, c.gone);
    EXPECT_EQ(got->place != nullptr, c.place);
    EXPECT_EQ(pages->waiting("admin"), 0u);
    got.reset();
    held.reset();
    EXPECT_EQ(pages->held_in_all(), 0u);
  }
}

// A browser's second sign-in waits behind its first check; its client going ends the wait at
// once, refused as gone (answered to nobody, logged nowhere), and the next one still waits in
// its turn.
TEST(RequestWaits, ABrowsersSignInWaitingBehindItsCheckEndsWhenItsClientGoes) {
  SignInDesk desk([] { return SignInDesk::Clock::time_point{} + 1h; }, 1);
  asio::io_context io;
  Connection first_conn, waiting_conn;
  std::optional<SignInDesk::Admission> first, waiting;
  auto spawn = [&](std::shared_ptr<web::ConnectionLink> link, std::optional<SignInDesk::Admission>& into) {
    asio::co_spawn(io, desk.admit("10.0.8.1", "nonce-8", link.get()),
                   [&into](std::exception_ptr e, SignInDesk::Admission a) {
                     if (e) std::rethrow_exception(e);
                     into.emplace(std::move(a));
                   });
  };
  spawn(first_conn.link, first);
  run_until(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refused, SignInDesk::Refusal::None);
  spawn(waiting_conn.link, waiting);
  run_for(io, 20ms);
  EXPECT_FALSE(waiting);
  waiting_conn.gone();
  run_until(io, [&] { return waiting.has_value(); });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->refused, SignInDesk::Refusal::Gone);
  EXPECT_FALSE(waiting->place);
}

// A stop reaches each open connection's waits through its one signal, on its strand, while
// its client is still there; a connection that has ended is no longer in the table. (A page
// waiting for its place is then refused as its table stops too: see above.)
TEST(RequestWaits, AStopReachesTheWaitsThroughEachConnectionsSignal) {
  asio::io_context io;
  auto links = std::make_shared<web::ConnectionLinks>();
  Connection waiting;
  links->add(waiting.link, io.get_executor());
  {
    Connection ended;
    links->add(ended.link, io.get_executor());
    EXPECT_EQ(links->size(), 2u);
  }
  EXPECT_EQ(links->size(), 1u);
  std::optional<boost::system::error_code> ended;
  bool gone = true;
  auto wait_for_stop = [&]() -> asio::awaitable<void> {
    RequestWait wait(waiting.link.get());
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(wait.slot(), asio::as_tuple(asio::use_awaitable)));
    ended = ec;
    gone = wait.gone();
  };
  asio::co_spawn(io, wait_for_stop(), asio::detached);
  run_for(io, 20ms);
  EXPECT_FALSE(ended);
  links->stop();
  run_until(io, [&] { return ended.has_value(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace dorvane::auth
