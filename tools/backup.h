#pragma once
// fir-tool backup: a copy of the server's files taken while it runs.
#include <ostream>
#include <string>

namespace tools {

// Copies Digital.FDB, then db.ini, Digital.FID and config.ini from `data_folder`
// into `destination` (created, mode 0700, when missing), and says what it copied
// on `out`. Digital.FDB is copied with SQLite's online backup inside one read
// transaction, so a save running meanwhile is either wholly in the copy or not at
// all, and the copy is read back in full before it is kept. The three profile files
// are read under the shared lock their readers take. The order makes the set
// usable: an enrolment answered before the backup began is in the database and
// journal copies, and the counter copy, read last, is at least every ID in either,
// as an enrolment writes the counter first (see docs/operations.md).
//
// Every file goes to "<name>.partial" first and is renamed only when all of them
// are complete; an existing file of the same name is never replaced. Throws
// base::Error: no Digital.FDB in the data folder, a copy that cannot be made or
// read back, a destination that already holds a backup.
void BackupDataFolder(const std::string& data_folder, const std::string& destination,
                      std::ostream& out);

}  // namespace tools
