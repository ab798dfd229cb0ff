#pragma once
// What one health run discovers once and hands to every check (the domain controllers, the
// DNS names stored in the directory, the naming contexts), and the search helpers and
// attribute readers the checks share.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap.hpp"
#include "ldap/client.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::health {

namespace asio = boost::asio;
using directory::Entry;
using directory::Handle;
using directory::Scope;

inline constexpr int64_t kSecondsPerDay = 86400;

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
  // The root DSE, read once at the start of the run with every attribute the run uses (the
  // configuration naming context, currentTime and the three functional levels), or the text
  // of the failed read; and this host's Unix time just after that read.
  Result<Entry> root_dse = fail("root DSE not read");
  int64_t root_dse_read_at = 0;
};

// A base-scope read of one entry; "{dn} not found" when the search succeeds without an entry.
// The root DSE is the empty DN.
asio::awaitable<Result<Entry>> read_entry(Handle& handle, std::string dn, std::vector<std::string> attrs);

// Attribute readers matching the name without regard to case (the directory chooses the
// case of the names it returns).
std::string attr_text_ci(const Entry& entry, std::string_view name);                  // first text value
std::vector<std::string> attr_values_ci(const Entry& entry, std::string_view name);   // all text values
std::vector<std::string> attr_bytes_ci(const Entry& entry, std::string_view name);    // all byte values
int64_t attr_i64_ci(const Entry& entry, std::string_view name);                       // 0 unless a number
// The values of a binary attribute wherever the client filed them: byte values, or text
// values when every value happened to be valid UTF-8 (a GUID or a record can be).
std::vector<std::string> attr_octets_ci(const Entry& entry, std::string_view name);

// "{count} {singular or plural}": 1 DC, 0 DCs, 3 DCs.
std::string count_noun(uint64_t count, std::string_view singular, std::string_view plural);

// The text form of a 16-byte GUID in its little-endian layout; empty for any other length.
std::string guid_to_string(std::string_view bytes);

// "CN=Configuration,{base_dn}".
std::string default_config_dn(std::string_view base_dn);

// The values after "=" of each comma-separated part of a DN (commas split without regard to
// escaping): CN=NTDS Settings,CN=DC1,... gives "NTDS Settings", "DC1", ...
std::vector<std::string> dn_part_values(std::string_view dn);

}  // namespace dorvane::health
