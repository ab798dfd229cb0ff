// dorvane killed with SIGKILL while clients register servers as fast as they can: after the
// restart the database is intact, every server row has its "server.create" audit row and every
// successful "server.create" row has its server, since the two are committed together.
#include <gtest/gtest.h>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 3;
// Servers registered in a round before the kill.
constexpr int kServersPerRound = 200;

std::string registration(const std::string& cookie, const std::string& name) {
  std::string body = dorvane::test::form_body({{"name", name},
                                                 {"ldap_url", "ldaps://dc.crash.example"},
                                                 {"bind_dn", "CN=Administrator,CN=Users,DC=crash,DC=example"},
                                                 {"bind_password", "Crash-S3cret"}});
  return "POST /servers/new HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Clients that post registrations on keep-alive connections until stopped; each name is new.
class Registrations {
 public:
  Registrations(uint16_t port, std::string cookie, int round) {
    for (int c = 0; c < kClients; ++c)
      threads_.emplace_back([this, port, cookie, round, c] {
        std::unique_ptr<HttpConnection> conn;
        for (int i = 0; !stop_; ++i) {
          if (!conn) conn = std::make_unique<HttpConnection>(port);
          std::string name = "crash-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
          bool answered = conn->fd() >= 0 && conn->send_raw(registration(cookie, name)) && conn->read_answer().status == 303;
          if (!answered) conn.reset();  // the process is gone, or going
        }
      });
  }
  ~Registrations() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int64_t count(RunningApp& app, const std::string& sql) { return std::stoll(app.query(sql)[0][0].value_or("-1")); }

TEST(ServerRegistrationCrash, KillNineLeavesNoServerWithoutItsAuditRow) {
  RunningApp app;
  std::string cookie = app.sign_in();
  ASSERT_FALSE(cookie.empty());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t before = count(app, "SELECT COUNT(*) FROM servers");
    {
      Registrations load(app.port(), cookie, round);
      ASSERT_TRUE(load::eventually([&] { return count(app, "SELECT COUNT(*) FROM servers") >= before + kServersPerRound; },
                                   80s));
      // Killed in the middle of the load: requests are under way in every client.
      ASSERT_TRUE(app.kill_and_restart());
    }
    EXPECT_EQ(app.query("PRAGMA integrity_check"), (std::vector<std::vector<std::optional<std::string>>>{{"ok"}}));
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM servers s WHERE NOT EXISTS (SELECT 1 FROM audit_log a WHERE "
                         "a.action = 'server.create' AND a.result = 'success' AND a.target = s.name)"),
              0);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_log a WHERE a.action = 'server.create' AND a.result = 'success' "
                         "AND NOT EXISTS (SELECT 1 FROM servers s WHERE s.name = a.target)"),
              0);
    EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_log WHERE result != 'success'"), 0);
    // The restarted process serves again with the same database.
    EXPECT_EQ(dorvane::test::http_get(app.port(), "/", cookie).status, 200);
  }
}

}  // namespace
