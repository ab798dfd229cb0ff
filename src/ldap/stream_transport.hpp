#pragma once
// Transport over any Asio byte stream: tcp::socket, local::stream_protocol::socket, or an
// ssl::stream over one of them. Errors come back as values; nothing here throws.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <utility>

#include "ldap/transport.hpp"

namespace dorvane::ldap {

template <class Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write_all(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  // Closes the socket underneath: a TLS stream gets no close_notify, the server just sees the
  // connection end. Pending reads and writes complete with operation_aborted.
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  Stream stream_;
};

template <class Stream>
std::unique_ptr<Transport> make_stream_transport(Stream stream) {
  return std::make_unique<StreamTransport<Stream>>(std::move(stream));
}

}  // namespace dorvane::ldap
