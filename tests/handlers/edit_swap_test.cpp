// The user, group and GPO edits against the test DC with another writer (ldapmodify) between
// the page's load and the save. The form is filled as a browser fills it: each hidden shown
// field holds the value exactly as stored, each visible one-line input what it can hold of it
// (line breaks dropped). Only what the administrator changed is written, each as a swap of the
// value shown; what the other writer wrote to a field left alone stays; a field both changed
// fails the save and nothing is written.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "support/directory_app.hpp"
#include "support/ldapmodify.hpp"
#include "util/encoding.hpp"

namespace dorvane::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Values = std::map<std::string, std::string>;  // attribute → its one value ("" for none)

// What a one-line text input holds of a stored value.
std::string one_line(std::string v) {
  std::erase(v, '\r');
  std::erase(v, '\n');
  return v;
}

// What a browser posts of a value: every line break, LF or CR LF, as CR LF.
std::string as_posted(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n' && (i == 0 || v[i - 1] != '\r')) out.push_back('\r');
    out.push_back(v[i]);
  }
  return out;
}

// An LDIF modify replacing each attribute with its value (none for ""), values in base64.
std::string replace_ldif(const std::string& dn, const Values& values) {
  std::string ldif = "dn: " + dn + "\nchangetype: modify\n";
  for (const auto& [attr, value] : values) {
    ldif += "replace: " + attr + "\n";
    if (!value.empty()) ldif += attr + ":: " + base64_encode(value) + "\n";
    ldif += "-\n";
  }
  return ldif;
}

class EditsBesideAnotherWriter : public AppOnTheTestDc {
 protected:
  void TearDown() override {
    for (const auto& dn : cleanup_) ldapmodify(*dc_, "dn: " + dn + "\nchangetype: delete\n");
  }
  Values read(const std::string& dn, const std::vector<std::string>& attrs) {
    auto found = ldapsearch(*dc_, dn, "base", "(objectClass=*)", attrs);
    Values v;
    for (const auto& a : attrs) v[a] = found.empty() ? "" : found.front().first(a);
    return v;
  }
  void set(const std::string& dn, const Values& values) {
    auto [rc, text] = ldapmodify(*dc_, replace_ldif(dn, values));
    ASSERT_EQ(rc, 0) << text;
  }
  std::vector<std::string> cleanup_;
};

// ---- users ----

const std::vector<std::string> kUserAttrs{"givenName", "sn", "mail", "displayName"};

struct UserCase {
  const char* name;
  Values stored;        // as the page loads it
  Values other;         // what the other writer writes after the load
  Values typed;         // what the administrator types over the inputs (by form field)
  bool send_shown;      // false: a form without the shown fields (an older page)
  const char* result;   // "success" or "failure"
  Values expected;      // the entry afterwards
};

