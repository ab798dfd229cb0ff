#pragma once
// A byte stream to a directory server: TCP, TLS over TCP, or a Unix socket.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace dorvane::ldap {

namespace asio = boost::asio;

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// An I/O failure as the LDAP client's texts show it: "{description} (os error {n})" for an
// operating-system error, the library's own description otherwise.
std::string io_error_text(const boost::system::error_code& ec);

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at least one byte; ec set on failure or end of stream (asio::error::eof).
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) = 0;
  // Writes the whole buffer.
  virtual asio::awaitable<IoResult> write_all(asio::const_buffer buf) = 0;
  // Closes the stream at once, without any protocol goodbye.
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

}  // namespace dorvane::ldap
