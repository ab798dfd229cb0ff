// Reading the session token from the Cookie header, making tokens, and what the table stores.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "auth/session.hpp"
#include "web/http.hpp"

namespace dorvane::auth {
namespace {

struct CookieCase {
  std::string header;
  std::optional<std::string> token;
};

TEST(SessionToken, ReadFromTheCookieHeader) {
  const std::vector<CookieCase> cases = {
      {"session=abc", "abc"},
      {"theme=dark; session=abc", "abc"},
      {"theme=dark;session=abc", "abc"},
      {"theme=dark;\t session=abc \t", "abc"},
      {"  session=abc", "abc"},
      {"session=", ""},
      {"session= a b ", " a b"},         // the piece is trimmed, not the value after "="
      {"session==x", "=x"},
      {"session=%41", "%41"},            // not percent-decoded
      {"session=first; session=second", "first"},
      {"Session=abc", std::nullopt},     // the name is case-sensitive
      {"sessionid=abc", std::nullopt},   // and must be followed by "="
      {"session", std::nullopt},
      {"theme=dark", std::nullopt},
      {"", std::nullopt},
      {";;;", std::nullopt},
      {"\tsession=abc", "abc"},
      // A piece that cannot be read is skipped, and only that piece: a UTF-8 cookie another
      // application set, a control byte, DEL, a NUL, a piece without "=".
      {"session=abc; x=\xC3\xA9", "abc"},
      {"lang=\xC3\xA9; session=abc", "abc"},
      {"lang=\xC3\xA9;session=abc;theme=dark", "abc"},
      {"x=\x01; session=abc", "abc"},
      {"x=a\x7F; session=abc", "abc"},
      {std::string("x=\0; session=abc", 16), "abc"},
      {"flag; session=abc", "abc"},
      {"session=abc\x7F", std::nullopt},
      {"session=abc\x01", std::nullopt},
      {std::string("session=ab\0c", 12), std::nullopt},
      {"session=\xC3\xA9", std::nullopt},
      // A session piece that cannot be read does not hide a readable one after it.
      {"session=\xC3\xA9; session=abc", "abc"},
      {"session=abc; session=\xC3\xA9", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("header [" + c.header + "]");
    EXPECT_EQ(session_token_from_header(c.header), c.token);
  }
}

TEST(SessionToken, TheDeviceCookieIsReadTheSameWay) {
  EXPECT_EQ(cookie_from_header("lang=\xC3\xA9; device=d1; session=s1", "device"), "d1");
  EXPECT_EQ(cookie_from_header("device=\xC3\xA9", "device"), std::nullopt);
  EXPECT_EQ(cookie_from_header("devices=x; device=d1", "device"), "d1");
}

TEST(SessionToken, OnlyTheFirstCookieHeaderCounts) {
  web::Request r;
  EXPECT_EQ(session_token(r), std::nullopt);
  r.headers.push_back({"Cookie", "theme=dark"});
  r.headers.push_back({"Cookie", "session=abc"});
  EXPECT_EQ(session_token(r), std::nullopt);
  web::Request r2;
  r2.headers.push_back({"cookie", "session=abc"});
  r2.headers.push_back({"Cookie", "session=def"});
  EXPECT_EQ(session_token(r2), "abc");
}

TEST(SessionToken, NewTokensAreRandomVersion4Uuids) {
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = new_session_token();
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(std::regex_match(*t, uuid4)) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionToken, TheTableKeepsTheSha256OfTheToken) {
  EXPECT_EQ(session_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(session_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto t = new_session_token();
  ASSERT_TRUE(t);
  EXPECT_NE(session_key(*t), *t);
  EXPECT_EQ(session_key(*t).size(), 64u);
}

TEST(SessionToken, CookieTexts) {
  EXPECT_EQ(session_cookie("0f6c1a2e-1111-4222-8333-444455556666"),
            "session=0f6c1a2e-1111-4222-8333-444455556666; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(kClearSessionCookie, "session=; Path=/; HttpOnly; Max-Age=0");
}

}  // namespace
}  // namespace dorvane::auth
