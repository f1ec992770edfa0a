#include "tools/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/posix_file.h"
#include "engine/database_file.h"

namespace tools {
namespace {

constexpr const char* kDatabase = "Digital.FDB";
// In this order: the journal after the database, the counter after both.
constexpr const char* kProfileFiles[] = {"db.ini", "Digital.FID", "config.ini"};
// A save holds the database's write lock for milliseconds; the copy waits for it.
constexpr std::chrono::seconds kLockWait{30};

std::string WithSlash(std::string folder) {
  if (folder.empty()) return "./";
  if (folder.back() != '/') folder += '/';
  return folder;
}

base::Error FileError(const std::string& path, int error) {
  return base::Error(path + ": " + std::strerror(error));
}

// Makes a new file's content and name durable.
void SyncPath(const std::string& path, int flags) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw FileError(path, errno);
}

// The partial files of this run, removed unless the run completes.
class PartialFiles {
 public:
  ~PartialFiles() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  // A new empty file, owner-only; throws when the name is taken.
  std::string Create(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw FileError(path, errno);
    paths_.push_back(path);
    return path;
  }
  void KeepAll(const std::string& suffix) {
    for (const std::string& path : paths_) {
      const std::string final_path = path.substr(0, path.size() - suffix.size());
      if (::rename(path.c_str(), final_path.c_str()) != 0) throw FileError(final_path, errno);
    }
    paths_.clear();
  }

 private:
  std::vector<std::string> paths_;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;

Sqlite OpenSqlite(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Sqlite db(raw);
  if (code != SQLITE_OK) {
    throw base::Error(path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code)));
  }
  return db;
}

// The whole database in one backup step: the source's read lock is held for the
// copy alone, so the copy is one state of the file, and a save the server begins
// meanwhile waits for it (the server's own wait for a lock is far longer than the
// copy of a large database takes from the page cache).
void CopyDatabase(const std::string& source_path, const std::string& copy_path) {
  Sqlite source = OpenSqlite(source_path, SQLITE_OPEN_READONLY);
  Sqlite copy = OpenSqlite(copy_path, SQLITE_OPEN_READWRITE);
  // The copy is a new file that is renamed into place only once complete.
  sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (backup == nullptr) throw base::Error(copy_path + ": " + sqlite3_errmsg(copy.get()));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  int code;
  while ((code = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || code == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) {
    throw base::Error(source_path + ": " + sqlite3_errstr(code));
  }
  copy.reset();
  SyncPath(copy_path, O_RDONLY);
}

// Reads the copy back as the server would load it; the users and views it holds.
std::pair<std::size_t, std::size_t> CheckDatabaseCopy(const std::string& copy_path,
                                                      const std::string& source_path) {
  engine::DatabaseFile::Loaded loaded = engine::DatabaseFile::Load(copy_path);
  if (loaded.status != engine::DatabaseFile::LoadStatus::kLoaded) {
    if (!loaded.moved_aside_to.empty()) ::unlink(loaded.moved_aside_to.c_str());
    throw base::Error(source_path + " is not a readable fingerprint database");
  }
  std::set<std::int32_t> users;
  for (const engine::StoredView& view : loaded.views) users.insert(view.user_id);
  return {users.size(), loaded.views.size()};
}

// The file's bytes under a shared lock, as the profile readers take it; nothing when
// there is no such file.
std::optional<std::string> ReadLocked(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(path, errno);
  }
  while (::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) break;  // a file system without locks: read all the same
  }
  std::optional<std::string> bytes = base::ReadAll(fd.get());
  if (!bytes) throw FileError(path, errno);
  return bytes;
}

void WriteDurably(const std::string& path, const std::string& bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(path, errno);
  if (!base::WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) throw FileError(path, errno);
}

void PrepareDestination(const std::string& destination) {
  if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(destination, errno);
  struct stat status {};
  if (::stat(destination.c_str(), &status) != 0) throw FileError(destination, errno);
  if (!S_ISDIR(status.st_mode)) throw base::Error(destination + " is not a folder");
  std::vector<std::string> names = {kDatabase};
  names.insert(names.end(), std::begin(kProfileFiles), std::end(kProfileFiles));
  for (const std::string& name : names) {
    const std::string path = destination + name;
    if (::lstat(path.c_str(), &status) == 0) {
      throw base::Error(path + " exists: a backup goes to a folder of its own");
    }
  }
}

}  // namespace

void BackupDataFolder(const std::string& data_folder, const std::string& destination_folder,
                      std::ostream& out) {
  const std::string data = WithSlash(data_folder);
  const std::string destination = WithSlash(destination_folder);
  const std::string source_database = data + kDatabase;
  struct stat status {};
  if (::stat(source_database.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw base::Error("no " + std::string(kDatabase) + " in " + data);
  }
  PrepareDestination(destination);

  static const std::string kPartial = ".partial";
  PartialFiles partial;
  const std::string database_copy = partial.Create(destination + kDatabase + kPartial);
  CopyDatabase(source_database, database_copy);
  const auto [users, views] = CheckDatabaseCopy(database_copy, source_database);
  std::vector<std::string> report = {std::string(kDatabase) + ": " + std::to_string(users) +
                                     " users, " + std::to_string(views) + " views"};
  for (const char* name : kProfileFiles) {
    const std::optional<std::string> bytes = ReadLocked(data + name);
    if (!bytes) {
      report.push_back(std::string(name) + ": not in the data folder, not copied");
      continue;
    }
    WriteDurably(partial.Create(destination + name + kPartial), *bytes);
    report.push_back(std::string(name) + ": " + std::to_string(bytes->size()) + " bytes");
  }
  partial.KeepAll(kPartial);
  SyncPath(destination, O_RDONLY | O_DIRECTORY);
  for (const std::string& line : report) out << line << "\n";
  out << "backup of " << data << " in " << destination << "\n";
}

}  // namespace tools
