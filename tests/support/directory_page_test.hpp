#pragma once
// The common ground of the directory-page tests: one base DN for the scripted directory, the
// pages' operations run against it, and the names those tests use. A test file of a directory
// page says `using namespace dorvane::test::directory_pages;` inside its own namespace.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "directory/connection.hpp"
#include "ldap/messages.hpp"
#include "support/directory_app.hpp"
#include "support/fake_directory.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"

namespace dorvane::test::directory_pages {

namespace asio = boost::asio;
namespace op = dorvane::ldap::op;
using dorvane::ldap::Mod;
using dorvane::test::AuditRow;
using dorvane::test::ber_filter;
using dorvane::test::DirectoryApp;
using dorvane::test::expect_audit;
using dorvane::test::FakeLdapServer;
using dorvane::test::FakeLdapSession;
using dorvane::test::FakeRequest;
using dorvane::test::RunningApp;
using dorvane::test::table_rows;
using dorvane::test::text_of;

// The base DN of the scripted directory (what its root DSE answers).
inline const std::string kBase = "DC=example,DC=test";

// The pages' operations against the scripted server, with that base DN.
inline void on_directory(FakeLdapServer& server,
                         std::function<asio::awaitable<void>(directory::DirectoryConnection&)> body) {
  dorvane::test::on_directory(server, kBase, std::move(body));
}

}  // namespace dorvane::test::directory_pages
