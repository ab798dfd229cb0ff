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

HeadVerdict refused(int status, std::string_view text) { return HeadVerdict{HeadVerdict::Refused, status, text}; }

}  // namespace

std::size_t find_head_end(std::string_view data, std::size_t from) {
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
  if (head.rfind("PRI * HTTP/2", 0) == 0) return HeadVerdict{HeadVerdict::Preface, 0, {}};
  if (has_folded_line(head)) return refused(400, kFolded);

  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A declared length over the limit is reported before the head is marked done, but every
  // field has been delivered: the request is still routed (the guard still answers first).
  const bool too_large = ec == http::error::body_limit;
  if (ec && !too_large) return refused(ec == http::error::header_limit ? 431 : 400, {});
  if (!too_large && !parser.is_header_done()) return refused(400, {});

  const auto& msg = parser.get();
  if (msg.method_string() == "PRI" && msg.target() == "*") return HeadVerdict{HeadVerdict::Preface, 0, {}};

  std::size_t codings = 0, hosts = 0;
  bool chunked = true;
  for (const auto& field : msg) {
    if (field.name() == http::field::transfer_encoding) {
      ++codings;
      if (!ascii_iequals(trim_blanks(field.value()), "chunked")) chunked = false;
    } else if (field.name() == http::field::host) {
      ++hosts;
    }
  }
  if (codings > 0 && msg.version() < 11) return refused(400, kNoCodingsInHttp10);
  if (codings > 1 || !chunked) return refused(501, kOnlyChunked);
  if (msg.version() >= 11 && hosts != 1) return refused(400, kNeedsOneHost);
  return HeadVerdict{too_large ? HeadVerdict::TooLarge : HeadVerdict::Taken, 0, {}};
}

}  // namespace dorvane::web
