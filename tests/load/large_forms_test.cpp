// Clients that send forms as large as they may, before any sign-in: a crowd of forms of a
// million empty fields is refused at the field cap, and a crowd of bodies of nearly 2 MiB is
// held to the budget of bodies under way (past it: 503), while a new client is served at once
// and nothing is left open afterwards.
#include <gtest/gtest.h>

#include <barrier>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

std::string post_login(const std::string& body) {
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `clients` connections send `request` at the same moment; gives each answer (status 0: the
// connection closed or was reset without one).
std::vector<HttpAnswer> all_at_once(uint16_t port, const std::string& request, int clients) {
  std::vector<HttpAnswer> answers(clients);
  std::barrier start(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      HttpConnection c(port);
      start.arrive_and_wait();
      if (c.send_raw(request)) answers[i] = c.read_answer();
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

void expect_a_new_client_served_at_once(uint16_t port) {
  auto t = load::Clock::now();
  auto a = dorvane::test::http_get(port, "/login");
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(load::ms_since(t), load::kAtOnceMs);
}

void expect_nothing_left_open(pid_t pid) {
  EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s))
      << load::connected_sockets(pid) << " connections left open";
}

TEST(LargeForms, AMillionEmptyFieldsAreRefusedAtTheFieldCap) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  pid_t pid = load::pid_in_dir(app.dir());
  ASSERT_GT(pid, 0);
  std::string body;
  for (int i = 0; i < 1'000'000; ++i) body += "a&";  // 2,000,000 bytes, under the body limit
  auto t = load::Clock::now();
  auto answers = all_at_once(app.port(), post_login(body), 16);
  double all_ms = load::ms_since(t);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "Failed to deserialize form body: more than 256 fields");
  }
  // Reading 32 MB of bodies takes its time; decoding a million fields each would take far more.
  EXPECT_LT(all_ms, 30'000);
  expect_a_new_client_served_at_once(app.port());
  expect_nothing_left_open(pid);
}

TEST(LargeForms, BodiesPastTheBudgetAreRefusedWith503) {
  constexpr std::size_t kBudget = 4 * 1024 * 1024;  // two bodies at the limit
  RunningApp app({{"DORVANE_BODY_BUDGET", std::to_string(kBudget)}});
  ASSERT_FALSE(app.sign_in().empty());
  pid_t pid = load::pid_in_dir(app.dir());
  ASSERT_GT(pid, 0);
  // 240 clients, each with a body of 1.9 MB that holds no user name (so that each one that is
  // read is answered 422 without a password check).
  const std::string body = "pad=" + std::string(1'900'000, 'a');
  auto answers = all_at_once(app.port(), post_login(body), 240);
  int read = 0, refused = 0, cut = 0;
  for (const auto& a : answers) {
    if (a.status == 422) {
      ++read;
      EXPECT_EQ(a.body, "Failed to deserialize form body: missing field `username`");
    } else if (a.status == 503) {
      ++refused;
      EXPECT_EQ(a.body, "Failed to buffer the request body: too many request bodies under way, try again");
      EXPECT_EQ(a.header("connection").value_or(""), "close");
    } else {
      // Refused with most of the body unread: the close may reach the client as a reset first.
      EXPECT_EQ(a.status, 0);
      ++cut;
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0) << read << " read, " << cut << " cut off";
  EXPECT_EQ(read + refused + cut, 240);
  expect_a_new_client_served_at_once(app.port());
  expect_nothing_left_open(pid);
  // The budget is whole again: a body of the same size is read.
  EXPECT_EQ(dorvane::test::http_post_form(app.port(), "/login", body).status, 422);
}

}  // namespace
