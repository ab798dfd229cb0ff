// How answers go out over a real socket: a body made while it is sent arrives in chunks and
// equals the same body sent whole; a short one still goes out whole; one that breaks off after
// its first piece ends without the last chunk and closes the connection; gzip for the clients
// that ask for it, whole and streamed, decompressing to the very same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/served_router.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using namespace dorvane::web;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;

namespace {

// A page-like body of `size` bytes: numbered lines, so that a lost or doubled piece shows.
std::string body_of(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "<li class=\"row\">row " + std::to_string(i) + "</li>\n";
  s.resize(size);
  return s;
}

// Gives `text` in pieces of the asked size; when `fail_at` is set, the call that would go past
// that many bytes fails instead.
class TextStream final : public BodyStream {
 public:
  TextStream(std::string text, std::size_t fail_at) : text_(std::move(text)), fail_at_(fail_at) {}
  bool next(std::string& out, std::size_t piece) override {
    std::size_t n = std::min(piece, text_.size() - pos_);
    if (pos_ + n > fail_at_) {
      pos_ = text_.size();
      return false;
    }
    out.append(text_, pos_, n);
    pos_ += n;
    return true;
  }
  bool done() const override { return pos_ == text_.size(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t fail_at_;
};

// "/whole/N" and "/stream/N" give the same N-byte HTML body, "/fail/N/K" a streamed body of N
// bytes that breaks off at byte K, "/text/N" an N-byte plain-text body.
asio::awaitable<Response> answer(RequestContext& ctx) {
  std::size_t size = std::stoul(ctx.param("size"));
  const std::string& kind = ctx.param("kind");
  if (kind == "whole") co_return Response::html(body_of(size));
  if (kind == "text") co_return Response::text(200, body_of(size));
  if (kind == "stream") co_return Response::html(std::make_shared<TextStream>(body_of(size), std::string::npos));
  co_return Response::empty(404);
}
asio::awaitable<Response> failing(RequestContext& ctx) {
  auto stream = std::make_shared<TextStream>(body_of(std::stoul(ctx.param("size"))), std::stoul(ctx.param("at")));
  co_return Response::html(std::move(stream));
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip member";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

class ResponseWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->set_guard(
        [](Request&, GuardedRoute) -> asio::awaitable<std::optional<Response>> { co_return std::nullopt; });
    router->add(Access::Public, Method::Get, "/:kind/:size", answer);
    router->add(Access::Public, Method::Get, "/fail/:size/:at", failing);
    server_ = std::make_unique<dorvane::test::ServedRouter>(router);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // Sends a keep-alive GET on the connection and reads the answer.
  HttpAnswer get(HttpConnection& c, const std::string& path, const std::string& accept = "") {
    std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!accept.empty()) raw += "Accept-Encoding: " + accept + "\r\n";
    raw += "\r\n";
    EXPECT_TRUE(c.send_raw(raw));
    return c.read_answer();
  }

  std::unique_ptr<dorvane::test::ServedRouter> server_;
  uint16_t port_ = 0;
};

TEST_F(ResponseWriter, AStreamedBodyEqualsTheWholeOneByteForByte) {
  struct Case {
    std::size_t size;
    bool chunked;  // more than one piece: sent as it is made
  };
  const std::vector<Case> cases = {
      {0, false}, {10, false}, {kBodyPiece, false}, {kBodyPiece + 1, true}, {5 * kBodyPiece + 17, true}};
  HttpConnection c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    auto whole = get(c, "/whole/" + std::to_string(k.size));
    auto streamed = get(c, "/stream/" + std::to_string(k.size));
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body.size(), k.size);
    EXPECT_TRUE(streamed.body == whole.body);
    EXPECT_EQ(streamed.header("content-type"), whole.header("content-type"));
    EXPECT_EQ(streamed.header("transfer-encoding").has_value(), k.chunked);
    EXPECT_EQ(streamed.header("content-length").has_value(), !k.chunked);
    EXPECT_FALSE(streamed.header("content-encoding").has_value());
  }
  // Every answer came over the one keep-alive connection.
  auto last = get(c, "/whole/5");
  EXPECT_EQ(last.body, body_of(5));
}

