// Request heads taken strictly, without a socket: what is routed, what is refused with which
// status, and what is closed unanswered; and where a head ends in the bytes read so far.
#include <gtest/gtest.h>

#include "web/request_head.hpp"
#include "web/server.hpp"

using namespace dorvane::web;

namespace {

struct Case {
  std::string head;
  HeadVerdict::Kind kind;
  int status;  // for Refused
};

HeadVerdict judge(const std::string& head) {
  RequestParser parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  return take_head(head, parser);
}

TEST(RequestHead, VerdictsHeadByHead) {
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      // Taken.
      {get + "\r\n", HeadVerdict::Taken, 0},
      {"GET /login HTTP/1.0\r\n\r\n", HeadVerdict::Taken, 0},  // no Host needed in HTTP/1.0
      {"GET /login HTTP/1.0\r\nHost: x\r\n\r\n", HeadVerdict::Taken, 0},
      {"GET /login HTTP/1.1\r\nhost: x\r\n\r\n", HeadVerdict::Taken, 0},
      {"GET /login HTTP/1.1\r\nHost:\r\n\r\n", HeadVerdict::Taken, 0},  // empty, but there
      {post + "Transfer-Encoding: chunked\r\n\r\n", HeadVerdict::Taken, 0},
      {post + "Transfer-Encoding: Chunked\r\n\r\n", HeadVerdict::Taken, 0},
      {post + "Transfer-Encoding:  chunked \r\n\r\n", HeadVerdict::Taken, 0},
      {post + "Content-Length: 5\r\n\r\n", HeadVerdict::Taken, 0},
      {get + "X-Value: a\tb c\r\n\r\n", HeadVerdict::Taken, 0},  // blanks inside a value
      {post + "Content-Length: 2097152\r\n\r\n", HeadVerdict::Taken, 0},
      // A declared body over the limit: still routed, so that the guard answers first.
      {post + "Content-Length: 2097153\r\n\r\n", HeadVerdict::TooLarge, 0},
      // Transfer codings other than exactly one "chunked".
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadVerdict::Refused, 501},
      {post + "Transfer-Encoding: gzip\r\n\r\n", HeadVerdict::Refused, 501},
      {post + "Transfer-Encoding: identity\r\n\r\n", HeadVerdict::Refused, 501},
      {post + "Transfer-Encoding: chunked;x=1\r\n\r\n", HeadVerdict::Refused, 501},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::Refused, 501},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n", HeadVerdict::Refused, 501},
      {"POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::Refused, 400},
      // Framing the parser itself refuses.
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", HeadVerdict::Refused, 400},
      {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadVerdict::Refused, 400},
      // Host on HTTP/1.1: exactly one.
      {"GET /login HTTP/1.1\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nX-Host: a\r\n\r\n", HeadVerdict::Refused, 400},
      {get + "Host: other\r\n\r\n", HeadVerdict::Refused, 400},
      // Folded lines, wherever they are.
      {get + "X-Long: a\r\n b\r\n\r\n", HeadVerdict::Refused, 400},
      {get + "X-Long: a\r\n\tb\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n  \r\n\r\n", HeadVerdict::Refused, 400},
      {post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n", HeadVerdict::Refused, 400},
      // Not HTTP/1 at all, or broken.
      {"GARBAGE\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET / HTTP/9\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nBad Header\r\n\r\n", HeadVerdict::Refused, 400},
      {"\r\n\r\n", HeadVerdict::Refused, 400},
      {"PRI * HTTP/2.0\r\n\r\n", HeadVerdict::Preface, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    HeadVerdict v = judge(c.head);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == HeadVerdict::Refused) EXPECT_EQ(v.status, c.status);
  }
}

TEST(RequestHead, RefusalsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "Transfer codings other than chunked are not supported"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 requests must have one Host header"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", "Folded header lines are not accepted"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding is not accepted in HTTP/1.0 requests"},
  };
  for (const auto& [head, text] : cases) {
    SCOPED_TRACE(head);
    EXPECT_EQ(judge(head).text, text);
  }
}

TEST(RequestHead, ItsEndIsFoundAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string data = head + "GET /next";
  EXPECT_EQ(find_head_end(data), head.size());
  // A look at the first bytes finds nothing; the look after the next read starts three bytes
  // before where that one stopped, and finds the end.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(find_head_end(std::string_view(data.data(), cut)), std::string_view::npos);
    EXPECT_EQ(find_head_end(data, cut < 3 ? 0 : cut - 3), head.size());
  }
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n\n"), std::string_view::npos);
}

}  // namespace
