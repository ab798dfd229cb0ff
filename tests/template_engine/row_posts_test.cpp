// What a row's action posts, on every list page: the route and the fields (names and values, in
// the order the browser sends them) of the form that a row's button sends, directly or through
// the dialog it opens. The pages are read as the browser reads them: a dialog that waits in a
// <template data-dialog> is filled from its row as the layout's script fills it (the route from
// the row's data-path, else the nearest element's above it, and the form's data-route; each
// data-fill value from the row's data-cell element of that name, else the row's data- value); a
// dialog that waits in a <template> of its own, or a row's own form, posts what it holds.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using tmpl::Json;

// The value of `name="..."` inside the tag that starts at `at` (the tag's text up to its '>').
std::optional<std::string> attr(const std::string& page, std::size_t at, const std::string& name) {
  const auto end = page.find('>', at);
  const std::string tag = page.substr(at, end - at);
  for (auto p = tag.find(" " + name + "=\""); p != std::string::npos; p = tag.find(" " + name + "=\"", p + 1)) {
    const auto from = p + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
  }
  return std::nullopt;
}
bool flag(const std::string& page, std::size_t at, const std::string& name) {
  const std::string tag = page.substr(at, page.find('>', at) - at);
  return tag.find(" " + name + " ") != std::string::npos || tag.find(" " + name + ">") != std::string::npos ||
         tag.ends_with(" " + name);
}

// The start of the tag that encloses `at` and opens with `open` (the last one before it).
std::size_t enclosing(const std::string& page, std::size_t at, const std::string& open) { return page.rfind(open, at); }

struct Row {
  const std::string& page;
  std::size_t at;  // its <tr
  std::size_t end;
  // What the layout's script reads for a data-fill key: the text of the row's data-cell of that
  // name, else the row's data- value (escaped as the page holds them).
  std::string fill(const std::string& key) const {
    const auto cell = page.find("data-cell=\"" + key + "\"", at);
    if (cell != std::string::npos && cell < end) {
      const auto from = page.find('>', cell) + 1;
      return page.substr(from, page.find('<', from) - from);
    }
    return attr(page, at, "data-" + key).value_or("");
  }
  std::string path() const {
    if (auto p = attr(page, at, "data-path")) return *p;
    const auto up = page.rfind("data-path=\"", at);
    return up == std::string::npos ? "" : attr(page, page.rfind('<', up), "data-path").value_or("");
  }
};

// The fields a form sends, "name=value" in order, from `from` to its </form>; a filled form reads
// its data-fill values from the row.
std::vector<std::string> fields(const std::string& page, std::size_t from, std::size_t to, const Row* row) {
  std::vector<std::string> out;
  for (auto at = page.find('<', from); at != std::string::npos && at < to; at = page.find('<', at + 1)) {
    const bool input = page.compare(at, 7, "<input ") == 0, select = page.compare(at, 8, "<select ") == 0;
    if (!input && !select) continue;
    auto name = attr(page, at, "name");
    if (!name || flag(page, at, "disabled")) continue;
    const auto type = attr(page, at, "type").value_or("");
    if (type == "checkbox" && !flag(page, at, "checked")) continue;
    std::string value;
    const auto key = row ? attr(page, at, "data-fill") : std::nullopt;
    if (select) {  // the chosen option (the row's value), else the first
      const auto end = page.find("</select>", at);
      std::optional<std::string> first, chosen;
      for (auto o = page.find("<option ", at); o != std::string::npos && o < end; o = page.find("<option ", o + 1)) {
        const auto v = *attr(page, o, "value");
        if (!first) first = v;
        if (key ? v == row->fill(*key) : flag(page, o, "selected")) chosen = v;
      }
      value = chosen.value_or(first.value_or(""));
    } else if (key) value = row->fill(*key);
    else value = attr(page, at, "value").value_or(type == "checkbox" ? "on" : "");
    out.push_back(*name + "=" + value);
  }
  return out;
}

