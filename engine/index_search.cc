#include "engine/index_search.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "engine/container_bytes.h"
#include "engine/database_file.h"
#include "engine/fir_text.h"
#include "engine/gallery.h"
#include "engine/index_search_engine.h"
#include "engine/security_level.h"

namespace engine {

namespace {

std::uint64_t MinutiaeHash(std::string_view blob) { return ViewBlobMinutiaeDigest(blob); }

bool HasMinutiae(const FingerView& view) { return !view.minutiae.empty(); }

bool IdentifiableView(const FingerView& view) { return view.minutiae.size() >= kLeastMinutiaeToEnrol; }

}  // namespace

// Per view the engine keeps only what it needs besides the gallery: the user, a hash
// of the minutiae (to recognise a template the user holds already) and whether the
// database file holds it. The stored minutiae stay in memory only until a save has
// written them; a complete write takes the others from the file last read or written.
struct IndexSearchEngine::State {
  static constexpr Gallery::ViewId kNoView = kMaxViewId + 1;

  explicit State(const GalleryOptions& options) : gallery(options), keep_triangles(options.keep_triangles) {}

  struct View {
    std::int32_t user_id = 0;
    Gallery::ViewId next_of_user = kNoView;  // the user's views form a chain
    bool in_file = false;                    // `file` holds it
    std::uint64_t minutiae_hash = 0;
  };

  Gallery gallery;
  const bool keep_triangles;  // the gallery keeps them, so files can keep them too
  // Open-addressed and B-tree maps, about 76 bytes per view after a load: node-based
  // maps took three allocations and 106 bytes per view.
  absl::flat_hash_map<Gallery::ViewId, View> views;
  // The views by their minutiae hash, so a query finds an identical enrolled view
  // without walking every view.
  absl::btree_multimap<std::uint64_t, Gallery::ViewId> views_by_hash;
  absl::flat_hash_map<std::int32_t, Gallery::ViewId> users;  // first view of the chain
  std::uint64_t next_view_id = 0;

  // The file the index was last read from or written to, and what changed since.
  std::unique_ptr<DatabaseFile> file;
  bool clear_file = false;
  std::unordered_map<Gallery::ViewId, std::string> unsaved;  // blobs `file` lacks
  std::vector<Gallery::ViewId> removed;                       // still in `file`
  // The file lacks triangles (or today's version of them) that the gallery keeps: the
  // next save writes it whole, so that the next load need not derive them.
  bool triangles_behind = false;

  // Paths whose file could not be read: the index does not reflect them, so they
  // must not be written over until a later load of them succeeds.
  std::unordered_set<std::string> unread_paths;

  IndexSearchCode code = IndexSearchCode::kOk;
  std::int32_t found_user = -1;
  SaveFigures last_save;
  LoadFigures last_load;
  std::string moved_aside_to;

  void Reset() {
    gallery.Clear();
    views.clear();
    views_by_hash.clear();
    users.clear();
    next_view_id = 0;
    file.reset();
    clear_file = false;
    unsaved.clear();
    removed.clear();
    triangles_behind = false;
  }

  template <typename Visit>
  void ForEachViewOf(std::int32_t user, Visit visit) const {
    const auto first = users.find(user);
    if (first == users.end()) return;
    for (Gallery::ViewId id = first->second; id != kNoView; id = views.at(id).next_of_user) {
      visit(id, views.at(id));
    }
  }

  // Enrols one view from its stored form.
  void Enrol(Gallery::ViewId id, std::int32_t user, std::string blob, bool in_file) {
    // Searched in its stored form, so results are the same before and after a reload.
    gallery.Add(id, Decoded(id, blob));
    const std::uint64_t hash = MinutiaeHash(blob);
    Record(id, user, std::move(blob), hash, in_file);
  }

