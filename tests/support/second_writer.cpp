#include "support/second_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/directory_app.hpp"
#include "support/ldapmodify.hpp"

namespace dorvane::test {

std::string flags_swap_ldif(const std::string& dn, const std::string& attr, int64_t read, int64_t next) {
  return fmt::format("dn: {0}\nchangetype: modify\ndelete: {1}\n{1}: {2}\n-\nadd: {1}\n{1}: {3}\n-\n", dn, attr, read,
                     next);
}

PrimedLdapmodify::PrimedLdapmodify(const TestDc& dc) {
  const std::string fifo = dir_.file("changes.ldif");
  if (mkfifo(fifo.c_str(), 0600) != 0) return;
  // -c: past the refusal of the first record, which only shows that it is bound.
  process_ = std::make_unique<Process>(ProcessSpec{
      {"/usr/bin/ldapmodify", "-c", "-x", "-H", dc.ldaps_url, "-D", dc.bind_dn, "-w", dc.bind_password, "-f", fifo},
      {{"LDAPTLS_REQCERT", "never"}},
      ""});
  fd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  // A delete of an entry that is not there: its refusal (on standard error, which is not
  // buffered) comes once the connection is up and bound.
  const std::string primer = "dn: CN=no-such-entry-primer," + dc.base_dn + "\nchangetype: delete\n\n";
  if (write(fd_, primer.data(), primer.size()) == static_cast<ssize_t>(primer.size()))
    process_->wait_for_stderr("No such object", std::chrono::seconds(20));
}

PrimedLdapmodify::~PrimedLdapmodify() {
  if (fd_ >= 0) close(fd_);
}

void PrimedLdapmodify::send(const std::string& ldif) {
  if (fd_ < 0 || !process_) return;
  const ssize_t written = write(fd_, ldif.data(), ldif.size());
  (void)written;  // a short write leaves the change undone, which the caller reads back
  close(fd_);
  fd_ = -1;
  process_->wait(std::chrono::seconds(20));
}

bool outside_flags_change(const TestDc& dc, const std::string& dn, const std::string& attr, int64_t set, int64_t clear) {
  for (int tries = 0; tries < 20; ++tries) {
    auto entries = ldapsearch(dc, dn, "base", "(objectClass=*)", {attr});
    if (entries.size() != 1) return false;
    const int64_t now = std::stoll(entries[0].first(attr));
    const int64_t next = (now | set) & ~clear;
    if (next == now) return true;
    auto [status, out] = ldapmodify(dc, flags_swap_ldif(dn, attr, now, next));
    if (status == 0) return true;
    if (status != 16 && status != 20) return false;  // anything but "changed meanwhile"
  }
  return false;
}

}  // namespace dorvane::test
