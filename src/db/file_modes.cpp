#include "db/file_modes.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "log/logger.hpp"

namespace dorvane::db {

namespace {

// What SQLite's file calls become: the mode of a file they create, or set on a file just
// created, keeps at most the owner's bits. SQLite opens every file through "open" and, for a
// new -wal, -shm or -journal file, sets the database's mode on it through "fchmod".
int owner_only_open(const char* path, int flags, int mode) {
  return ::open(path, flags, static_cast<mode_t>(mode) & 0600);
}
int owner_only_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode & 0600); }

Status replace_file_calls() {
  // Replaced before any connection opens a file: the table of calls is shared by every
  // connection and is not meant to change under one.
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr)
    return fail("this SQLite does not let its file calls be replaced, so it cannot keep its files owner-only");
  int rc = vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&owner_only_open));
  if (rc == SQLITE_OK) rc = vfs->xSetSystemCall(vfs, "fchmod", reinterpret_cast<sqlite3_syscall_ptr>(&owner_only_fchmod));
  if (rc != SQLITE_OK)
    return fail("SQLite refused to replace its file calls (code: " + std::to_string(rc) +
                "), so it cannot keep its files owner-only");
  return {};
}

}  // namespace

Status make_sqlite_files_owner_only() {
  static const Status replaced = replace_file_calls();
  return replaced;
}

std::vector<OpenFile> files_open_to_others(const std::string& db_path, const std::string& key_path) {
  std::vector<OpenFile> open;
  for (const std::string& path : {db_path, db_path + "-wal", db_path + "-shm", db_path + "-journal", key_path}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto mode = static_cast<unsigned>(st.st_mode & 07777);
    if ((mode & 066) != 0) open.push_back(OpenFile{path, mode});
  }
  return open;
}

void warn_about_files_open_to_others(const std::string& db_path, const std::string& key_path) {
  for (const auto& f : files_open_to_others(db_path, key_path)) {
    const char* holds = f.path == key_path ? "the key of the stored bind passwords"
                                           : "the administrators' password hashes and the servers' bind passwords";
    log::warn("Dorvane::store", "{} can be read or changed by users other than its owner (mode {:04o}), yet it holds {}: "
              "make it owner-only with chmod 600 {}", f.path, f.mode, holds, f.path);
  }
}

}  // namespace dorvane::db
