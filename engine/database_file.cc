#include "engine/database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "engine/geometry.h"

namespace engine {
namespace {

// ---- View blob, version 1 (docs/database-format.md) ----

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kBlobHeaderSize = 12;
constexpr std::size_t kBlobMinutiaSize = 8;
constexpr float kUnitsPerMm = 100.0f;
constexpr double kAngleUnitsPerTurn = 65536.0;

std::uint16_t MmToUnits(float mm) {
  if (!(mm > 0)) return 0;  // negative and NaN alike
  const float units = std::round(mm * kUnitsPerMm);
  return units >= 65535.0f ? 65535 : static_cast<std::uint16_t>(units);
}

std::uint16_t AngleToUnits(float radians) {
  if (!std::isfinite(radians)) return 0;
  const double turns = geometry::WrapAngle(static_cast<double>(radians)) / (2 * std::numbers::pi);
  const auto units = static_cast<std::int64_t>(std::llround(turns * kAngleUnitsPerTurn));
  return static_cast<std::uint16_t>(units % 65536);
}

void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

std::uint16_t GetU16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint8_t GetU8(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

// ---- SQLite helpers ----

constexpr std::uint32_t kApplicationId = 0x46504442;  // "FPDB"
constexpr std::int32_t kFormatVersion = 1;
constexpr const char* kSavingSuffix = ".saving";
constexpr std::array<const char*, 3> kSideFileSuffixes = {"-journal", "-wal", "-shm"};

std::string ReadError(const std::string& path, const std::string& why) {
  return "N\xE3o foi poss\xEDvel ler a base de dados " + path + ": " + why;
}

std::string WriteError(const std::string& path, const std::string& why) {
  return "N\xE3o foi poss\xEDvel gravar a base de dados " + path + ": " + why;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// The content at the path is not a complete database of ours: a reason to move the
// file aside. Anything else that goes wrong while loading is base::Error.
class UnreadableContent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsContentFailure(int sqlite_code) {
  switch (sqlite_code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // e.g. a table or column of ours is missing
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Runs SQL on behalf of one operation, turning failures into that operation's error.
class Sql {
 public:
  enum class Purpose { kLoad, kSave };
  Sql(sqlite3* db, const std::string& path, Purpose purpose)
      : db_(db), path_(path), purpose_(purpose) {}

  [[noreturn]] void Fail(int code) const {
    const std::string why = sqlite3_errmsg(db_);
    if (purpose_ == Purpose::kLoad && IsContentFailure(code)) throw UnreadableContent(why);
    throw base::Error(purpose_ == Purpose::kLoad ? ReadError(path_, why) : WriteError(path_, why));
  }

  void Exec(const char* sql) const {
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) Fail(code);
  }

  Statement Prepare(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) Fail(code);
    return Statement(statement);
  }

  // SQLITE_ROW or SQLITE_DONE.
  int Step(sqlite3_stmt* statement) const {
    const int code = sqlite3_step(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE) Fail(code);
    return code;
  }

  void Run(sqlite3_stmt* statement) const {
    Step(statement);
    sqlite3_reset(statement);
  }

  void Bind(sqlite3_stmt* statement, int index, std::int64_t value) const {
    const int code = sqlite3_bind_int64(statement, index, value);
    if (code != SQLITE_OK) Fail(code);
  }

  void BindBlob(sqlite3_stmt* statement, int index, std::string_view blob) const {
    const int code = sqlite3_bind_blob(statement, index, blob.data(),
                                       static_cast<int>(blob.size()), SQLITE_STATIC);
    if (code != SQLITE_OK) Fail(code);
  }

 private:
  sqlite3* db_;
  const std::string& path_;
  Purpose purpose_;
};

// Opens an existing file of ours for reading and writing with the settings every
// connection of the engine uses.
DbHandle OpenConnection(const std::string& path, Sql::Purpose purpose) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle db(raw);
  if (code != SQLITE_OK) {
    const std::string why = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
    throw base::Error(purpose == Sql::Purpose::kLoad ? ReadError(path, why) : WriteError(path, why));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 2000);
  const Sql sql(db.get(), path, purpose);
  // A rollback journal (not WAL) keeps the whole database in the one file between
  // saves. PERSIST keeps the journal file and commits by zeroing (and syncing) its
  // header: no file is created or deleted per save, which on this kind of file system
  // is most of the cost of a commit. The journal is inert between saves.
  sql.Exec("PRAGMA journal_mode=PERSIST");
  sql.Exec("PRAGMA journal_size_limit=1048576");
  sql.Exec("PRAGMA synchronous=FULL");
  return db;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// fsync of a file or folder; failures are reported as failures to write `path`.
void Sync(const std::string& target, int open_flags, const std::string& path) {
  const int fd = ::open(target.c_str(), open_flags | O_CLOEXEC);
  if (fd < 0) throw base::Error(WriteError(path, ErrnoText(errno)));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw base::Error(WriteError(path, ErrnoText(error)));
}

// Makes a rename or a new name in the folder durable.
void SyncDirectoryOf(const std::string& path) {
  Sync(DirectoryOf(path), O_RDONLY | O_DIRECTORY, path);
}

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Renames without ever replacing an existing file; false when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw base::Error(ReadError(from, ErrnoText(errno)));
  // A file system without RENAME_NOREPLACE: nothing else renames into this folder's
  // ".unreadable-" names, so checking first is enough.
  if (Exists(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw base::Error(ReadError(from, ErrnoText(errno)));
  return true;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

enum class Aside { kFileAndSideFiles, kSideFilesOnly };

// Moves the file and its SQLite side files to "<path>.unreadable-<stamp>[-n]" (the
// side files keep their suffixes after that name, so SQLite would still pair them).
// The side files go first: a journal must never be left beside a path that will
// next hold a new database.
std::string MoveAside(const std::string& path, Aside what = Aside::kFileAndSideFiles) {
  const std::string base = path + ".unreadable-" + UtcStamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    bool free_name = !Exists(aside);
    for (const char* suffix : kSideFileSuffixes) free_name = free_name && !Exists(aside + suffix);
    if (!free_name) continue;
    for (const char* suffix : kSideFileSuffixes) {
      if (Exists(path + suffix) && !RenameNoReplace(path + suffix, aside + suffix)) {
        throw base::Error(ReadError(path, "o nome " + aside + suffix + " j\xE1 existe"));
      }
    }
    if (what == Aside::kFileAndSideFiles && Exists(path) && !RenameNoReplace(path, aside)) continue;
    SyncDirectoryOf(path);
    return aside;
  }
  throw base::Error(ReadError(path, "nenhum nome livre para afastar o arquivo"));
}

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

enum class HeaderVerdict { kOurs, kNotOurs };

// Reads the SQLite header without SQLite, so that a foreign file is never opened
// by it (opening a WAL database, for one, would create side files beside it).
HeaderVerdict CheckHeader(const std::string& path, Sql::Purpose purpose) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto fail = [&](int error) {
    throw base::Error(purpose == Sql::Purpose::kLoad ? ReadError(path, ErrnoText(error))
                                                     : WriteError(path, ErrnoText(error)));
  };
  if (fd < 0) fail(errno);
  unsigned char header[100];
  std::size_t have = 0;
  while (have < sizeof header) {
    const ssize_t got = ::read(fd, header + have, sizeof header - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      fail(error);
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  const bool ours = have == sizeof header && std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
                    header[18] == 1 && header[19] == 1 &&  // rollback journal, never WAL
                    BigEndian32(header + 68) == kApplicationId;
  return ours ? HeaderVerdict::kOurs : HeaderVerdict::kNotOurs;
}

bool StatIdentity(const std::string& path, struct stat& status) {
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string EncodeViewBlob(const FingerView& view) {
  const std::size_t count = std::min<std::size_t>(view.minutiae.size(), 65535);
  std::string blob;
  blob.reserve(kBlobHeaderSize + kBlobMinutiaSize * count);
  blob.push_back(static_cast<char>(kBlobVersion));
  blob.push_back(static_cast<char>(view.finger_position));
  blob.push_back(static_cast<char>(view.view_number));
  blob.push_back(static_cast<char>(view.impression_type));
  blob.push_back(static_cast<char>(view.finger_quality));
  blob.push_back(0);  // reserved
  PutU16(blob, MmToUnits(view.width_mm));
  PutU16(blob, MmToUnits(view.height_mm));
  PutU16(blob, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Minutia& minutia = view.minutiae[i];
    PutU16(blob, MmToUnits(minutia.x_mm));
    PutU16(blob, MmToUnits(minutia.y_mm));
    PutU16(blob, AngleToUnits(minutia.angle_rad));
    blob.push_back(static_cast<char>(minutia.type));
    blob.push_back(static_cast<char>(minutia.quality));
  }
  return blob;
}

std::optional<FingerView> DecodeViewBlob(std::string_view blob) {
  if (blob.size() < kBlobHeaderSize || GetU8(blob, 0) != kBlobVersion) return std::nullopt;
  const std::size_t count = GetU16(blob, 10);
  if (blob.size() != kBlobHeaderSize + kBlobMinutiaSize * count) return std::nullopt;
  FingerView view;
  view.finger_position = GetU8(blob, 1);
  view.view_number = GetU8(blob, 2);
  view.impression_type = GetU8(blob, 3);
  view.finger_quality = GetU8(blob, 4);
  view.width_mm = GetU16(blob, 6) / kUnitsPerMm;
  view.height_mm = GetU16(blob, 8) / kUnitsPerMm;
  view.minutiae.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kBlobHeaderSize + kBlobMinutiaSize * i;
    Minutia& minutia = view.minutiae[i];
    minutia.x_mm = GetU16(blob, at) / kUnitsPerMm;
    minutia.y_mm = GetU16(blob, at + 2) / kUnitsPerMm;
    minutia.angle_rad =
        static_cast<float>(GetU16(blob, at + 4) * (2 * std::numbers::pi / kAngleUnitsPerTurn));
    minutia.type = GetU8(blob, at + 6);
    minutia.quality = GetU8(blob, at + 7);
  }
  return view;
}

std::string_view ViewBlobMinutiae(std::string_view blob) {
  return blob.size() < kBlobHeaderSize ? std::string_view() : blob.substr(kBlobHeaderSize - 2);
}

DatabaseFile::DatabaseFile(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {
  RememberIdentity();
}

DatabaseFile::~DatabaseFile() { sqlite3_close_v2(db_); }

void DatabaseFile::RememberIdentity() {
  struct stat status;
  if (!StatIdentity(path_, status)) {
    identity_ = Identity{};  // StillDescribes is then false: the next save writes all
    return;
  }
  identity_ = Identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool DatabaseFile::StillDescribes(const std::string& path) const {
  struct stat status;
  if (path != path_ || identity_.inode == 0 || !StatIdentity(path, status)) return false;
  return status.st_dev == identity_.device && status.st_ino == identity_.inode &&
         status.st_size == identity_.size && status.st_mtim.tv_sec == identity_.modified.tv_sec &&
         status.st_mtim.tv_nsec == identity_.modified.tv_nsec;
}

namespace {

// Reads every view; throws UnreadableContent for anything that is not a complete,
// consistent database of ours.
std::vector<StoredView> ReadAllViews(const Sql& sql, std::int64_t& view_count) {
  {
    const Statement version = sql.Prepare("PRAGMA user_version");
    if (sql.Step(version.get()) != SQLITE_ROW) throw UnreadableContent("no user_version");
    const std::int64_t format = sqlite3_column_int64(version.get(), 0);
    if (format != kFormatVersion) {
      throw UnreadableContent("format version " + std::to_string(format));
    }
  }
  sql.Exec("BEGIN");
  const Statement count = sql.Prepare("SELECT value FROM meta WHERE key = 'view_count'");
  if (sql.Step(count.get()) != SQLITE_ROW || sqlite3_column_type(count.get(), 0) != SQLITE_INTEGER) {
    throw UnreadableContent("no view count");
  }
  view_count = sqlite3_column_int64(count.get(), 0);

  std::vector<StoredView> views;
  if (view_count > 0 && view_count < (std::int64_t{1} << 32)) {
    views.reserve(static_cast<std::size_t>(view_count));
  }
  const Statement rows =
      sql.Prepare("SELECT view_id, user_id, minutiae FROM views ORDER BY view_id");
  while (sql.Step(rows.get()) == SQLITE_ROW) {
    const std::int64_t view_id = sqlite3_column_int64(rows.get(), 0);
    const std::int64_t user_id = sqlite3_column_int64(rows.get(), 1);
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_type(rows.get(), 2) != SQLITE_BLOB || view_id < 0 ||
        view_id > kMaxViewId || user_id < INT32_MIN || user_id > INT32_MAX || user_id == -1) {
      throw UnreadableContent("bad view row " + std::to_string(view_id));
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 2));
    std::string blob(bytes, bytes + sqlite3_column_bytes(rows.get(), 2));
    if (!DecodeViewBlob(blob)) throw UnreadableContent("bad minutiae of view " + std::to_string(view_id));
    views.push_back(StoredView{static_cast<std::uint32_t>(view_id),
                               static_cast<std::int32_t>(user_id), std::move(blob)});
  }
  if (static_cast<std::int64_t>(views.size()) != view_count) {
    throw UnreadableContent("view count does not match the rows");
  }
  sql.Exec("COMMIT");
  return views;
}

}  // namespace

DatabaseFile::Loaded DatabaseFile::Load(const std::string& path) {
  Loaded result;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return result;  // kMissing
    throw base::Error(ReadError(path, ErrnoText(errno)));
  }
  if (!S_ISREG(status.st_mode)) throw base::Error(ReadError(path, "n\xE3o \xE9 um arquivo"));

  try {
    if (CheckHeader(path, Sql::Purpose::kLoad) != HeaderVerdict::kOurs) {
      throw UnreadableContent("not a database of ours");
    }
    DbHandle db = OpenConnection(path, Sql::Purpose::kLoad);
    const Sql sql(db.get(), path, Sql::Purpose::kLoad);
    std::int64_t view_count = 0;
    result.views = ReadAllViews(sql, view_count);
    result.status = LoadStatus::kLoaded;
    result.file.reset(new DatabaseFile(path, db.release()));
    result.file->view_count_ = view_count;
  } catch (const UnreadableContent&) {
    result.views.clear();
    result.status = LoadStatus::kMovedAside;
    result.moved_aside_to = MoveAside(path);
  }
  return result;
}

std::unique_ptr<DatabaseFile> DatabaseFile::WriteComplete(
    const std::string& path, std::span<const ViewRow> rows, const DatabaseFile* copy_from,
    const std::function<bool(const ViewRow&)>& keep, std::size_t expected_copies) {
  if (Exists(path)) {
    if (CheckHeader(path, Sql::Purpose::kSave) != HeaderVerdict::kOurs) {
      throw NotOurs(WriteError(path, "o arquivo existente n\xE3o \xE9 uma base de dados deste sistema"));
    }
    // Let SQLite settle a transaction a crash left in the old file (rolling its
    // journal back); the journal is then inert, and must go before the new file
    // takes the name, so that it is never paired with it.
    {
      DbHandle old = OpenConnection(path, Sql::Purpose::kSave);
      Sql(old.get(), path, Sql::Purpose::kSave).Exec("SELECT count(*) FROM sqlite_schema");
    }
    const std::string journal = path + kSideFileSuffixes[0];
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
      throw base::Error(WriteError(journal, ErrnoText(errno)));
    }
  }
  // A side file still there belongs to no file of ours: it must not be paired with
  // the new file either, and it is kept for whoever wants to look.
  for (const char* suffix : kSideFileSuffixes) {
    if (Exists(path + suffix)) {
      MoveAside(path, Aside::kSideFilesOnly);
      break;
    }
  }

  const std::string saving = path + kSavingSuffix;
  // A leftover of a save that was interrupted: by construction never a database
  // anyone relies on.
  ::unlink(saving.c_str());
  for (const char* suffix : kSideFileSuffixes) ::unlink((saving + suffix).c_str());
  {
    const int fd = ::open(saving.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw base::Error(WriteError(saving, ErrnoText(errno)));
    ::close(fd);
  }
  std::int64_t view_count = 0;
  try {
    DbHandle db = OpenConnection(saving, Sql::Purpose::kSave);
    const Sql sql(db.get(), saving, Sql::Purpose::kSave);
    // The whole file is new: nothing to roll back to, so no journal is needed.
    sql.Exec("PRAGMA journal_mode=OFF");
    sql.Exec("BEGIN");
    sql.Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
    sql.Exec(("PRAGMA user_version=" + std::to_string(kFormatVersion)).c_str());
    sql.Exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE views (view_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
        " minutiae BLOB NOT NULL)");
    const Statement insert = sql.Prepare("INSERT INTO views VALUES (?, ?, ?)");
    const auto write = [&](const ViewRow& row) {
      sql.Bind(insert.get(), 1, row.view_id);
      sql.Bind(insert.get(), 2, row.user_id);
      sql.BindBlob(insert.get(), 3, row.minutiae);
      sql.Run(insert.get());
      ++view_count;
    };
    if (copy_from != nullptr && expected_copies > 0) {
      std::size_t copies = 0;
      copy_from->ForEachRow([&](const ViewRow& row) {
        if (keep(row)) {
          write(row);
          ++copies;
        }
      });
      if (copies != expected_copies) {
        throw base::Error(WriteError(path, "a base de dados anterior n\xE3o tem mais todas as vistas"));
      }
    }
    for (const ViewRow& row : rows) write(row);
    const Statement count = sql.Prepare("INSERT INTO meta VALUES ('view_count', ?)");
    sql.Bind(count.get(), 1, view_count);
    sql.Run(count.get());
    sql.Exec("COMMIT");
  } catch (...) {
    ::unlink(saving.c_str());
    throw;
  }
  Sync(saving, O_RDONLY, path);
  if (::rename(saving.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(saving.c_str());
    throw base::Error(WriteError(path, ErrnoText(error)));
  }
  SyncDirectoryOf(path);

  DbHandle db = OpenConnection(path, Sql::Purpose::kSave);
  std::unique_ptr<DatabaseFile> file(new DatabaseFile(path, db.release()));
  file->view_count_ = view_count;
  return file;
}

void DatabaseFile::ForEachRow(const std::function<void(const ViewRow&)>& visit) const {
  const Sql sql(db_, path_, Sql::Purpose::kSave);
  const Statement rows = sql.Prepare("SELECT view_id, user_id, minutiae FROM views ORDER BY view_id");
  while (sql.Step(rows.get()) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 2));
    visit(ViewRow{static_cast<std::uint32_t>(sqlite3_column_int64(rows.get(), 0)),
                  static_cast<std::int32_t>(sqlite3_column_int64(rows.get(), 1)),
                  std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2)))});
  }
}

void DatabaseFile::ApplyChanges(const DatabaseChanges& changes) {
  const Sql sql(db_, path_, Sql::Purpose::kSave);
  const std::int64_t changes_before = sqlite3_total_changes64(db_);
  std::int64_t view_count = view_count_;
  try {
    sql.Exec("BEGIN IMMEDIATE");
    if (changes.remove_all) {
      sql.Exec("DELETE FROM views");
      view_count = 0;
    }
    if (!changes.removed.empty()) {
      const Statement remove = sql.Prepare("DELETE FROM views WHERE view_id = ?");
      for (const std::uint32_t view_id : changes.removed) {
        sql.Bind(remove.get(), 1, view_id);
        sql.Run(remove.get());
        view_count -= sqlite3_changes64(db_);
      }
    }
    if (!changes.added.empty()) {
      const Statement insert = sql.Prepare("INSERT INTO views VALUES (?, ?, ?)");
      for (const ViewRow& view : changes.added) {
        sql.Bind(insert.get(), 1, view.view_id);
        sql.Bind(insert.get(), 2, view.user_id);
        sql.BindBlob(insert.get(), 3, view.minutiae);
        sql.Run(insert.get());
        ++view_count;
      }
    }
    const Statement count = sql.Prepare("UPDATE meta SET value = ? WHERE key = 'view_count'");
    sql.Bind(count.get(), 1, view_count);
    sql.Run(count.get());
    sql.Exec("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  view_count_ = view_count;
  last_rows_changed_ = sqlite3_total_changes64(db_) - changes_before;
  RememberIdentity();
}

}  // namespace engine
