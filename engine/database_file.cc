#include "engine/database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "base/posix_file.h"
#include "engine/gallery_index.h"

namespace engine {
namespace {

// ---- SQLite helpers ----

constexpr std::uint32_t kApplicationId = 0x46504442;  // "FPDB"
constexpr std::int32_t kFormatVersion = 1;
constexpr const char* kSavingSuffix = ".saving";
constexpr std::array<const char*, 3> kSideFileSuffixes = {"-journal", "-wal", "-shm"};

constexpr const char* kCreateTables =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE views (view_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
    " minutiae BLOB NOT NULL);"
    "CREATE TABLE triangles (view_id INTEGER PRIMARY KEY, minutiae_digest INTEGER NOT NULL,"
    " triangles BLOB NOT NULL)";
constexpr const char* kSelectViews = "SELECT view_id, user_id, minutiae FROM views ORDER BY view_id";
constexpr const char* kInsertView = "INSERT INTO views VALUES (?, ?, ?)";
constexpr const char* kSelectViewCount = "SELECT value FROM meta WHERE key = 'view_count'";
constexpr const char* kInsertViewCount = "INSERT INTO meta VALUES ('view_count', ?)";
constexpr const char* kUpdateViewCount = "UPDATE meta SET value = ? WHERE key = 'view_count'";
constexpr const char* kHasTriangles = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'triangles'";
constexpr const char* kSelectTrianglesVersion = "SELECT value FROM meta WHERE key = 'triangles_version'";
constexpr const char* kInsertTrianglesVersion = "INSERT INTO meta VALUES ('triangles_version', ?)";
constexpr const char* kSelectTriangles =
    "SELECT view_id, minutiae_digest, triangles FROM triangles ORDER BY view_id";
constexpr const char* kInsertTriangles = "INSERT INTO triangles VALUES (?, ?, ?)";

// What an operation was doing decides how its failures read: a load cannot read the
// database, a save cannot write it.
enum class Purpose { kLoad, kSave };

std::string ReadError(const std::string& path, const std::string& why) {
  return "N\xE3o foi poss\xEDvel ler a base de dados " + path + ": " + why;
}

std::string WriteError(const std::string& path, const std::string& why) {
  return "N\xE3o foi poss\xEDvel gravar a base de dados " + path + ": " + why;
}

base::Error FailureOf(Purpose purpose, const std::string& path, const std::string& why) {
  return base::Error(purpose == Purpose::kLoad ? ReadError(path, why) : WriteError(path, why));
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

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Runs SQL on behalf of one operation, turning failures into that operation's error.
class Sql {
 public:
  Sql(sqlite3* db, const std::string& path, Purpose purpose)
      : db_(db), path_(path), purpose_(purpose) {}

  [[noreturn]] void Fail(int code) const {
    const std::string why = sqlite3_errmsg(db_);
    if (purpose_ == Purpose::kLoad && IsContentFailure(code)) throw UnreadableContent(why);
    throw FailureOf(purpose_, path_, why);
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

  // The same, or nothing when the SQL does not fit the file's schema.
  Statement PrepareIfFits(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (code == SQLITE_ERROR) return Statement();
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

  // Stores the view count (kInsertViewCount or kUpdateViewCount) and commits the
  // transaction it belongs to.
  void CommitWithViewCount(const char* statement, std::int64_t view_count) const {
    const Statement count = Prepare(statement);
    Bind(count.get(), 1, view_count);
    Run(count.get());
    Exec("COMMIT");
  }

  // One row through a prepared kInsertView, and its triangles (when it has some)
  // through a prepared kInsertTriangles (when the file keeps them).
  void InsertView(sqlite3_stmt* insert, sqlite3_stmt* insert_triangles, const ViewRow& row) const {
    Bind(insert, 1, row.view_id);
    Bind(insert, 2, row.user_id);
    BindBlob(insert, 3, row.minutiae);
    Run(insert);
    if (insert_triangles == nullptr || row.triangles.empty()) return;
    Bind(insert_triangles, 1, row.view_id);
    Bind(insert_triangles, 2, static_cast<std::int64_t>(ViewBlobMinutiaeDigest(row.minutiae)));
    BindBlob(insert_triangles, 3, row.triangles);
    Run(insert_triangles);
  }

  // The single integer a query gives, if it gives one.
  std::optional<std::int64_t> Integer(const char* query) const {
    const Statement statement = Prepare(query);
    if (Step(statement.get()) != SQLITE_ROW || sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER) {
      return std::nullopt;
    }
    return sqlite3_column_int64(statement.get(), 0);
  }

 private:
  sqlite3* db_;
  const std::string& path_;
  Purpose purpose_;
};

// Opens an existing file of ours for reading and writing with the settings every
// connection of the engine uses.
SqliteHandle OpenConnection(const std::string& path, Purpose purpose) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle db(raw);
  if (code != SQLITE_OK) throw FailureOf(purpose, path, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code));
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

// fsync of a file or folder; failures are reported as failures to write `path`.
void Sync(const std::string& target, int open_flags, const std::string& path) {
  const base::UniqueFd fd(::open(target.c_str(), open_flags | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) throw base::Error(WriteError(path, ErrnoText(errno)));
}

// Makes a rename or a new name in the folder durable.
void SyncDirectoryOf(const std::string& path) {
  Sync(base::FolderOf(path), O_RDONLY | O_DIRECTORY, path);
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
HeaderVerdict CheckHeader(const std::string& path, Purpose purpose) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw FailureOf(purpose, path, ErrnoText(errno));
  unsigned char header[100];
  const std::optional<std::size_t> have = base::ReadFully(fd.get(), reinterpret_cast<char*>(header), sizeof header);
  if (!have) throw FailureOf(purpose, path, ErrnoText(errno));
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  const bool ours = *have == sizeof header && std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
                    header[18] == 1 && header[19] == 1 &&  // rollback journal, never WAL
                    BigEndian32(header + 68) == kApplicationId;
  return ours ? HeaderVerdict::kOurs : HeaderVerdict::kNotOurs;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

DatabaseFile::DatabaseFile(std::string path, SqliteHandle db) : path_(std::move(path)), db_(std::move(db)) {
  RememberIdentity();
}

DatabaseFile::~DatabaseFile() = default;

void DatabaseFile::RememberIdentity() { identity_ = base::IdentityOf(path_); }

bool DatabaseFile::StillDescribes(const std::string& path) const {
  return path == path_ && identity_ && base::IdentityOf(path) == identity_;
}

namespace {

// What a file holds of its views' triangles.
struct TrianglesKept {
  bool table = false;    // it has the table
  bool current = false;  // under today's derivation version
};

// The rows of a file's triangles table, in view ID order, when it keeps them under
// today's version; they are matched with the views once both are read.
struct TriangleRow {
  std::uint32_t view_id;
  std::uint64_t minutiae_digest;
  std::string_view triangles;  // in `bytes` of its TriangleRows
};
struct TriangleRows {
  TrianglesKept kept;
  std::vector<TriangleRow> rows;
  base::ByteArena bytes;
};

// They are derived data, checked again before use: a row that is not as written is
// passed over, not a damaged file. Stops early (with what it has) once `stop` is set.
TriangleRows ReadTriangleRows(const Sql& sql, const std::atomic<bool>& stop) {
  TriangleRows read;
  // A table of that name but of other columns is no table of ours: the file is read
  // as one without triangles (and never changed through it).
  const Statement rows = sql.Integer(kHasTriangles).value_or(0) > 0 ? sql.PrepareIfFits(kSelectTriangles) : Statement();
  read.kept.table = rows != nullptr;
  if (!read.kept.table) return read;
  read.kept.current = sql.Integer(kSelectTrianglesVersion) == kTriangleDerivationVersion;
  if (!read.kept.current) return read;
  while (!stop.load(std::memory_order_relaxed) && sql.Step(rows.get()) == SQLITE_ROW) {
    const std::int64_t view_id = sqlite3_column_int64(rows.get(), 0);
    if (view_id < 0 || view_id > kMaxViewId || sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_type(rows.get(), 2) != SQLITE_BLOB) {
      continue;
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 2));
    read.rows.push_back(
        TriangleRow{static_cast<std::uint32_t>(view_id), static_cast<std::uint64_t>(sqlite3_column_int64(rows.get(), 1)),
                    read.bytes.Copy({bytes, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2))})});
  }
  return read;
}

// Gives each view the triangles of its row, where they were saved with the view's own
// minutiae.
void AttachTriangles(const std::vector<TriangleRow>& rows, std::vector<StoredView>& views) {
  auto view = views.begin();  // both in view ID order
  for (const TriangleRow& row : rows) {
    while (view != views.end() && view->view_id < row.view_id) ++view;
    if (view == views.end()) break;
    if (view->view_id == row.view_id && row.minutiae_digest == view->minutiae_digest) {
      view->triangles = row.triangles;
    }
  }
}

// Reads every view; throws UnreadableContent for anything that is not a complete,
// consistent database of ours.
// The views go into `loaded`, their bytes into its arenas.
void ReadAllViews(const Sql& sql, const std::string& path, std::int64_t& view_count, TrianglesKept& triangles,
                  DatabaseFile::Loaded& loaded) {
  {
    const Statement version = sql.Prepare("PRAGMA user_version");
    if (sql.Step(version.get()) != SQLITE_ROW) throw UnreadableContent("no user_version");
    const std::int64_t format = sqlite3_column_int64(version.get(), 0);
    if (format != kFormatVersion) {
      throw UnreadableContent("format version " + std::to_string(format));
    }
  }
  sql.Exec("BEGIN");
  const std::optional<std::int64_t> count = sql.Integer(kSelectViewCount);
  if (!count) throw UnreadableContent("no view count");
  view_count = *count;
  // The triangles are read on a connection of their own, beside the views: reading is
  // a third of a large load, and the two tables take about as long. This connection's
  // read transaction, open since the count, keeps every writer out until both are
  // read, so the other reads the same state of the file.
  std::atomic<bool> stop_triangles{false};
  std::future<TriangleRows> triangle_rows = std::async(std::launch::async, [&path, &stop_triangles] {
    SqliteHandle db = OpenConnection(path, Purpose::kLoad);
    const Sql triangles_sql(db.get(), path, Purpose::kLoad);
    triangles_sql.Exec("BEGIN");
    TriangleRows read = ReadTriangleRows(triangles_sql, stop_triangles);
    triangles_sql.Exec("COMMIT");
    return read;
  });
  // A failure below leaves the triangles unwanted.
  struct StopOnFailure {
    std::atomic<bool>& stop;
    int exceptions_before = std::uncaught_exceptions();
    ~StopOnFailure() {
      if (std::uncaught_exceptions() > exceptions_before) stop.store(true, std::memory_order_relaxed);
    }
  } stop_on_failure{stop_triangles};

  std::vector<StoredView>& views = loaded.views;
  if (view_count > 0 && view_count < (std::int64_t{1} << 32)) {
    views.reserve(static_cast<std::size_t>(view_count));
  }
  const Statement rows = sql.Prepare(kSelectViews);
  while (sql.Step(rows.get()) == SQLITE_ROW) {
    const std::int64_t view_id = sqlite3_column_int64(rows.get(), 0);
    const std::int64_t user_id = sqlite3_column_int64(rows.get(), 1);
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_type(rows.get(), 2) != SQLITE_BLOB || view_id < 0 ||
        view_id > kMaxViewId || user_id < INT32_MIN || user_id > INT32_MAX || user_id == -1) {
      throw UnreadableContent("bad view row " + std::to_string(view_id));
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 2));
    const std::string_view blob(bytes, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2)));
    if (!IsViewBlob(blob)) throw UnreadableContent("bad minutiae of view " + std::to_string(view_id));
    views.push_back(StoredView{static_cast<std::uint32_t>(view_id), static_cast<std::int32_t>(user_id),
                               loaded.minutiae_bytes.Copy(blob), ViewBlobMinutiaeDigest(blob), {}});
  }
  if (static_cast<std::int64_t>(views.size()) != view_count) {
    throw UnreadableContent("view count does not match the rows");
  }
  TriangleRows read;
  try {
    read = triangle_rows.get();
  } catch (const base::Error&) {
    // The other connection could not read (another process's writer waiting for this
    // one's lock turns new readers away): this one reads them as well.
    const std::atomic<bool> never{false};
    read = ReadTriangleRows(sql, never);
  }
  AttachTriangles(read.rows, views);
  loaded.triangle_bytes = std::move(read.bytes);
  triangles = read.kept;
  sql.Exec("COMMIT");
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
    if (CheckHeader(path, Purpose::kLoad) != HeaderVerdict::kOurs) {
      throw UnreadableContent("not a database of ours");
    }
    SqliteHandle db = OpenConnection(path, Purpose::kLoad);
    const Sql sql(db.get(), path, Purpose::kLoad);
    std::int64_t view_count = 0;
    TrianglesKept triangles;
    ReadAllViews(sql, path, view_count, triangles, result);
    result.status = LoadStatus::kLoaded;
    result.file.reset(new DatabaseFile(path, std::move(db)));
    result.file->view_count_ = view_count;
    result.file->has_triangles_ = triangles.table;
    result.file->triangles_current_ = triangles.current;
  } catch (const UnreadableContent&) {
    result.views.clear();
    result.status = LoadStatus::kMovedAside;
    result.moved_aside_to = MoveAside(path);
  }
  return result;
}

