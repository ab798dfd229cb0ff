#pragma once
// The test domain controllers, as the environment describes them.
//
// The shared DC (`eval "$(start-dc)"`) is read from the TESTDC_* variables. A second,
// stricter one (TESTDC_TLS=san: a certificate with subjectAltName signed by its own CA, and
// TESTDC_STRONG_AUTH=yes: no simple bind without TLS) is read from TESTDC2_* when
// scripts/with-second-dc has set them, or else started on demand through that script
// (unless DORVANE_SECOND_DC=off). Tests GTEST_SKIP when the DC they need is not there.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ldap/connection.hpp"

namespace dorvane::test {

struct TestDc {
  std::string ldap_url, ldaps_url, ldapi_url, ldapi_socket;
  std::string bind_dn, bind_upn, bind_password, base_dn;
  std::string dns_domain, netbios_domain, dc_fqdn, ip;
  std::string ca_file, cert_file, dir, smb_conf;

  // A connection target for `url` with the Administrator's credentials.
  ldap::ConnectTarget target(const std::string& url, bool skip_tls = false) const;
};

// The shared test DC, or null when TESTDC_* is not set.
const TestDc* testdc();

// A connection target for the shared DC's ldap:// URL with the Administrator's credentials;
// none when TESTDC_* is not set.
std::optional<ldap::ConnectTarget> testdc_target();

// The strict second DC, or null with the reason in `why`. `script` is the path of
// scripts/with-second-dc.
const TestDc* strict_testdc(const std::string& script, std::string* why);

// The two replicating DCs that the shared testdc scripts' join-dc builds (a primary and a DC
// joined to it), started or found running: `first` from its TESTDC_* lines, `second` from its
// TESTDC2_* lines. None with the reason in `why`. Not cached: a call after stopping the second
// DC brings it back. `scripts_dir` is the directory of join-dc.
struct TestDcPair {
  TestDc first, second;
};
std::optional<TestDcPair> join_testdc_pair(const std::string& scripts_dir, std::string* why);

// samba-tool with the DC's own configuration; gives status and output (standard output, then
// standard error).
std::pair<int, std::string> samba_tool(const TestDc& dc, std::vector<std::string> args);

// A user account of a test's own (samba-tool user create), deleted again at the end; its SID,
// for access control entries that name it, and the DC as that account binds to it. `why` holds
// samba-tool's output when the account or its SID could not be had (then `sid` is empty).
class SambaAccount {
 public:
  SambaAccount(const TestDc& dc, std::string name, std::string password);
  ~SambaAccount();
  SambaAccount(const SambaAccount&) = delete;
  SambaAccount& operator=(const SambaAccount&) = delete;
  const std::string& sid() const { return sid_; }
  const std::string& why() const { return why_; }
  TestDc bound_as() const;

 private:
  const TestDc& dc_;
  std::string name_, password_, sid_, why_;
  bool made_ = false;
};

#ifdef DORVANE_SOURCE_DIR
// The directory of the shared testdc scripts: TESTDC_SCRIPTS, else ../shared/testdc beside the
// source tree.
inline std::string testdc_scripts_dir() {
  if (const char* d = std::getenv("TESTDC_SCRIPTS"); d != nullptr && *d != '\0') return d;
  return DORVANE_SOURCE_DIR "/../shared/testdc";
}
#endif

}  // namespace dorvane::test

// Skips the test unless the shared DC is there; binds `var` to it.
#define DORVANE_REQUIRE_TESTDC(var)                                                    \
  const ::dorvane::test::TestDc* var##_ptr = ::dorvane::test::testdc();                \
  if (var##_ptr == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";           \
  const ::dorvane::test::TestDc& var = *var##_ptr

// The same for the strict second DC.
#define DORVANE_REQUIRE_STRICT_TESTDC(var)                                                            \
  std::string var##_why;                                                                              \
  const ::dorvane::test::TestDc* var##_ptr =                                                          \
      ::dorvane::test::strict_testdc(DORVANE_SOURCE_DIR "/scripts/with-second-dc", &var##_why);       \
  if (var##_ptr == nullptr) GTEST_SKIP() << "no strict test DC: " << var##_why;                       \
  const ::dorvane::test::TestDc& var = *var##_ptr
