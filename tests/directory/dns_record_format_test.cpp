/*
 * Checks the binary DNS record format in both directions, against exact bytes on the way in and
 * exact text on the way out. Expected bytes are spelled in hex through hx and header, while
 * value_of and build_dns_record produce the real ones. Encoding from text is strict and each
 * refusal has a fixed message. Decoding is lenient: a value with a full header and a nonzero type
 * gives some text, if need be its data as hex under a TYPEn name. Length, type and header serial
 * are little-endian, the TTL is big-endian.
 */
#include "directory/dns_record_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::directory {
namespace {

// "04 00 0a" → the three bytes; spaces are only for reading.
std::string hx(std::string_view spaced) {
  // Only the space character is dropped, so a tab or any other stray character still reaches the
  // strict hex_decode and fails there.
  std::string compact;
  for (char c : spaced) {
    if (c != ' ') compact.push_back(c);
  }
  auto r = hex_decode(compact);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a bad literal is reported
  // here and an empty string lets the calling test go on.
  EXPECT_TRUE(r.ok()) << spaced;
  return r.ok() ? *r : std::string();
}

// Builds the 24 header bytes: length and type, then version 5, rank 240 and two zero bytes, then
// serial, TTL and eight more zero bytes. The length is written by the caller and not computed, so
// that a wrong length from the encoder shows up as a difference.
std::string header(std::string_view len_type, std::string_view serial, std::string_view ttl) {
  return hx(len_type) + hx("05 f0 00 00") + hx(serial) + hx(ttl) + hx("00 00 00 00 00 00 00 00");
}

std::string value_of(std::string_view type, std::string_view value, uint32_t ttl) {
  auto r = record_parser(type, value, ttl);
  // error() is asked for only when the parse failed; the conditional keeps the message from
  // touching it on success.
  EXPECT_TRUE(r.ok()) << type << " " << value << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::string();
}

TEST(DnsRecordEncode, ARecordIsByteExactAndDecodesBack) {
  std::string v = value_of("A", "10.0.0.1", 3600);
  // The data is 4 bytes long and A is type 1, hence 04 00 01 00. The TTL 3600 is 0x0E10 and stands
  // high byte first, as 00 00 0E 10.
  EXPECT_EQ(v, hx("04 00 01 00 05 F0 00 00 00 00 00 00 00 00 0E 10 00 00 00 00 00 00 00 00 0A 00 00 01"));
  auto row = dns_record_row("www", v);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->node_name, "www");
  EXPECT_EQ(row->record_type, "A");
  EXPECT_EQ(row->value, "10.0.0.1");
  EXPECT_EQ(row->ttl, 3600u);
  // raw_hex covers the whole stored value, header included, in lower case.
  EXPECT_EQ(row->raw_hex, "04000100" "05f00000" "00000000" "00000e10" "00000000" "00000000" "0a000001");
}

