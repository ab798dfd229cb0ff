#pragma once
// The byte layout of Active Directory's `dnsRecord` values (MS-DNSP DNS_RPC_RECORD as stored in
// the directory): a 24-byte header followed by the record data. Encoders for a record given as
// its type and text value and for the records a new zone starts with, and the decoder that
// reads a stored value back as its type, value and TTL.
// Byte strings are held in std::string, like the byte values of a search entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::directory {

// The fixed header in front of every stored record. Byte order differs per field: everything
// is little-endian except the TTL, which the directory keeps in network order.
struct DnsRecordHeader {
  static constexpr std::size_t kSize = 24;

  uint16_t data_length = 0;
  uint16_t type = 0;
  uint8_t version = 5;
  uint8_t rank = 240;
  uint16_t flags = 0;
  uint32_t serial = 0;
  uint32_t ttl_seconds = 0;
  uint32_t reserved = 0;
  uint32_t timestamp = 0;  // 0 marks a static record

  // The 24 header bytes.
  std::string encode() const;
  // Reads the header of a stored value; none when the value is shorter than the header.
  static std::optional<DnsRecordHeader> decode(std::string_view value);
};

// DNS record type numbers this system writes or names.
namespace dns_type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kNs = 2;
inline constexpr uint16_t kCname = 5;
inline constexpr uint16_t kSoa = 6;
inline constexpr uint16_t kPtr = 12;
inline constexpr uint16_t kMx = 15;
inline constexpr uint16_t kTxt = 16;
inline constexpr uint16_t kAaaa = 28;
inline constexpr uint16_t kSrv = 33;
}  // namespace dns_type

// Header (data length taken from `data`, version 5, rank 240, static) followed by the data.
// A record's data is at most 65535 bytes; the encoders of this file never come near that.
std::string build_dns_record(uint16_t type, uint32_t serial, uint32_t ttl, std::string data);

// An SOA value: the serial, refresh 900, retry 600, expire 86400 and minimum 3600, then the
// primary server and the responsible mailbox as counted names.
std::string build_soa_record(std::string_view primary_server, std::string_view mailbox, uint32_t serial,
                             uint32_t ttl);

// A dotted name as DNS_COUNT_NAME: raw length, label count, then length-prefixed labels and a
// zero byte. Trailing dots are dropped; "", "@" and names made of dots give the root 01 00 00.
// Nothing is checked here (an empty label in "a..b" is written as such); `dns_name_check`
// holds the limits that the format can carry.
std::string encode_dns_name(std::string_view name);

// Refuses names that `encode_dns_name` cannot represent faithfully: a label over 63 bytes,
// a raw form over 255 bytes, an empty label (a leading "." or ".." inside). The root forms
// ("", ".", "@", a name with trailing dots only after its labels) pass.
Status dns_name_check(std::string_view name);

// The dotted form of a DNS_COUNT_NAME; "." for the root or anything unreadable. Labels that
// would run past the end are dropped, invalid UTF-8 becomes U+FFFD.
std::string decode_dns_name(std::string_view bytes);

// The text shown when an MX value is not "<preference> <host>".
std::string mx_format_error();

// Builds the stored value for one record given as its type and text value (type compared
// case-sensitively: A, AAAA, CNAME, NS, PTR, MX, TXT), serial 0 and the given TTL. A CNAME, NS
// or PTR target written as the root ("", "@", ".") and an MX without a host, with "@" as its
// host, or with the root as its host at a preference other than 0, are refused with "Target
// name is empty"; the null MX "0 ." (or "0 ..") is taken.
Result<std::string> record_parser(std::string_view record_type, std::string_view value, uint32_t ttl);

// One stored value read back: its type name, its value as text and its TTL.
struct DecodedRecord {
  std::string record_type;
  std::string value;
  uint32_t ttl = 0;
};

// Decodes a stored value; none for a value shorter than the header or of type 0 (a tombstone).
// Never reads past the value: data the header promises but the value lacks is simply absent.
std::optional<DecodedRecord> record_decoder(std::string_view value);

// One stored record of a node, decoded.
struct DnsRecordRow {
  std::string node_name;
  std::string record_type;
  std::string value;
  uint32_t ttl = 0;
  std::string raw_hex;  // the whole stored value, so exactly that value can be deleted later
};

// The row of one stored value of the node (record_decoder's reading); none when it does not
// decode.
std::optional<DnsRecordRow> dns_record_row(std::string_view node_name, std::string_view value);

// Lower-case hexadecimal, two digits a byte, no separator.
std::string hex_string(std::string_view bytes);

// Strict inverse of `hex_string` (either case accepted); anything else is "Invalid record data".
Result<std::string> hex_decode(std::string_view text);

}  // namespace dorvane::directory
