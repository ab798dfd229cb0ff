/*
 * Acts as a signed-in user of a running app over HTTP and looks at the outcome from two sides: the
 * audit log, read by SQL, and the directory itself, read by the ldapsearch program. The
 * constructor signs in and registers a server, and later calls build on the cookie and server id
 * it keeps. A change is tied to its audit row by the highest audit id seen before the post.
 */
#include "support/directory_app.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/process.hpp"
#include "util/encoding.hpp"

namespace dorvane::test {

void expect_audit(const AuditRow& row, std::string_view action, std::string_view target, std::string_view result) {
  EXPECT_EQ(row.action, action) << row.detail;
  EXPECT_EQ(row.target, target) << row.detail;
  EXPECT_EQ(row.result, result) << row.detail;
}

DirectoryApp::DirectoryApp(std::unique_ptr<RunningApp> app, const dorvane::test::TestDc& dc, const std::string& url,
                           bool skip_tls)
    : app_(std::move(app)) {
  cookie_ = app_->sign_in();
  std::vector<std::pair<std::string, std::string>> fields{
      {"name", "test dc"}, {"ldap_url", url}, {"bind_dn", dc.bind_dn}, {"bind_password", dc.bind_password}};
  if (skip_tls) fields.emplace_back("skip_tls", "on");
  auto r = http_post_form(app_->port(), "/servers/new", form_body(fields), cookie_);
  EXPECT_EQ(r.status, 303);
  // The new id is not read from the answer; the highest id in the table is taken as the server
  // just registered. On an empty table max(id) is NULL and server_id_ stays 0.
  auto rows = app_->query("SELECT max(id) FROM servers");
  if (!rows.empty() && rows[0][0]) server_id_ = std::stoll(*rows[0][0]);
}

AuditRow DirectoryApp::post_change(const std::string& path, const std::string& back,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  // The mark must come before the post: with 7 as the highest id, the change writes row 8 and
  // audit_since(7) gives just that row.
  auto mark = audit_mark();
  auto r = post(path, fields);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), base() + back);
  auto rows = audit_since(mark);
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? AuditRow{} : rows.back();
}

int64_t DirectoryApp::audit_mark() {
  auto rows = app_->query("SELECT coalesce(max(id), 0) FROM audit_log");
  return rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

std::vector<AuditRow> DirectoryApp::audit_since(int64_t mark) {
  auto rows = app_->query("SELECT actor, action, target, result, coalesce(detail, ''), server_id FROM audit_log WHERE id > " +
                          std::to_string(mark) + " ORDER BY id");
  std::vector<AuditRow> out;
  for (auto& r : rows) out.push_back({*r[0], *r[1], *r[2], *r[3], *r[4], r[5]});
  return out;
}

std::string LdifEntry::first(const std::string& name) const {
  auto it = attrs.find(name);
  return it == attrs.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<LdifEntry> ldapsearch(const dorvane::test::TestDc& dc, const std::string& base, const std::string& scope,
                                  const std::string& filter, const std::vector<std::string>& attrs) {
  // Unwrapped output keeps a value on one line, which the parser below needs, as it does not join
  // continuation lines.
  ProcessSpec spec{{"/usr/bin/ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", dc.ldaps_url, "-D", dc.bind_dn, "-w",
                    dc.bind_password, "-b", base, "-s", scope, filter},
                   {{"LDAPTLS_REQCERT", "never"}},
                   ""};
  for (const auto& a : attrs) spec.argv.push_back(a);
  auto r = run_process(spec);
  // Status 32 is noSuchObject, so a search at a base that is gone gives an empty list and not a
  // test failure.
  EXPECT_TRUE(r.status == 0 || r.status == 32) << r.err;
  std::vector<LdifEntry> out;
  LdifEntry* cur = nullptr;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t e = r.out.find('\n', pos);
    if (e == std::string::npos) e = r.out.size();
    std::string line = r.out.substr(pos, e - pos);
    pos = e + 1;
    if (line.empty()) {
      cur = nullptr;
      continue;
    }
    if (line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value;
    // A double colon marks base64: in "cn:: eA==" the colon is at 2 and the value starts at 5,
    // while in "cn: x" it starts at 4.
    if (colon + 1 < line.size() && line[colon + 1] == ':') {
      value = dorvane::base64_decode(line.substr(colon + 3)).value_or("");
    } else {
      value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    }
    if (name == "dn") {
      out.emplace_back();
      cur = &out.back();
      cur->dn = value;
    } else if (cur) {
      cur->attrs[name].push_back(value);
    }
  }
  return out;
}

std::pair<int, std::string> try_bind(const dorvane::test::TestDc& dc, const std::string& who, const std::string& password) {
  // Reads the root DSE and asks for no attributes (1.1), so the status mostly tells how the bind
  // went.
  auto r = run_process({{"/usr/bin/ldapsearch", "-x", "-H", dc.ldaps_url, "-D", who, "-w", password, "-b", "", "-s", "base",
                         "(objectClass=*)", "1.1"},
                        {{"LDAPTLS_REQCERT", "never"}},
                        ""});
  return {r.status, r.out + r.err};
}

std::string unique_suffix() {
  // Six characters out of 36 give about 2.2 billion suffixes, and a generator per thread needs no
  // lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(digits[rng() % 36]);
  return s;
}

}  // namespace dorvane::test
