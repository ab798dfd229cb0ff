/*
 * Converts DNS records between typed text and the bytes the directory stores. record_parser checks
 * the text, encodes the type's data and has build_dns_record put the header in front;
 * record_decoder reads the header first and then picks the text form by type. The byte order is
 * mixed: header fields are little-endian except the TTL, while numbers inside the data are
 * big-endian. encode_dns_name checks nothing itself, so dns_name_check has to pass before it.
 */
#include "directory/dns_record_format.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <vector>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_le16(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v & 0xff));
  put_u8(out, static_cast<uint8_t>(v >> 8));
}

void put_le32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) put_u8(out, static_cast<uint8_t>((v >> shift) & 0xff));
}

void put_be16(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v >> 8));
  put_u8(out, static_cast<uint8_t>(v & 0xff));
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(out, static_cast<uint8_t>((v >> shift) & 0xff));
}

// Makes the byte unsigned first; a signed char of 0x80 or above would spoil the shifts and ors in
// the readers below.
uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<uint8_t>(s[i]); }

// Callers guarantee that i + 1 (or i + 3) lies inside s.
uint16_t get_le16(std::string_view s, std::size_t i) {
  return static_cast<uint16_t>(byte_at(s, i) | (byte_at(s, i + 1) << 8));
}
uint16_t get_be16(std::string_view s, std::size_t i) {
  return static_cast<uint16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1));
}
uint32_t get_le32(std::string_view s, std::size_t i) {
  // Each byte is widened to 32 unsigned bits before its shift, since shifting a promoted int by 24
  // could reach the sign bit.
  return static_cast<uint32_t>(byte_at(s, i)) | (static_cast<uint32_t>(byte_at(s, i + 1)) << 8) |
         (static_cast<uint32_t>(byte_at(s, i + 2)) << 16) | (static_cast<uint32_t>(byte_at(s, i + 3)) << 24);
}
uint32_t get_be32(std::string_view s, std::size_t i) {
  return (static_cast<uint32_t>(byte_at(s, i)) << 24) | (static_cast<uint32_t>(byte_at(s, i + 1)) << 16) |
         (static_cast<uint32_t>(byte_at(s, i + 2)) << 8) | static_cast<uint32_t>(byte_at(s, i + 3));
}

// Stored names and texts are bytes; a decoded value is text, so every ill-formed sequence becomes
// U+FFFD (one per maximal ill-formed subpart, as ICU's U8_NEXT delimits them).
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c below zero when that was ill-formed, so
    // the loop always advances.
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// One decimal octet of a dotted quad: 0-255, no sign, no leading zero.
std::optional<uint8_t> parse_octet(std::string_view s) {
  // At most three digits keeps v at 999 or below, so the range test at the end sees the true
  // number.
  if (s.empty() || s.size() > 3) return std::nullopt;
  // "0" passes, while "01" is refused.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  // Empty pieces count too: "1.2.3." has four, and parse_octet then refuses the empty last one.
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto o = parse_octet(parts[i]);
    if (!o) return std::nullopt;
    out[i] = *o;
  }
  return out;
}

// The groups of one side of "::" (or of the whole address when there is none). The last
// piece may be a dotted quad when `allow_v4` is set; it counts as two groups.
bool parse_ipv6_groups(std::string_view s, bool allow_v4, std::vector<uint16_t>& groups) {
  // An empty side is normal beside "::", as in "::1". The caller has already refused an address
  // that is empty as a whole.
  if (s.empty()) return true;
  auto pieces = split(s, ':');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    bool last = i + 1 == pieces.size();
    if (last && allow_v4 && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(piece);
      if (!v4) return false;
      // Two octets make one group: 192.168 gives 0xc0a8.
      groups.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      continue;
    }
    // An empty piece comes from a single colon at an end, as in "1:". Four digits at most keep the
    // group within 16 bits.
    if (piece.empty() || piece.size() > 4) return false;
    unsigned v = 0;
    for (char c : piece) {
      int d = hex_digit_value(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    groups.push_back(static_cast<uint16_t>(v));
  }
  return true;
}

// The text forms of RFC 4291 section 2.2: eight groups, or fewer with one "::" standing for
// at least one zero group, and optionally a dotted quad in the last 32 bits.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t gap = s.find("::");
  // Searches from gap + 1, not gap + 2, so that the overlapping pair in ":::" counts as a second
  // "::".
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // No dotted quad before the gap, as it would not then stand for the last 32 bits.
    if (!parse_ipv6_groups(s.substr(0, gap), false, head)) return std::nullopt;
    if (!parse_ipv6_groups(s.substr(gap + 2), true, tail)) return std::nullopt;
    // Seven groups at most, so that "::" stands for at least one.
    if (head.size() + tail.size() > 7) return std::nullopt;
    // Pads the head with zeros up to where the tail begins. For "fe80::1" it grows from one group
    // to seven, and the tail's single group makes eight.
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  std::array<uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(head[i] & 0xff);
  }
  return out;
}

