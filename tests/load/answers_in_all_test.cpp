// Eight users pages at once of a domain controller that answers each with tens of megabytes of
// user entries. The decoded answers under way in the process have one bound in all, lowered
// here through DORVANE_LDAP_MAX_ANSWER_BYTES_IN_ALL: each page either lists every user or
// shows one of the two too-large texts, the process's peak resident memory stays near what a
// few of the pages take on their own (not eight times one), and once they have ended the
// process gives the freed memory back to the system.
//
// By hand, at full size (a Release build of the tests): DORVANE_LOAD_ANSWER_MIB=150 and
// DORVANE_LOAD_IN_ALL_MIB=0 (the process's own bound) run the same with answers of 150-180 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ldap/limits.hpp"
#include "ldap/messages.hpp"
#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/directory_app.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"

namespace {

using namespace dorvane::test::fake_ldap;
using dorvane::test::DirectoryApp;
using dorvane::test::RunningApp;
using dorvane::test::directory_pages::scripted_dc;
namespace cost = dorvane::ldap::memory_cost;

const std::string kBase = "DC=dorvane,DC=test";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kPages = 8;
const std::string kPastSearchBound = "search answer too large: more than 256 MiB";

std::size_t env_mib(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;  // in kB
  }
  return -1;
}

// Starts the peak (VmHWM) again from the present resident memory; false when the kernel refuses.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// One user entry: its display name makes it large, as a page shows it.
constexpr std::size_t kDisplayName = 2000;

dorvane::ldap::AttrValues user_attrs(int i) {
  const std::string name = "user" + std::to_string(i);
  return {{"sAMAccountName", {name}},
          {"givenName", {"Given"}},
          {"sn", {"Surname"}},
          {"displayName", {std::string(kDisplayName, 'd')}},
          {"mail", {name + "@dorvane.test"}},
          {"userAccountControl", {"512"}}};
}

// What the client counts for one such entry once decoded.
std::size_t decoded_entry_bytes() {
  const auto attrs = user_attrs(100'000);
  std::size_t n = cost::kAnswerSlot + cost::string_heap(std::string("CN=user100000,CN=Users," + kBase).size()) +
                  cost::array<std::pair<std::string, std::vector<std::string>>>(attrs.size());
  for (const auto& [name, values] : attrs)
    n += cost::string_heap(name.size()) + cost::array<std::string>(values.size()) + cost::string_heap(values[0].size());
  return n;
}

// The users search of the k-th connection is answered with `mib[k]` MiB of entries (decoded).
dorvane::test::FakeScript large_directory(std::vector<std::size_t> mib) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return dorvane::test::dc_of(kBase, [mib, next](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    const std::size_t size = mib[next->fetch_add(1) % mib.size()];
    const int entries = static_cast<int>(size * kMiB / decoded_entry_bytes());
    for (int i = 0; i < entries; ++i) {
      s.entry(req.id, "CN=user" + std::to_string(i) + ",CN=Users," + kBase, user_attrs(i));
      if (i % 256 == 255) s.flush();  // a client that gave up drops the rest
    }
    s.answer(req);
  });
}

struct PageSeen {
  int status = 0;
  int rows = 0;
  std::optional<std::string> alert;
};