  static FingerView Decoded(Gallery::ViewId id, std::string_view blob) {
    std::optional<FingerView> view = DecodeViewBlob(blob);
    if (!view) throw base::Error("Vista inv\xE1lida " + std::to_string(id));  // never: blobs are checked
    return std::move(*view);
  }

  // Enrols the views of a file, decoded and indexed on all cores, with the triangles
  // the file keeps for them where the gallery can take those.
  void EnrolFromFile(DatabaseFile::Loaded& loaded) {
    std::vector<StoredView>& stored = loaded.views;
    const bool file_keeps_current_triangles = loaded.file != nullptr && loaded.file->keeps_current_triangles();
    // The triangles' bytes (most of what was read) go before the index's build, the
    // load's peak of memory.
    const std::size_t derived = gallery.AddMany(
        stored.size(),
        [&](std::size_t i) {
          return Gallery::ViewToAdd{stored[i].view_id, Decoded(stored[i].view_id, stored[i].minutiae),
                                    stored[i].triangles};
        },
        [&] {
          for (StoredView& view : stored) view.triangles = {};
          loaded.triangle_bytes.Clear();
        });
    last_load = LoadFigures{stored.size(), derived};
    triangles_behind = keep_triangles && (derived > 0 || !file_keeps_current_triangles);
    views.reserve(stored.size());
    users.reserve(stored.size());
    // The hashes go into their tree in order, each at its end: a few times cheaper
    // than a million inserts at random places.
    std::vector<std::pair<std::uint64_t, Gallery::ViewId>> by_hash;
    by_hash.reserve(stored.size());
    for (StoredView& view : stored) {
      RecordOwnView(view.view_id, view.user_id, view.minutiae_digest, true);
      by_hash.emplace_back(view.minutiae_digest, view.view_id);
    }
    std::sort(by_hash.begin(), by_hash.end());
    for (const auto& [hash, id] : by_hash) views_by_hash.emplace_hint(views_by_hash.end(), hash, id);
  }

  // The engine's own record of a view the gallery holds.
  // `hash` is MinutiaeHash(blob).
  void Record(Gallery::ViewId id, std::int32_t user, std::string blob, std::uint64_t hash, bool in_file) {
    RecordOwnView(id, user, hash, in_file);
    if (!in_file) unsaved.emplace(id, std::move(blob));
    views_by_hash.emplace(hash, id);
  }
  // The same without the blob, when the file holds it, and without the hash's place in
  // views_by_hash.
  void RecordOwnView(Gallery::ViewId id, std::int32_t user, std::uint64_t hash, bool in_file) {
    const auto [first, new_user] = users.try_emplace(user, id);
    views.emplace(id, View{user, new_user ? kNoView : first->second, in_file, hash});
    first->second = id;
    next_view_id = std::max<std::uint64_t>(next_view_id, std::uint64_t{id} + 1);
  }

  void ForgetUser(std::int32_t user) {
    std::vector<Gallery::ViewId> ids;
    ForEachViewOf(user, [&](Gallery::ViewId id, const View&) { ids.push_back(id); });
    for (const Gallery::ViewId id : ids) {
      gallery.Remove(id);
      const View& view = views.at(id);
      if (view.in_file) {
        removed.push_back(id);
      } else {
        unsaved.erase(id);
      }
      const auto [same_hash, end] = views_by_hash.equal_range(view.minutiae_hash);
      for (auto entry = same_hash; entry != end; ++entry) {
        if (entry->second == id) {
          views_by_hash.erase(entry);
          break;
        }
      }
      views.erase(id);
    }
    users.erase(user);
  }

  // The stored form of an enrolled view: kept in memory until a save, then in the file.
  std::optional<std::string> StoredBlob(Gallery::ViewId id) const {
    if (const auto blob = unsaved.find(id); blob != unsaved.end()) return blob->second;
    if (file == nullptr || !views.at(id).in_file) return std::nullopt;
    try {
      return file->ReadView(id);
    } catch (const base::Error&) {
      return std::nullopt;  // unknown: better a view twice than a finger lost
    }
  }

