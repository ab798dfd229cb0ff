#pragma once
// BER as LDAPv3 uses it (RFC 4511 section 5.1): single-byte tags, definite lengths only.
// The writer produces the minimal encodings; the reader accepts what a conforming server may
// send and refuses everything else with an error value, never reading past its buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace dorvane::ldap::ber {

// Tag bytes: class (two top bits), constructed bit, number (five low bits, below 31).
inline constexpr std::uint8_t kUniversal = 0x00;
inline constexpr std::uint8_t kApplication = 0x40;
inline constexpr std::uint8_t kContext = 0x80;
inline constexpr std::uint8_t kConstructed = 0x20;

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kEnumerated = 0x0A;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

constexpr std::uint8_t application(std::uint8_t number, bool constructed) {
  return static_cast<std::uint8_t>(kApplication | (constructed ? kConstructed : 0) | number);
}
constexpr std::uint8_t context(std::uint8_t number, bool constructed) {
  return static_cast<std::uint8_t>(kContext | (constructed ? kConstructed : 0) | number);
}

// Builds an encoding front to back. Constructed elements are opened with begin() and closed
// with end(), which fills in their length.
class Writer {
 public:
  void integer(std::int64_t v, std::uint8_t tag = kInteger);
  void enumerated(std::int64_t v) { integer(v, kEnumerated); }
  void boolean(bool v, std::uint8_t tag = kBoolean);
  void octets(std::string_view v, std::uint8_t tag = kOctetString);
  // Appends bytes that are already a complete encoding (such as a parsed filter).
  void raw(std::string_view encoded) { out_.append(encoded); }
  void begin(std::uint8_t tag);
  void end();

  // The encoding so far; every begin() must have been closed.
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void length(std::size_t n);
  std::string out_;
  std::vector<std::size_t> open_;  // offsets of the open elements' length bytes
};

// One element: its tag byte and its content bytes (a view into the reader's buffer).
struct Tlv {
  std::uint8_t tag = 0;
  std::string_view content;
};

// The tag, the header's size and the content's length of the element at the start of buf.
struct Header {
  std::uint8_t tag = 0;
  std::size_t header_size = 0;
  std::uint64_t length = 0;
};

// Reads a tag and a length; none while buf ends inside the header. Fails for a malformed header.
Result<std::optional<Header>> read_header(std::string_view buf);

// The total size (header and content) of the element at the start of buf, once its header is
// complete; none while more bytes are needed. Fails for a malformed header and for a length
// above max_size, so that a bogus length is refused before anything is buffered for it.
Result<std::optional<std::size_t>> element_size(std::string_view buf, std::size_t max_size);

// Reads the elements of one content area in order.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  // The next element's tag byte, none at the end.
  std::optional<std::uint8_t> peek_tag() const;

  Result<Tlv> next();
  // Steps over the next element without looking into it, for counting ahead of the reading:
  // its content's size, or none at the end and wherever next() would fail (the reading that
  // follows reports why). Inline and without error texts, so that a count costs little.
  std::optional<std::size_t> skip() {
    const std::size_t left = data_.size() - pos_;
    if (left < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    if ((p[0] & 0x1F) == 0x1F) return std::nullopt;
    std::size_t header = 2;
    std::uint64_t length = p[1];
    if (length >= 0x80) {
      const std::size_t n = length & 0x7F;
      if (n == 0 || n > 8 || left < 2 + n) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | p[2 + i];
      header = 2 + n;
    }
    if (length > left - header) return std::nullopt;
    pos_ += header + static_cast<std::size_t>(length);
    return static_cast<std::size_t>(length);
  }
  // The content of the next element, which must carry exactly this tag.
  Result<std::string_view> expect(std::uint8_t tag);
  // A constructed element's content as a reader of its own.
  Result<Reader> enter(std::uint8_t tag);
  // Two's complement integer of one to eight content bytes.
  Result<std::int64_t> integer(std::uint8_t tag = kInteger);
  Result<std::int64_t> enumerated() { return integer(kEnumerated); }
  Result<bool> boolean(std::uint8_t tag = kBoolean);
  Result<std::string_view> octets(std::uint8_t tag = kOctetString) { return expect(tag); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Decodes the content bytes of an INTEGER or ENUMERATED element.
Result<std::int64_t> decode_integer(std::string_view content);

}  // namespace dorvane::ldap::ber