namespace {

// Asks the kernel to start writing a file's dirty pages out while more are being
// written, so that the commit's fsync finds most of them on their way already: a save
// of 100,000 views dirties some 200 MB, which a commit's fsync otherwise writes all at
// once (about a tenth of a journal rebuild). Advice only, errors ignored: the fsync
// stays what makes the save durable.
class WriteBehind {
 public:
  explicit WriteBehind(std::string path) : path_(std::move(path)) {}
  void Start() {
    if (!fd_.valid()) fd_ = base::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.valid()) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// Writes rows through `write`. Given triangles_of, a batch of rows at a time, each
// batch's triangles asked for together (the engine packs them on all cores), and the
// next batch's packed on other threads while this one is written: writing (SQLite, one
// thread) and packing take about as long. Memory holds two batches; after each whole
// batch the file's new pages are sent on their way (WriteBehind). Without it, each row
// as it comes, with its own triangles.
class RowWriter {
 public:
  RowWriter(const TrianglesOfViews& triangles_of, std::function<void(const ViewRow&)> write, std::string file)
      : triangles_of_(triangles_of), write_(std::move(write)), behind_(std::move(file)) {}

  // The row's blobs need not outlive the call.
  void Add(const ViewRow& row) {
    if (!triangles_of_) {
      write_(row);
      return;
    }
    filling_.ids.push_back(row.view_id);
    filling_.users.push_back(row.user_id);
    filling_.minutiae.emplace_back(row.minutiae);
    if (filling_.ids.size() == kBatch) StartFilled();
  }