TEST(AnswersInAll, EightLargeUsersPagesAtOnceStayWithinTheBoundAndGiveTheMemoryBack) {
  const std::size_t answer_mib = env_mib("DORVANE_LOAD_ANSWER_MIB", 20);
  const std::size_t in_all_mib = env_mib("DORVANE_LOAD_IN_ALL_MIB", 64);
  const std::string past_in_all =
      dorvane::ldap::answers_in_all_text((in_all_mib != 0 ? in_all_mib : 512) * kMiB);
  const std::string past_share =
      dorvane::ldap::answers_from_server_text((in_all_mib != 0 ? in_all_mib : 512) * kMiB);
  // Answers of 1 to 1.2 times the size, one after the other; the first page, alone, is the
  // smallest.
  std::vector<std::size_t> sizes;
  for (int k = 0; k <= kPages; ++k) sizes.push_back(answer_mib + answer_mib * (k % 5) / 20);
  FakeLdapServer server(large_directory(sizes));
  std::map<std::string, std::optional<std::string>> env;
  if (in_all_mib != 0) env["DORVANE_LDAP_MAX_ANSWER_BYTES_IN_ALL"] = std::to_string(in_all_mib * kMiB);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB instead of reusing them,
  // so the peak would count every byte the refused pages read before they were refused, however
  // early they gave it back, and vary from run to run with the order of the refusals. Without the
  // quarantine, freed blocks are reused as they are in a release build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
  DirectoryApp app(std::make_unique<RunningApp>(env), scripted_dc(kBase), server.url(), false);
  const pid_t pid = load::pid_in_dir(app.app().dir());
  ASSERT_GT(pid, 0);
  const std::string users = app.base() + "/users";

  // One page alone: what one answer of this size costs the process at its peak.
  const double rest = status_mib(pid, "VmRSS");
  ASSERT_TRUE(reset_peak(pid));
  auto alone = app.get(users);
  ASSERT_EQ(alone.status, 200);
  ASSERT_EQ(load::alert_text(alone.body), std::nullopt);
  const int alone_rows = load::user_rows(alone.body);
  EXPECT_GT(alone_rows, 1000);
  const double one_page = status_mib(pid, "VmHWM") - rest;
  alone = {};

  // Eight at once.
  ASSERT_TRUE(reset_peak(pid));
  std::vector<PageSeen> seen(kPages);
  std::vector<std::thread> clients;
  const auto t0 = load::Clock::now();
  for (int k = 0; k < kPages; ++k)
    clients.emplace_back([&, k] {
      auto page = app.get(users);
      seen[k] = {page.status, load::user_rows(page.body), load::alert_text(page.body)};
    });
  for (auto& c : clients) c.join();
  const double all_ms = load::ms_since(t0);
  const double peak = status_mib(pid, "VmHWM") - rest;

  int rendered = 0, past_all = 0;
  for (int k = 0; k < kPages; ++k) {
    SCOPED_TRACE("page " + std::to_string(k));
    EXPECT_EQ(seen[k].status, 200);
    if (!seen[k].alert) {
      EXPECT_GE(seen[k].rows, alone_rows);  // every user of its answer
      ++rendered;
    } else {
      // Past the bound in all, or past the share of it that one server's answers may take.
      EXPECT_TRUE(*seen[k].alert == past_in_all || *seen[k].alert == past_share || *seen[k].alert == kPastSearchBound)
          << *seen[k].alert;
      if (*seen[k].alert == past_in_all || *seen[k].alert == past_share) ++past_all;
    }
  }
  // Which pages fit depends on how their answers race; at least one of the eight cannot, and at
  // least one can: each fits alone, and the first to find the share full waits for the room that
  // the refused ones give back rather than being refused with them.
  EXPECT_GE(past_all, 1);
  EXPECT_GE(rendered, 1);

  // Ten seconds after the last page, the freed memory has gone back to the system.
  const auto ended = load::Clock::now();
  double after = 0;
  load::eventually(
      [&] {
        after = status_mib(pid, "VmRSS") - rest;
        return after < one_page / 2;
      },
      std::chrono::seconds(10));
  std::printf("eight pages of %zu-%zu MiB answers, bound %s: %d rendered, %d past the bound in all, in %.0f ms; "
              "one page alone %.1f MiB at its peak, the eight %.1f MiB (%.1f times); %.1f MiB above the rest "
              "%.1f s after (%.1f MiB at rest)\n",
              answer_mib, answer_mib * 6 / 5, past_in_all.c_str(), rendered, past_all, all_ms, one_page, peak,
              peak / one_page, after, load::ms_since(ended) / 1000, rest);
  // The bound holds the answers of about share / answer pages of the one server at once: their
  // peak, and the share of the bound that the refused ones took before they were refused. Eight
  // pages without the bound would take about eight times one page.
  const double held_at_once = static_cast<double>(in_all_mib != 0 ? in_all_mib : 512) / 2 / answer_mib;
  EXPECT_LT(peak, one_page * (held_at_once + 1.5));
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's allocator keeps freed memory in its quarantine, not in the C heaps.)
  EXPECT_LT(after, one_page / 2);
#endif

  // The shares of the bound have all been given back: a page alone renders again.
  auto again = app.get(users);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(load::alert_text(again.body), std::nullopt);
  EXPECT_TRUE(app.app().running());
}

