#include "engine/index_search.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/database_file.h"
#include "engine/fir_text.h"
#include "engine/gallery.h"
#include "engine/index_search_engine.h"
#include "engine/security_level.h"

namespace engine {

struct IndexSearchEngine::State {
  struct View {
    StoredView stored;  // what the database file holds for the view
    bool in_file = false;  // `file` holds it already
  };

  Gallery gallery;
  std::unordered_map<Gallery::ViewId, View> views;
  std::unordered_map<std::int32_t, std::vector<Gallery::ViewId>> users;
  std::uint64_t next_view_id = 0;

  // The file the index was last read from or written to, and what changed since.
  std::unique_ptr<DatabaseFile> file;
  bool clear_file = false;
  std::unordered_set<Gallery::ViewId> added;   // not in `file` yet
  std::vector<Gallery::ViewId> removed;        // still in `file`

  // Paths whose file could not be read: the index does not reflect them, so they
  // must not be written over until a later load of them succeeds.
  std::unordered_set<std::string> unread_paths;

  IndexSearchCode code = IndexSearchCode::kOk;
  std::int32_t found_user = -1;
  SaveFigures last_save;
  std::string moved_aside_to;

  void Reset() {
    gallery.Clear();
    views.clear();
    users.clear();
    next_view_id = 0;
    file.reset();
    clear_file = false;
    added.clear();
    removed.clear();
  }

  // Enrols one stored view (its minutiae already in stored form) and keeps the
  // record of it.
  void Enrol(StoredView stored, bool in_file) {
    const Gallery::ViewId id = stored.view_id;
    const std::int32_t user = stored.user_id;
    const std::optional<FingerView> view = DecodeViewBlob(stored.minutiae);
    if (!view) throw base::Error("Vista inv\xE1lida " + std::to_string(id));  // never: blobs are checked
    // Searched in its stored form, so results are the same before and after a reload.
    gallery.Add(id, *view);
    views.emplace(id, View{std::move(stored), in_file});
    users[user].push_back(id);
    next_view_id = std::max<std::uint64_t>(next_view_id, std::uint64_t{id} + 1);
    if (!in_file) added.insert(id);
  }

