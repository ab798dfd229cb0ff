/*
 * Encodes and decodes BER elements. The writer appends to one string and remembers where each open
 * constructed element keeps its length byte, so begin() and end() have to nest like brackets. The
 * reader walks one view: the typed reads go through expect(), which checks the tag and then lets
 * next() parse the header and move on. Contents are views into the caller's buffer, which has to
 * outlive them.
 */
#include "ldap/ber.hpp"

#include <fmt/format.h>

namespace dorvane::ldap::ber {

namespace {

Error decode_error(std::string_view what) { return fail(fmt::format("LDAP protocol error: {}", what)); }

// The number of bytes a definite length takes beyond its first byte (0 for the short form).
std::size_t long_length_bytes(std::size_t n) {
  std::size_t k = 0;
  while (n > 0) {
    ++k;
    n >>= 8;
  }
  return k;
}

}  // namespace

Result<std::optional<Header>> read_header(std::string_view buf) {
  // An empty optional means the header is still incomplete and more bytes may finish it; an error
  // means no further bytes can.
  if (buf.empty()) return std::optional<Header>{};
  Header h;
  h.tag = static_cast<std::uint8_t>(buf[0]);
  // LDAP defines no tag number above 30; the multi-byte tag form never occurs in it.
  if ((h.tag & 0x1F) == 0x1F) return decode_error("multi-byte tag");
  if (buf.size() < 2) return std::optional<Header>{};
  auto first = static_cast<std::uint8_t>(buf[1]);
  if (first < 0x80) {
    h.header_size = 2;
    h.length = first;
    return std::optional<Header>{h};
  }
  if (first == 0x80) return decode_error("indefinite length");
  std::size_t n = first & 0x7F;
  // Eight bytes already exceed any length we accept; more is certainly bogus.
  if (n > 8) return decode_error("length field too long");
  if (buf.size() < 2 + n) return std::optional<Header>{};
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (len > (UINT64_MAX >> 8)) return decode_error("length too large");
    len = (len << 8) | static_cast<std::uint8_t>(buf[2 + i]);
  }
  h.header_size = 2 + n;
  h.length = len;
  return std::optional<Header>{h};
}

void Writer::length(std::size_t n) {
  if (n < 0x80) {
    out_.push_back(static_cast<char>(n));
    return;
  }
  // Most significant byte first: 300 is 0x012C, so k is 2 and the bytes are 82 01 2C.
  std::size_t k = long_length_bytes(n);
  out_.push_back(static_cast<char>(0x80 | k));
  for (std::size_t i = k; i-- > 0;) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

void Writer::integer(std::int64_t v, std::uint8_t tag) {
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  unsigned char bytes[8];
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(u & 0xFF);
    u >>= 8;
  }
  int start = 0;
  // Stops at the last byte, so 0 still takes one content byte. 128 keeps a leading zero (00 80),
  // since 80 alone would read back as -128; -1 shrinks to FF.
  while (start < 7) {
    bool redundant = (bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ||
                     (bytes[start] == 0xFF && (bytes[start + 1] & 0x80) != 0);
    if (!redundant) break;
    ++start;
  }
  out_.push_back(static_cast<char>(tag));
  length(static_cast<std::size_t>(8 - start));
  out_.append(reinterpret_cast<const char*>(bytes + start), static_cast<std::size_t>(8 - start));
}

void Writer::boolean(bool v, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  out_.push_back(1);
  out_.push_back(v ? static_cast<char>(0xFF) : 0);
}

void Writer::octets(std::string_view v, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  length(v.size());
  out_.append(v);
}

void Writer::begin(std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  open_.push_back(out_.size());
  out_.push_back(0);  // placeholder; end() writes the real length
}

void Writer::end() {
  if (open_.empty()) return;
  std::size_t at = open_.back();
  open_.pop_back();
  std::size_t n = out_.size() - at - 1;
  if (n < 0x80) {
    out_[at] = static_cast<char>(n);
    return;
  }
  // The one reserved byte becomes the count of length bytes, and those are inserted after it,
  // moving the content back. Elements still open began earlier, so their offsets in open_ stay
  // right. For 200 content bytes the placeholder becomes 81 and C8 follows it.
  std::size_t k = long_length_bytes(n);
  out_[at] = static_cast<char>(0x80 | k);
  std::string len(k, '\0');
  for (std::size_t i = 0; i < k; ++i) len[i] = static_cast<char>((n >> (8 * (k - 1 - i))) & 0xFF);
  out_.insert(at + 1, len);
}

Result<std::optional<std::size_t>> element_size(std::string_view buf, std::size_t max_size) {
  auto h = read_header(buf);
  if (!h) return std::move(h).take_error();
  if (!h->has_value()) return std::optional<std::size_t>{};
  // The bound is on the content alone, so the size returned can pass max_size by the header's
  // bytes. Checking before the cast also keeps a 64-bit length from being cut down.
  if ((*h)->length > max_size) return decode_error("message too large");
  return std::optional<std::size_t>{(*h)->header_size + static_cast<std::size_t>((*h)->length)};
}

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (empty()) return std::nullopt;
  return static_cast<std::uint8_t>(data_[pos_]);
}

