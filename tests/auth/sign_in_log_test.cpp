// The failed sign-in line as a log watcher reads it: the client's own address comes first, and
// nothing a client types as its name can put another address, a line break or a terminal
// command on the line, or make it long.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace dorvane::test;

namespace {

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

TEST(SignInLog, TheAddressComesFirstAndTheNameCannotLeaveItsQuotes) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  struct Case {
    std::string user, logged;
  };
  const std::vector<Case> cases = {
      {"x' from 10.9.9.9", "x\\' from 10.9.9.9"},
      {"x\\' from 10.9.9.8", "x\\\\\\' from 10.9.9.8"},
      {"next\xC2\x85line from 10.9.9.7", "next\\u0085line from 10.9.9.7"},
      {"sep\xE2\x80\xA8" "arated\xE2\x80\xA9", "sep\\u2028arated\\u2029"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},
      {std::string(5000, 'n') + " from 10.9.9.6", std::string(64, 'n') + "\xE2\x80\xA6"},
  };
  // Each case from an address of its own (more failures from one address make it wait), so
  // each line must name its own.
  auto address = [](std::size_t i) { return "127.0.3." + std::to_string(i + 1); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.logged);
    HttpRequest r;
    r.method = "POST";
    r.path = "/login";
    r.form = true;
    r.body = form_body({{"username", c.user}, {"password", "wrong-password"}});
    r.from = address(i);
    auto a = http(app.port(), r);
    EXPECT_NE(a.body.find("Invalid username or password"), std::string::npos);
    std::string want = " warning Dorvane::auth: Failed sign-in from " + address(i) + " for user '" + c.logged + "'\n";
    EXPECT_NE(app.stdout_text().find(want), std::string::npos) << app.stdout_text();
  }
  auto failed = lines_with(app.stdout_text(), "Failed sign-in");
  EXPECT_EQ(failed.size(), cases.size());
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const auto& l = failed[i];
    // What a watcher's pattern "Failed sign-in from <address>" finds is always the client.
    EXPECT_NE(l.find("Dorvane::auth: Failed sign-in from " + address(i) + " for user '"), std::string::npos) << l;
    EXPECT_LT(l.size(), 200u) << l;
  }
}

}  // namespace