TEST(DnsRecordEncode, RecordsOfEachTypeAreByteExact) {
  struct Case {
    const char* type;
    std::string value;
    uint32_t ttl;
    std::string expected;
  };
  // The first byte counts what follows the label count: three labels of 1 + 2 bytes and the
  // closing zero make 10, or 0A. With the two leading bytes the name takes 12 bytes, which is the
  // 0C in the CNAME, NS and PTR headers; MX puts a 16-bit priority in front and reaches 0E.
  const std::string name_x1 = hx("0A 03 02") + "x1" + hx("02") + "ab" + hx("02") + "cd" + hx("00");
  // The lengths follow from the data. A null MX is 2 priority bytes and the 3-byte root name, so
  // 05. A TXT of 255 characters has one length byte in front, so 256 bytes, which little-endian
  // reads 00 01. The TTL 0x01020304 has four different bytes to expose a wrong byte order.
  const std::vector<Case> cases = {
      {"AAAA", "2001:db8::1", 300,
       header("10 00 1C 00", "00 00 00 00", "00 00 01 2C") + hx("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01")},
      {"AAAA", "::ffff:192.0.2.1", 60,
       header("10 00 1C 00", "00 00 00 00", "00 00 00 3C") + hx("00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01")},
      {"CNAME", "x1.ab.cd", 3600, header("0C 00 05 00", "00 00 00 00", "00 00 0E 10") + name_x1},
      {"NS", "x1.ab.cd.", 3600, header("0C 00 02 00", "00 00 00 00", "00 00 0E 10") + name_x1},
      {"PTR", "x1.ab.cd", 3600, header("0C 00 0C 00", "00 00 00 00", "00 00 0E 10") + name_x1},
      {"MX", "10 x1.ab.cd", 3600, header("0E 00 0F 00", "00 00 00 00", "00 00 0E 10") + hx("00 0A") + name_x1},
      {"MX", "+65535 x1.ab.cd", 1, header("0E 00 0F 00", "00 00 00 00", "00 00 00 01") + hx("FF FF") + name_x1},
      // The null MX: the host is the root name.
      {"MX", "0 .", 3600, header("05 00 0F 00", "00 00 00 00", "00 00 0E 10") + hx("00 00 01 00 00")},
      {"MX", "0 ..", 3600, header("05 00 0F 00", "00 00 00 00", "00 00 0E 10") + hx("00 00 01 00 00")},
      {"TXT", "hello world", 0x01020304,
       header("0C 00 10 00", "00 00 00 00", "01 02 03 04") + hx("0B") + "hello world"},
      {"TXT", "", 3600, header("01 00 10 00", "00 00 00 00", "00 00 0E 10") + hx("00")},
      {"TXT", std::string(255, 'x'), 3600,
       header("00 01 10 00", "00 00 00 00", "00 00 0E 10") + hx("FF") + std::string(255, 'x')},
  };
  for (const auto& c : cases) {
    // Both sides are compared as hex so that a failure prints readable text instead of raw bytes.
    EXPECT_EQ(hex_string(value_of(c.type, c.value, c.ttl)), hex_string(c.expected)) << c.type << " " << c.value;
  }
}

