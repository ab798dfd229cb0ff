// Feeds arbitrary text to the gPLink reader, and checks that writing what it read and reading
// that again gives the same links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "directory/gplink.hpp"

using namespace dorvane::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto links = parse_gplink(value);

  // A DN that itself begins with a prefix would lose it on the second reading; the others
  // must survive a round trip unchanged.
  std::vector<GpLinkEntry> stable;
  for (auto& l : links) {
    std::string_view dn = l.dn;
    if (dn.substr(0, 7) != "LDAP://" && dn.substr(0, 7) != "ldap://") stable.push_back(l);
  }
  if (parse_gplink(build_gplink(stable)) != stable) std::abort();

  if (!links.empty()) {
    auto rest = unlink_gpo_entries(links, links.front().dn);
    if (rest.size() >= links.size()) std::abort();
  }
  return 0;
}
