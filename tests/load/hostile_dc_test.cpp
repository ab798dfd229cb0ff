// A domain controller that answers the users page with entries small on the wire and huge in
// memory: each empty value is two bytes on the wire and a string object once decoded, so one
// 60 MB entry of 30 million empty values would take about a gigabyte. The page ends with the
// bound's text instead, the process's peak resident memory stays far below that, and the next
// request is served as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ldap/messages.hpp"
#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/directory_app.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/scripted_directory.hpp"

namespace {

using namespace dorvane::test::fake_ldap;
using dorvane::test::DirectoryApp;
using dorvane::test::RunningApp;
using dorvane::test::directory_pages::scripted_dc;

const std::string kBase = "DC=dorvane,DC=test";
// What the page may add to the process's peak resident memory: the raw bytes of the largest
// message and a bounded part of its decoded form, with room for a sanitizer build's own.
constexpr double kMostGrowthMib = 150;

// The peak resident memory of a process (VmHWM), in MiB; -1 when it cannot be read.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  return -1;
}

// A directory whose root DSE names kBase and whose other searches are answered with `entries`
// entries of `values` empty values each.
dorvane::test::FakeScript hostile_directory(int entries, std::size_t values) {
  return dorvane::test::dc_of(kBase, [entries, values](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    const std::string entry =
        dorvane::test::empty_values_entry_message(req.id, "CN=hostile,CN=Users," + kBase, "sAMAccountName", values);
    for (int i = 0; i < entries; ++i) {
      s.raw(entry);
      s.flush();  // the client drops the connection part way; the rest goes nowhere
    }
    s.answer(req);
  });
}

TEST(HostileDc, EntriesHugeInMemoryEndTheUsersPageWithTheBoundsText) {
  struct Case {
    std::string what;
    int entries;
    std::size_t values;
    std::optional<std::string> max_search_bytes;  // DORVANE_LDAP_MAX_SEARCH_BYTES
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one 60 MB entry of 30 million empty values", 1, 30'000'000, std::nullopt,
       "search answer too large: more than 256 MiB"},
      {"three of them", 3, 30'000'000, std::nullopt, "search answer too large: more than 256 MiB"},
      // Each fits on its own; together they pass a lowered bound part way through one of them.
      {"entries of a million empty values each", 40, 1'000'000, std::to_string(64 * 1024 * 1024),
       "search answer too large: more than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLdapServer server(hostile_directory(c.entries, c.values));
    std::map<std::string, std::optional<std::string>> env;
    if (c.max_search_bytes) env["DORVANE_LDAP_MAX_SEARCH_BYTES"] = c.max_search_bytes;
    DirectoryApp app(std::make_unique<RunningApp>(env), scripted_dc(kBase), server.url(), false);
    const pid_t pid = load::pid_in_dir(app.app().dir());
    ASSERT_GT(pid, 0);

    const double before = peak_rss_mib(pid);
    auto page = app.get(app.base() + "/users");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(load::alert_text(page.body), c.expected);
    const double peak = peak_rss_mib(pid);
    std::printf("%s: peak resident memory %.1f MiB, %.1f MiB before the page\n", c.what.c_str(), peak, before);
    EXPECT_GT(before, 0);
    // The raw message is held (60 MB at most here) and the decoding stops before the array
    // that would not fit; decoding any of these entries whole would take a gigabyte.
    EXPECT_LT(peak - before, kMostGrowthMib);

    // The process serves on as before.
    EXPECT_EQ(app.get("/").status, 200);
    EXPECT_TRUE(app.app().running());
  }
}

}  // namespace
