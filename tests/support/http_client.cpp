/*
 * Speaks HTTP/1.1 over a blocking loopback socket for tests. A request is composed as one string
 * and sent, and the answer is parsed out of a buffer that belongs to the connection, so bytes read
 * past the end of one answer are kept as the start of the next. The one-shot helpers end in
 * http(), which connects, sends, reads one answer and closes. A connection can also be driven by
 * hand: send_raw, then read_answer for each answer expected.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "util/encoding.hpp"

namespace dorvane::test {

// Gives the first match. The name is compared as it stands, so it must be given in lower case, as
// read_answer stores it.
std::optional<std::string> HttpAnswer::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpAnswer::headers_named(const std::string& lower_name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == lower_name) out.push_back(v);
  return out;
}

// A failed bind or connect is not thrown: fd_ is left at -1, which callers can see through fd().
HttpConnection::HttpConnection(uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    // The port is chosen at connect time, as without the bind, so that many connections from
    // one address do not run out of ports.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // connection return an error; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Appends what one recv gives. Timeout, error and end of stream all return false, and the timeout
// applies to each call, not to a whole answer.
bool read_more(int fd, std::string& buf, int timeout_ms = 30000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}
}  // namespace

HttpAnswer HttpConnection::read_answer(bool head) {
  HttpAnswer a;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd_, buf_)) {
      a.closed = true;
      return a;
    }
  }
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code stands at offset 9, so 12 characters are the least that hold it;
  // a shorter line leaves the status 0.
  if (status_line.size() >= 12) a.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  // An answer to HEAD may state the length of a body that is not sent; reading on would wait for
  // bytes that do not come.
  if (head) return a;
  if (auto cl = a.header("content-length")) {
    size_t want = std::stoul(*cl);
    while (buf_.size() < want)
      if (!read_more(fd_, buf_)) break;
    // When the stream ends early, the body is what did arrive, shorter than want.
    a.body = buf_.substr(0, want);
    buf_.erase(0, std::min(want, buf_.size()));
  } else if (auto te = a.header("transfer-encoding"); te && *te == "chunked") {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!read_more(fd_, buf_)) return a;
      // The size is hexadecimal: "1a" announces 26 bytes of data, followed by a CRLF of their own.
      // The last chunk, "0" with two CRLFs, is erased as 1 + 2 + 0 + 2 = 5 bytes.
      size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
      while (buf_.size() < le + 2 + n + 2)
        if (!read_more(fd_, buf_)) return a;
      a.body += buf_.substr(le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    // With neither a length nor chunks, the body is whatever comes until the stream ends.
    while (read_more(fd_, buf_)) {
    }
    a.body = std::move(buf_);
    buf_.clear();
  }
  return a;
}

// Data that still arrives is discarded, and the timeout starts again after each piece. A reset
// counts as closed too.
bool HttpConnection::wait_closed(int timeout_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

HttpAnswer http(uint16_t port, const HttpRequest& req) {
  HttpConnection c(port, req.from);
  std::string raw = req.method + " " + req.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
  if (!req.cookie.empty()) raw += "Cookie: session=" + req.cookie + "\r\n";
  if (req.form) raw += "Content-Type: application/x-www-form-urlencoded\r\n";
  // A POST states its length even when the body is empty, as "Content-Length: 0".
  if (!req.body.empty() || req.method == "POST") raw += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  raw += "\r\n" + req.body;
  c.send_raw(raw);
  return c.read_answer(req.method == "HEAD");
}

HttpAnswer http_get(uint16_t port, const std::string& path, const std::string& cookie) {
  HttpRequest r;
  r.path = path;
  r.cookie = cookie;
  return http(port, r);
}

HttpAnswer http_post_form(uint16_t port, const std::string& path, const std::string& body, const std::string& cookie) {
  HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.body = body;
  r.cookie = cookie;
  r.form = true;
  return http(port, r);
}

// Fields keep their order and a repeated name is written again: a=1 and a=2 give "a=1&a=2".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += dorvane::urlencode_strict(k) + "=" + dorvane::urlencode_strict(v);
  }
  return out;
}

}  // namespace dorvane::test