TEST(DnsRecordEncode, RefusesValuesTheFormatCannotHold) {
  const std::string label63(63, 'a');
  // One character over the label limit; label63 sits exactly on it.
  const std::string label64(64, 'b');
  // 4 labels of 63 bytes: raw form 4 * 64 + 1 = 257 bytes.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;
  struct Case {
    const char* type;
    std::string value;
    std::string error;
  };
  // Three rules are easy to miss. "1:2:3:4:5:6:7::8" already has eight groups, so "::" has nothing
  // left to stand for. An MX without any space is a format error, but "10 " has its space and
  // fails on the empty host. The root is accepted as an MX host only when written with dots and
  // with priority 0, so "10 ." and "0 @" are both refused. The 62-character tail makes a raw name
  // of 3 * 64 + 63 + 1 = 256 bytes, one too many.
  const std::vector<Case> cases = {
      {"a", "1.2.3.4", "Unsupported type: a"},
      {"mx", "10 a.b", "Unsupported type: mx"},
      {"SRV", "0 0 389 a.b", "Unsupported type: SRV"},
      {"", "x", "Unsupported type: "},
      {"A", "10.0.0", "Invalid IPv4: 10.0.0"},
      {"A", "10.0.0.1.2", "Invalid IPv4: 10.0.0.1.2"},
      {"A", "10.0.0.256", "Invalid IPv4: 10.0.0.256"},
      {"A", "10.0.0.01", "Invalid IPv4: 10.0.0.01"},
      {"A", " 10.0.0.1", "Invalid IPv4:  10.0.0.1"},
      {"A", "10.0.0.+1", "Invalid IPv4: 10.0.0.+1"},
      {"A", "", "Invalid IPv4: "},
      {"AAAA", "1:2:3:4:5:6:7", "Invalid IPv6: 1:2:3:4:5:6:7"},
      {"AAAA", "1:2:3:4:5:6:7:8:9", "Invalid IPv6: 1:2:3:4:5:6:7:8:9"},
      {"AAAA", "1::2::3", "Invalid IPv6: 1::2::3"},
      {"AAAA", "1:2:3:4:5:6:7::8", "Invalid IPv6: 1:2:3:4:5:6:7::8"},
      {"AAAA", ":::1", "Invalid IPv6: :::1"},
      {"AAAA", ":1::", "Invalid IPv6: :1::"},
      {"AAAA", "12345::", "Invalid IPv6: 12345::"},
      {"AAAA", "[::1]", "Invalid IPv6: [::1]"},
      {"AAAA", "fe80::1%eth0", "Invalid IPv6: fe80::1%eth0"},
      {"AAAA", "::1/128", "Invalid IPv6: ::1/128"},
      {"AAAA", "1.2.3.4::", "Invalid IPv6: 1.2.3.4::"},
      {"AAAA", "", "Invalid IPv6: "},
      {"MX", "10", mx_format_error()},
      {"MX", "", mx_format_error()},
      {"MX", "ten a.b", mx_format_error()},
      {"MX", "-1 a.b", mx_format_error()},
      {"MX", "65536 a.b", mx_format_error()},
      {"MX", "+ a.b", mx_format_error()},
      {"MX", " 10 a.b", mx_format_error()},
      {"MX", "99999999999999999999999 a.b", mx_format_error()},
      {"CNAME", "a..b", "Name has an empty label"},
      {"NS", ".a.b", "Name has an empty label"},
      {"MX", "10 a..b", "Name has an empty label"},
      {"PTR", label64 + ".ab", "Label '" + label64 + "' is longer than 63 characters"},
      {"CNAME", long_name, "Name is longer than 255 characters"},
      {"CNAME", label63 + "." + label63 + "." + label63 + "." + std::string(62, 'c'),
       "Name is longer than 255 characters"},
      {"TXT", std::string(256, 't'), "TXT value is longer than 255 characters"},
      // A target written as the root, or an MX without a host.
      {"CNAME", "", "Target name is empty"},
      {"CNAME", "@", "Target name is empty"},
      {"CNAME", ".", "Target name is empty"},
      {"NS", "", "Target name is empty"},
      {"NS", "@", "Target name is empty"},
      {"NS", "..", "Target name is empty"},
      {"PTR", ".", "Target name is empty"},
      {"PTR", "@.", "Target name is empty"},
      {"MX", "10 ", "Target name is empty"},
      {"MX", "0 ", "Target name is empty"},
      {"MX", "10 .", "Target name is empty"},
      {"MX", "10 @", "Target name is empty"},
      {"MX", "0 @", "Target name is empty"},
      {"MX", "+0 @.", "Target name is empty"},
  };
  // The wording is pinned once here, as the table compares against the same function that produces
  // it.
  EXPECT_EQ(mx_format_error(), "MX format: <priority> <hostname>");
  for (const auto& c : cases) {
    auto r = record_parser(c.type, c.value, 3600);
    // Fatal, because the next line reads error(), which belongs to a failed result.
    ASSERT_FALSE(r.ok()) << c.type << " " << c.value;
    EXPECT_EQ(r.error(), c.error) << c.type << " " << c.value;
  }
  // At the limits everything is accepted.
  // A raw form of exactly 255 bytes.
  EXPECT_TRUE(record_parser("CNAME", label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c'), 1).ok());
  // A trailing dot is dropped before the empty-label check, so "a." passes where "a..b" does not.
  EXPECT_TRUE(record_parser("CNAME", "a.", 1).ok());
  // "@" stands for the root only when it is the whole name; here it is an ordinary label
  // character.
  EXPECT_TRUE(record_parser("PTR", "@a", 1).ok());
  EXPECT_TRUE(record_parser("MX", "0 .", 1).ok());
}

TEST(DnsRecordEncode, SoaAndNsOfANewZoneAreByteExact) {
  // Labels of 3, 7 and 4 characters take 4 + 8 + 5 bytes, and the closing zero makes 18, or 0x12.
  const std::string dc1 = hx("12 03 03") + "dc1" + hx("07") + "dorvane" + hx("04") + "test" + hx("00");
  const std::string mailbox = hx("19 03 0A") + "hostmaster" + hx("07") + "dorvane" + hx("04") + "test" + hx("00");
  std::string soa = build_soa_record("dc1.dorvane.test", "hostmaster.dorvane.test", 1, 3600);
  // The data is five 32-bit numbers (20 bytes), the 20-byte server name and the 27-byte mailbox
  // name: 67, or 0x43. The serial 1 appears twice in different byte orders, little-endian in the
  // header and big-endian at the start of the data. The numbers after it are 900, 600, 86400 and
  // 3600.
  EXPECT_EQ(hex_string(soa), hex_string(header("43 00 06 00", "01 00 00 00", "00 00 0E 10") +
                                        hx("00 00 00 01 00 00 03 84 00 00 02 58 00 01 51 80 00 00 0E 10") + dc1 +
                                        mailbox));
  auto decoded = record_decoder(soa);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->record_type, "SOA");
  // The decoder gives a fixed text for an SOA and does not show its names or numbers.
  EXPECT_EQ(decoded->value, "(zone authority)");
  EXPECT_EQ(decoded->ttl, 3600u);

  // Built directly because the serial has to be 1; records made by record_parser carry serial 0 in
  // these tests.
  std::string ns = build_dns_record(dns_type::kNs, 1, 3600, encode_dns_name("dc1.dorvane.test"));
  EXPECT_EQ(hex_string(ns), hex_string(header("14 00 02 00", "01 00 00 00", "00 00 0E 10") + dc1));
  decoded = record_decoder(ns);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->record_type, "NS");
  EXPECT_EQ(decoded->value, "dc1.dorvane.test");
}

