// A change is sent to the directory only once its audit row is held. The store gets a small file
// system of its own (a tmpfs mounted over the app's directory, so this needs root) which is then
// filled up: every user create is refused with its text and reaches neither the directory nor
// the log; once there is room again the next one is made and audited. Against the test DC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/directory_app.hpp"
#include "support/process.hpp"

using namespace dorvane::test;

namespace {

namespace fs = std::filesystem;

bool run_ok(std::vector<std::string> argv) {
  auto r = run_process(ProcessSpec{std::move(argv), {}, ""});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// Writes zeros into `path` until the file system refuses more (bounded by `most` bytes).
void fill_up(const std::string& path, size_t most) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(16 * 1024, '\0');
  for (size_t written = 0; written < most && out; written += chunk.size()) out.write(chunk.data(), chunk.size());
  out.flush();
}

class AuditHeld : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    RunningApp& app = app_->app();
    dir_ = app.dir();
    // The database (and its key) move onto a 4 MiB tmpfs mounted over the app's directory.
    ASSERT_TRUE(app.restart_after([&] {
      fs::copy(dir_, stash_.path(), fs::copy_options::recursive);
      mounted_ = run_ok({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", dir_});
      if (mounted_) fs::copy(stash_.path(), dir_, fs::copy_options::recursive);
    }));
    ASSERT_TRUE(mounted_);
  }
  void TearDown() override {
    if (!mounted_) return;
    app_->app().restart_after([&] { run_ok({"/usr/bin/umount", dir_}); });
  }
  std::string dir_;
  TempDir stash_;
  bool mounted_ = false;
};

TEST_F(AuditHeld, AStoreThatCannotWriteRefusesTheChangeAndNothingIsChanged) {
  const int64_t mark = app_->audit_mark();
  fill_up(dir_ + "/fill", 8u << 20);

  std::vector<std::string> refused;
  int made = 0, redirected = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string sam = "full-" + unique_suffix();
    auto answer = app_->post(app_->base() + "/users/new", {{"username", sam}, {"first_name", "Full"},
                                                          {"last_name", "Disk"}, {"email", ""},
                                                          {"password", "Pw-" + unique_suffix() + "-X9"}});
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("Failed to create user: the audit log cannot be written: "), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("; nothing was changed"), std::string::npos);
    made += ldapsearch(*dc_, dc_->base_dn, "sub", "(sAMAccountName=" + sam + ")").empty() ? 0 : 1;
    if (answer.status == 303) ++redirected;
    refused.push_back(sam);
  }
  EXPECT_EQ(made, 0);

  // Room again: the refusals left no row behind, and the next change is made and audited.
  fs::remove(dir_ + "/fill");
  const auto rows = app_->audit_since(mark);
  std::cout << "store full: " << made << " of 5 user creates made in the directory, " << redirected
            << " answered as on success, " << rows.size() << " audit rows once there is room\n";
  EXPECT_TRUE(rows.empty());
  for (const auto& sam : refused) app_->post(app_->base() + "/users/" + sam + "/delete");
  const std::string sam = "room-" + unique_suffix();
  auto row = post_one(app_->base() + "/users/new", "/users",
                      {{"username", sam}, {"first_name", "Room"}, {"last_name", "Again"}, {"email", ""},
                       {"password", "Pw-" + unique_suffix() + "-X9"}});
  expect_audit(row, "user.create", sam);
  EXPECT_FALSE(ldapsearch(*dc_, dc_->base_dn, "sub", "(sAMAccountName=" + sam + ")").empty());
  app_->post(app_->base() + "/users/" + sam + "/delete");
}

// A row whose change never ended (the process stopped during it) says so on the audit page.
TEST(AuditUnderWay, ARowLeftUnderWayIsShownAsSuch) {
  RunningApp app;
  std::string token = app.sign_in();
  app.query("INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail) "
            "VALUES (1700000000, 'admin', 'user.create', 'jdoe', NULL, 'under way', NULL)");
  auto page = http_get(app.port(), "/audit", token);
  EXPECT_NE(page.body.find("<span class=\"badge bg-warning text-dark\">under way</span>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("so it may or may not have been made"), std::string::npos);
  EXPECT_EQ(page.body.find("badge bg-danger\">failure"), std::string::npos);
}

}  // namespace
