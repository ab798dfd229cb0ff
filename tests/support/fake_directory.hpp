#pragma once
// Running directory operations of the pages against the scripted LDAP server: a connection to
// it as the pages get one from connect_with_base, and small readers of what was sent.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "directory/connection.hpp"
#include "ldap/filter_parser.hpp"
#include "support/fake_ldap_server.hpp"
#include "util/result.hpp"

namespace dorvane::test {

// The BER a filter text is sent as (what the fake server records).
inline std::string ber_filter(const std::string& text) {
  auto f = dorvane::ldap::parse_filter(text);
  EXPECT_TRUE(f.ok()) << text;
  return f.ok() ? *f : std::string();
}

// Runs `body` with a connection to the fake server whose base DN is `base_dn`.
inline void on_directory(dorvane::test::FakeLdapServer& server, const std::string& base_dn,
                         std::function<boost::asio::awaitable<void>(dorvane::directory::DirectoryConnection&)> body) {
  bool ran = false;
  EXPECT_TRUE(dorvane::test::run_io([&]() -> boost::asio::awaitable<void> {
    auto handle = co_await dorvane::test::connect_fake(server.port());
    if (!handle) {
      ADD_FAILURE() << handle.error().text;
      co_return;
    }
    dorvane::directory::DirectoryConnection conn{std::move(*handle), base_dn};
    co_await body(conn);
    ran = true;
  }));
  EXPECT_TRUE(ran);
}

// "ok", or the failure's text.
inline std::string text_of(const dorvane::Status& s) { return s ? "ok" : s.error(); }

}  // namespace dorvane::test
