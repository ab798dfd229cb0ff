#pragma once
// A signed-in dorvane process with a server registered (the test DC, or a scripted directory),
// the base of the fixtures that run against the test DC through one, and small tools to look at
// the directory from outside (ldapsearch, a bind of its own) and at the app's audit log.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/testdc.hpp"

namespace dorvane::test {

struct AuditRow {
  std::string actor, action, target, result, detail;
  std::optional<std::string> server_id;
};

// Checks one audit row's action, target and result (the detail is shown when they differ).
void expect_audit(const AuditRow& row, std::string_view action, std::string_view target,
                  std::string_view result = "success");

class DirectoryApp {
 public:
  // Registers a server for `url` (LDAPS with certificate checks off by default).
  DirectoryApp(std::unique_ptr<RunningApp> app, const dorvane::test::TestDc& dc, const std::string& url,
               bool skip_tls = true);

  RunningApp& app() { return *app_; }
  const std::string& cookie() const { return cookie_; }
  int64_t server_id() const { return server_id_; }
  std::string base() const { return "/servers/" + std::to_string(server_id_); }

  HttpAnswer get(const std::string& path) { return http_get(app_->port(), path, cookie_); }
  HttpAnswer post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return http_post_form(app_->port(), path, form_body(fields), cookie_);
  }
  // Posts a change that must answer with a redirect to `back` (a path below base()), and
  // gives the one audit row it wrote.
  AuditRow post_change(const std::string& path, const std::string& back,
                       const std::vector<std::pair<std::string, std::string>>& fields = {});

  // Audit rows newer than the mark, oldest first.
  int64_t audit_mark();
  std::vector<AuditRow> audit_since(int64_t mark);

 private:
  std::unique_ptr<RunningApp> app_;
  std::string cookie_;
  int64_t server_id_ = 0;
};

#ifdef DORVANE_BINARY
// The base of a fixture whose cases run against the test DC through a running app: the case is
// skipped without a test DC; otherwise `app_` has it registered over LDAPS. A fixture that
// sets up more calls AppOnTheTestDc::SetUp() first and returns when IsSkipped(). (Defined
// here: only the test executables know where dorvane was built.)
class AppOnTheTestDc : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = testdc();
    if (dc_ == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";
    app_ = std::make_unique<DirectoryApp>(std::make_unique<RunningApp>(), *dc_, dc_->ldaps_url);
  }
  // A change through app_ that redirects to `back`, and its one audit row.
  AuditRow post_one(const std::string& path, const std::string& back,
                    const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return app_->post_change(path, back, fields);
  }

  const TestDc* dc_ = nullptr;
  std::unique_ptr<DirectoryApp> app_;
};
#endif

// One entry of an ldapsearch answer: attribute name → values (base64 values decoded).
struct LdifEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;
  std::string first(const std::string& name) const;
};

// ldapsearch as the DC's Administrator over ldaps (certificate not checked).
std::vector<LdifEntry> ldapsearch(const dorvane::test::TestDc& dc, const std::string& base, const std::string& scope,
                                  const std::string& filter, const std::vector<std::string>& attrs = {});

// Simple bind as `who` (a DN or UPN) over ldaps; gives ldapsearch's exit status (0 = bound,
// 49 = invalid credentials) and its diagnostic text.
std::pair<int, std::string> try_bind(const dorvane::test::TestDc& dc, const std::string& who,
                                     const std::string& password);

// A short random suffix for names that must not collide with other tests.
std::string unique_suffix();

}  // namespace dorvane::test
