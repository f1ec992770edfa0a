#pragma once
// The engine's database file (Digital.FDB): one SQLite file holding the raw minutiae
// of every enrolled view, so that a matcher upgrade needs no re-enrolment, and beside
// them each view's search triangles under the version of their derivation, so that a
// load need not derive them again (a load derives whatever is missing, stale or not
// the view's own). The format is documented in docs/database-format.md.
//
// Crash safety: every change reaches the file in one SQLite transaction (rollback
// journal kept between saves, synchronous=FULL), and a complete write goes to a file
// beside the target that is renamed over it; a kill or power loss at any moment
// leaves the old or the new content. Files are created readable and writable by
// their owner only (SQLite gives the journal the database file's mode).
//
// Not thread-safe: one call at a time per object (IndexSearch serialises its callers).
// Failures are base::Error exceptions; the file on disk then keeps its former content.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_arena.h"
#include "base/error.h"
#include "base/posix_file.h"
#include "engine/finger_record.h"
#include "engine/view_blob.h"

struct sqlite3;

namespace engine {

// An open SQLite connection, closed when its handle goes.
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// View IDs run from 0 to kMaxViewId.
inline constexpr std::uint32_t kMaxViewId = 0xFFFFFFFE;

// A view as read from the file; its bytes are held by the Loaded it came in.
struct StoredView {
  std::uint32_t view_id = 0;
  std::int32_t user_id = 0;
  std::string_view minutiae;  // EncodeViewBlob
  std::uint64_t minutiae_digest = 0;  // ViewBlobMinutiaeDigest(minutiae)
  // Gallery::TrianglesBlob as saved with this very minutiae blob under today's
  // derivation version; empty when the file has none such.
  std::string_view triangles;
};

// A view to be written; the blob belongs to the caller.
struct ViewRow {
  std::uint32_t view_id = 0;
  std::int32_t user_id = 0;
  std::string_view minutiae;  // EncodeViewBlob
  std::string_view triangles = {};  // Gallery::TrianglesBlob; empty: none to keep
};

// The triangles of views by their IDs (Gallery::TrianglesBlobs): nothing for a view
// whose triangles are not kept.
using TrianglesOfViews = std::function<std::vector<std::optional<std::string>>(std::span<const std::uint32_t>)>;

// What changed in the index since the file was last written or read.
struct DatabaseChanges {
  bool remove_all = false;             // applied first
  std::vector<std::uint32_t> removed;  // view IDs the file holds
  std::vector<ViewRow> added;          // views the file does not hold yet
  // When given, the added views' triangles are what it gives (the rows' own are not
  // read), asked a batch of rows at a time.
  TrianglesOfViews triangles_of = {};
};

class DatabaseFile {
 public:
  enum class LoadStatus {
    kLoaded,
    kMissing,     // no file at the path: an empty index
    kMovedAside,  // not a readable database of ours: renamed to moved_aside_to
  };
  struct Loaded {
    LoadStatus status = LoadStatus::kMissing;
    std::vector<StoredView> views;           // in view ID order
    // The views' bytes: a million views' triangles are 1.4 GB, which the reader may
    // free as soon as it has taken them (Clear).
    base::ByteArena minutiae_bytes;
    base::ByteArena triangle_bytes;
    std::string moved_aside_to;              // kMovedAside only
    std::unique_ptr<DatabaseFile> file;      // kLoaded only: open for ApplyChanges
  };

  // Reads the whole database at `path`. A file that exists but does not hold a
  // database of ours that can be read in full (foreign or damaged content, another
  // schema, a newer format) is never replaced: it is renamed, with its journal, to
  // "<path>.unreadable-<UTC yyyymmdd-hhmmss>[-n]" and the result is an empty index.
  // Throws base::Error, leaving the file untouched, when the file cannot be examined
  // at all (permissions, I/O error, lock) or cannot be renamed aside.
  static Loaded Load(const std::string& path);

  // What a complete write puts in the new file: those rows of `copy_from` (a file
  // this engine read or wrote) for which keep() is true, which must be exactly
  // `expected_copies` of them, then `rows`. Without `copy_from`, `rows` alone. When
  // triangles_of is given, every row's triangles are what it gives (asked a batch of
  // rows at a time); without it, `rows` keep their own and copied rows get none.
  struct WritePlan {
    std::span<const ViewRow> rows = {};
    const DatabaseFile* copy_from = nullptr;
    std::function<bool(const ViewRow&)> keep = {};
    std::size_t expected_copies = 0;
    TrianglesOfViews triangles_of = {};
  };
  // Writes a complete database at `path` as `plan` says, atomically: into
  // "<path>.saving", then renamed over the target. Refuses (throws NotOurs, nothing
  // written) to replace an existing file that is not a database of ours. The result
  // is open on the new file for ApplyChanges.
  class NotOurs : public base::Error {
   public:
    using base::Error::Error;
  };
  static std::unique_ptr<DatabaseFile> WriteComplete(const std::string& path, const WritePlan& plan);

  // Whether the file at `path` is, as far as can be seen from outside, exactly what
  // this object last read or wrote (same path text, same inode, size and time), so
  // that applying only the changes keeps it equal to the index.
  bool StillDescribes(const std::string& path) const;

  // The stored blob of one view as the file holds it; nothing when it holds no such
  // view. Throws base::Error when the file cannot be read.
  std::optional<std::string> ReadView(std::uint32_t view_id) const;

  // Applies the changes in one transaction; on failure nothing is applied. The added
  // views' triangles are kept when the file keeps today's version of them.
  void ApplyChanges(const DatabaseChanges& changes);

  // Whether the file keeps its views' triangles under today's derivation version.
  bool keeps_current_triangles() const { return triangles_current_; }

  // Rows the last ApplyChanges inserted, updated or deleted (the view rows and the
  // view count), for the incremental-save tests and benchmarks.
  std::int64_t last_rows_changed() const { return last_rows_changed_; }

  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

 private:
  DatabaseFile(std::string path, SqliteHandle db);
  void RememberIdentity();
  // Every row as the file holds it now, in view ID order.
  void ForEachRow(const std::function<void(const ViewRow&)>& visit) const;

  std::string path_;
  SqliteHandle db_;
  std::optional<base::FileIdentity> identity_;  // nothing: the next save writes all
  std::int64_t view_count_ = 0;
  std::int64_t last_rows_changed_ = 0;
  // Whether the file has a table of triangles, and whether it holds today's version
  // (only then are new views' triangles added to it; removals always leave it).
  bool has_triangles_ = false;
  bool triangles_current_ = false;
};

}  // namespace engine
