// The load tests' own DC stopped in the middle of a users-page load, then started again: every
// page is still answered 200, with the LDAP client's or the connection's own text while the DC is
// gone, the log-in page keeps working, and the pages work again without restarting dorvane.
#include <gtest/gtest.h>

#include "load/load_tools.hpp"
#include "support/directory_app.hpp"

using namespace std::chrono_literals;
using dorvane::test::DirectoryApp;
using dorvane::test::RunningApp;

namespace {

// What a users page may say when its DC goes away: a request under way ends with the LDAP
// client's text for the broken connection, a new one cannot connect, and a DC that is shutting
// down or still starting may refuse a step with a result code.
const char* const kOutageTexts[] = {
    "Connection failed: ",      "Bind failed: ",    "Authentication failed: LDAP operation result: ",
    "premature end of search stream", "result recv error: ", "op send error: ",
    "I/O error: ",              "LDAP operation result: ",
};

bool is_outage_text(const std::string& text) {
  for (const char* t : kOutageTexts)
    if (text.rfind(t, 0) == 0) return true;
  return false;
}

TEST(DirectoryOutage, DcStoppedMidLoadShowsErrorsAndComesBackWithoutRestartingDorvane) {
  dorvane::test::TestDc dc;
  std::string why;
  if (!load::start_load_dc(&dc, &why)) GTEST_SKIP() << why;
  DirectoryApp app(std::make_unique<RunningApp>(), dc, dc.ldaps_url);
  pid_t pid = load::pid_in_dir(app.app().dir());
  ASSERT_GT(pid, 0);
  const std::string path = app.base() + "/users";
  auto first = app.get(path);
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(load::alert_text(first.body)) << *load::alert_text(first.body);
  const int rows = load::user_rows(first.body);
  ASSERT_GT(rows, 0);
  ASSERT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s));
  const auto baseline = load::fd_census(pid);

  // Clients pause a little between pages, so that a DC that refuses at once is not flooded.
  // Two sessions: one has at most eight directory pages under way.
  load::Load run(app.app().port(), path, load::sessions_for(app.app(), app.cookie(), 16), 16, 20ms);
  // The DC goes away once the load is going: some pages done, others under way.
  ASSERT_TRUE(load::eventually([&] { return run.pages_whole() >= 4; }, 60s)) << "no page worked before the stop";
  std::this_thread::sleep_for(500ms);
  const double stop_begin = run.elapsed_ms();
  bool stopped = load::stop_load_dc();
  const double stop_end = run.elapsed_ms();
  std::this_thread::sleep_for(1500ms);

  // While the DC is gone the process keeps serving what does not need it.
  auto login = dorvane::test::http_get(app.app().port(), "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("<form"), std::string::npos);

  const double restart_begin = run.elapsed_ms();
  dorvane::test::TestDc again;
  bool restarted = load::start_load_dc(&again, &why);
  std::this_thread::sleep_for(1s);
  auto outcomes = run.finish();
  ASSERT_TRUE(stopped) << "stopping the load DC failed";
  ASSERT_TRUE(restarted) << why;

  int before = 0, down = 0, odd = 0;
  std::map<std::string, int> texts;  // the error texts seen, cut short, for the log
  for (const auto& o : outcomes) {
    if (o.alert) ++texts[o.alert->substr(0, 72)];
    if (o.status != 200) {
      if (++odd <= 5) ADD_FAILURE() << "request at " << o.start_ms << " ms answered " << o.status;
      continue;
    }
    if (o.alert) {
      if (!is_outage_text(*o.alert) && ++odd <= 5)
        ADD_FAILURE() << "request at " << o.start_ms << " ms: unexpected error text: " << *o.alert;
      // Started once the DC was gone and done before it was asked to start again: nothing
      // listens, so the connection itself fails.
      if (o.start_ms > stop_end && o.end_ms < restart_begin) {
        ++down;
        EXPECT_EQ(o.alert->rfind("Connection failed: ", 0), 0u) << *o.alert;
      }
    } else {
      EXPECT_EQ(o.rows, rows);
      if (o.end_ms < stop_begin) ++before;
      EXPECT_FALSE(o.start_ms > stop_end && o.end_ms < restart_begin)
          << "a page at " << o.start_ms << " ms listed users while the DC was stopped";
    }
  }
  EXPECT_EQ(odd, 0);
  EXPECT_GT(before, 0) << "no page worked before the DC was stopped";
  EXPECT_GT(down, 0) << "no page was asked for while the DC was stopped";
  std::printf("[ outage   ] %zu pages: %d before the stop, %d while the DC was down\n", outcomes.size(), before, down);
  for (const auto& [text, n] : texts) std::printf("[ outage   ] %5d x %s\n", n, text.c_str());

  // Same process, DC back: the page lists the users again.
  bool back = load::eventually(
      [&] {
        auto page = app.get(path);
        return page.status == 200 && !load::alert_text(page.body) && load::user_rows(page.body) == rows;
      },
      30s);
  EXPECT_TRUE(back) << "the users page did not work again after the DC restarted";
  EXPECT_TRUE(app.app().running());

  // Failed connections leave nothing behind either.
  EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s))
      << load::connected_sockets(pid) << " connections left open";
  auto now = load::fd_census(pid);
  EXPECT_EQ(now.sockets, baseline.sockets);
  EXPECT_EQ(now.other, baseline.other);
  EXPECT_LE(now.database, 30);
}

}  // namespace
