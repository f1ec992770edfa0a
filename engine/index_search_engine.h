#pragma once
// The engine behind CreateIndexSearch, for callers that need more than the eight
// members: the ErrorCode values by name, and figures for tests and benchmarks.
// See docs/engine.md.
//
// Thread-safety: every member may be called from any thread. Calls are serialised by
// one internal mutex (the store serialises them as well; ErrorCode and UserID report
// the call that came last, so interleaving callers must hold a lock of their own
// around a call and its reads). Searches use the gallery's worker threads inside.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "engine/gallery.h"
#include "engine/index_search.h"

namespace engine {

// Values of ErrorCode(). Each call sets it; only 0 means success.
enum class IndexSearchCode : std::int32_t {
  kOk = 0,
  kNoMatch = 1,            // IdentifyUser: no enrolled user reaches the level's threshold
  kInvalidFir = 2,         // the FIR text is no valid finger minutiae record with minutiae
  kInvalidUserId = 3,      // AddFIR: -1 is no user ID
  kUnknownUserId = 4,      // RemoveData: nothing is enrolled under the ID
  kDatabaseMovedAside = 5, // LoadDBFromFile: the file was no readable database; renamed aside
  kSaveFailed = 6,         // SaveDBToFile: the file could not be written; it keeps its former content
  kSaveRefused = 7,        // SaveDBToFile: the path holds a file the engine must not replace
  kIndexFull = 8,          // AddFIR: the engine's view numbers are used up
  kTooFewMinutiae = 9,     // AddFIR: every view has fewer than kLeastMinutiaeToEnrol minutiae
};

// A record is enrolled only when some view has at least this many minutiae: with
// fewer, another impression reaches the default level only when about half of the
// minutiae or more pair up (the matcher's calibration, docs/security-levels.md), where
// genuine pairs typically pair two in five, so the user could hardly be found again.
// See docs/engine.md, "Small and identical records".
constexpr std::size_t kLeastMinutiaeToEnrol = 10;

// Identification: a query view whose minutiae equal an enrolled view's (the same
// values in the stored form, compared by a 64-bit hash) is that view, whatever the
// score and the level: an enrolled text always finds its own user again. Among
// several such views the earliest enrolled wins.

class IndexSearchEngine final : public IndexSearch {
 public:
  IndexSearchEngine();
  // With other gallery settings, for example a smaller memory budget for the kept
  // templates (GalleryOptions::prepared_bytes).
  explicit IndexSearchEngine(const GalleryOptions& options);
  ~IndexSearchEngine() override;
  IndexSearchEngine(const IndexSearchEngine&) = delete;
  IndexSearchEngine& operator=(const IndexSearchEngine&) = delete;

  void LoadDBFromFile(const std::string& path) override;
  void SaveDBToFile(const std::string& path) override;
  void ClearDB() override;
  void IdentifyUser(const std::u16string& fir, std::int32_t security_level) override;
  void AddFIR(const std::u16string& fir, std::int32_t user_id) override;
  void RemoveData(std::int32_t user_id, std::int32_t reserved1, std::int32_t reserved2) override;
  std::int32_t ErrorCode() const override;
  std::int32_t UserID() const override;
  bool HoldsUser(std::int32_t user_id) const override;
  std::string MovedAsideTo() const override { return moved_aside_to(); }

  IndexSearchCode code() const { return static_cast<IndexSearchCode>(ErrorCode()); }

  std::size_t user_count() const;
  std::size_t view_count() const;

  struct SaveFigures {
    bool complete = false;         // the whole file was written anew
    std::int64_t rows_changed = 0; // rows changed in place (when not complete)
  };
  // What the last successful SaveDBToFile did.
  SaveFigures last_save() const;

  struct LoadFigures {
    std::size_t views = 0;              // views the file held
    std::size_t triangles_derived = 0;  // of which the triangles were derived, not read
  };
  // What the last LoadDBFromFile did.
  LoadFigures last_load() const;

  // Where the last LoadDBFromFile moved an unreadable file (empty when it did not).
  std::string moved_aside_to() const;

  // Heap memory held for the enrolled views.
  struct MemoryFigures {
    std::size_t gallery_bytes = 0;  // the gallery's search structures
    std::size_t template_bytes = 0;  // of which the matcher's kept templates
    std::size_t record_bytes = 0;   // the engine's own records: stored minutiae, ID maps
  };
  MemoryFigures MemoryBytes() const;

 private:
  struct State;
  mutable base::Mutex mutex_;
  std::unique_ptr<State> state_ FP_PT_GUARDED_BY(mutex_);
};

}  // namespace engine