// Trailing dots are stripped first, and what is then empty or "@" becomes the root: one byte after
// a label count of 0. The encoder does not validate: "a..b" gets a zero-length middle label that
// is counted as the third, and it is record_parser that refuses such a name. Letter case is kept.
TEST(DnsName, EncodesAsThePartSays) {
  const std::string x1 = hx("0A 03 02 78 31 02 61 62 02 63 64 00");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x1.ab.cd", x1},
      {"x1.ab.cd.", x1},
      {"x1.ab.cd...", x1},
      {"", hx("01 00 00")},
      {".", hx("01 00 00")},
      {"...", hx("01 00 00")},
      {"@", hx("01 00 00")},
      {"@.", hx("01 00 00")},
      {"a..b", hx("06 03 01 61 00 01 62 00")},
      {"a@b", hx("05 01 03 61 40 62 00")},
      {"Ab", hx("04 01 02 41 62 00")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hex_string(encode_dns_name(in)), hex_string(out)) << in;
}

// Reading stops at the label count, at a zero-length label or at a label that runs past the end,
// whichever comes first, and keeps the labels read so far. With none read the result is ".", the
// same text as for the real root.
TEST(DnsName, DecodesWhatCanBeRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hx("0A 03 02 78 31 02 61 62 02 63 64 00"), "x1.ab.cd"},
      {hx("01 00 00"), "."},
      {"", "."},
      {hx("05"), "."},
      {hx("05 00 01 61 00"), "."},                 // label count 0
      {hx("0A 05 02 78 31 02 61 62 00"), "x1.ab"},  // count says 5, two labels stored
      {hx("0A 02 02 78 31 02 61 62 02 63 64 00"), "x1.ab"},  // count caps the reading
      {hx("0A 03 02 78 31 09 61 62"), "x1"},        // second label runs past the end
      {hx("0A 03 09 78 31"), "."},                  // nothing readable
      {hx("FF 01 02 C3 28 00"), "\xEF\xBF\xBD("},   // invalid UTF-8 replaced
      {hx("00 02 02 61 62 02 63 64"), "ab.cd"},     // the first byte is not used
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_dns_name(in), out) << hex_string(in);
}