  // Writes what is left.
  void Finish() {
    if (!triangles_of_) return;
    if (!filling_.ids.empty()) StartFilled();
    if (!started_.ids.empty()) Write(started_, started_triangles_.get());
  }

 private:
  static constexpr std::size_t kBatch = 4096;
  struct Batch {
    std::vector<std::uint32_t> ids;
    std::vector<std::int32_t> users;
    std::vector<std::string> minutiae;
  };

  // Asks for the filled batch's triangles and writes the batch started before while
  // they are packed; the filled batch takes its place. One packing runs at a time. The
  // first batch's triangles are packed when first asked for, on this thread (a save of
  // one enrolment starts no thread).
  void StartFilled() {
    Batch next = std::move(filling_);
    filling_ = Batch{};
    const bool first = started_.ids.empty();
    std::vector<std::optional<std::string>> started_triangles;
    if (!first) started_triangles = started_triangles_.get();
    // The batch's IDs stay where they are while it moves: the vector keeps its buffer.
    std::future<std::vector<std::optional<std::string>>> triangles =
        std::async(first ? std::launch::deferred : std::launch::async, triangles_of_,
                   std::span<const std::uint32_t>(next.ids));
    if (!first) {
      Write(started_, std::move(started_triangles));
      behind_.Start();
    }
    started_ = std::move(next);
    started_triangles_ = std::move(triangles);
  }

