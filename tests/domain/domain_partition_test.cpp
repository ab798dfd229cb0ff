// The OU and GPO-link changes through a running app against the test DC with DNs posted from
// outside the domain partition: a container made for the test below CN=Configuration (so that a
// change that got through would only touch the test's own entry), the configuration naming
// context itself, and a spelling of the configuration that the DC resolves but a plain text
// comparison would not. Every change is refused and audited, and the DC is left as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/directory_app.hpp"
#include "support/ldapmodify.hpp"
#include "support/testdc.hpp"

namespace dorvane {
namespace {

using test::AppOnTheTestDc;
using test::expect_audit;

constexpr const char* kDefaultDomainPolicy = "31B2F340-016D-11D2-945F-00C04FB984F9";

class OutsideTheDomainPartition : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    sfx_ = test::unique_suffix();
    config_ = "CN=Configuration," + dc_->base_dn;
    name_ = "dorvane-nc-" + sfx_;
    container_ = "CN=" + name_ + ",CN=Services," + config_;
    auto [status, out] = test::ldapmodify(*dc_, "dn: " + container_ + "\nchangetype: add\nobjectClass: container\n");
    ASSERT_EQ(status, 0) << out;
    made_ = true;
    config_gplink_ = gplink_of(config_);
  }
  void TearDown() override {
    if (dc_ == nullptr) return;
    if (!user_.empty()) test::samba_tool(*dc_, {"user", "delete", user_});
    // Whatever a change that got through left below the container goes with it.
    for (const auto& e : test::ldapsearch(*dc_, container_, "one", "(objectClass=*)", {"1.1"}))
      test::ldapmodify(*dc_, "dn: " + e.dn + "\nchangetype: delete\n");
    if (made_) {
      auto [status, out] = test::ldapmodify(*dc_, "dn: " + container_ + "\nchangetype: delete\n");
      EXPECT_EQ(status, 0) << out;
    }
  }

  // The container as the DC holds it: its DN, and its gPLink.
  std::vector<test::LdifEntry> container() {
    return test::ldapsearch(*dc_, container_, "base", "(objectClass=*)", {"cn", "gPLink"});
  }
  std::string gplink_of(const std::string& dn) {
    auto e = test::ldapsearch(*dc_, dn, "base", "(objectClass=*)", {"gPLink"});
    return e.size() == 1 ? e[0].first("gPLink") : "(no entry)";
  }
  static std::string refused(const std::string& prefix, const std::string& dn) {
    return prefix + "'" + dn + "' is not in the domain partition";
  }

  std::string sfx_, config_, name_, container_, config_gplink_, user_;
  bool made_ = false;
};

TEST_F(OutsideTheDomainPartition, OuChangesAreRefusedAndTheDcIsUnchanged) {
  // "\69" is an "i": the DC reads this DN as the container's own.
  const std::string spelled = "CN=" + name_ + ",CN=Services,CN=Conf\\69guration," + dc_->base_dn;
  ASSERT_EQ(test::ldapsearch(*dc_, spelled, "base", "(objectClass=*)", {"1.1"}).size(), 1u)
      << "the DC should resolve the escaped spelling";
  user_ = "nc-u-" + sfx_;
  auto [made, out] = test::samba_tool(*dc_, {"user", "create", user_, "--random-password"});
  ASSERT_EQ(made, 0) << out;
  const std::string user_dn = "CN=" + user_ + ",CN=Users," + dc_->base_dn;

  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string action, target, detail;
  };
  const std::vector<Case> cases = {
      {"/ous/delete", {{"ou_dn", container_}}, "ou.delete", container_,
       refused("Failed to delete OU (must be empty): ", container_)},
      {"/ous/delete", {{"ou_dn", spelled}}, "ou.delete", spelled, refused("Failed to delete OU (must be empty): ", spelled)},
      {"/ous/rename", {{"ou_dn", container_}, {"new_name", "renamed-" + sfx_}}, "ou.rename",
       container_ + " → renamed-" + sfx_, refused("Failed to rename OU: ", container_)},
      {"/ous/new", {{"name", "child-" + sfx_}, {"description", ""}, {"parent_dn", container_}}, "ou.create",
       "OU=child-" + sfx_ + "," + container_, refused("Failed to create OU: ", container_)},
      {"/ous/move", {{"sam_account", user_}, {"target_ou_dn", container_}}, "ou.move_object", user_ + " → " + container_,
       refused("Failed to move object: ", container_)},
      {"/ous/delete", {{"ou_dn", config_}}, "ou.delete", config_, refused("Failed to delete OU (must be empty): ", config_)},
  };
  for (const auto& c : cases) {
    auto row = post_one(app_->base() + c.path, "/ous", c.fields);
    expect_audit(row, c.action, c.target, "failure");
    EXPECT_EQ(row.detail, c.detail) << c.path;
  }
  auto still = container();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].first("cn"), name_);
  EXPECT_TRUE(test::ldapsearch(*dc_, container_, "one", "(objectClass=*)", {"1.1"}).empty());
  EXPECT_EQ(test::ldapsearch(*dc_, user_dn, "base", "(objectClass=*)", {"1.1"}).size(), 1u);
}

TEST_F(OutsideTheDomainPartition, GpoLinksAreRefusedAndNothingIsWritten) {
  const std::string links = std::string("/gpo/") + kDefaultDomainPolicy + "/links";
  struct Case {
    std::string route, dn, action, detail;
  };
  const std::string to = " \xE2\x86\x92 ", from = " \xE2\x9C\x95 ";
  const std::vector<Case> cases = {
      {"/add", container_, "gpo.link", refused("Failed to link GPO: ", container_)},
      {"/add", config_, "gpo.link", refused("Failed to link GPO: ", config_)},
      {"/remove", container_, "gpo.unlink", refused("Failed to unlink GPO: ", container_)},
      {"/remove", config_, "gpo.unlink", refused("Failed to unlink GPO: ", config_)},
  };
  for (const auto& c : cases) {
    auto row = post_one(app_->base() + links + c.route, links, {{"ou_dn", c.dn}});
    expect_audit(row, c.action, kDefaultDomainPolicy + (c.action == "gpo.link" ? to : from) + c.dn, "failure");
    EXPECT_EQ(row.detail, c.detail) << c.route << " " << c.dn;
  }
  auto still = container();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].attrs.count("gPLink"), 0u);
  EXPECT_EQ(gplink_of(config_), config_gplink_);
}

}  // namespace
}  // namespace dorvane
