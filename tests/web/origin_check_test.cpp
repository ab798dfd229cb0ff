// Where a post comes from: the rule that refuses cross-site form posts, header by header.
#include <gtest/gtest.h>

#include "web/origin_check.hpp"

using dorvane::web::is_cross_site;
using dorvane::web::Request;

namespace {

struct Case {
  std::optional<std::string> sec_fetch_site, origin, host;
  bool cross_site;
};

Request with_headers(const Case& c) {
  Request r;
  r.method = "POST";
  if (c.sec_fetch_site) r.headers.push_back({"Sec-Fetch-Site", *c.sec_fetch_site});
  if (c.origin) r.headers.push_back({"Origin", *c.origin});
  if (c.host) r.headers.push_back({"Host", *c.host});
  return r;
}

TEST(OriginCheck, TheRuleHeaderByHeader) {
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      // Neither header (curl, scripts): passes.
      {none, none, "127.0.0.1:3000", false},
      {none, none, none, false},
      // Sec-Fetch-Site decides alone when present.
      {"same-origin", none, "127.0.0.1:3000", false},
      {"none", none, "127.0.0.1:3000", false},
      {"cross-site", none, "127.0.0.1:3000", true},
      {"same-site", none, "127.0.0.1:3000", true},  // another port of the same host
      {" Cross-Site ", none, "127.0.0.1:3000", true},
      {"same-origin", "http://evil.example", "127.0.0.1:3000", false},
      {"same-site", "http://127.0.0.1:3000", "127.0.0.1:3000", true},
      // Without it, Origin against the request's own origin from Host.
      {none, "http://127.0.0.1:3000", "127.0.0.1:3000", false},
      {none, "http://127.0.0.1:3001", "127.0.0.1:3000", true},
      {none, "http://127.0.0.2:3000", "127.0.0.1:3000", true},
      {none, "http://LOCALHOST:3000", "localhost:3000", false},
      {none, "http://localhost", "localhost:80", false},       // a default port written out
      {none, "http://localhost:80", "localhost", false},
      {none, "null", "127.0.0.1:3000", true},                  // an opaque origin
      {none, "http://127.0.0.1:3000", none, true},             // nothing to compare it with
      {none, "http://127.0.0.1:3000/path", "127.0.0.1:3000", true},
      // Behind a TLS-terminating proxy that passes Host: the https origin of an http request.
      {none, "https://dorvane.example.org", "dorvane.example.org", false},
      {none, "https://dorvane.example.org", "dorvane.example.org:443", false},
      {none, "https://dorvane.example.org:8443", "dorvane.example.org:8443", false},
      {none, "https://other.example.org", "dorvane.example.org", true},
      {none, "https://dorvane.example.org.evil", "dorvane.example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec_fetch_site.value_or("-") + " | " + c.origin.value_or("-") + " | " + c.host.value_or("-"));
    EXPECT_EQ(is_cross_site(with_headers(c)), c.cross_site);
  }
}

// The host a trusted proxy forwards, or an absolute-form target's, takes the place of Host.
TEST(OriginCheck, TheRequestsAuthorityTakesThePlaceOfHost) {
  Request r;
  r.method = "POST";
  r.headers.push_back({"Origin", "https://dorvane.example.org"});
  r.headers.push_back({"Host", "127.0.0.1:3000"});
  EXPECT_TRUE(is_cross_site(r));
  r.authority = "dorvane.example.org";
  EXPECT_FALSE(is_cross_site(r));
  r.authority = "other.example.org";
  EXPECT_TRUE(is_cross_site(r));
}

}  // namespace