  void Write(Batch& batch, std::vector<std::optional<std::string>> triangles) {
    triangles.resize(batch.ids.size());
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
      write_(ViewRow{batch.ids[i], batch.users[i], batch.minutiae[i],
                     triangles[i] ? std::string_view(*triangles[i]) : std::string_view()});
    }
    batch = Batch{};
  }

  const TrianglesOfViews& triangles_of_;
  const std::function<void(const ViewRow&)> write_;
  WriteBehind behind_;
  Batch filling_;
  Batch started_;  // its triangles asked for
  // Last, so that it goes first: a packing still running reads started_'s IDs.
  std::future<std::vector<std::optional<std::string>>> started_triangles_;
};

}  // namespace

std::unique_ptr<DatabaseFile> DatabaseFile::WriteComplete(const std::string& path, const WritePlan& plan) {
  if (Exists(path)) {
    if (CheckHeader(path, Purpose::kSave) != HeaderVerdict::kOurs) {
      throw NotOurs(WriteError(path, "o arquivo existente n\xE3o \xE9 uma base de dados deste sistema"));
    }
    // Let SQLite settle a transaction a crash left in the old file (rolling its
    // journal back); the journal is then inert, and must go before the new file
    // takes the name, so that it is never paired with it.
    {
      SqliteHandle old = OpenConnection(path, Purpose::kSave);
      Sql(old.get(), path, Purpose::kSave).Exec("SELECT count(*) FROM sqlite_schema");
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
  if (!base::UniqueFd(::open(saving.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid()) {
    throw base::Error(WriteError(saving, ErrnoText(errno)));
  }
  std::int64_t view_count = 0;
  try {
    SqliteHandle db = OpenConnection(saving, Purpose::kSave);
    const Sql sql(db.get(), saving, Purpose::kSave);
    // The whole file is new: nothing to roll back to, so no journal is needed.
    sql.Exec("PRAGMA journal_mode=OFF");
    sql.Exec("BEGIN");
    sql.Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
    sql.Exec(("PRAGMA user_version=" + std::to_string(kFormatVersion)).c_str());
    sql.Exec(kCreateTables);
    {
      const Statement version = sql.Prepare(kInsertTrianglesVersion);
      sql.Bind(version.get(), 1, kTriangleDerivationVersion);
      sql.Run(version.get());
    }
    const Statement insert = sql.Prepare(kInsertView);
    const Statement insert_triangles = sql.Prepare(kInsertTriangles);
    const auto write = [&](const ViewRow& row) {
      sql.InsertView(insert.get(), insert_triangles.get(), row);
      ++view_count;
    };
    RowWriter rows(plan.triangles_of, write, saving);
    if (plan.copy_from != nullptr && plan.expected_copies > 0) {
      std::size_t copies = 0;
      plan.copy_from->ForEachRow([&](const ViewRow& row) {
        if (!plan.keep(row)) return;
        rows.Add(row);
        ++copies;
      });
      if (copies != plan.expected_copies) {
        throw base::Error(WriteError(path, "a base de dados anterior n\xE3o tem mais todas as vistas"));
      }
    }
    for (const ViewRow& row : plan.rows) rows.Add(row);
    rows.Finish();
    sql.CommitWithViewCount(kInsertViewCount, view_count);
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

  std::unique_ptr<DatabaseFile> file(new DatabaseFile(path, OpenConnection(path, Purpose::kSave)));
  file->view_count_ = view_count;
  file->has_triangles_ = file->triangles_current_ = true;
  return file;
}

void DatabaseFile::ForEachRow(const std::function<void(const ViewRow&)>& visit) const {
  const Sql sql(db_.get(), path_, Purpose::kSave);
  const Statement rows = sql.Prepare(kSelectViews);
  while (sql.Step(rows.get()) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows.get(), 2));
    visit(ViewRow{static_cast<std::uint32_t>(sqlite3_column_int64(rows.get(), 0)),
                  static_cast<std::int32_t>(sqlite3_column_int64(rows.get(), 1)),
                  std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 2)))});
  }
}