Result<Tlv> Reader::next() {
  std::string_view rest = data_.substr(pos_);
  auto h = read_header(rest);
  if (!h) return std::move(h).take_error();
  if (!h->has_value()) return decode_error(rest.empty() ? "missing element" : "truncated header");
  const Header& hd = **h;
  // A returned header lies wholly within rest, so the subtraction cannot wrap, whereas adding a
  // huge 64-bit length to the header size could. pos_ moves only after this check, so a failure
  // leaves the reader at the same element.
  if (hd.length > rest.size() - hd.header_size) return decode_error("length past the end of the data");
  Tlv t;
  t.tag = hd.tag;
  t.content = rest.substr(hd.header_size, static_cast<std::size_t>(hd.length));
  pos_ += hd.header_size + static_cast<std::size_t>(hd.length);
  return t;
}

Result<std::string_view> Reader::expect(std::uint8_t tag) {
  auto got = peek_tag();
  if (!got) return decode_error("missing element");
  // Compared before next(), so an element with another tag is not consumed and can still be read
  // under its own.
  if (*got != tag) return decode_error(fmt::format("unexpected tag 0x{:02x} (wanted 0x{:02x})", *got, tag));
  auto t = next();
  if (!t) return std::move(t).take_error();
  return t->content;
}

Result<Reader> Reader::enter(std::uint8_t tag) {
  if ((tag & kConstructed) == 0) return decode_error("not a constructed tag");
  auto c = expect(tag);
  if (!c) return std::move(c).take_error();
  return Reader(*c);
}

Result<std::int64_t> decode_integer(std::string_view content) {
  if (content.empty()) return decode_error("empty integer");
  if (content.size() > 8) return decode_error("integer too long");
  // Sign-extend from the first byte, then shift the rest in.
  std::uint64_t u = (static_cast<std::uint8_t>(content[0]) & 0x80) ? UINT64_MAX : 0;
  // Starting from all ones keeps a short negative number negative: FF 7F gives -129, while 00 80
  // starts from zero and gives 128.
  for (char c : content) u = (u << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(u);
}

Result<std::int64_t> Reader::integer(std::uint8_t tag) {
  auto c = expect(tag);
  if (!c) return std::move(c).take_error();
  return decode_integer(*c);
}

Result<bool> Reader::boolean(std::uint8_t tag) {
  auto c = expect(tag);
  if (!c) return std::move(c).take_error();
  if (c->size() != 1) return decode_error("boolean of wrong size");
  return (*c)[0] != 0;
}

}  // namespace dorvane::ldap::ber