TEST_F(EditsBesideAnotherWriter, UserEditWritesOnlyWhatTheAdministratorChanged) {
  const std::string s = unique_suffix();
  const std::vector<UserCase> cases = {
      {"another writer's mail and sn stay; a first name change rewrites the display name from the names now stored",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", "ada@example.test"}, {"displayName", "Ada Lovelace"}},
       {{"mail", "other@example.test"}, {"sn", "King"}},
       {{"first_name", "Augusta"}},
       true,
       "success",
       {{"givenName", "Augusta"}, {"sn", "King"}, {"mail", "other@example.test"}, {"displayName", "Augusta King"}}},
      {"a line break in a name, blanks around the mail and a custom display name survive an e-mail change",
       {{"givenName", "Ada\r\nMary"}, {"sn", "Lovelace"}, {"mail", " ada@example.test "}, {"displayName", "Dr. Ada"}},
       {},
       {{"email", "countess@example.test"}},
       true,
       "success",
       {{"givenName", "Ada\r\nMary"}, {"sn", "Lovelace"}, {"mail", "countess@example.test"}, {"displayName", "Dr. Ada"}}},
      {"a name stored with a bare LF, which the browser posts as CR LF, can still be changed",
       {{"givenName", "Ada\nMary"}, {"sn", "Lovelace"}, {"mail", ""}, {"displayName", "Ada\nMary Lovelace"}},
       {},
       {{"first_name", "Augusta"}},
       true,
       "success",
       {{"givenName", "Augusta"}, {"sn", "Lovelace"}, {"mail", ""}, {"displayName", "Augusta Lovelace"}}},
      {"a stored mail no browser check would take is left alone by a last name change",
       {{"givenName", "Zo\xC3\xAB"}, {"sn", "Old"}, {"mail", "zo\xC3\xAB@ex\xC3\xA4mple.test"}, {"displayName", ""}},
       {},
       {{"last_name", "New"}},
       true,
       "success",
       {{"givenName", "Zo\xC3\xAB"}, {"sn", "New"}, {"mail", "zo\xC3\xAB@ex\xC3\xA4mple.test"},
        {"displayName", "Zo\xC3\xAB New"}}},
      {"a field both changed: nothing written",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", "ada@example.test"}, {"displayName", "Ada Lovelace"}},
       {{"mail", "other@example.test"}},
       {{"email", "mine@example.test"}, {"first_name", "Augusta"}},
       true,
       "failure",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", "other@example.test"}, {"displayName", "Ada Lovelace"}}},
      {"a value appeared where none was shown: nothing written",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", ""}, {"displayName", "Ada Lovelace"}},
       {{"mail", "other@example.test"}},
       {{"email", "mine@example.test"}},
       true,
       "failure",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", "other@example.test"}, {"displayName", "Ada Lovelace"}}},
      {"a form without the shown values writes every field, as it always did",
       {{"givenName", "Ada"}, {"sn", "Lovelace"}, {"mail", "ada@example.test"}, {"displayName", "Dr. Ada"}},
       {{"mail", "other@example.test"}},
       {{"first_name", "Augusta"}},
       false,
       "success",
       {{"givenName", "Augusta"}, {"sn", "Lovelace"}, {"mail", "ada@example.test"}, {"displayName", "Augusta Lovelace"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sam = "edit" + std::to_string(n++) + "-" + s;
    auto made = post_one(app_->base() + "/users/new", "/users",
                         {{"username", sam}, {"first_name", ""}, {"last_name", ""}, {"email", ""},
                          {"password", "Pw-" + unique_suffix() + "-X9"}});
    ASSERT_EQ(made.result, "success") << made.detail;
    auto found = ldapsearch(*dc_, dc_->base_dn, "sub", "(sAMAccountName=" + sam + ")", {"cn"});
    ASSERT_EQ(found.size(), 1u);
    const std::string dn = found.front().dn;
    cleanup_.push_back(dn);
    set(dn, c.stored);

    // The page loads; the dialog is filled from what it carries.
    const Values shown = read(dn, kUserAttrs);
    ASSERT_EQ(shown, c.stored);
    std::map<std::string, std::string> form{{"first_name", one_line(shown.at("givenName"))},
                                            {"last_name", one_line(shown.at("sn"))},
                                            {"email", shown.at("mail")},
                                            {"password", ""}};
    for (const auto& [field, value] : c.typed) form[field] = value;
    Fields fields(form.begin(), form.end());
    if (c.send_shown) {
      fields.push_back({"shown_first_name", as_posted(shown.at("givenName"))});
      fields.push_back({"shown_last_name", as_posted(shown.at("sn"))});
      fields.push_back({"shown_email", as_posted(shown.at("mail"))});
      fields.push_back({"shown_display_name", as_posted(shown.at("displayName"))});
    }
    if (!c.other.empty()) set(dn, c.other);  // the other writer, after the load

    auto row = post_one(app_->base() + "/users/" + urlencode_strict(sam) + "/edit", "/users", fields);
    expect_audit(row, "user.update", sam, c.result);
    if (std::string_view(c.result) == "failure")
      EXPECT_EQ(row.detail, "Failed to update user: '" + dn + "' changed meanwhile; try again");
    EXPECT_EQ(read(dn, kUserAttrs), c.expected);
  }
}

// ---- groups ----

TEST_F(EditsBesideAnotherWriter, GroupDescriptionIsASwapOfTheOneShown) {
  const std::string s = unique_suffix();
  struct Case {
    const char* name;
    std::string stored, other, typed;  // typed: what the input posts (its one line unless changed)
    bool changed;                      // whether the administrator changed it
    const char* result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"changed: written", "old text", "", "new text", true, "success", "new text"},
      {"left alone while another writer changed it: theirs stays", "old text", "theirs", "", false, "success",
       "theirs"},
      {"a stored line break left alone is not written back without it", "line one\nline two", "", "", false,
       "success", "line one\nline two"},
      {"both changed: nothing written", "old text", "theirs", "mine", true, "failure", "theirs"},
      {"cleared: the value shown removed", "old text", "", "", true, "success", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "grp" + std::to_string(n++) + "-" + s;
    auto made = post_one(app_->base() + "/groups/new", "/groups",
                         {{"name", name}, {"description", ""}, {"group_type", "-2147483646"}});
    ASSERT_EQ(made.result, "success") << made.detail;
    const std::string dn = "CN=" + name + ",CN=Users," + dc_->base_dn;
    cleanup_.push_back(dn);
    set(dn, {{"description", c.stored}});
    const std::string shown = read(dn, {"description"}).at("description");
    ASSERT_EQ(shown, c.stored);
    if (!c.other.empty()) set(dn, {{"description", c.other}});
    const std::string posted = c.changed ? c.typed : one_line(shown);
    auto row = post_one(app_->base() + "/groups/" + urlencode_strict(name) + "/edit", "/groups",
                        {{"description", posted}, {"shown_description", shown}});
    expect_audit(row, "group.update", name, c.result);
    if (std::string_view(c.result) == "failure")
      EXPECT_EQ(row.detail, "Failed to update group: '" + dn + "' changed meanwhile; try again");
    EXPECT_EQ(read(dn, {"description"}).at("description"), c.expected);
  }
}

// ---- GPOs ----

TEST_F(EditsBesideAnotherWriter, GpoEditKeepsAStatusAnotherWriterSet) {
  const std::string s = unique_suffix();
  struct Case {
    const char* name;
    Values other;
    std::string display_name, flags;  // as posted
    const char* result;
    Values expected;  // displayName, flags afterwards ("{name}" stands for the GPO's first name)
  };
  const std::vector<Case> cases = {
      {"a rename keeps the status another writer set", {{"flags", "3"}}, "renamed", "0", "success",
       {{"displayName", "renamed"}, {"flags", "3"}}},
      {"a status change keeps the name another writer set", {{"displayName", "theirs"}}, "{name}", "1", "success",
       {{"displayName", "theirs"}, {"flags", "1"}}},
      {"both changed the status: nothing written", {{"flags", "3"}}, "renamed", "2", "failure",
       {{"displayName", "{name}"}, {"flags", "3"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gpo_name = "Swap GPO " + std::to_string(n++) + " " + s;
    auto made = post_one(app_->base() + "/gpo/new", "/gpo", {{"display_name", gpo_name}});
    ASSERT_EQ(made.result, "success") << made.detail;
    auto found = ldapsearch(*dc_, "CN=Policies,CN=System," + dc_->base_dn, "one", "(displayName=" + gpo_name + ")",
                            {"cn"});
    ASSERT_EQ(found.size(), 1u);
    const std::string dn = found.front().dn, cn = found.front().first("cn");
    cleanup_.push_back(dn);
    const std::string guid = cn.substr(1, cn.size() - 2);
    const Values shown = read(dn, {"displayName", "flags"});
    set(dn, c.other);
    auto named = [&](std::string v) { return v == "{name}" ? gpo_name : v; };
    const std::string posted_name = named(c.display_name);
    auto row = post_one(app_->base() + "/gpo/" + guid + "/edit", "/gpo",
                        {{"display_name", posted_name}, {"flags", c.flags},
                         {"shown_display_name", shown.at("displayName")}, {"shown_flags", shown.at("flags")}});
    expect_audit(row, "gpo.update", posted_name, c.result);
    if (std::string_view(c.result) == "failure")
      EXPECT_EQ(row.detail, "Failed to update GPO: '" + dn + "' changed meanwhile; try again");
    Values expected;
    for (const auto& [k, v] : c.expected) expected[k] = named(v);
    EXPECT_EQ(read(dn, {"displayName", "flags"}), expected);
  }
}

}  // namespace
}  // namespace dorvane::test
