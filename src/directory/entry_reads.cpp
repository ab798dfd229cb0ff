#include "directory/entry_reads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "directory/lookups.hpp"

namespace dorvane::directory {

namespace {

// What the readers share. They all run on the caller's executor, which runs one handler at a
// time (a request's strand, a test's one-thread context), so nothing here needs a lock.
struct Reads {
  Reads(const asio::any_io_executor& ex, Handle h, std::vector<std::string> d, std::vector<std::string> a)
      : handle(std::move(h)), dns(std::move(d)), attrs(std::move(a)), answers(dns.size()), done(ex, 1) {}

  // Copies: a reader must not outlive what it reads from, whatever becomes of the caller.
  Handle handle;
  std::vector<std::string> dns;
  std::vector<std::string> attrs;
  std::vector<std::optional<Result<Entry>>> answers;
  std::size_t next = 0;     // the next DN to read
  std::size_t running = 0;  // readers not finished
  std::exception_ptr thrown;
  asio::experimental::channel<void(boost::system::error_code)> done;  // the last reader has finished
};

// One reader: takes the next DN until none is left.
asio::awaitable<void> reader(std::shared_ptr<Reads> reads) {
  while (reads->next < reads->dns.size()) {
    const std::size_t i = reads->next++;
    std::vector<std::string> attrs = reads->attrs;
    std::string dn = reads->dns[i];
    Result<Entry> answer = co_await read_entry(reads->handle, std::move(dn), std::move(attrs));
    reads->answers[i].emplace(std::move(answer));
  }
}

}  // namespace

asio::awaitable<std::vector<Result<Entry>>> read_entries(Handle& handle, const std::vector<std::string>& dns,
                                                         const std::vector<std::string>& attrs, std::size_t under_way) {
  std::vector<Result<Entry>> out;
  out.reserve(dns.size());
  if (dns.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto reads = std::make_shared<Reads>(ex, handle, dns, attrs);
  const std::size_t readers = std::min(std::max<std::size_t>(under_way, 1), dns.size());
  reads->running = readers;
  for (std::size_t r = 0; r < readers; ++r) {
    auto finished = [reads](std::exception_ptr e) {
      if (e && !reads->thrown) reads->thrown = e;
      if (--reads->running == 0) reads->done.try_send(boost::system::error_code());
    };
    asio::co_spawn(ex, reader(reads), std::move(finished));
  }
  co_await reads->done.async_receive(asio::use_awaitable);
  if (reads->thrown) std::rethrow_exception(reads->thrown);
  for (auto& answer : reads->answers) out.push_back(std::move(*answer));
  co_return out;
}

}  // namespace dorvane::directory
