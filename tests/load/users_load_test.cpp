// The users page under load, on the load tests' own DC: 32 clients for 10 s fail nothing, and
// afterwards no LDAP connection and no descriptor outlives its request, abandoned requests
// included.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "load/load_tools.hpp"
#include "support/directory_app.hpp"

using namespace std::chrono_literals;
using dorvane::test::DirectoryApp;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

// Administrator, Guest, krbtgt and the users that load-dc adds.
constexpr int kAtLeastRows = 53;

class UsersPageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!load::start_load_dc(&dc_, &why)) GTEST_SKIP() << why;
    app_ = std::make_unique<DirectoryApp>(std::make_unique<RunningApp>(), dc_, dc_.ldaps_url);
    pid_ = load::pid_in_dir(app_->app().dir());
    ASSERT_GT(pid_, 0) << "no dorvane process runs in " << app_->app().dir();
    path_ = app_->base() + "/users";

    auto first = app_->get(path_);
    ASSERT_EQ(first.status, 200);
    auto alert = load::alert_text(first.body);
    ASSERT_FALSE(alert) << *alert;
    rows_ = load::user_rows(first.body);
    ASSERT_GE(rows_, kAtLeastRows);
    ASSERT_TRUE(at_rest()) << "connections still open after the first page";
    baseline_ = load::fd_census(pid_);
  }

  // No connection open but the listener: every HTTP client gone and no LDAP connection left. The
  // server closes a client's socket only once its handler has ended, so this is also the moment
  // when every request has finished, even one whose client went away long ago.
  bool at_rest(std::chrono::seconds limit = 10s) {
    return load::eventually([&] { return load::at_rest(pid_); }, limit);
  }

  // After a load: the descriptors are those of the start. The database pool may have opened
  // more of its (at most 10) connections meanwhile, each with 3 files; nothing else may grow.
  // (Descriptors are compared at rest only: a request under way holds files for a moment, such as
  // the resolver's and the CA bundle.)
  void expect_descriptors_back(std::chrono::seconds limit = 10s) {
    EXPECT_TRUE(at_rest(limit)) << load::connected_sockets(pid_) << " connections left open, "
                                << load::connections_to(pid_, dc_.ip) << " of them to the DC";
    EXPECT_EQ(load::connections_to(pid_, dc_.ip), 0) << "LDAP connections left open";
    auto now = load::fd_census(pid_);
    EXPECT_EQ(now.sockets, baseline_.sockets);
    EXPECT_EQ(now.other, baseline_.other);
    EXPECT_LE(now.database, 30);
    EXPECT_GE(now.database, baseline_.database);
  }

  dorvane::test::TestDc dc_;
  std::unique_ptr<DirectoryApp> app_;
  pid_t pid_ = -1;
  std::string path_;
  int rows_ = 0;
  load::FdCensus baseline_;
};

TEST_F(UsersPageLoad, ThirtyTwoClientsForTenSecondsGetEveryPageWhole) {
  // Four sessions: one has at most eight directory pages under way.
  load::Load run(app_->app().port(), path_, load::sessions_for(app_->app(), app_->cookie(), 32), 32);
  std::this_thread::sleep_for(10s);
  auto outcomes = run.finish();

  ASSERT_GE(outcomes.size(), 32u);
  int failed = 0;
  for (const auto& o : outcomes) {
    bool ok = o.status == 200 && !o.alert && o.rows == rows_;
    if (!ok && ++failed <= 5)
      ADD_FAILURE() << "request at " << o.start_ms << " ms: status " << o.status << ", "
                    << o.rows << " rows, error: " << o.alert.value_or("(none)");
  }
  EXPECT_EQ(failed, 0) << "of " << outcomes.size() << " requests";
  std::printf("[ load     ] %zu users pages in 10 s, %d rows each\n", outcomes.size(), rows_);

  expect_descriptors_back();
  // A page whose connection ends normally logs nothing.
  EXPECT_EQ(app_->app().stdout_text().find("LDAP connection error"), std::string::npos) << app_->app().stdout_text();
  EXPECT_TRUE(app_->app().running());
}

TEST_F(UsersPageLoad, AbandonedRequestsLeaveNoLdapConnectionBehind) {
  // Clients that ask for the page and go away at once, half of them with a reset: each handler
  // still runs to its end, and its connection to the DC ends with it.
  // (From four sessions, so that each request runs: one has at most eight directory pages
  // under way.)
  const auto cookies = load::sessions_for(app_->app(), app_->cookie(), 25);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < 25; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(app_->app().port()));
      ASSERT_TRUE(conns.back()->send_raw(load::get_request(path_, cookies[i % cookies.size()])));
      if (i % 2 == 1) {
        linger l{1, 0};
        ::setsockopt(conns.back()->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    conns.clear();
  }
  // Connections to the DC come and go while the handlers run; once every handler has ended
  // (the server has closed every client socket), none may be left.
  expect_descriptors_back(90s);

  auto page = app_->get(path_);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(load::alert_text(page.body));
  EXPECT_EQ(load::user_rows(page.body), rows_);
}

}  // namespace