// RFC 5952 text: lower-case hex without leading zeros, the longest run (two or more, the
// first on a tie) of zero groups as "::", and the dotted tail for IPv4-mapped addresses only.
std::string format_ipv6(std::string_view b) {
  std::array<uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = get_be16(b, 2 * i);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", byte_at(b, 12), byte_at(b, 13), byte_at(b, 14), byte_at(b, 15));
  }
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly greater, so the first of two equally long runs stays chosen.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". With -1 no index in the loop below matches.
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: a run of three from group 2 sets i to 4, and the
      // loop goes on at 5.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, which is why the last character is looked at and not
    // just whether `out` is empty.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

// An MX preference: digits with an optional leading "+", 0 to 65535.
std::optional<uint16_t> parse_preference(std::string_view s) {
  // Takes off one sign only. A "+" alone leaves the empty text, refused next, and in "++5" the
  // second sign fails the digit test.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so a long run of digits cannot overflow v. Leading zeros pass:
    // "010" is 10.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// The check must come before the encoding, because encode_dns_name cuts each length down to one
// byte without looking at it.
Result<std::string> checked_name(std::string_view name) {
  if (auto st = dns_name_check(name); !st) return fail(st.error());
  return encode_dns_name(name);
}

// Whether the name is written as the root: empty, "@" or dots only after it. An alias, a name
// server or a reverse pointer to the root names no host, yet the DC would serve it.
bool names_the_root(std::string_view name) {
  name = strip_trailing_dots(name);
  return name.empty() || name == "@";
}

constexpr std::string_view kEmptyTarget = "Target name is empty";

}  // namespace

// The order of these calls is the layout: 2 + 2 + 1 + 1 + 2 + 4 + 4 + 4 + 4 = 24 bytes. decode
// reads the same offsets, so a change here needs the same one there.
std::string DnsRecordHeader::encode() const {
  std::string out;
  out.reserve(kSize);
  put_le16(out, data_length);
  put_le16(out, type);
  put_u8(out, version);
  put_u8(out, rank);
  put_le16(out, flags);
  put_le32(out, serial);
  put_be32(out, ttl_seconds);
  put_le32(out, reserved);
  put_le32(out, timestamp);
  return out;
}

std::optional<DnsRecordHeader> DnsRecordHeader::decode(std::string_view value) {
  // One size test covers every read below; the last field ends at byte 24.
  if (value.size() < kSize) return std::nullopt;
  DnsRecordHeader h;
  h.data_length = get_le16(value, 0);
  h.type = get_le16(value, 2);
  h.version = byte_at(value, 4);
  h.rank = byte_at(value, 5);
  h.flags = get_le16(value, 6);
  h.serial = get_le32(value, 8);
  h.ttl_seconds = get_be32(value, 12);
  h.reserved = get_le32(value, 16);
  h.timestamp = get_le32(value, 20);
  return h;
}

std::string build_dns_record(uint16_t type, uint32_t serial, uint32_t ttl, std::string data) {
  DnsRecordHeader h;
  // The field has 16 bits, so data must not exceed 65535 bytes. What record_parser passes is far
  // shorter: a TXT takes at most 256 bytes. Header fields not set here keep the defaults of
  // DnsRecordHeader.
  h.data_length = static_cast<uint16_t>(data.size());
  h.type = type;
  h.serial = serial;
  h.ttl_seconds = ttl;
  std::string out = h.encode();
  out += data;
  return out;
}

std::string build_soa_record(std::string_view primary_server, std::string_view mailbox, uint32_t serial,
                             uint32_t ttl) {
  std::string data;
  // The serial is stored twice: big-endian here in the data, and little-endian in the header
  // through build_dns_record.
  put_be32(data, serial);
  put_be32(data, 900);    // refresh
  put_be32(data, 600);    // retry
  put_be32(data, 86400);  // expire
  put_be32(data, 3600);   // minimum TTL
  // Neither name is checked here, so both must already satisfy dns_name_check.
  data += encode_dns_name(primary_server);
  data += encode_dns_name(mailbox);
  return build_dns_record(dns_type::kSoa, serial, ttl, std::move(data));
}

