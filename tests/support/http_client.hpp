#pragma once
// A small blocking HTTP/1.1 client for tests: raw bytes in, a parsed answer out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection without an answer

  std::optional<std::string> header(const std::string& lower_name) const;
  std::vector<std::string> headers_named(const std::string& lower_name) const;
};

// One connection to 127.0.0.1:port, from the loopback address `from` when one is given (any
// 127.x address works on Linux, so a test can be two clients that the server tells apart).
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, const std::string& from = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool send_raw(const std::string& bytes);
  // Reads one answer (by Content-Length, or to the end of the stream). `head` for HEAD requests.
  HttpAnswer read_answer(bool head = false);
  // True when the server has closed the connection (reads end of stream).
  bool wait_closed(int timeout_ms = 2000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string cookie;  // sent as "Cookie: session=<cookie>" when not empty
  bool form = false;   // adds the URL-encoded content type
  std::string from;    // the local address to connect from; empty: the system's choice
};

// Sends one request on a fresh connection and reads the answer.
HttpAnswer http(uint16_t port, const HttpRequest& req);
HttpAnswer http_get(uint16_t port, const std::string& path, const std::string& cookie = "");
HttpAnswer http_post_form(uint16_t port, const std::string& path, const std::string& body,
                          const std::string& cookie = "");

// URL-encodes form fields ("a=1&b=2").
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace dorvane::test
