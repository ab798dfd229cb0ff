#pragma once
// The common ground of the directory-page tests: the scripted directory with its base DN and
// its directories of accounts (scripted_accounts), an app with the scripted directory
// registered, and the names those tests use. A test file of a directory page says
// `using namespace dorvane::test::directory_pages;` inside its own namespace.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "directory/connection.hpp"
#include "ldap/messages.hpp"
#include "support/app_process.hpp"
#include "support/directory_app.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/scripted_accounts.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"

namespace dorvane::test::directory_pages {

using namespace dorvane::test::scripted_accounts;  // and through it scripted_directory
using dorvane::ldap::Mod;
using dorvane::test::AppOnTheTestDc;
using dorvane::test::AuditRow;
using dorvane::test::DirectoryApp;
using dorvane::test::expect_audit;
using dorvane::test::RunningApp;
using dorvane::test::table_rows;

// How an app registers a scripted directory (by default the one of base kBase): as its
// administrator (the fake server takes any bind), over a URL whose certificates would be checked.
inline TestDc scripted_dc(const std::string& base_dn = kBase) {
  TestDc dc;
  dc.bind_dn = "CN=Administrator,CN=Users," + base_dn;
  dc.bind_password = "pw";
  return dc;
}

// A running app, signed in, with one server registered at `url`: a scripted directory, or
// nothing at all.
struct FakeDirectoryApp {
  explicit FakeDirectoryApp(const std::string& url) : app(std::make_unique<RunningApp>(), scripted_dc(), url, false) {}
  explicit FakeDirectoryApp(const FakeLdapServer& server) : FakeDirectoryApp(server.url()) {}
  DirectoryApp app;
};

}  // namespace dorvane::test::directory_pages