std::string encode_dns_name(std::string_view name) {
  name = strip_trailing_dots(name);
  // The root is a length of 1, no labels and the closing zero. The explicit 3 is needed because
  // the literal would otherwise end at its first zero byte.
  if (name.empty() || name == "@") return std::string("\x01\x00\x00", 3);
  std::string raw;
  uint8_t count = 0;
  for (std::string_view label : split(name, '.')) {
    // Each label goes in behind its length: "a.bc" becomes 1, "a", 2, "bc" and the closing zero, 6
    // bytes with a count of 2.
    put_u8(raw, static_cast<uint8_t>(label.size()));
    raw.append(label);
    ++count;
  }
  put_u8(raw, 0);
  std::string out;
  // Counts the labels with their length bytes and the closing zero, but not this byte or the label
  // count after it. It fits one byte because dns_name_check allows 255 at most.
  put_u8(out, static_cast<uint8_t>(raw.size()));
  put_u8(out, count);
  out += raw;
  return out;
}

Status dns_name_check(std::string_view name) {
  name = strip_trailing_dots(name);
  if (name.empty() || name == "@") return {};
  auto labels = split(name, '.');
  std::size_t raw = 1;  // the closing zero
  // Adds up what encode_dns_name will write: "ab.c" takes 1 + 3 + 2 = 6 bytes.
  for (std::string_view label : labels) raw += 1 + label.size();
  if (raw > 255) return fail("Name is longer than 255 characters");
  for (std::string_view label : labels) {
    // Comes from "a..b" or a leading dot, as trailing dots are already gone. Its zero length byte
    // would read as the end of the name.
    if (label.empty()) return fail("Name has an empty label");
    if (label.size() > 63) return fail(fmt::format("Label '{}' is longer than 63 characters", label));
  }
  return {};
}

std::string decode_dns_name(std::string_view bytes) {
  // The first byte, the stored length, is not consulted; the label count and the real size of
  // `bytes` set the bounds.
  if (bytes.size() < 2 || byte_at(bytes, 1) == 0) return ".";
  const unsigned count = byte_at(bytes, 1);
  std::string out;
  bool any = false;
  std::size_t pos = 2;
  for (unsigned n = 0; n < count && pos < bytes.size(); ++n) {
    std::size_t len = byte_at(bytes, pos);
    // A zero length or a label that runs past the end stops the reading, and the labels read so
    // far are kept.
    if (len == 0 || pos + 1 + len > bytes.size()) break;
    if (any) out.push_back('.');
    out += utf8_lossy(bytes.substr(pos + 1, len));
    any = true;
    pos += 1 + len;
  }
  return any ? out : std::string(".");
}

std::string mx_format_error() { return "MX format: <priority> <hostname>"; }

Result<std::string> record_parser(std::string_view record_type, std::string_view value, uint32_t ttl) {
  uint16_t type = 0;
  std::string data;
  if (record_type == "A") {
    auto ip = parse_ipv4(value);
    if (!ip) return fail(fmt::format("Invalid IPv4: {}", value));
    type = dns_type::kA;
    data.assign(reinterpret_cast<const char*>(ip->data()), ip->size());
  } else if (record_type == "AAAA") {
    auto ip = parse_ipv6(value);
    if (!ip) return fail(fmt::format("Invalid IPv6: {}", value));
    type = dns_type::kAaaa;
    data.assign(reinterpret_cast<const char*>(ip->data()), ip->size());
  } else if (record_type == "CNAME" || record_type == "NS" || record_type == "PTR") {
    type = record_type == "CNAME" ? dns_type::kCname : record_type == "NS" ? dns_type::kNs : dns_type::kPtr;
    // Must be asked separately, since dns_name_check accepts the root as a valid name.
    if (names_the_root(value)) return fail(std::string(kEmptyTarget));
    auto name = checked_name(value);
    if (!name) return std::move(name).take_error();
    data = std::move(*name);
  } else if (record_type == "MX") {
    std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return fail(mx_format_error());
    // Splits at the first blank: "10 mail" gives 10 and "mail". A value that begins with a blank
    // has an empty preference and is refused.
    auto pref = parse_preference(value.substr(0, space));
    if (!pref) return fail(mx_format_error());
    // "0 ." is the null MX of RFC 7505 (the domain takes no mail); a host left out, "@", or the
    // root at any other preference names no mail server and is a slip.
    std::string_view host_text = value.substr(space + 1);
    // "0 ." qualifies, as stripping its dots leaves the empty text. "0 @" does not, because "@"
    // remains.
    const bool null_mx = *pref == 0 && !host_text.empty() && strip_trailing_dots(host_text).empty();
    if (host_text.empty() || (names_the_root(host_text) && !null_mx)) return fail(std::string(kEmptyTarget));
    auto host = checked_name(host_text);
    if (!host) return std::move(host).take_error();
    type = dns_type::kMx;
    put_be16(data, *pref);
    data += *host;
  } else if (record_type == "TXT") {
    // One character string carries at most 255 bytes; a longer one would wrap its length byte.
    if (value.size() > 255) return fail("TXT value is longer than 255 characters");
    type = dns_type::kTxt;
    // The length byte comes first, so an empty text is stored as a single zero byte.
    put_u8(data, static_cast<uint8_t>(value.size()));
    data.append(value);
  } else {
    return fail(fmt::format("Unsupported type: {}", record_type));
  }
  return build_dns_record(type, 0, ttl, std::move(data));
}

