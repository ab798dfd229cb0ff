/*
 * Writes an LDIF to a temporary file and runs the ldapmodify tool on it against the test DC.
 */
#include "support/ldapmodify.hpp"

#include <cstdio>

#include "support/process.hpp"

namespace dorvane::test {

std::pair<int, std::string> ldapmodify(const TestDc& dc, const std::string& ldif, bool add) {
  // Removes the file on return, when run_process is done with the tool.
  TempDir dir;
  const std::string file = dir.file("change.ldif");
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return {-1, "cannot write " + file};
  std::fwrite(ldif.data(), 1, ldif.size(), f);
  std::fclose(f);
  // The variable has the tool skip the check of the DC's certificate.
  ProcessSpec spec{{"/usr/bin/ldapmodify", "-x", "-H", dc.ldaps_url, "-D", dc.bind_dn, "-w", dc.bind_password, "-f", file},
                   {{"LDAPTLS_REQCERT", "never"}},
                   ""};
  if (add) spec.argv.push_back("-a");
  auto r = run_process(spec);
  return {r.status, r.out + r.err};
}

}  // namespace dorvane::test
