/*
 * Judges a request head in two steps: a byte-at-a-time state machine that can turn a head down
 * before it is complete, then a whole-head step that runs the parser and applies the framing rules
 * to the parsed fields. HeadScan keeps its state between calls, so a head may arrive cut anywhere,
 * and its first verdict other than Open sticks. find_head_end locates the blank line that
 * take_head's input must end with. The scan leaves folded lines and field counts to take_head, so
 * Open is not yet an acceptance.
 */
#include "web/request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "util/text.hpp"
#include "web/http.hpp"

namespace dorvane::web {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kFolded = "Folded header lines are not accepted";
constexpr std::string_view kNeedsOneHost = "HTTP/1.1 requests must have one Host header";
constexpr std::string_view kOnlyChunked = "Transfer codings other than chunked are not supported";
constexpr std::string_view kNoCodingsInHttp10 = "Transfer-Encoding is not accepted in HTTP/1.0 requests";

constexpr std::string_view kBadMethod = "The request method is not a valid token";
constexpr std::string_view kBadTarget = "The request target is not valid";
constexpr std::string_view kBadVersion = "The request line must end with HTTP/1.0 or HTTP/1.1";
constexpr std::string_view kBadField = "A header field is not valid";
constexpr std::string_view kBadLineEnd = "Lines of a request head must end with CRLF";

// The verdict keeps a view of the text, not a copy, so the text must outlive it; the constants
// above do.
HeadVerdict refused(int status, std::string_view text) { return HeadVerdict{HeadVerdict::Refused, status, text}; }

// The characters of a token: a method or a header name.
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// What a request target may hold: visible ASCII, and any byte above it (the router decodes
// and checks the path).
bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }
// What a header value may hold: no control character but the tab.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
// The first byte of a TLS record that carries a handshake.
constexpr unsigned char kTlsHandshake = 0x16;

}  // namespace

HeadScan::Verdict HeadScan::refuse(std::string_view why) {
  reason_ = why;
  return verdict_ = Refused;
}