  // The views the file lacks, in view ID order; their triangles come from
  // TrianglesOf, a batch at a time as the file writes them.
  std::vector<ViewRow> UnsavedRows() const {
    std::vector<ViewRow> rows;
    rows.reserve(unsaved.size());
    for (const auto& [id, blob] : unsaved) rows.push_back(ViewRow{id, views.at(id).user_id, blob});
    std::sort(rows.begin(), rows.end(),
              [](const ViewRow& a, const ViewRow& b) { return a.view_id < b.view_id; });
    return rows;
  }
  TrianglesOfViews TrianglesOf() const {
    return [this](std::span<const std::uint32_t> ids) { return gallery.TrianglesBlobs(ids); };
  }

  void WriteComplete(const std::string& path) {
    // The views the file holds and the index still has, checked row by row, so a
    // file changed behind the engine cannot lend it anything else.
    const auto still_enrolled = [&](const ViewRow& row) {
      const auto view = views.find(row.view_id);
      return view != views.end() && view->second.in_file && view->second.user_id == row.user_id &&
             view->second.minutiae_hash == MinutiaeHash(row.minutiae);
    };
    const std::size_t in_file = views.size() - unsaved.size();
    std::unique_ptr<DatabaseFile> written = DatabaseFile::WriteComplete(path, {.rows = UnsavedRows(),
                                                                               .copy_from = file.get(),
                                                                               .keep = still_enrolled,
                                                                               .expected_copies = in_file,
                                                                               .triangles_of = TrianglesOf()});
    file = std::move(written);
    for (auto& [id, view] : views) view.in_file = true;
    triangles_behind = false;
  }
};

IndexSearchEngine::IndexSearchEngine() : IndexSearchEngine(GalleryOptions{}) {}

IndexSearchEngine::IndexSearchEngine(const GalleryOptions& options) : state_(std::make_unique<State>(options)) {}

IndexSearchEngine::~IndexSearchEngine() = default;

void IndexSearchEngine::LoadDBFromFile(const std::string& path) {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  state.moved_aside_to.clear();
  state.Reset();
  // Until the whole file is in the index, writing the index over it would lose data.
  state.unread_paths.insert(path);
  DatabaseFile::Loaded loaded = DatabaseFile::Load(path);
  try {
    state.EnrolFromFile(loaded);
  } catch (...) {
    state.Reset();
    throw;
  }
  state.file = std::move(loaded.file);
  state.unread_paths.erase(path);
  state.moved_aside_to = loaded.moved_aside_to;
  state.code = loaded.status == DatabaseFile::LoadStatus::kMovedAside
                   ? IndexSearchCode::kDatabaseMovedAside
                   : IndexSearchCode::kOk;
}

void IndexSearchEngine::SaveDBToFile(const std::string& path) {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  if (state.unread_paths.contains(path)) {
    state.code = IndexSearchCode::kSaveRefused;
    return;
  }
  // A failed save keeps every change pending, so the next save writes it.
  try {
    // After a clear every row goes: a new file is cheaper than deleting them all
    // through the journal, and just as safe.
    if (state.file && !state.clear_file && !state.triangles_behind && state.file->StillDescribes(path)) {
      if (state.unsaved.empty() && state.removed.empty()) {
        state.last_save = SaveFigures{false, 0};
        state.code = IndexSearchCode::kOk;
        return;
      }
      state.file->ApplyChanges(DatabaseChanges{false, state.removed, state.UnsavedRows(), state.TrianglesOf()});
      for (const auto& [id, blob] : state.unsaved) state.views.at(id).in_file = true;
      state.last_save = SaveFigures{false, state.file->last_rows_changed()};
    } else {
      state.WriteComplete(path);
      state.last_save = SaveFigures{true, 0};
    }
  } catch (const DatabaseFile::NotOurs&) {
    state.code = IndexSearchCode::kSaveRefused;
    return;
  } catch (const base::Error&) {
    // Not an exception: the store does not examine a save's outcome, and an
    // enrolment that is already in the index and the journal must not fail now.
    state.code = IndexSearchCode::kSaveFailed;
    return;
  }
  state.clear_file = false;
  state.unsaved.clear();
  state.removed.clear();
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::ClearDB() {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  state.gallery.Clear();
  state.views.clear();
  state.views_by_hash.clear();
  state.users.clear();
  state.unsaved.clear();
  state.removed.clear();
  state.clear_file = state.file != nullptr;
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::IdentifyUser(const std::u16string& fir, std::int32_t security_level) {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  const std::optional<FingerRecord> record = DecodeFirText(fir);
  if (!record) {
    state.code = IndexSearchCode::kInvalidFir;
    return;
  }
  if (std::none_of(record->views.begin(), record->views.end(), HasMinutiae)) {
    state.code = IndexSearchCode::kInvalidFir;  // nothing to match
    return;
  }
  // A view identical to an enrolled one is that one (index_search_engine.h).
  std::optional<Gallery::ViewId> identical;
  for (const FingerView& view : record->views) {
    if (!HasMinutiae(view)) continue;
    // Equal hashes only point at a candidate: the minutiae themselves decide.
    const std::string blob = EncodeViewBlob(view);
    const auto [same_hash, end] = state.views_by_hash.equal_range(MinutiaeHash(blob));
    for (auto entry = same_hash; entry != end; ++entry) {
      if (identical && entry->second >= *identical) continue;
      const std::optional<std::string> stored = state.StoredBlob(entry->second);
      if (stored && ViewBlobMinutiae(*stored) == ViewBlobMinutiae(blob)) identical = entry->second;
    }
  }
  if (identical) {
    state.found_user = state.views.at(*identical).user_id;
    state.code = IndexSearchCode::kOk;
    return;
  }
  const float threshold = ThresholdForLevel(security_level);
  std::optional<Gallery::Hit> best;
  for (const FingerView& view : record->views) {
    // A view too poor to enrol is too poor to search with: another impression of it
    // seldom reaches a level, and the chance model is least measured at so few
    // minutiae (docs/engine.md).
    if (!IdentifiableView(view)) continue;
    // Once one view has matched, the others need only beat it, and are not searched
    // deeper than the first look: the user is found.
    const float needed = best ? std::max(threshold, best->score) : threshold;
    const std::optional<Gallery::Hit> hit = state.gallery.Search(
        view, needed, best ? Gallery::Depth::kFirstLookOnly : Gallery::Depth::kDeeperWhenNone);
    if (hit && (!best || hit->score > best->score)) best = hit;
  }
  if (!best) {
    state.code = IndexSearchCode::kNoMatch;
    return;
  }
  state.found_user = state.views.at(best->id).user_id;
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::AddFIR(const std::u16string& fir, std::int32_t user_id) {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  if (user_id == -1) {
    state.code = IndexSearchCode::kInvalidUserId;
    return;
  }
  const std::optional<FingerRecord> record = DecodeFirText(fir);
  if (!record) {
    state.code = IndexSearchCode::kInvalidFir;
    return;
  }
  // The views this record adds: a template the user holds already (the same
  // minutiae) is not added twice, so replaying a journal again changes nothing.
  // Equal hashes only point at a candidate: the minutiae themselves decide.
  std::vector<std::string> blobs;
  const auto held_already = [&](const std::string& blob) {
    const std::uint64_t hash = MinutiaeHash(blob);
    bool held = false;
    state.ForEachViewOf(user_id, [&](Gallery::ViewId id, const State::View& view) {
      if (held || view.minutiae_hash != hash) return;
      const std::optional<std::string> stored = state.StoredBlob(id);
      held = stored && ViewBlobMinutiae(*stored) == ViewBlobMinutiae(blob);
    });
    for (const std::string& other : blobs) {
      held = held || ViewBlobMinutiae(other) == ViewBlobMinutiae(blob);
    }
    return held;
  };
  bool any_minutiae = false;
  for (const FingerView& view : record->views) {
    if (!HasMinutiae(view)) continue;
    any_minutiae = true;
    std::string blob = EncodeViewBlob(view);
    if (held_already(blob)) continue;
    blobs.push_back(std::move(blob));
  }
  if (!any_minutiae) {
    state.code = IndexSearchCode::kInvalidFir;  // nothing to enrol
    return;
  }
  if (std::none_of(record->views.begin(), record->views.end(), IdentifiableView)) {
    state.code = IndexSearchCode::kTooFewMinutiae;  // nobody could be found with it
    return;
  }
  if (state.next_view_id + blobs.size() > std::uint64_t{kMaxViewId} + 1) {
    state.code = IndexSearchCode::kIndexFull;
    return;
  }
  for (std::string& blob : blobs) {
    const auto id = static_cast<Gallery::ViewId>(state.next_view_id);
    state.Enrol(id, user_id, std::move(blob), false);
  }
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::RemoveData(std::int32_t user_id, std::int32_t /*reserved1*/,
                                   std::int32_t /*reserved2*/) {
  const base::MutexLock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  if (!state.users.contains(user_id)) {
    state.code = IndexSearchCode::kUnknownUserId;
    return;
  }
  state.ForgetUser(user_id);
  state.code = IndexSearchCode::kOk;
}

std::int32_t IndexSearchEngine::ErrorCode() const {
  const base::MutexLock lock(mutex_);
  return static_cast<std::int32_t>(state_->code);
}

std::int32_t IndexSearchEngine::UserID() const {
  const base::MutexLock lock(mutex_);
  return state_->found_user;
}

std::size_t IndexSearchEngine::user_count() const {
  const base::MutexLock lock(mutex_);
  return state_->users.size();
}

std::size_t IndexSearchEngine::view_count() const {
  const base::MutexLock lock(mutex_);
  return state_->views.size();
}

IndexSearchEngine::LoadFigures IndexSearchEngine::last_load() const {
  const base::MutexLock lock(mutex_);
  return state_->last_load;
}

IndexSearchEngine::SaveFigures IndexSearchEngine::last_save() const {
  const base::MutexLock lock(mutex_);
  return state_->last_save;
}

bool IndexSearchEngine::HoldsUser(std::int32_t user_id) const {
  const std::scoped_lock lock(mutex_);
  return state_->users.contains(user_id);
}

std::string IndexSearchEngine::moved_aside_to() const {
  const base::MutexLock lock(mutex_);
  return state_->moved_aside_to;
}

IndexSearchEngine::MemoryFigures IndexSearchEngine::MemoryBytes() const {
  const base::MutexLock lock(mutex_);
  const State& state = *state_;
  // The blobs waiting for a save sit in hash nodes (the value and a next pointer) and
  // in the string's own buffer once past its inline capacity.
  constexpr std::size_t kNodeOverhead = sizeof(void*);
  std::size_t bytes = FlatMapBytes(state.views) + BTreeMapBytes(state.views_by_hash) + FlatMapBytes(state.users) +
                      state.unsaved.bucket_count() * sizeof(void*);
  for (const auto& [id, blob] : state.unsaved) {
    bytes += sizeof(std::pair<const Gallery::ViewId, std::string>) + kNodeOverhead;
    if (blob.capacity() > std::string().capacity()) bytes += blob.capacity() + 1;
  }
  return MemoryFigures{state.gallery.MemoryBytes(), state.gallery.PreparedBytes(), bytes};
}

std::unique_ptr<IndexSearch> CreateIndexSearch() { return std::make_unique<IndexSearchEngine>(); }

}  // namespace engine
