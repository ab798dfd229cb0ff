// Plays arbitrary bytes to the connection driver as the server's side of a connection, with
// a bind, a search and a delete in flight, delivered in chunks whose sizes come from the
// input too. Whatever arrives, every operation must complete and the driver must end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldap/answer_budget.hpp"
#include "ldap/client.hpp"

using namespace dorvane::ldap;
namespace asio = boost::asio;

namespace {

// Serves replies from a fixed script and discards what is written, so the answers never depend on
// the requests. Both views point into the fuzz input, which must outlive the transport.
class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(asio::any_io_executor ex, std::string_view chunk_sizes, std::string_view bytes)
      : ex_(std::move(ex)), sizes_(chunk_sizes), bytes_(bytes) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    // Posting first makes each read finish through the executor, giving the other coroutines a
    // turn, and lets the check below see a close made in the meantime.
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (bytes_.empty()) co_return IoResult{asio::error::eof, 0};
    // Each size byte gives a chunk of 1 to 9436 bytes: 0 asks for 1, 2 asks for 75. The added 1
    // keeps a zero byte from asking for an empty read. Once the sizes run out, all that is left is
    // asked for.
    std::size_t want = sizes_.empty() ? bytes_.size() : 1 + static_cast<unsigned char>(sizes_[0]) * 37;
    if (!sizes_.empty()) sizes_.remove_prefix(1);
    std::size_t n = std::min({want, bytes_.size(), buf.size()});
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_all(asio::const_buffer buf) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    co_return IoResult{{}, buf.size()};
  }

  // Only sets the flag; a read or write waiting on its post sees it on resuming and ends with
  // operation_aborted.
  void close() override { closed_ = true; }
  asio::any_io_executor executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string_view sizes_;
  std::string_view bytes_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte gives 0 to 15 size bytes, capped at what follows it. Four bytes starting with
  // 0x12 give two size bytes and one byte of server data; starting with 0x0f, all three are sizes
  // and the first read reports end of stream.
  std::size_t n_sizes = std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 16, in.size() - 1);
  std::string_view sizes = in.substr(1, n_sizes);
  std::string_view bytes = in.substr(1 + n_sizes);

  asio::io_context ioc;
  int completed = 0;
  {
    // The inner block drops this handle before the loop runs, leaving the operations with their
    // own copies.
    Handle h = start_connection(std::make_unique<ScriptedTransport>(ioc.get_executor(), sizes, bytes),
                                std::make_shared<AnswerBudget>());
    asio::co_spawn(
        ioc,
        [h, &completed]() mutable -> asio::awaitable<void> {
          auto b = co_await h.simple_bind("CN=a", "b");
          (void)b;
          // Counted whether the bind succeeded or failed, as completion alone is tested.
          ++completed;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [h, &completed]() mutable -> asio::awaitable<void> {
          std::vector<std::string> attrs(1, "cn");
          auto s = co_await h.search("DC=x", Scope::Subtree, "(cn=*)", attrs);
          if (s.ok()) {
            for (const auto& e : s->entries) (void)e.dn.size();
          }
          ++completed;
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [h, &completed]() mutable -> asio::awaitable<void> {
          auto d = co_await h.del("CN=x");
          (void)d;
          ++completed;
        },
        asio::detached);
  }
  // Runs all handlers on this thread, so the counter needs no lock. It returns when no work is
  // left, so a coroutine that nothing will resume shows as a count below 3.
  ioc.run();
  // The input always ends (end of stream), so every operation completes and the driver ends.
  if (completed != 3) std::abort();
  return 0;
}
