#pragma once
// Another administrator's tool writing to the test DC at the same moment as the app: ldapmodify
// doing a conditional change (delete the value it read, add its own), reading again when it
// lost, as a careful tool does. The races of the app's changes against it show whether the app
// keeps what such a writer wrote.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/testdc.hpp"

namespace dorvane::test {

// Sets the `set` bits and clears the `clear` bits of the entry's number attribute `attr`, from
// the value read each time; true once a write landed (at most 20 tries).
bool outside_flags_change(const TestDc& dc, const std::string& dn, const std::string& attr, int64_t set, int64_t clear);

// outside_flags_change of userAccountControl.
inline bool outside_account_control_change(const TestDc& dc, const std::string& dn, int64_t set, int64_t clear) {
  return outside_flags_change(dc, dn, "userAccountControl", set, clear);
}

// The LDIF of a conditional change of the number attribute `attr` from `read` to `next`.
std::string flags_swap_ldif(const std::string& dn, const std::string& attr, int64_t read, int64_t next);

// flags_swap_ldif of userAccountControl.
inline std::string account_control_swap_ldif(const std::string& dn, int64_t read, int64_t next) {
  return flags_swap_ldif(dn, "userAccountControl", read, next);
}

// An ldapmodify started ahead, bound as the DC's Administrator over ldaps and reading its LDIF
// from a FIFO: send() hands it the LDIF at once, so the change reaches the DC a moment after
// the call, not after a process start and a TLS handshake, and can be aimed at the app's
// window between its read and its write.
class PrimedLdapmodify {
 public:
  explicit PrimedLdapmodify(const TestDc& dc);
  ~PrimedLdapmodify();
  PrimedLdapmodify(const PrimedLdapmodify&) = delete;
  PrimedLdapmodify& operator=(const PrimedLdapmodify&) = delete;
  // Writes the LDIF, ends the input and waits for ldapmodify to end. It goes on past a refused
  // record; its exit status counts the primer's refusal, so only the entries tell what landed.
  void send(const std::string& ldif);

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int fd_ = -1;
};

// Runs `write` on a thread of its own after `delay`, while the caller goes on; join() waits for
// it and gives what it gave.
class SecondWriter {
 public:
  SecondWriter(std::chrono::milliseconds delay, std::function<bool()> write)
      : thread_([this, delay, write = std::move(write)] {
          std::this_thread::sleep_for(delay);
          landed_ = write();
        }) {}
  ~SecondWriter() {
    if (thread_.joinable()) thread_.join();
  }
  SecondWriter(const SecondWriter&) = delete;
  SecondWriter& operator=(const SecondWriter&) = delete;
  bool join() {
    if (thread_.joinable()) thread_.join();
    return landed_;
  }

 private:
  bool landed_ = false;
  std::thread thread_;
};

}  // namespace dorvane::test