// What the row's button of this title posts: "ROUTE ? field=value & ...".
std::string posted(const std::string& page, int index, const std::string& title) {
  const auto body = page.find("<tbody");
  std::size_t at = body;
  for (int i = 0; i < index; ++i) at = page.find("<tr", at + 1);
  const Row row{page, at, page.find("</tr>", at)};
  const auto button = page.find("title=\"" + title + "\"", at);
  if (button == std::string::npos || button > row.end) return "no button";
  const auto tag = page.rfind('<', button);
  auto join = [](std::string route, const std::vector<std::string>& f) {
    for (std::size_t i = 0; i < f.size(); ++i) route += (i ? " & " : " ? ") + f[i];
    return route;
  };
  if (auto target = attr(page, tag, "data-bs-target")) {
    const std::string id = target->substr(1);
    if (auto own = page.find("id=\"" + id + "\""); own != std::string::npos) {  // the row's own dialog
      const auto form = page.find("<form ", own);
      return join(*attr(page, form, "action"), fields(page, form, page.find("</form>", form), nullptr));
    }
    std::string stem = id;
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    const auto one = page.find("<template data-dialog=\"" + stem + "\">");
    if (one == std::string::npos) return "no dialog";
    const auto form = page.find("<form ", one);
    const std::string route = attr(page, form, "data-route") ? row.path() + "/" + *attr(page, form, "data-route")
                                                              : attr(page, form, "action").value_or("");
    return join(route, fields(page, form, page.find("</form>", form), &row));
  }
  // A submit button: its own form in the row, else the form around the table.
  const auto form = enclosing(page, tag, "<form ");
  const auto form_end = page.find("</form>", form);
  const bool around = form < body;
  std::string route = attr(page, tag, "formaction").value_or(attr(page, form, "action").value_or(""));
  auto f = fields(page, form, around ? body : form_end, around ? &row : nullptr);
  if (around) {  // the shared form's fields after the table's
    auto after = fields(page, page.find("</tbody>", body), form_end, &row);
    f.insert(f.end(), after.begin(), after.end());
  }
  if (auto name = attr(page, tag, "name")) f.push_back(*name + "=" + attr(page, tag, "value").value_or(""));
  return join(route, f);
}

Json server() { return {{"id", 7}, {"name", "S"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}}; }
Json user(const std::string& name, bool enabled, bool locked) {
  return {{"dn", "CN=" + name + ",DC=x"}, {"username", name}, {"first_name", "F " + name}, {"last_name", "L"},
          {"display_name", "D " + name}, {"email", name + "@x.test"}, {"enabled", enabled}, {"locked", locked},
          {"bad_pwd_count", 0}};
}

struct Case {
  const char* page;
  int row;
  const char* button;
  std::string posts;
};

using RowPosts = test::PageTemplates;

