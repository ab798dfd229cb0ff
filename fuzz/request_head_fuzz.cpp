// Feeds arbitrary bytes to the strict reading of a request head, the way the server does: find
// where the head ends, take it with a fresh parser, then feed the rest as its body. A head that
// is taken has exactly one Host (HTTP/1.1), no folded line and no transfer coding but a single
// "chunked"; nothing may crash or read out of bounds on the way.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/text.hpp"
#include "web/http.hpp"
#include "web/request_head.hpp"

using namespace dorvane::web;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = find_head_end(input);
  if (end == std::string_view::npos) return 0;
  if (end < 4 || input.substr(end - 4, 4) != "\r\n\r\n") std::abort();
  if (find_head_end(input.substr(0, end - 1)) != std::string_view::npos) std::abort();  // the first end

  RequestParser parser;
  parser.body_limit(64 * 1024);
  parser.header_limit(16 * 1024);
  std::string_view head = input.substr(0, end);
  HeadVerdict verdict = take_head(head, parser);
  if (verdict.kind == HeadVerdict::Refused && verdict.status != 400 && verdict.status != 431 && verdict.status != 501)
    std::abort();
  if (verdict.kind != HeadVerdict::Taken) return 0;
  if (has_folded_line(head)) std::abort();

  const auto& msg = parser.get();
  std::size_t hosts = 0, codings = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) {
      ++codings;
      if (!dorvane::ascii_iequals(dorvane::trim_blanks(f.value()), "chunked")) std::abort();
    }
  }
  if (msg.version() >= 11 && hosts != 1) std::abort();
  if (codings > 1 || (codings == 1 && msg.version() < 11)) std::abort();

  // The rest as the body, in pieces, as the server feeds it.
  std::string_view rest = input.substr(end);
  std::array<char, 64> piece{};
  parser.eager(true);
  while (!parser.is_done() && !rest.empty()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (used > rest.size()) std::abort();
    rest.remove_prefix(used);
    if (ec == http::error::need_buffer) continue;
    if (ec || used == 0) break;
  }
  return 0;
}
