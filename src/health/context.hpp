#pragma once
// What one health run discovers once and hands to every check (the domain controllers, the
// DNS names stored in the directory, the naming contexts), and the count phrase the checks
// share. The checks read entries with the directory's reader (directory/entry.hpp).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/entry.hpp"
#include "directory/ldap.hpp"
#include "ldap/client.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::health {

namespace asio = boost::asio;
using directory::Entry;
using directory::Handle;
using directory::Scope;

// One domain controller, found by its nTDSDSA object below CN=Sites.
struct DcInfo {
  std::string name;  // the server object's name: second part of the nTDSDSA DN
  std::string site;  // fourth part of that DN
  std::string host;  // the server object's dNSHostName; empty when missing or unreadable
  std::string guid;  // the nTDSDSA objectGUID as text; empty without a 16-byte value

  bool operator==(const DcInfo&) const = default;
};

// The DNS names of the directory-integrated zones: lower-case owner name (no trailing dot) to
// the distinct record type names found there, in order of first appearance. `error` is set
// (and `names` empty) when no zone could be listed.
struct DnsIndex {
  std::map<std::string, std::vector<std::string>> names;
  std::optional<std::string> error;
};

struct HealthContext {
  std::string base_dn;
  std::string domain;     // dn_to_domain(base_dn)
  std::string config_nc;  // the configuration naming context
  std::vector<DcInfo> dcs;  // ordered by name
  DnsIndex dns;
  std::string ldap_url;  // the registered server's URL, as stored
  // How long the LDAPS probe may take: the probe time-out of the connection's limits.
  std::chrono::milliseconds probe_timeout = ldap::kProbeTimeout;
  // The root DSE, read once at the start of the run with every attribute the run uses (the
  // configuration naming context, currentTime and the three functional levels), or the text
  // of the failed read; and this host's Unix time just after that read.
  Result<Entry> root_dse = fail("root DSE not read");
  int64_t root_dse_read_at = 0;
};

// "{count} {singular or plural}": 1 DC, 0 DCs, 3 DCs.
std::string count_noun(uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace dorvane::health