TEST_F(ResponseWriter, HeadOfAStreamedBodyGivesTheWholeLength) {
  HttpConnection c(port_);
  std::size_t size = 3 * kBodyPiece + 5;
  ASSERT_TRUE(c.send_raw("HEAD /stream/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.read_answer(true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-length"), std::to_string(size));
  EXPECT_FALSE(a.header("transfer-encoding").has_value());
  EXPECT_EQ(get(c, "/whole/3").body, body_of(3));
}

TEST_F(ResponseWriter, ABreakAfterTheFirstPieceEndsTheAnswerWithoutItsLastChunk) {
  std::size_t size = 4 * kBodyPiece;
  HttpConnection c(port_);
  ASSERT_TRUE(c.send_raw("GET /fail/" + std::to_string(size) + "/" + std::to_string(2 * kBodyPiece + 10) +
                         " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Read everything the server sends until it closes.
  std::string raw;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The two whole pieces went out, and no last chunk after them.
  EXPECT_NE(raw.find(body_of(2 * kBodyPiece).substr(kBodyPiece, 64)), std::string::npos);
  EXPECT_GT(raw.size(), 2 * kBodyPiece);
  EXPECT_LT(raw.size(), 3 * kBodyPiece);
  EXPECT_NE(raw.substr(raw.size() - 5), "0\r\n\r\n");
}

TEST_F(ResponseWriter, ABreakInTheFirstPieceSendsTheEmptyPage) {
  HttpConnection c(port_);
  auto a = get(c, "/fail/" + std::to_string(3 * kBodyPiece) + "/10");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-length"), "0");
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(get(c, "/whole/7").body, body_of(7));
}

TEST_F(ResponseWriter, GzipRoundTripForTheClientsThatAcceptIt) {
  struct Case {
    std::string path;
    std::string accept;
    bool compressed;
  };
  std::string big = std::to_string(3 * kBodyPiece + 99);
  std::string small = std::to_string(kGzipMinimum - 1);
  const std::vector<Case> cases = {
      {"/whole/" + big, "gzip, deflate, br", true},
      {"/stream/" + big, "gzip, deflate, br", true},
      {"/stream/5000", "gzip", true},  // streamed, but within its first piece
      {"/whole/" + small, "gzip", false},
      {"/whole/" + big, "", false},
      {"/stream/" + big, "gzip;q=0", false},
      {"/stream/" + big, "br, *", true},
      {"/text/" + big, "gzip", false},  // only pages are compressed
  };
  HttpConnection c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " accepting \"" + k.accept + "\"");
    std::size_t size = std::stoul(k.path.substr(k.path.rfind('/') + 1));
    auto a = get(c, k.path, k.accept);
    ASSERT_EQ(a.status, 200);
    if (k.compressed) {
      EXPECT_EQ(a.header("content-encoding"), "gzip");
      EXPECT_EQ(a.header("vary"), "Accept-Encoding");
      EXPECT_LT(a.body.size(), size / 4);
      EXPECT_TRUE(gunzip(a.body) == body_of(size));
    } else {
      EXPECT_FALSE(a.header("content-encoding").has_value());
      EXPECT_TRUE(a.body == body_of(size));
    }
  }
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirQualities) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"gzip", true},         {"gzip, deflate, br, zstd", true}, {"GZIP", true},       {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8", true}, {"gzip;q=0", false},       {"gzip; q=0.000", false}, {"*", true},
      {"*;q=0", false},       {"br, *;q=0.1", true},             {"gzip;q=0, *", false}, {"", false},
      {"deflate, br", false}, {"identity", false},               {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.accepted) << c.value;
}

}  // namespace