  void Forget(Gallery::ViewId id) {
    gallery.Remove(id);
    const auto view = views.find(id);
    if (view->second.in_file) {
      removed.push_back(id);
    } else {
      added.erase(id);
    }
    views.erase(view);
  }
};

namespace {

bool HasMinutiae(const FingerView& view) { return !view.minutiae.empty(); }

}  // namespace

IndexSearchEngine::IndexSearchEngine() : state_(std::make_unique<State>()) {}

IndexSearchEngine::~IndexSearchEngine() = default;

void IndexSearchEngine::LoadDBFromFile(const std::string& path) {
  const std::scoped_lock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  state.moved_aside_to.clear();
  state.Reset();
  // Until the whole file is in the index, writing the index over it would lose data.
  state.unread_paths.insert(path);
  DatabaseFile::Loaded loaded = DatabaseFile::Load(path);
  try {
    for (StoredView& view : loaded.views) state.Enrol(std::move(view), true);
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
  const std::scoped_lock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  if (state.unread_paths.contains(path)) {
    state.code = IndexSearchCode::kSaveRefused;
    return;
  }
  // A failed save keeps every change pending, so the next save writes it.
  try {
    if (state.file && state.file->StillDescribes(path)) {
      if (!state.clear_file && state.added.empty() && state.removed.empty()) {
        state.last_save = SaveFigures{false, 0};
        state.code = IndexSearchCode::kOk;
        return;
      }
      DatabaseChanges changes;
      changes.remove_all = state.clear_file;
      changes.removed = state.removed;
      changes.added.reserve(state.added.size());
      for (const Gallery::ViewId id : state.added) changes.added.push_back(&state.views.at(id).stored);
      std::sort(changes.added.begin(), changes.added.end(),
                [](const StoredView* a, const StoredView* b) { return a->view_id < b->view_id; });
      state.file->ApplyChanges(changes);
      for (const Gallery::ViewId id : state.added) state.views.at(id).in_file = true;
      state.last_save = SaveFigures{false, state.file->last_rows_changed()};
    } else {
      std::vector<const StoredView*> all;
      all.reserve(state.views.size());
      for (const auto& [id, view] : state.views) all.push_back(&view.stored);
      std::sort(all.begin(), all.end(),
                [](const StoredView* a, const StoredView* b) { return a->view_id < b->view_id; });
      state.file = DatabaseFile::WriteComplete(path, all);
      for (auto& [id, view] : state.views) view.in_file = true;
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
  state.added.clear();
  state.removed.clear();
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::ClearDB() {
  const std::scoped_lock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  state.gallery.Clear();
  state.views.clear();
  state.users.clear();
  state.added.clear();
  state.removed.clear();
  state.clear_file = state.file != nullptr;
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::IdentifyUser(const std::u16string& fir, std::int32_t security_level) {
  const std::scoped_lock lock(mutex_);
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
  const float threshold = ThresholdForLevel(security_level);
  std::optional<Gallery::Hit> best;
  for (const FingerView& view : record->views) {
    if (!HasMinutiae(view)) continue;
    // Once one view has matched, the others need only beat it.
    const float needed = best ? std::max(threshold, best->score) : threshold;
    const std::optional<Gallery::Hit> hit = state.gallery.Search(view, needed);
    if (hit && (!best || hit->score > best->score)) best = hit;
  }
  if (!best) {
    state.code = IndexSearchCode::kNoMatch;
    return;
  }
  state.found_user = state.views.at(best->id).stored.user_id;
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::AddFIR(const std::u16string& fir, std::int32_t user_id) {
  const std::scoped_lock lock(mutex_);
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
  std::vector<std::string> blobs;
  bool any_minutiae = false;
  const auto user = state.users.find(user_id);
  for (const FingerView& view : record->views) {
    if (!HasMinutiae(view)) continue;
    any_minutiae = true;
    std::string blob = EncodeViewBlob(view);
    const auto same = [&](std::string_view other) {
      return ViewBlobMinutiae(other) == ViewBlobMinutiae(blob);
    };
    const bool held = user != state.users.end() &&
                      std::any_of(user->second.begin(), user->second.end(), [&](Gallery::ViewId id) {
                        return same(state.views.at(id).stored.minutiae);
                      });
    if (!held && std::none_of(blobs.begin(), blobs.end(), same)) blobs.push_back(std::move(blob));
  }
  if (!any_minutiae) {
    state.code = IndexSearchCode::kInvalidFir;  // nothing to enrol
    return;
  }
  if (state.next_view_id + blobs.size() > std::uint64_t{Gallery::ViewId(-1)} + 1) {
    state.code = IndexSearchCode::kIndexFull;
    return;
  }
  for (std::string& blob : blobs) {
    const auto id = static_cast<Gallery::ViewId>(state.next_view_id);
    state.Enrol(StoredView{id, user_id, std::move(blob)}, false);
  }
  state.code = IndexSearchCode::kOk;
}

void IndexSearchEngine::RemoveData(std::int32_t user_id, std::int32_t /*reserved1*/,
                                   std::int32_t /*reserved2*/) {
  const std::scoped_lock lock(mutex_);
  State& state = *state_;
  state.found_user = -1;
  const auto user = state.users.find(user_id);
  if (user == state.users.end()) {
    state.code = IndexSearchCode::kUnknownUserId;
    return;
  }
  for (const Gallery::ViewId id : user->second) state.Forget(id);
  state.users.erase(user);
  state.code = IndexSearchCode::kOk;
}

std::int32_t IndexSearchEngine::ErrorCode() const {
  const std::scoped_lock lock(mutex_);
  return static_cast<std::int32_t>(state_->code);
}

std::int32_t IndexSearchEngine::UserID() const {
  const std::scoped_lock lock(mutex_);
  return state_->found_user;
}

std::size_t IndexSearchEngine::user_count() const {
  const std::scoped_lock lock(mutex_);
  return state_->users.size();
}

std::size_t IndexSearchEngine::view_count() const {
  const std::scoped_lock lock(mutex_);
  return state_->views.size();
}

IndexSearchEngine::SaveFigures IndexSearchEngine::last_save() const {
  const std::scoped_lock lock(mutex_);
  return state_->last_save;
}

std::string IndexSearchEngine::moved_aside_to() const {
  const std::scoped_lock lock(mutex_);
  return state_->moved_aside_to;
}

IndexSearchEngine::MemoryFigures IndexSearchEngine::MemoryBytes() const {
  const std::scoped_lock lock(mutex_);
  const State& state = *state_;
  // Hash nodes hold the value, the next pointer and (for these maps) the hash; the
  // stored minutiae live in the string's own buffer once past its inline capacity.
  constexpr std::size_t kNodeOverhead = 2 * sizeof(void*);
  std::size_t bytes = state.views.bucket_count() * sizeof(void*);
  for (const auto& [id, view] : state.views) {
    bytes += sizeof(std::pair<const Gallery::ViewId, State::View>) + kNodeOverhead;
    if (view.stored.minutiae.capacity() > std::string().capacity()) {
      bytes += view.stored.minutiae.capacity() + 1;
    }
  }
  bytes += state.users.bucket_count() * sizeof(void*);
  for (const auto& [user, ids] : state.users) {
    bytes += sizeof(std::pair<const std::int32_t, std::vector<Gallery::ViewId>>) + kNodeOverhead +
             ids.capacity() * sizeof(Gallery::ViewId);
  }
  return MemoryFigures{state.gallery.MemoryBytes(), bytes};
}

std::unique_ptr<IndexSearch> CreateIndexSearch() { return std::make_unique<IndexSearchEngine>(); }

}  // namespace engine