std::optional<std::string> DatabaseFile::ReadView(std::uint32_t view_id) const {
  const Sql sql(db_.get(), path_, Purpose::kLoad);
  const Statement row = sql.Prepare("SELECT minutiae FROM views WHERE view_id = ?");
  sql.Bind(row.get(), 1, view_id);
  if (sql.Step(row.get()) != SQLITE_ROW) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row.get(), 0));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row.get(), 0)));
}

void DatabaseFile::ApplyChanges(const DatabaseChanges& changes) {
  sqlite3* const db = db_.get();
  const Sql sql(db, path_, Purpose::kSave);
  const std::int64_t changes_before = sqlite3_total_changes64(db);
  std::int64_t view_count = view_count_;
  try {
    sql.Exec("BEGIN IMMEDIATE");
    if (changes.remove_all) {
      sql.Exec("DELETE FROM views");
      if (has_triangles_) sql.Exec("DELETE FROM triangles");
      view_count = 0;
    }
    if (!changes.removed.empty()) {
      const Statement remove = sql.Prepare("DELETE FROM views WHERE view_id = ?");
      const Statement remove_triangles =
          has_triangles_ ? sql.Prepare("DELETE FROM triangles WHERE view_id = ?") : Statement();
      for (const std::uint32_t view_id : changes.removed) {
        sql.Bind(remove.get(), 1, view_id);
        sql.Run(remove.get());
        view_count -= sqlite3_changes64(db);
        if (remove_triangles) {
          sql.Bind(remove_triangles.get(), 1, view_id);
          sql.Run(remove_triangles.get());
        }
      }
    }
    if (!changes.added.empty()) {
      const Statement insert = sql.Prepare(kInsertView);
      const Statement insert_triangles = triangles_current_ ? sql.Prepare(kInsertTriangles) : Statement();
      RowWriter rows(changes.triangles_of, [&](const ViewRow& view) {
        sql.InsertView(insert.get(), insert_triangles.get(), view);
        ++view_count;
      }, path_);
      for (const ViewRow& view : changes.added) rows.Add(view);
      rows.Finish();
    }
    sql.CommitWithViewCount(kUpdateViewCount, view_count);
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  view_count_ = view_count;
  last_rows_changed_ = sqlite3_total_changes64(db) - changes_before;
  RememberIdentity();
}

}  // namespace engine
