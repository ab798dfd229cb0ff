#pragma once
// The records of one DNS zone: reading its node entries into rows of decoded records, in node
// order, and adding or deleting one stored record value.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// One DNS name of a zone ("@" for the apex) with its decoded records, in stored order.
struct DnsNodeRow {
  std::string name;
  std::vector<DnsRecordRow> records;
};

// One row per named `dnsNode` entry that holds `dnsRecord` values (whether the client filed
// them among the byte or the text values), each value decoded; undecodable values are skipped,
// so a node of tombstones stays with no records.
std::vector<DnsNodeRow> read_dns_nodes(const std::vector<Entry>& entries);

// The order of a zone's nodes: the apex "@" before every other name, the others by their
// lower-cased names, byte by byte. A strict weak ordering ("@" is not before itself).
bool dns_node_less(std::string_view a, std::string_view b);

// Sorts nodes stably in that order, each name lower-cased once.
void sort_dns_nodes(std::vector<DnsNodeRow>& nodes);

// The zone's live nodes (not tombstoned) that hold records, in node order; records keep their
// stored order. Failures: find_zone_dn's text, or the node search's own text.
asio::awaitable<Result<std::vector<DnsNodeRow>>> list_records(DirectoryConnection& conn, std::string zone);

// One record to add, in the text form of record_parser; every text is used as given.
struct NewRecord {
  std::string node_name;
  std::string record_type;
  std::string value;
  uint32_t ttl = 0;
};

// Adds one record value to the node, creating the node when it is not there. A live node gets
// the value beside its others, written only while the name is still live; a tombstoned one
// (dNSTombstoned TRUE) is revived as the DC revives it: the value replaces the tombstone and
// the flag is cleared. The node's records are read first: a CNAME beside any live record, or
// any record beside a live CNAME, is refused with "A CNAME cannot share its name with other
// records" and nothing is written; a live node read without records is refused with "the
// records of '…' cannot be read by this account" only where its DACL denies this account the
// reading of them. A write that lost to another writer (the node made, deleted, tombstoned or
// changed since the read) is worked out again from a new read, at most kRewriteRetries times.
// Failures: find_zone_dn's text, record_parser's, "Node name must not end with a dot" (a node
// name ending in "." or made of dots; "@" is the apex), the two refusals, "Failed to add
// record: …" (existing node; "…'{dn}' changed meanwhile; try again" after the retries), "Failed
// to create DNS node: …" (new node), or the client's text.
asio::awaitable<Status> add_record(DirectoryConnection& conn, std::string zone, NewRecord record);

// Deletes exactly the stored value given in hexadecimal from the node, while the other values
// read stay: of two deletes at once, the later one is worked out again and finds itself
// deleting the last record, which leaves the tombstone the DC leaves. Failures: find_zone_dn's
// text, "Invalid record data", "Failed to delete record: …" ("…'{dn}' changed meanwhile; try
// again" after kRewriteRetries new reads) or the client's text.
asio::awaitable<Status> delete_record(DirectoryConnection& conn, std::string zone, std::string node_name,
                                      std::string raw_hex);

}  // namespace dorvane::directory
