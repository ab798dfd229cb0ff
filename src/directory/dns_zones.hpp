#pragma once
// DNS zone names (the rules a name meets before a zone is created or deleted, the reverse
// zone of a typed IPv4 network) and the readers that turn zone and node search entries into
// the rows of the DNS pages.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/dns_record.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// A directory entry shown by name.
struct DnNameRow {
  std::string dn;
  std::string name;

  bool operator==(const DnNameRow&) const = default;
  nlohmann::ordered_json to_json() const;
};

// One DNS name of a zone ("@" for the apex) with its decoded records, in stored order.
struct DnsNodeRow {
  std::string name;
  std::vector<DnsRecordRow> records;

  nlohmann::ordered_json to_json() const;
};

// Success, or the text of the first rule the name breaks (length, dots, labels of at most
// 63 bytes made of ASCII letters, digits, "-" and "_"). Changes nothing.
Status zone_name_check(std::string_view name);

// "192.168.10", "192.168.10.0" or "192.168.10.0/24" → "10.168.192.in-addr.arpa"; none when
// the text is not such a network (prefixes 8, 16 and 24 only).
std::optional<std::string> reverse_zone_name(std::string_view network);

// One row per `dnsZone` entry named by its first `dc`, leaving out the unnamed, the internal
// ones ("_…", ".…") and "RootDNSServers". Search order is kept.
std::vector<DnNameRow> read_zones(const std::vector<Entry>& entries);

// One row per named `dnsNode` entry that holds `dnsRecord` values (whether the client filed
// them among the byte or the text values), each value decoded; undecodable values are skipped,
// so a node of tombstones stays with no records.
std::vector<DnsNodeRow> read_dns_nodes(const std::vector<Entry>& entries);

}  // namespace dorvane::directory
