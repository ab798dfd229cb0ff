#pragma once
// The files that hold the store's secrets (the database with its -wal, -shm and -journal
// files, and the key file) are for their owner alone. Dorvane creates each of them owner-only
// whatever the umask; a file that already exists keeps its mode, since its owner may have
// chosen it, but start-up warns when other users can read or change it.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace dorvane::db {

// Makes every file that SQLite creates in this process (-wal, -shm, -journal, and a database
// it creates itself) owner-only. Left alone, SQLite gives a new -wal, -shm or -journal file the
// mode of its database, so a database that others can read spreads that to them. Runs once;
// later calls give the first call's outcome. Fails when this SQLite does not let its file
// calls be replaced.
Status make_sqlite_files_owner_only();

// One file that users other than its owner can read or change.
struct OpenFile {
  std::string path;
  unsigned mode = 0;  // the permission bits
};

// Those of the database (with its -wal, -shm and -journal files) and the key file that exist
// and that the group or others may read or write.
std::vector<OpenFile> files_open_to_others(const std::string& db_path, const std::string& key_path);

// Logs a warning (target "Dorvane::store") for each of files_open_to_others.
void warn_about_files_open_to_others(const std::string& db_path, const std::string& key_path);

}  // namespace dorvane::db