std::optional<DecodedRecord> record_decoder(std::string_view value) {
  auto header = DnsRecordHeader::decode(value);
  // A value too short for the header and a record of type 0 both give none, so dns_record_row
  // makes no row of them.
  if (!header || header->type == 0) return std::nullopt;
  std::string_view rest = value.substr(DnsRecordHeader::kSize);
  // Takes the smaller of the stated length and what is there: a length that is too large cannot
  // read past the end, and bytes beyond a shorter one are left out.
  std::string_view data = rest.substr(0, std::min<std::size_t>(header->data_length, rest.size()));

  DecodedRecord r;
  r.ttl = header->ttl_seconds;
  // Used for types without a text form and for data too short for its type: type 99 with the byte
  // 0xab gives "TYPE99" and "ab".
  auto fallback = [&] {
    r.record_type = fmt::format("TYPE{}", header->type);
    r.value = hex_string(data);
  };
  switch (header->type) {
    case dns_type::kA:
      if (data.size() < 4) {
        fallback();
        break;
      }
      r.record_type = "A";
      r.value = fmt::format("{}.{}.{}.{}", byte_at(data, 0), byte_at(data, 1), byte_at(data, 2), byte_at(data, 3));
      break;
    case dns_type::kNs:
      r.record_type = "NS";
      r.value = decode_dns_name(data);
      break;
    case dns_type::kCname:
      r.record_type = "CNAME";
      r.value = decode_dns_name(data);
      break;
    case dns_type::kSoa:
      r.record_type = "SOA";
      // A fixed text; the SOA's numbers and names are not decoded.
      r.value = "(zone authority)";
      break;
    case dns_type::kPtr:
      r.record_type = "PTR";
      r.value = decode_dns_name(data);
      break;
    case dns_type::kMx:
      if (data.size() < 2) {
        fallback();
        break;
      }
      r.record_type = "MX";
      // With exactly two bytes of data the name part is empty, and decode_dns_name gives ".".
      r.value = fmt::format("{} {}", get_be16(data, 0), decode_dns_name(data.substr(2)));
      break;
    case dns_type::kTxt: {
      r.record_type = "TXT";
      std::size_t pos = 0;
      bool first = true;
      while (pos < data.size()) {
        std::size_t len = byte_at(data, pos);
        // A string whose length runs past the data ends the reading, and the strings before it
        // stay. Several strings are joined with one blank, so the text does not show where each
        // one ended.
        if (pos + 1 + len > data.size()) break;
        if (!first) r.value.push_back(' ');
        r.value += utf8_lossy(data.substr(pos + 1, len));
        first = false;
        pos += 1 + len;
      }
      break;
    }
    case dns_type::kAaaa:
      if (data.size() < 16) {
        fallback();
        break;
      }
      r.record_type = "AAAA";
      r.value = format_ipv6(data);
      break;
    case dns_type::kSrv:
      if (data.size() < 6) {
        fallback();
        break;
      }
      r.record_type = "SRV";
      // Priority, weight and port take two bytes each, and the target name follows from byte 6.
      r.value = fmt::format("{} {} {} {}", get_be16(data, 0), get_be16(data, 2), get_be16(data, 4),
                            decode_dns_name(data.substr(6)));
      break;
    default:
      fallback();
  }
  return r;
}

std::optional<DnsRecordRow> dns_record_row(std::string_view node_name, std::string_view value) {
  auto decoded = record_decoder(value);
  if (!decoded) return std::nullopt;
  // The hex covers the whole stored value, header included, so hex_decode gives back the exact
  // bytes. The decoded text could not, as ill-formed UTF-8 is replaced in it.
  return DnsRecordRow{std::string(node_name), std::move(decoded->record_type), std::move(decoded->value),
                      decoded->ttl, hex_string(value)};
}

std::string hex_string(std::string_view bytes) { return hex_lower(bytes); }

Result<std::string> hex_decode(std::string_view text) {
  // An even length also guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return fail("Invalid record data");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("Invalid record data");
    // Two digits make one byte: "c0" gives 12 * 16 + 0 = 192. Upper- or lower-case digits are left
    // to hex_digit_value.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace dorvane::directory