TEST_F(RowPosts, EveryRowActionPostsItsRouteAndFields) {
  Json users = {{"server", server()}, {"users", Json::array({user("ada", true, false), user("b&b", false, true)})}};
  Json groups = {{"server", server()},
                 {"groups", Json::array({{{"dn", "CN=g,DC=x"}, {"name", "g 1"}, {"description", "d<1>"}, {"group_type", 2},
                                          {"group_type_label", "Global Distribution"}, {"member_count", 1}}})}};
  Json members = {{"server", server()}, {"group_name", "g 1"}, {"members", Json::array({user("ada", true, false)})}};
  Json computers = {{"server", server()},
                    {"computers", Json::array({{{"dn", "CN=pc,DC=x"}, {"name", "pc"}, {"sam_account", "pc$"}, {"dns_hostname", "pc.x"},
                                                {"os", "Debian"}, {"os_version", "12"}, {"enabled", true}}})}};
  Json ous = {{"server", server()}, {"base_dn", "DC=x"},
              {"ou_nodes", Json::array({{{"dn", "OU=o,DC=x"}, {"name", "o"}, {"description", ""}, {"depth", 0}}})},
              {"ous_flat", Json::array({{{"dn", "DC=x"}, {"name", "Domain Root (DC=x)"}}})}};
  Json gpos = {{"server", server()},
               {"gpos", Json::array({{{"dn", "CN={A},CN=Policies"}, {"guid", "{A}"}, {"guid_url", "{A}"}, {"display_name", "p q"},
                                      {"flags", 2}, {"version", 1}, {"file_sys_path", "\\\\d\\p"}, {"status_label", "x"}},
                                     {{"dn", "CN=B,CN=Policies"}, {"guid", "B"}, {"guid_url", "B"}, {"display_name", ""},
                                      {"flags", 7}, {"version", 1}, {"file_sys_path", ""}, {"status_label", "x"}}})}};
  Json links = {{"server", server()}, {"gpo_name", "p"}, {"guid", "{A}"},
                {"links", Json::array({{{"ou_dn", "OU=o,DC=x"}, {"ou_name", "o"}, {"link_flags", 0}, {"link_status", "Enabled"}}})},
                {"ous", Json::array()}};
  Json records = {{"server", server()}, {"zone_name", "z.test"},
                  {"nodes", Json::array({{{"name", "www"},
                                          {"records", Json::array({{{"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", 60},
                                                                    {"raw_hex", "0400"}}})}}})}};
  const std::vector<std::pair<Case, const Json*>> cases = {
      {{"users.html", 1, "Disable account", "/servers/7/users/ada/toggle ? enable=false"}, &users},
      {{"users.html", 2, "Enable account", "/servers/7/users/b%26b/toggle ? enable=true"}, &users},
      {{"users.html", 2, "Unlock account", "/servers/7/users/b%26b/unlock"}, &users},
      {{"users.html", 1, "Reset password", "/servers/7/users/ada/reset-password ? password= & force_change=on"}, &users},
      {{"users.html", 2, "Edit", "/servers/7/users/b%26b/edit ? first_name=F b&amp;b & last_name=L & email=b&amp;b@x.test & password= & "
                                         "shown_first_name=F b&amp;b & shown_last_name=L & shown_email=b&amp;b@x.test & "
                                         "shown_display_name=D b&amp;b"},
       &users},
      {{"users.html", 1, "Delete", "/servers/7/users/ada/delete"}, &users},
      {{"groups.html", 1, "Edit", "/servers/7/groups/g%201/edit ? description=d&lt;1&gt; & shown_description=d&lt;1&gt;"}, &groups},
      {{"groups.html", 1, "Delete", "/servers/7/groups/g%201/delete"}, &groups},
      {{"group_members.html", 1, "Remove from group", "/servers/7/groups/g%201/members/ada/remove"}, &members},
      {{"computers.html", 1, "Disable computer account", "/servers/7/computers/pc/toggle ? enable=false"}, &computers},
      {{"computers.html", 1, "Remove from domain", "/servers/7/computers/pc/delete"}, &computers},
      {{"ous.html", 1, "Rename", "/servers/7/ous/rename ? ou_dn=OU=o,DC=x & new_name=o"}, &ous},
      {{"ous.html", 1, "Delete", "/servers/7/ous/delete ? ou_dn=OU=o,DC=x"}, &ous},
      {{"gpo.html", 1, "Edit", "/servers/7/gpo/%7BA%7D/edit ? display_name=p q & flags=2 & shown_display_name=p q & shown_flags=2"}, &gpos},
      {{"gpo.html", 2, "Edit", "/servers/7/gpo/B/edit ? display_name= & flags=0 & shown_display_name= & shown_flags=7"}, &gpos},
      {{"gpo.html", 1, "Delete", "/servers/7/gpo/%7BA%7D/delete"}, &gpos},
      {{"gpo_links.html", 1, "Remove link", "/servers/7/gpo/%7BA%7D/links/remove ? ou_dn=OU=o,DC=x"}, &links},
      {{"dns_zone.html", 1, "Delete record", "/servers/7/dns/z%2Etest/delete ? node_name=www & raw_hex=0400"}, &records},
  };
  for (const auto& [c, ctx] : cases) {
    SCOPED_TRACE(std::string(c.page) + " row " + std::to_string(c.row) + " " + c.button);
    EXPECT_EQ(posted(render(c.page, *ctx), c.row, c.button), c.posts);
  }
}

}  // namespace
}  // namespace dorvane
