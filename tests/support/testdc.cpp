/*
 * Builds TestDc descriptions from environment variables or from the export lines a start script
 * prints, and runs samba-tool against the DC described. Both sources become the same map of
 * prefixed names, which from_vars turns into a TestDc, so one reader serves both. testdc and
 * strict_testdc settle their answer once per process and hand out pointers into function statics,
 * while join_testdc_pair runs its script on every call and returns values. SambaAccount ties a
 * directory user to an object's lifetime through samba_tool.
 */
#include "testdc.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "support/process.hpp"

namespace dorvane::test {

namespace {

using Vars = std::map<std::string, std::string>;

// Reads the DC description from variables named prefix + "LDAP_URL" and so on; none when
// the URLs are missing.
std::optional<TestDc> from_vars(const std::string& prefix, const Vars& vars) {
  auto get = [&](const char* name) {
    auto it = vars.find(prefix + name);
    return it == vars.end() ? std::string() : it->second;
  };
  TestDc dc;
  dc.ldap_url = get("LDAP_URL");
  dc.ldaps_url = get("LDAPS_URL");
  dc.ldapi_url = get("LDAPI_URL");
  // Only the three URLs decide whether there is a DC; any other variable that is missing leaves
  // its field empty.
  if (dc.ldap_url.empty() || dc.ldaps_url.empty() || dc.ldapi_url.empty()) return std::nullopt;
  dc.ldapi_socket = get("LDAPI_SOCKET");
  dc.bind_dn = get("BIND_DN");
  dc.bind_upn = get("BIND_UPN");
  dc.bind_password = get("BIND_PASSWORD");
  dc.base_dn = get("BASE_DN");
  dc.dns_domain = get("DNS_DOMAIN");
  dc.netbios_domain = get("NETBIOS_DOMAIN");
  dc.dc_fqdn = get("DC_FQDN");
  dc.ip = get("IP");
  dc.ca_file = get("CA_FILE");
  dc.cert_file = get("CERT_FILE");
  dc.dir = get("DIR");
  dc.smb_conf = get("SMB_CONF");
  return dc;
}

// Keys keep their prefix, as from_vars looks them up that way. A name that from_vars reads must
// also stand in kNames, or it stays empty for a DC described by the environment.
Vars environment_vars(const std::string& prefix) {
  static const char* const kNames[] = {"LDAP_URL", "LDAPS_URL", "LDAPI_URL", "LDAPI_SOCKET", "BIND_DN",
                                       "BIND_UPN", "BIND_PASSWORD", "BASE_DN", "DNS_DOMAIN", "NETBIOS_DOMAIN",
                                       "DC_FQDN", "IP", "CA_FILE", "CERT_FILE", "DIR", "SMB_CONF"};
  Vars vars;
  for (const char* n : kNames)
    if (const char* v = std::getenv((prefix + n).c_str())) vars[prefix + n] = v;
  return vars;
}

// Parses the `export NAME='value'` lines that start-dc and with-second-dc print (POSIX
// single quotes, a quote itself written '\'').
Vars parse_exports(const std::string& text) {
  Vars vars;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // For a last line without a newline this goes one past the end of the text, which ends the
    // loop.
    pos = end + 1;
    if (line.rfind("export ", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(7, eq - 7);
    std::string value;
    bool quoted = false;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      // Quotes switch the state and are dropped; a backslash escapes only outside them. So
      // 'it'\''s' closes the quote after "it", takes the escaped quote as a character, opens again
      // and gives it's.
      if (c == '\'') {
        quoted = !quoted;
      } else if (c == '\\' && !quoted && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else {
        value.push_back(c);
      }
    }
    vars[name] = value;
  }
  return vars;
}

}  // namespace

ldap::ConnectTarget TestDc::target(const std::string& url, bool skip_tls) const {
  // Each call makes a new AnswerBudget, so two targets of one DC do not share one.
  return ldap::ConnectTarget{url, skip_tls, bind_dn, bind_password, std::nullopt, std::make_shared<ldap::AnswerBudget>()};
}

const TestDc* testdc() {
  static const std::optional<TestDc> dc = from_vars("TESTDC_", environment_vars("TESTDC_"));
  return dc ? &*dc : nullptr;
}

const TestDc* strict_testdc(const std::string& script, std::string* why) {
  static std::mutex mutex;
  static bool tried = false;
  static std::optional<TestDc> dc;
  static std::string reason;
  // Held while the script runs, so that callers on other threads wait for the one attempt. A
  // failure is kept too: later calls get the same reason, whatever script they name.
  std::lock_guard lk(mutex);
  if (!tried) {
    tried = true;
    // A DC already described by the environment wins over all the checks below, the "off" setting
    // included.
    dc = from_vars("TESTDC2_", environment_vars("TESTDC2_"));
    if (!dc) {
      const char* mode = std::getenv("DORVANE_SECOND_DC");
      if (mode != nullptr && std::string(mode) == "off") {
        reason = "DORVANE_SECOND_DC=off";
      } else if (testdc() == nullptr) {
        reason = "the shared test DC is not running either (TESTDC_* not set)";
      } else if (::geteuid() != 0) {
        reason = "starting a DC needs root";
      } else if (FILE* p = ::popen(("bash '" + script + "' --env 2>/dev/null").c_str(), "r")) {
        // Starts the DC, or finds it running (well under a second then).
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = ::pclose(p);
        dc = from_vars("TESTDC2_", parse_exports(out));
        // A failing exit status discards even a complete description.
        if (rc != 0 || !dc) {
          dc.reset();
          reason = script + " --env failed (run it by hand to see why)";
        }
      } else {
        reason = "cannot run " + script;
      }
    }
  }
  if (!dc && why) *why = reason;
  return dc ? &*dc : nullptr;
}

std::optional<TestDcPair> join_testdc_pair(const std::string& scripts_dir, std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<TestDcPair> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (::geteuid() != 0) return refuse("starting DCs needs root");
  const std::string script = scripts_dir + "/join-dc";
  // Being readable is enough, since bash is given the script as an argument.
  if (::access(script.c_str(), R_OK) != 0) return refuse("no " + script);
  // join-dc chooses its own directories and addresses; the shared DC's settings must not leak
  // into it.
  const std::string cmd = "env -u TESTDC_DIR -u TESTDC_IP -u TESTDC_FRESH -u TESTDC2_DIR -u TESTDC2_IP bash '" +
                          script + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return refuse("cannot run " + script);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  const Vars vars = parse_exports(out);
  auto first = from_vars("TESTDC_", vars);
  auto second = from_vars("TESTDC2_", vars);
  if (rc != 0 || !first || !second) return refuse(script + " failed (run it by hand to see why)");
  return TestDcPair{std::move(*first), std::move(*second)};
}

std::optional<ldap::ConnectTarget> testdc_target() {
  const TestDc* dc = testdc();
  if (dc == nullptr) return std::nullopt;
  return dc->target(dc->ldap_url);
}

std::pair<int, std::string> samba_tool(const TestDc& dc, std::vector<std::string> args) {
  ProcessSpec spec{{"/usr/bin/samba-tool"}, {}, ""};
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // Points samba-tool at this DC's own configuration.
  spec.argv.push_back("-s");
  spec.argv.push_back(dc.smb_conf);
  auto r = run_process(spec, std::chrono::seconds(60));
  // Standard error follows all of standard output, so a caller has the failure's text whichever
  // stream it came on.
  return {r.status, r.out + r.err};
}

SambaAccount::SambaAccount(const TestDc& dc, std::string name, std::string password)
    : dc_(dc), name_(std::move(name)), password_(std::move(password)) {
  auto [created, created_out] = samba_tool(dc_, {"user", "create", name_, password_});
  if (created != 0) {
    why_ = created_out;
    return;
  }
  // Set before the SID is read, so the destructor deletes the account even when that read fails.
  made_ = true;
  auto [shown, shown_out] = samba_tool(dc_, {"user", "show", name_, "--attributes=objectSid"});
  const auto at = shown_out.find("objectSid: ");
  if (shown != 0 || at == std::string::npos) {
    why_ = shown_out;
    return;
  }
  // 11 is the length of "objectSid: ". With the label at 0 and the newline at 21, the SID is the
  // 10 characters from 11 on; without a newline, substr stops at the end of the text.
  sid_ = shown_out.substr(at + 11, shown_out.find('\n', at) - at - 11);
}

SambaAccount::~SambaAccount() {
  if (made_) samba_tool(dc_, {"user", "delete", name_});
}

TestDc SambaAccount::bound_as() const {
  TestDc as = dc_;
  // Relies on the account's cn being its name and on its place in CN=Users. Fields other than the
  // bind DN and password stay as they were, bind_upn among them.
  as.bind_dn = "CN=" + name_ + ",CN=Users," + dc_.base_dn;
  as.bind_password = password_;
  return as;
}

}  // namespace dorvane::test
