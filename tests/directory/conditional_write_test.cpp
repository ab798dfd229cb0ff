// A change worked out from a value read, against a scripted LDAP server: the value read is
// deleted and the new one added in one modify; a value another writer changed meanwhile is read
// again and the same change made to it, at most three more times; a change already in place
// sends nothing.
#include "directory/conditional_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory/account_control.hpp"
#include "directory/entry.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::directory {
namespace {

using namespace test::example_dc;

const std::string kUser = "CN=Ann,CN=Users," + kBase;

// An account whose userAccountControl another writer changes between each of our reads and our
// write: read k gives reads[k] (k = the modifies so far), and a modify is judged against the
// value after it (the last one staying); one that does not delete that value is refused with
// noSuchAttribute, as the DC refuses it.
FakeScript changing_account(std::vector<std::string> reads) {
  auto sent = std::make_shared<std::size_t>(0);
  auto values = std::make_shared<std::vector<std::string>>(std::move(reads));
  return [sent, values](const FakeRequest& req, FakeLdapSession& s) {
    auto at = [&](std::size_t k) -> const std::string& { return (*values)[std::min(k, values->size() - 1)]; };
    if (req.op == op::kSearchRequest) {
      if (!at(*sent).empty()) s.entry(req.id, kUser, {{"userAccountControl", {at(*sent)}}});
      return s.answer(req);
    }
    if (req.op == op::kModifyRequest) {
      const std::string& now = at(*sent + 1);
      ++*sent;
      const bool holds = !req.mods.empty() && req.mods[0].op == ldap::Mod::Op::Delete &&
                         req.mods[0].values == std::vector<std::string>{now};
      return s.answer(req, holds ? 0 : ldap::result_code::kNoSuchAttribute, "", holds ? "" : "value changed");
    }
    s.answer(req);
  };
}

// "op value" for each modification of each modify sent, one line per modify.
std::vector<std::string> modifies(const std::vector<FakeRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : of_kind(reqs, op::kModifyRequest)) {
    std::string line;
    for (const auto& m : r.mods)
      for (const auto& v : m.values) line += (m.op == ldap::Mod::Op::Delete ? "-" : m.op == ldap::Mod::Op::Add ? "+" : "=") + v + " ";
    out.push_back(line);
  }
  return out;
}

struct DisableCase {
  const char* what;
  std::vector<std::string> reads;  // the value at each read ("" = no value)
  std::string outcome;
  std::vector<std::string> sent;
};

TEST(ChangeAccountControl, OnlyTheValueReadIsSwappedAndALostRaceIsMadeAgain) {
  const std::string lost = "Failed: '" + kUser + "' changed meanwhile; try again";
  const std::vector<DisableCase> cases = {
      {"no other writer", {"512"}, "ok", {"-512 +514 "}},
      {"another writer set DONT_EXPIRE_PASSWORD meanwhile: kept", {"512", "66048"}, "ok", {"-512 +514 ", "-66048 +66050 "}},
      {"already disabled: nothing sent", {"514"}, "ok", {}},
      {"disabled by the other writer meanwhile: success, nothing more sent", {"512", "66050"}, "ok", {"-512 +514 "}},
      {"lost four times", {"512", "528", "544", "576", "640"}, lost,
       {"-512 +514 ", "-528 +530 ", "-544 +546 ", "-576 +578 "}},
      {"no value", {""}, "Could not read userAccountControl of " + kUser, {}},
      {"not a number", {"x"}, "Could not read userAccountControl of " + kUser, {}},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(changing_account(c.reads));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      std::function<int64_t(int64_t)> disable = [](int64_t uac) { return toggled_account_control(uac, false); };
      got = text_of(co_await change_account_control(conn.handle, kUser, "Failed: ", std::move(disable)));
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(modifies(server.requests()), c.sent) << c.what;
  }
}

TEST(WriteWhileUnchanged, ARefusalGetsThePrefixAFailedReadItsOwnTextAPlanItsOwn) {
  FakeLdapServer refusing([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) s.entry(req.id, kUser, {{"description", {"a"}}});
    s.answer(req, req.op == op::kModifyRequest ? 50 : 0, "", "no");
  });
  FakeLdapServer unreadable([](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 32, "", "gone"); });
  auto swap_to_b = [](const std::optional<Entry>& e) -> ChangePlan {
    if (!e) return fail("no entry");
    return std::optional<std::vector<Mod>>{swap_value("description", first_attr(*e, "description"), "b")};
  };
  std::string refused, unread, planned;
  on_directory(refusing, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    EntryRead read{kUser, {"description"}};
    refused = text_of(co_await write_while_unchanged(conn.handle, read, "Failed: ", swap_to_b));
  });
  on_directory(unreadable, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    EntryRead read{kUser, {"description"}};
    unread = text_of(co_await write_while_unchanged(conn.handle, read, "Failed: ", swap_to_b));
  });
  FakeLdapServer empty;
  on_directory(empty, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    EntryRead read{kUser, {"description"}};
    planned = text_of(co_await write_while_unchanged(conn.handle, read, "Failed: ", swap_to_b));
  });
  EXPECT_EQ(refused, "Failed: LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no\"");
  EXPECT_EQ(modifies(refusing.requests()), std::vector<std::string>{"-a +b "});  // not tried again
  EXPECT_EQ(unread, "LDAP operation result: rc=32 (noSuchObject), dn: \"\", text: \"gone\"");
  EXPECT_EQ(planned, "no entry");
  EXPECT_TRUE(of_kind(empty.requests(), op::kModifyRequest).empty());
}

TEST(SwapValue, DeletesTheValueReadAndAddsTheNewOne) {
  auto ops = [](const std::vector<Mod>& mods) {
    std::vector<std::string> out;
    for (const auto& m : mods) out.push_back((m.op == Mod::Op::Delete ? "-" : "+") + m.attr + ":" + m.values.at(0));
    return out;
  };
  EXPECT_EQ(ops(swap_value("a", std::string("1"), std::string("2"))), (std::vector<std::string>{"-a:1", "+a:2"}));
  EXPECT_EQ(ops(swap_value("a", std::nullopt, std::string("2"))), std::vector<std::string>{"+a:2"});
  EXPECT_EQ(ops(swap_value("a", std::string("1"), std::nullopt)), std::vector<std::string>{"-a:1"});
  EXPECT_TRUE(swap_value("a", std::string("1"), std::string("1")).empty());
}

}  // namespace
}  // namespace dorvane::directory