// A registered server that answers the users search with just under the bound of one answer,
// two of its pages asked for again and again: before, those two held the whole bound in all and
// the real DC's pages failed "answers under way too large"; now one server's answers take at
// most half of it, its second page fails by its share, and every page of the real DC is whole.
TEST(AnswersInAll, AHugeServerTakesAtMostItsShareAndTheRealDcsPagesStayWhole) {
  const dorvane::test::TestDc* dc = dorvane::test::testdc();
  if (dc == nullptr) GTEST_SKIP() << "TESTDC_* not set";
  constexpr std::size_t kInAll = 64 * kMiB;
  constexpr std::size_t kPerAnswer = kInAll / 2;
  constexpr int kRealPages = 20;
  const std::size_t entry = decoded_entry_bytes();
  // Just under the bound of one answer, as a hostile server would send.
  const int entries = static_cast<int>(kPerAnswer / entry) - 4;
  FakeLdapServer huge(dorvane::test::dc_of(kBase, [entries](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    for (int i = 0; i < entries; ++i) {
      s.entry(req.id, "CN=user" + std::to_string(i) + ",CN=Users," + kBase, user_attrs(i));
      if (i % 256 == 255) s.flush();
    }
    s.answer(req);
  }));
  DirectoryApp app(std::make_unique<RunningApp>(std::map<std::string, std::optional<std::string>>{
                       {"DORVANE_LDAP_MAX_ANSWER_BYTES_IN_ALL", std::to_string(kInAll)},
                       {"DORVANE_LDAP_MAX_SEARCH_BYTES", std::to_string(kPerAnswer)}}),
                   scripted_dc(kBase), huge.url(), false);
  ASSERT_EQ(app.post("/servers/new", {{"name", "real dc"},
                                      {"ldap_url", dc->ldaps_url},
                                      {"bind_dn", dc->bind_dn},
                                      {"bind_password", dc->bind_password},
                                      {"skip_tls", "on"}})
                .status,
            303);
  const std::string real = "/servers/" + *app.app().query("SELECT max(id) FROM servers")[0][0] + "/users";
  const std::string hostile = app.base() + "/users";

  std::atomic<bool> stop{false};
  std::atomic<int> hostile_whole{0}, hostile_past_share{0}, hostile_other{0};
  const std::string past_share = dorvane::ldap::answers_from_server_text(kInAll);
  std::vector<std::thread> attackers;
  for (int k = 0; k < 2; ++k)
    attackers.emplace_back([&] {
      while (!stop) {
        auto page = app.get(hostile);
        auto alert = load::alert_text(page.body);
        if (page.status == 200 && !alert) ++hostile_whole;
        else if (alert && *alert == past_share) ++hostile_past_share;
        else ++hostile_other;
      }
    });
  // Once both are under way (the server has been asked for both answers).
  load::eventually([&] { return huge.connections() >= 2; }, std::chrono::seconds(20));
  int whole = 0;
  std::string last_alert;
  for (int i = 0; i < kRealPages; ++i) {
    auto page = app.get(real);
    auto alert = load::alert_text(page.body);
    if (page.status == 200 && !alert && load::user_rows(page.body) > 0) ++whole;
    else if (alert) last_alert = *alert;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (auto& t : attackers) t.join();
  std::printf("the real DC's users page whole %d of %d beside two pages of a server answering %.1f MiB: "
              "%d whole, %d past its share, %d otherwise\n",
              whole, kRealPages, static_cast<double>(entries) * entry / kMiB, hostile_whole.load(),
              hostile_past_share.load(), hostile_other.load());
  EXPECT_EQ(whole, kRealPages) << last_alert;
  EXPECT_GE(hostile_past_share.load(), 1);
  EXPECT_TRUE(app.app().running());
}

}  // namespace