HeadScan::Verdict HeadScan::feed(std::string_view more) {
  for (char ch : more) {
    // Bytes after the blank line belong to the body and must not be judged as head. They are not
    // counted in `looked_` either, so a later catch_up passes them again and stops here at once.
    if (verdict_ != Open || state_ == Done) break;
    const auto c = static_cast<unsigned char>(ch);
    ++looked_;
    switch (state_) {
      case Method:
        // `looked_` already counts this byte, so 1 means the very first one; the same byte later
        // in the method is refused as a bad token.
        if (looked_ == 1 && c == kTlsHandshake) return verdict_ = Handshake;
        if (c == ' ') {
          if (run_ == 0) return refuse(kBadMethod);
          // A prefix such as "PR" still has `pri_` set here, so the length must be checked as
          // well.
          pri_ = pri_ && run_ == 3;
          state_ = Target;
          run_ = 0;
        } else if (is_tchar(c)) {
          // The length test comes before the index, which keeps it inside "PRI"; a fourth letter,
          // as in "PRIX", clears the flag for good.
          pri_ = (run_ == 0 || pri_) && run_ < 3 && "PRI"[run_] == ch;
          ++run_;
        } else {
          return refuse(kBadMethod);
        }
        break;
      case Target:
        if (c == ' ') {
          if (run_ == 0) return refuse(kBadTarget);
          star_ = star_ && run_ == 1;
          state_ = Version;
          run_ = 0;
        } else if (c == '\r' || c == '\n') {
          return refuse(kBadVersion);  // an HTTP/0.9 request line: no version
        } else if (is_target_char(c)) {
          star_ = run_ == 0 && c == '*';
          ++run_;
        } else {
          return refuse(kBadTarget);
        }
        break;
      case Version: {
        // "HTTP/1.0" or "HTTP/1.1"; after "PRI *" also "HTTP/2.0", the preface's.
        constexpr std::string_view kHttp = "HTTP/";
        // `run_` is the position within the eight bytes: 0 to 4 are "HTTP/", 5 the major digit, 6
        // the dot, 7 the minor digit. "HTTP/2.1" fails at 7 even after "PRI *", because `two_`
        // rules out the "1".
        bool fits = false;
        if (run_ < kHttp.size()) {
          fits = ch == kHttp[run_];
        } else if (run_ == kHttp.size()) {
          two_ = c == '2';
          fits = c == '1' || (two_ && pri_ && star_);
        } else if (run_ == kHttp.size() + 1) {
          fits = c == '.';
        } else {
          fits = c == '0' || (c == '1' && !two_);
        }
        if (!fits) return refuse(c == '\n' ? kBadLineEnd : kBadVersion);
        if (++run_ == kHttp.size() + 3) state_ = VersionEnd;
        break;
      }
      case VersionEnd:
        if (c != '\r') return refuse(c == '\n' ? kBadLineEnd : kBadVersion);
        state_ = LineEnd;
        break;
      case LineStart:
        // A carriage return here starts the blank line that ends the head; after a value it only
        // ends that line.
        if (c == '\r') state_ = HeadEnd;
        else if (c == ' ' || c == '\t') state_ = Value;  // a folded line: take_head refuses it
        else if (is_tchar(c)) state_ = Name;
        else return refuse(c == '\n' ? kBadLineEnd : kBadField);
        break;
      case Name:
        // A blank is no token character, so "Host : x" is refused at the space before the colon.
        if (c == ':') state_ = Value;
        else if (!is_tchar(c)) return refuse(c == '\n' ? kBadLineEnd : kBadField);
        break;
      case Value:
        if (c == '\r') state_ = LineEnd;
        else if (!is_value_char(c)) return refuse(c == '\n' ? kBadLineEnd : kBadField);
        break;
      case LineEnd:
        if (c != '\n') return refuse(kBadLineEnd);
        state_ = LineStart;
        break;
      case HeadEnd:
        if (c != '\n') return refuse(kBadLineEnd);
        state_ = Done;
        break;
      case Done:
        break;
    }
  }
  return verdict_;
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = ascii_lower(target.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return std::nullopt;
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  AbsoluteTarget t{std::string(authority), std::string(path)};
  if (t.origin_form.empty() || t.origin_form.front() != '/') t.origin_form.insert(0, "/");
  return t;
}

std::size_t find_head_end(std::string_view data, std::size_t from) {
  // The four bytes may straddle two reads, so a caller resuming a search must set `from` at least
  // three bytes before the end of what it has already searched.
  std::size_t at = data.find("\r\n\r\n", from);
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

bool has_folded_line(std::string_view head) {
  // Every line break followed by a blank, bare line feeds too: whatever the parser takes for
  // the end of a line.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  return false;
}

HeadVerdict take_head(std::string_view head, RequestParser& parser) {
  // Decided on the raw bytes before the parser is touched; the later check on the parsed fields
  // catches "PRI *" sent with another version.
  if (head.rfind("PRI * HTTP/2", 0) == 0) return HeadVerdict{HeadVerdict::Preface, 0, {}};
  if (has_folded_line(head)) return refused(400, kFolded);

  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A declared length over the limit is reported before the head is marked done, but every
  // field has been delivered: the request is still routed (the guard still answers first).
  const bool too_large = ec == http::error::body_limit;
  if (ec && !too_large) return refused(ec == http::error::header_limit ? 431 : 400, {});
  // The head was handed over whole, so a parser still waiting for more means a malformed one. An
  // oversized body is exempt, as its head is not marked done.
  if (!too_large && !parser.is_header_done()) return refused(400, {});

  const auto& msg = parser.get();
  if (msg.method_string() == "PRI" && msg.target() == "*") return HeadVerdict{HeadVerdict::Preface, 0, {}};

  std::size_t codings = 0, hosts = 0;
  // Stays true when there is no coding at all, so a request without the field passes the 501 test
  // below.
  bool chunked = true;
  for (const auto& field : msg) {
    if (field.name() == http::field::transfer_encoding) {
      ++codings;
      if (!ascii_iequals(trim_blanks(field.value()), "chunked")) chunked = false;
    } else if (field.name() == http::field::host) {
      ++hosts;
    }
  }
  // Comes before the 501 test, so an HTTP/1.0 request with "gzip" gets 400, not 501.
  if (codings > 0 && msg.version() < 11) return refused(400, kNoCodingsInHttp10);
  if (codings > 1 || !chunked) return refused(501, kOnlyChunked);
  if (msg.version() >= 11 && hosts != 1) return refused(400, kNeedsOneHost);
  // TooLarge is given only after the framing rules have passed: an oversized HTTP/1.1 request
  // without Host is refused with 400 instead of being routed.
  return HeadVerdict{too_large ? HeadVerdict::TooLarge : HeadVerdict::Taken, 0, {}};
}

}  // namespace dorvane::web
