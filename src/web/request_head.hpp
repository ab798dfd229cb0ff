#pragma once
// A request head taken strictly. The parser accepts some heads that a proxy in front of this
// server may read differently, and a request that two readers frame differently can smuggle a
// second request past the first. Refused here before anything is routed:
//   - a Transfer-Encoding other than exactly one field "chunked": 501 (a coding the server
//     does not decode, or "gzip, chunked", whose body would be used undecoded);
//   - a Transfer-Encoding on an HTTP/1.0 request: 400 (its framing is not defined there);
//   - an HTTP/1.1 request without exactly one Host field: 400;
//   - a folded header line (obs-fold: a line of the head that begins with a blank): 400. The
//     parser would join it to the line before, so it is looked for in the raw bytes.
// The body is not read for a refused head; the connection is closed after the answer.
//
// Up to kLeadingEmptyLines empty lines (CRLF) before a request line are skipped, as RFC 9112
// §2.2 allows; they count in the head's limit. An absolute-form target ("http://host/path",
// §3.2.2) is served: its authority takes the place of Host (absolute_target).
//
// While a head comes in, HeadScan looks at its bytes as they arrive, so that one that cannot
// begin an accepted head is refused at once rather than after the head deadline: a request line
// that is not a method, a target and "HTTP/1.0" or "HTTP/1.1" (an HTTP/0.9 line, which has no
// version, among them), a bare line feed or a carriage return alone, a header name or value
// with a character that no field may hold. TLS handshake bytes sent to this plain port are
// closed unanswered; the HTTP/2 preface passes, to be closed unanswered once whole.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr std::size_t kLeadingEmptyLines = 8;

// The authority and the origin form ("/path?query") of an absolute-form target ("http://" or
// "https://", any case); none for any other target.
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

// Just past the blank line that ends the head at the start of `data`, looking from `from` on
// (where an earlier look stopped); npos while the head has not ended.
std::size_t find_head_end(std::string_view data, std::size_t from = 0);

// True when a line of the head, after the request line, begins with a space or a tab.
bool has_folded_line(std::string_view head);

// Looks at a head's bytes as they come in, each once.
class HeadScan {
 public:
  enum Verdict {
    Open,       // an accepted head may still begin with what has come so far
    Refused,    // no accepted head begins so: answer 400 with reason() and close
    Handshake,  // a TLS handshake: close unanswered
  };
  // Looks at the bytes that follow those looked at so far, up to the head's blank line.
  Verdict feed(std::string_view more);
  // Feeds what of `seen` (the bytes so far, from the head's first on) it has not looked at yet.
  Verdict catch_up(std::string_view seen) { return feed(seen.substr(std::min(seen.size(), looked_))); }
  std::string_view reason() const { return reason_; }

 private:
  enum State { Method, Target, Version, VersionEnd, LineStart, Name, Value, LineEnd, HeadEnd, Done };
  Verdict refuse(std::string_view why);

  State state_ = Method;
  std::size_t looked_ = 0;  // bytes looked at
  std::size_t run_ = 0;     // bytes of the current method, target or version
  bool pri_ = false;        // the method is "PRI": the HTTP/2 preface may follow
  bool star_ = false;       // and the target "*"
  bool two_ = false;        // the version says 2 (the preface's)
  Verdict verdict_ = Open;
  std::string_view reason_;
};

struct HeadVerdict {
  enum Kind {
    Taken,     // route it
    TooLarge,  // route it, but its declared body is over the parser's body limit
    Preface,   // the HTTP/2 connection preface: close unanswered
    Refused,   // answer `status` with `text` (empty: no body) and close
  };
  Kind kind = Taken;
  int status = 0;
  std::string_view text;
};

// Gives a whole head (up to and including its blank line) to a fresh parser, whose body limit
// and head limit are set, and judges it. The parser then holds the head's fields, and is ready
// for the body unless the verdict is Preface or Refused.
HeadVerdict take_head(std::string_view head, RequestParser& parser);

}  // namespace dorvane::web