TEST(DnsRecordDecode, EachTypeAndItsFallbacks) {
  struct Case {
    std::string value;
    std::string type;
    std::string text;
    uint32_t ttl;
  };
  // Serial 7 and TTL 600 are fillers; build_dns_record sets the right data length, so rows that
  // need a wrong one patch the bytes afterwards.
  auto rec = [](uint16_t type, std::string data, uint32_t ttl = 600) {
    return build_dns_record(type, 7, ttl, std::move(data));
  };
  const std::string name = encode_dns_name("dc1.dorvane.test");
  std::string over = rec(dns_type::kA, hx("7F 00 00 02"));
  // Byte 0 is the low byte of the length. It now claims 64 bytes where 4 exist, and the decoder is
  // expected to use what is there.
  over[0] = '\x40';  // data_length points far past the end of the value
  std::string shorter = rec(dns_type::kA, hx("7F 00 00 02 FF FF"));
  // Six data bytes are stored but the length says 4, so the trailing FF FF must not push the A
  // record into the hex fallback.
  shorter[0] = '\x04';  // bytes after the data are not part of the record
  // Data too short for its type turns into TYPEn and hex, as with a 3-byte A or a 5-byte SRV,
  // whose three 16-bit numbers need 6. Names and TXT have no such fallback: an empty NS reads as
  // ".". TXT strings are joined by one space, so "hi", "" and "you" give two spaces in a row, and
  // a string cut off by the end is dropped.
  const std::vector<Case> cases = {
      {rec(dns_type::kA, hx("C0 A8 01 02"), 0xFFFFFFFF), "A", "192.168.1.2", 0xFFFFFFFF},
      {over, "A", "127.0.0.2", 600},
      {shorter, "A", "127.0.0.2", 600},
      {rec(dns_type::kA, hx("C0 A8 01")), "TYPE1", "c0a801", 600},
      {rec(dns_type::kNs, name), "NS", "dc1.dorvane.test", 600},
      {rec(dns_type::kNs, ""), "NS", ".", 600},
      {rec(dns_type::kCname, name), "CNAME", "dc1.dorvane.test", 600},
      {rec(dns_type::kPtr, name), "PTR", "dc1.dorvane.test", 600},
      {rec(dns_type::kSoa, hx("00")), "SOA", "(zone authority)", 600},
      {rec(dns_type::kMx, hx("00 0A") + name), "MX", "10 dc1.dorvane.test", 600},
      {rec(dns_type::kMx, hx("01 00")), "MX", "256 .", 600},
      {rec(dns_type::kMx, hx("0A")), "TYPE15", "0a", 600},
      {rec(dns_type::kTxt, hx("02") + "hi" + hx("00 03") + "you"), "TXT", "hi  you", 600},
      {rec(dns_type::kTxt, hx("02") + "hi" + hx("09") + "cut"), "TXT", "hi", 600},
      {rec(dns_type::kTxt, hx("00")), "TXT", "", 600},
      {rec(dns_type::kTxt, ""), "TXT", "", 600},
      {rec(dns_type::kTxt, hx("01 FF")), "TXT", "\xEF\xBF\xBD", 600},
      {rec(dns_type::kAaaa, hx("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01")), "AAAA", "2001:db8::1", 600},
      {rec(dns_type::kAaaa, hx("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00")), "TYPE28",
       "20010db80000000000000000000000", 600},
      {rec(dns_type::kSrv, hx("00 00 00 64 01 85") + name), "SRV", "0 100 389 dc1.dorvane.test", 600},
      {rec(dns_type::kSrv, hx("00 00 00 64 01")), "TYPE33", "0000006401", 600},
      {rec(99, hx("DE AD")), "TYPE99", "dead", 600},
      {rec(65535, ""), "TYPE65535", "", 600},
  };
  for (const auto& c : cases) {
    auto d = record_decoder(c.value);
    ASSERT_TRUE(d.has_value()) << hex_string(c.value);
    EXPECT_EQ(d->record_type, c.type) << hex_string(c.value);
    EXPECT_EQ(d->value, c.text) << hex_string(c.value);
    EXPECT_EQ(d->ttl, c.ttl) << hex_string(c.value);
  }
}

