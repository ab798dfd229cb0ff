// Request heads taken strictly, without a socket: what is routed, what is refused with which
// status, and what is closed unanswered; what is refused while a head comes in, as soon as its
// bytes show that it cannot be valid; and where a head ends in the bytes read so far.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Whole heads and what take_head says of each.
std::vector<Case> head_cases() {
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  return {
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
      {"\r\nGET /login HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/2.0\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.2\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login http/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"G(T /login HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /lo\x01gin HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", HeadVerdict::Refused, 400},
      {"GET /login HTTP/1.1\r\nHost: x\r\n: a\r\n\r\n", HeadVerdict::Refused, 400},
      // Bytes above ASCII in a target or a value are the router's and the handler's to judge.
      {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Taken, 0},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX-Name: caf\xc3\xa9\r\n\r\n", HeadVerdict::Taken, 0},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Taken, 0},
      {"PRI * HTTP/2.0\r\n\r\n", HeadVerdict::Preface, 0},
      {"PRI * HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::Preface, 0},
  };
}

TEST(RequestHead, VerdictsHeadByHead) {
  for (const auto& c : head_cases()) {
    SCOPED_TRACE(c.head);
    HeadVerdict v = judge(c.head);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == HeadVerdict::Refused) EXPECT_EQ(v.status, c.status);
  }
}

// The bytes of a head as they come in, one at a time; gives the verdict and after how many
// bytes it came (the whole, while open).
std::pair<HeadScan::Verdict, std::size_t> scan_bytewise(const std::string& bytes) {
  HeadScan scan;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (auto v = scan.feed(bytes.substr(i, 1)); v != HeadScan::Open) return {v, i + 1};
  return {HeadScan::Open, bytes.size()};
}

TEST(RequestHead, WhatCannotBeginAHeadIsRefusedAsItArrives) {
  const std::string bad_method = "The request method is not a valid token";
  const std::string bad_target = "The request target is not valid";
  const std::string bad_version = "The request line must end with HTTP/1.0 or HTTP/1.1";
  const std::string bad_field = "A header field is not valid";
  const std::string bad_line_end = "Lines of a request head must end with CRLF";
  struct Scan {
    std::string bytes;  // refused cases: the verdict comes with the last byte, not before
    HeadScan::Verdict verdict;
    std::string reason;
  };
  const std::vector<Scan> cases = {
      // Still open: an accepted head may begin so.
      {"G", HeadScan::Open, ""},
      {"GET /login HTTP/1.", HeadScan::Open, ""},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX-A: b", HeadScan::Open, ""},
      {"GET /login HTTP/1.1\r\nHost: x\r\n X-Folded", HeadScan::Open, ""},  // take_head's to refuse
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadScan::Open, ""},
      // HTTP/0.9: a request line without a version.
      {"GET /login\r", HeadScan::Refused, bad_version},
      {"GET /login\n", HeadScan::Refused, bad_version},
      // Bare line feeds, and carriage returns alone.
      {"GET /login HTTP/1.1\n", HeadScan::Refused, bad_line_end},
      {"GET /login HTTP/1.1\r\nHost: x\n", HeadScan::Refused, bad_line_end},
      {"GET /login HTTP/1.1\r\nHost: x\r\n\n", HeadScan::Refused, bad_line_end},
      {"GET /login HTTP/1.1\r\nHost: x\r\n\rX", HeadScan::Refused, bad_line_end},
      {"GET /login HTTP/1.1\rX", HeadScan::Refused, bad_line_end},
      {"GET /login HTTP/1.1\r\nHost\n", HeadScan::Refused, bad_line_end},
      // Methods.
      {"\r", HeadScan::Refused, bad_method},
      {" ", HeadScan::Refused, bad_method},
      {"G(", HeadScan::Refused, bad_method},
      {"GE\xc3", HeadScan::Refused, bad_method},
      // Targets.
      {"GET  ", HeadScan::Refused, bad_target},
      {"GET /a\x01", HeadScan::Refused, bad_target},
      {"GET /a\x7f", HeadScan::Refused, bad_target},
      // Versions.
      {"GET / h", HeadScan::Refused, bad_version},
      {"GET / HTTPS", HeadScan::Refused, bad_version},
      {"GET / HTTP/2", HeadScan::Refused, bad_version},
      {"GET / HTTP/1.2", HeadScan::Refused, bad_version},
      {"GET / HTTP/1.1 ", HeadScan::Refused, bad_version},
      {"GET / HTTP/1.10", HeadScan::Refused, bad_version},
      {"PRI * HTTP/2.1", HeadScan::Refused, bad_version},
      {"PRI /x HTTP/2", HeadScan::Refused, bad_version},
      {"PRIX * HTTP/2", HeadScan::Refused, bad_version},
      // Header fields.
      {"GET / HTTP/1.1\r\nBad ", HeadScan::Refused, bad_field},
      {"GET / HTTP/1.1\r\n:", HeadScan::Refused, bad_field},
      {"GET / HTTP/1.1\r\nHost: a\x01", HeadScan::Refused, bad_field},
      {"GET / HTTP/1.1\r\nHost: a\x7f", HeadScan::Refused, bad_field},
      // A TLS handshake record: closed unanswered, from its first byte.
      {"\x16", HeadScan::Handshake, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto [verdict, after] = scan_bytewise(c.bytes);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(after, c.bytes.size());
    // Whole or in pieces, the same verdict.
    HeadScan whole;
    EXPECT_EQ(whole.feed(c.bytes), c.verdict);
    EXPECT_EQ(whole.reason(), c.reason);
  }
  // Nothing past the head's blank line is looked at: a body or the next request is not a head.
  HeadScan scan;
  EXPECT_EQ(scan.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n\x01\n\x16"), HeadScan::Open);
}

TEST(RequestHead, WhatIsRefusedAsItArrivesIsRefusedWhole) {
  // A head that take_head would route is never cut short while it comes in; one cut short is one
  // it would refuse, and with 400.
  for (const auto& c : head_cases()) {
    SCOPED_TRACE(c.head);
    auto [verdict, after] = scan_bytewise(c.head);
    if (c.kind != HeadVerdict::Refused) {
      EXPECT_EQ(verdict, HeadScan::Open);
    } else if (verdict != HeadScan::Open) {
      EXPECT_EQ(c.status, 400);
    }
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
