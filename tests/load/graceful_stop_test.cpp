// SIGTERM (a service manager's stop) while an administrator creates users: the server stops
// accepting, lets the requests under way finish with their audit rows, and exits with status 0
// well within its grace time; no request that reached it is cut, and every user the directory
// was asked to add has its audit row. A second signal ends the process at once.
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ldap/messages.hpp"
#include "load/load_tools.hpp"
#include "support/directory_page_test.hpp"

using namespace std::chrono_literals;

namespace {

using namespace dorvane::test::directory_pages;
using dorvane::test::HttpConnection;

constexpr int kClients = 4;
constexpr int kCreatesEach = 15;  // 60 in all
// How long the directory takes over each add, so that creates are under way at the signal.
constexpr auto kAddTakes = 150ms;
constexpr auto kStopWithin = 30s;

// A directory that answers everything, each add after kAddTakes, and keeps the names it was
// asked to add (their account names).
struct SlowAdds {
  std::mutex mu;
  std::set<std::string> added;
  FakeLdapServer server{dc_of(kBase, [this](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kAddRequest) {
      std::this_thread::sleep_for(kAddTakes);
      std::lock_guard lk(mu);
      for (const auto& [name, values] : req.attributes)
        if (name == "sAMAccountName" && !values.empty()) added.insert(values.front());
    }
    s.answer(req);
  })};
};

struct Tally {
  std::atomic<int> answered{0};  // an HTTP answer came
  std::atomic<int> refused{0};   // no connection: the server no longer accepts
  std::atomic<int> cut{0};       // connected and sent, but no answer
};

TEST(GracefulStop, ASigtermUnderSixtyCreatesCutsNothingAndLosesNoAuditRow) {
  SlowAdds dc;
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), dc.server.url(), false);
  ASSERT_TRUE(app.app().running());
  const std::string create = app.base() + "/users/new";

  Tally tally;
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kCreatesEach; ++i) {
        HttpConnection conn(app.app().port());
        if (conn.fd() < 0) {
          ++tally.refused;
          continue;
        }
        if (!conn.send_raw(load::user_create_request(create, app.cookie(),
                                                     "stop" + std::to_string(c) + "x" + std::to_string(i)))) {
          ++tally.cut;
          continue;
        }
        ++sent;
        auto a = conn.read_answer();
        if (a.status != 0)
          ++tally.answered;
        else
          ++tally.cut;
      }
    });
  ASSERT_TRUE(load::eventually([&] { return sent >= 2 * kClients + 4; }, 20s));
  const auto signalled = load::Clock::now();
  const auto status = app.app().signal_and_wait(SIGTERM, kStopWithin + 5s);
  const double stop_ms = load::ms_since(signalled);
  for (auto& t : clients) t.join();

  auto rows = app.app().query("SELECT target FROM audit_log WHERE action = 'user.create'");
  std::set<std::string> audited;
  for (const auto& r : rows)
    if (r[0]) audited.insert(*r[0]);
  int missing = 0;
  {
    std::lock_guard lk(dc.mu);
    for (const auto& name : dc.added)
      if (!audited.count(name)) ++missing;
  }
  const std::string out = app.app().stdout_text();
  std::cout << "SIGTERM under " << kClients * kCreatesEach << " creates: " << tally.answered << " answered, "
            << tally.refused << " refused at connect, " << tally.cut << " cut; " << dc.added.size()
            << " users added, " << missing << " without an audit row; exit status "
            << (status ? std::to_string(*status) : "none") << " after " << stop_ms << " ms\n";
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(stop_ms, (std::chrono::duration<double, std::milli>(kStopWithin).count()));
  EXPECT_EQ(tally.cut.load(), 0);
  EXPECT_EQ(missing, 0) << ::testing::PrintToString(audited);
  EXPECT_GT(dc.added.size(), 0u);
  EXPECT_NE(out.find("Stopping: "), std::string::npos) << out;
  EXPECT_NE(out.find(" requests under way"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped"), std::string::npos) << out;
}

// A second signal does not wait for what is under way.
TEST(GracefulStop, ASecondSignalEndsAtOnce) {
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), silent.url(), false);
  ASSERT_TRUE(app.app().running());
  HttpConnection page(app.app().port());
  ASSERT_TRUE(page.send_raw(load::get_request(app.base() + "/users", app.cookie())));
  ASSERT_TRUE(load::eventually([&] { return silent.connections() >= 1; }, 10s));
  const pid_t pid = load::pid_in_dir(app.app().dir());
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.app().running());  // the page waits for its directory
  const auto signalled = load::Clock::now();
  const auto status = app.app().signal_and_wait(SIGINT, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_LT(load::ms_since(signalled), 2000);
  EXPECT_NE(app.app().stdout_text().find("Stopping: 1 requests under way"), std::string::npos)
      << app.app().stdout_text();
}

}  // namespace