TEST(DnsRecordDecode, ValuesThatAreNoRecord) {
  std::string tombstone = build_dns_record(dns_type::kA, 0, 0, hx("0A 00 00 01"));
  // Bytes 2 and 3 hold the type. Setting them to zero leaves a value of full length that is
  // rejected for its type alone.
  tombstone[2] = tombstone[3] = '\0';
  // The 23-byte value is one byte short of a header.
  for (const std::string& v : {std::string(), std::string(23, '\x01'), tombstone}) {
    EXPECT_FALSE(record_decoder(v).has_value()) << hex_string(v);
    EXPECT_FALSE(dns_record_row("x", v).has_value()) << hex_string(v);
  }
  // Exactly a header: a record with no data.
  auto d = record_decoder(build_dns_record(dns_type::kA, 0, 5, ""));
  ASSERT_TRUE(d.has_value());
  // An A record without its 4 bytes takes the hex fallback, and the hex of no data is an empty
  // text.
  EXPECT_EQ(d->record_type, "TYPE1");
  EXPECT_EQ(d->value, "");
}

TEST(DnsRecordDecode, Ipv6TextFollowsRfc5952) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"fe80::", "fe80::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first run on a tie
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},           // mapped: dotted tail
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},                      // compatible form: no dotted tail
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& [in, out] : cases) {
    auto d = record_decoder(value_of("AAAA", in, 1));
    ASSERT_TRUE(d.has_value()) << in;
    EXPECT_EQ(d->value, out) << in;
  }
}

TEST(HexText, StringAndStrictDecode) {
  EXPECT_EQ(hex_string(""), "");
  // The explicit length is needed because the literal starts with a NUL byte, which would
  // otherwise end it at once.
  EXPECT_EQ(hex_string(std::string("\x00\x0a\xff\x7f", 4)), "000aff7f");
  auto ok = hex_decode("0a0B");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("\x0a\x0b"));
  auto empty = hex_decode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // Besides odd lengths and non-hex letters, the list holds signs, spaces and an 0x prefix, which
  // common number parsers such as strtol would let through.
  for (const char* bad : {"0", "abc", "zz", "0g", "+1", " 1", "1 ", "0x01", "\xC3\xA9", "-1"}) {
    auto r = hex_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid record data") << bad;
  }
  std::string all;
  // Covers each byte value once, including those from 0x80 up, which are negative where char is
  // signed and would go wrong if widened without a mask.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = hex_decode(hex_string(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

// The bytes within each field differ, so a swapped byte order cannot pass unnoticed. Version and
// rank are not set here, yet the encoded bytes must carry 5 and 240.
TEST(DnsRecordHeaderTest, EncodeDecodeRoundTrip) {
  DnsRecordHeader h;
  h.data_length = 0x1234;
  h.type = 0xBEEF;
  h.serial = 0x01020304;
  h.ttl_seconds = 0x0A0B0C0D;
  std::string bytes = h.encode();
  EXPECT_EQ(hex_string(bytes), "3412efbe" "05f00000" "04030201" "0a0b0c0d" "00000000" "00000000");
  auto back = DnsRecordHeader::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data_length, 0x1234);
  EXPECT_EQ(back->type, 0xBEEF);
  EXPECT_EQ(back->version, 5);
  EXPECT_EQ(back->rank, 240);
  EXPECT_EQ(back->serial, 0x01020304u);
  EXPECT_EQ(back->ttl_seconds, 0x0A0B0C0Du);
  // A header needs all 24 bytes; one fewer gives no result instead of a partly filled one.
  EXPECT_FALSE(DnsRecordHeader::decode(bytes.substr(0, 23)).has_value());
}

}  // namespace
}  // namespace dorvane::directory
