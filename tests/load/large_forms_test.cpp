// Clients that send forms as large as they may: a public form (log-in) longer than its small
// limit is refused unread, so that anonymous clients cannot hold the budget of bodies under way
// and sign-ins and signed-in forms from elsewhere go on; a crowd of signed-in forms of a
// million empty fields is refused at the field cap, and a crowd of bodies of nearly 2 MiB is
// held to the budget (past it: 503, in counted log lines), while a new client is served at once
// and nothing is left open afterwards.
#include <gtest/gtest.h>

#include <poll.h>

#include <barrier>
#include <iostream>
#include <sstream>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

std::string post_form(const std::string& path, const std::string& body, const std::string& cookie = "") {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  if (!cookie.empty()) r += "Cookie: session=" + cookie + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string post_login(const std::string& body) { return post_form("/login", body); }

// `clients` connections send `request` at the same moment; gives each answer (status 0: the
// connection closed or was reset without one). A client refused part-way through its body may
// fail to send the rest and still find the answer there.
std::vector<HttpAnswer> all_at_once(uint16_t port, const std::string& request, int clients) {
  std::vector<HttpAnswer> answers(clients);
  std::barrier start(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      HttpConnection c(port);
      start.arrive_and_wait();
      c.send_raw(request);
      answers[i] = c.read_answer();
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
  std::string token = app.sign_in();
  ASSERT_FALSE(token.empty());
  pid_t pid = load::pid_in_dir(app.dir());
  ASSERT_GT(pid, 0);
  std::string body;
  for (int i = 0; i < 1'000'000; ++i) body += "a&";  // 2,000,000 bytes, under the body limit
  // The log-in form takes a few KiB at most: refused by its length, before a byte is read.
  auto t = load::Clock::now();
  for (const auto& a : all_at_once(app.port(), post_login(body), 16)) {
    if (a.status == 0) continue;  // refused with most of the body unread: the close may come as a reset
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_LT(load::ms_since(t), 10'000);
  // A signed-in form reads the body, and stops at the field cap.
  t = load::Clock::now();
  auto answers = all_at_once(app.port(), post_form("/settings/password", body, token), 16);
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
  std::string token = app.sign_in();
  ASSERT_FALSE(token.empty());
  pid_t pid = load::pid_in_dir(app.dir());
  ASSERT_GT(pid, 0);
  // 240 clients, each with a body of 1.9 MB that holds no user name (so that each one that is
  // read is answered 422 and changes nothing).
  const std::string body = "pad=" + std::string(1'900'000, 'a');
  auto answers = all_at_once(app.port(), post_form("/settings/admins/new", body, token), 240);
  int read = 0, refused = 0, cut = 0;
  for (const auto& a : answers) {
    if (a.status == 422) {
      ++read;
      EXPECT_EQ(a.body, "Failed to deserialize form body: missing field `username`");
    } else if (a.status == 503) {
      ++refused;
      // A page of the signed-in layout, the text as its alert.
      EXPECT_NE(a.body.find("Failed to buffer the request body: too many request bodies under way, try again"),
                std::string::npos);
      EXPECT_NE(a.body.find("/logout"), std::string::npos);
      EXPECT_EQ(a.header("retry-after").value_or(""), "5");
      EXPECT_EQ(a.header("connection").value_or(""), "close");
    } else {
      // Refused with most of the body unread: the close may reach the client as a reset first.
      EXPECT_EQ(a.status, 0);
      ++cut;
    }
  }
  EXPECT_GT(read, 0) << refused << " refused, " << cut << " cut off";
  EXPECT_GT(refused, 0) << read << " read, " << cut << " cut off";
  EXPECT_EQ(read + refused + cut, 240);
  // The refusals are logged in counted lines, the first at once: a few lines, not one each.
  std::string log = app.stdout_text();
  int lines = load::lines_with(log, "Dorvane::web: Request body refused from 127.0.0.1: too many request bodies under way");
  EXPECT_GE(lines, 1) << log.substr(0, 4000);
  EXPECT_LE(lines, 4);
  expect_a_new_client_served_at_once(app.port());
  expect_nothing_left_open(pid);
  // The budget is whole again: a body of the same size is read.
  EXPECT_EQ(dorvane::test::http_post_form(app.port(), "/settings/admins/new", body, token).status, 422);
}

// Anonymous clients hold nothing of the budget: sixteen from one address that keep sending log-in
// bodies of 2 MiB - 1 byte, all but the last byte, are refused as they begin (they held all 32
// MiB of it before the public forms had their own limit), and as many send bodies as large to a
// signed-in form without a session, which the guard turns away without keeping their bytes. Meanwhile sign-ins
// and signed-in forms from other addresses are answered at once.
TEST(LargeForms, AnonymousBodiesLeaveTheBudgetToSignInsAndSignedInForms) {
  constexpr int kAttackers = 16;
  constexpr int kTries = 20;
  constexpr int kMustSucceed = 19;
  RunningApp app;
  std::string token = app.sign_in();
  ASSERT_FALSE(token.empty());
  pid_t pid = load::pid_in_dir(app.dir());
  ASSERT_GT(pid, 0);
  const auto right = load::sign_in_request("admin", "correct-horse-1", "127.0.0.2");
  // 2 s each, or on a machine so busy that a quiet sign-in takes more than a third of that, six
  // times what one takes there (the password check is slow by design); an attack that holds the
  // budget is not slow, it answers 503.
  double quiet_ms = 0;
  for (int i = 0; i < 3; ++i) {
    auto t = load::Clock::now();
    EXPECT_EQ(dorvane::test::http(app.port(), right).status, 303);
    quiet_ms = std::max(quiet_ms, load::ms_since(t));
  }
  const double kWithinMs = std::max(2000.0, 6 * quiet_ms);

  const std::size_t kAlmost = 2 * 1024 * 1024 - 1;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> attack;
  for (int i = 0; i < 2 * kAttackers; ++i) {
    std::string path = i < kAttackers ? "/login" : "/settings/admins/new";
    attack.emplace_back([&, path] {
      const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(kAlmost) +
                               "\r\n\r\n";
      // All of the body but its last byte, which never comes: the body is held to its deadline.
      const std::string request = head + std::string(kAlmost - 1, 'a');
      while (!stop) {
        HttpConnection c(app.port(), "127.0.0.1");
        ++sent;
        bool answered = false;
        if (c.send_raw(request)) {
          while (!stop && !answered) {
            pollfd p{c.fd(), POLLIN, 0};
            answered = ::poll(&p, 1, 100) != 0;  // an answer, or the close
          }
        } else {
          answered = true;  // refused part way: the answer, or the close, is there
        }
        if (!answered) continue;
        HttpAnswer a = c.read_answer();
        if (a.status == 413 || a.status == 303) ++refused;
        // Again after a moment (a flood of connections is another test's matter).
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);  // the attack is under way

  dorvane::test::HttpRequest form;
  form.method = "POST";
  form.path = "/settings/admins/new";
  form.form = true;
  form.cookie = token;
  form.from = "127.0.0.3";
  form.body = dorvane::test::form_body({{"username", "newcomer"}, {"password", "short"}, {"confirm_password", "short"}});
  int signed_in = 0, posted = 0;
  double slowest_sign_in = 0, slowest_post = 0;
  for (int i = 0; i < kTries; ++i) {
    auto t = load::Clock::now();
    auto a = dorvane::test::http(app.port(), right);
    double ms = load::ms_since(t);
    slowest_sign_in = std::max(slowest_sign_in, ms);
    if (a.status == 303 && a.header("set-cookie") && ms < kWithinMs) ++signed_in;
    t = load::Clock::now();
    auto b = dorvane::test::http(app.port(), form);
    ms = load::ms_since(t);
    slowest_post = std::max(slowest_post, ms);
    if (b.status == 200 && b.body.find("Password must be at least 8 characters.") != std::string::npos && ms < kWithinMs)
      ++posted;
  }
  stop = true;
  for (auto& t : attack) t.join();
  std::cout << signed_in << " of " << kTries << " sign-ins (slowest " << slowest_sign_in << " ms) and " << posted
            << " of " << kTries << " signed-in forms (slowest " << slowest_post << " ms) within " << kWithinMs
            << " ms (a quiet sign-in: " << quiet_ms << " ms); the attack opened " << sent << " connections, "
            << refused << " answered 413 or 303\n";
  EXPECT_GE(signed_in, kMustSucceed);
  EXPECT_GE(posted, kMustSucceed);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(load::lines_with(app.stdout_text(), "Request body refused"), 0);  // nobody was refused for the budget
  expect_nothing_left_open(pid);
}

}  // namespace
