// Linking a GPO to the domain root through the links page changes the domain object's gPLink,
// so it lives here: the value gains exactly one entry and loses it again, and whatever the test
// leaves is put back byte for byte in teardown.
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

class GpoDomainRootLink : public AppOnTheTestDc {
 protected:
  // A skip in the base SetUp only returns from that function, so this one must test for it before
  // it uses the DC.
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    before_ = domain_gplink();
    // The saved value must hold a link: without one, the test could not show that other links
    // survive. An empty string also stands for a failed read, which stops the test here as well.
    ASSERT_FALSE(before_.empty()) << "the domain object should carry the default policy's link";
  }
  // GoogleTest calls this even after a failed or skipped SetUp, hence the null test. The domain's
  // link value is put back before the GPO is deleted, so the root is not left pointing at a
  // deleted object.
  void TearDown() override {
    if (dc_ == nullptr) return;
    if (domain_gplink() != before_) {
      auto [status, out] = test::ldapmodify(
          *dc_, "dn: " + dc_->base_dn + "\nchangetype: modify\nreplace: gPLink\ngPLink: " + before_ + "\n-\n");
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(domain_gplink(), before_);
    }
    if (!gpo_dn_.empty()) test::ldapmodify(*dc_, "dn: " + gpo_dn_ + "\nchangetype: delete\n");
    if (!ou_.empty()) test::ldapmodify(*dc_, "dn: " + ou_ + "\nchangetype: delete\n");
  }
  // Returns an empty string both when the attribute is absent and when the read does not give
  // exactly one entry.
  std::string domain_gplink() {
    auto e = test::ldapsearch(*dc_, dc_->base_dn, "base", "(objectClass=*)", {"gPLink"});
    return e.size() == 1 ? e[0].first("gPLink") : std::string();
  }

  std::string before_;
  // Set once the GPO is found and cleared once the page has deleted it, so teardown deletes only
  // what is still there.
  std::string gpo_dn_;
  std::string ou_;
};

TEST_F(GpoDomainRootLink, LinkAndUnlinkKeepTheDomainsOtherLinks) {
  const std::string sfx = test::unique_suffix();
  const std::string ou_name = "gpo-root-" + sfx;
  auto [added, out] = test::ldapmodify(
      *dc_, "dn: OU=" + ou_name + "," + dc_->base_dn + "\nchangetype: add\nobjectClass: organizationalUnit\n");
  ASSERT_EQ(added, 0) << out;
  // Recorded only after the add succeeded. It is never cleared, so the OU is left for teardown to
  // delete.
  ou_ = "OU=" + ou_name + "," + dc_->base_dn;
  const std::string name = "Dorvane Root Link " + sfx;
  auto row = post_one(app_->base() + "/gpo/new", "/gpo", {{"display_name", name}});
  ASSERT_EQ(row.result, "success") << row.detail;
  auto found = test::ldapsearch(*dc_, "CN=Policies,CN=System," + dc_->base_dn, "one",
                                           "(&(objectClass=groupPolicyContainer)(displayName=" + name + "))", {"cn"});
  ASSERT_EQ(found.size(), 1u);
  gpo_dn_ = found[0].dn;
  const std::string cn = found[0].first("cn");
  // The cn is wrapped in braces and the page paths use the bare GUID, so the first and last
  // characters are dropped: {ABC} gives ABC.
  const std::string guid = cn.substr(1, cn.size() - 2);
  const std::string links = "/gpo/" + guid + "/links";

  // The add dialog offers the domain root first, by its DNS name.
  auto page = app_->get(app_->base() + links);
  const std::string root_option = "<option value=\"" + dc_->base_dn + "\">Domain Root (" + dc_->dns_domain + ")</option>";
  ASSERT_NE(page.body.find(root_option), std::string::npos) << page.body;
  // The inner search finds the target list and the next one its first option, which must start
  // exactly where the root option does. If the list is missing, the result is npos, which cannot
  // match the position found above.
  EXPECT_EQ(page.body.find(root_option), page.body.find("<option", page.body.find("id=\"linkTarget\"")));

  row = post_one(app_->base() + links + "/add", links, {{"ou_dn", dc_->base_dn}});
  expect_audit(row, "gpo.link", guid + " \xE2\x86\x92 " + dc_->base_dn);
  EXPECT_EQ(domain_gplink(), before_ + "[LDAP://" + gpo_dn_ + ";0]");
  // A second container shows that the page lists both, and keeps the GPO linked somewhere while
  // the root is unlinked.
  row = post_one(app_->base() + links + "/add", links, {{"ou_dn", ou_}});
  EXPECT_EQ(row.result, "success") << row.detail;
  // Both containers are listed (in the directory's order, whichever that is).
  page = app_->get(app_->base() + links);
  const auto root_row = page.body.find("<span class=\"fw-medium\" data-cell=\"name\">dorvane</span>");
  const auto ou_row = page.body.find("<span class=\"fw-medium\" data-cell=\"name\">" + ou_name + "</span>");
  ASSERT_NE(root_row, std::string::npos) << page.body;
  ASSERT_NE(ou_row, std::string::npos) << page.body;
  EXPECT_NE(page.body.find(">" + dc_->base_dn + "</small>"), std::string::npos);
  EXPECT_NE(page.body.find(">" + ou_ + "</small>"), std::string::npos);

  row = post_one(app_->base() + links + "/remove", links, {{"ou_dn", dc_->base_dn}});
  expect_audit(row, "gpo.unlink", guid + " \xE2\x9C\x95 " + dc_->base_dn);
  // Equality with the saved string shows that only this GPO's entry went and that the others kept
  // their order and options.
  EXPECT_EQ(domain_gplink(), before_);
  row = post_one(app_->base() + links + "/remove", links, {{"ou_dn", ou_}});
  EXPECT_EQ(row.result, "success") << row.detail;
  // The empty-state text is expected only now, after both the root and the OU have been unlinked.
  EXPECT_NE(app_->get(app_->base() + links).body.find("This GPO is not linked to any OU"), std::string::npos);

  row = post_one(app_->base() + "/gpo/" + guid + "/delete", "/gpo");
  EXPECT_EQ(row.result, "success") << row.detail;
  // Keeps teardown from trying to delete the GPO a second time.
  gpo_dn_.clear();
}

}  // namespace
}  // namespace dorvane
