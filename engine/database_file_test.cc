/*
 * Exercises saving and loading of a fingerprint index through real files in a temporary folder,
 * and the view blob encoding underneath it. Most cases follow one path: views generated from a
 * seed are encoded, written with WriteComplete, perhaps altered behind the engine's back with raw
 * SQL or plain file writes, then loaded again and compared with the views kept in memory. Because
 * a view's bytes follow from its ID alone, any test can rebuild what it expects without storing
 * it. The last test kills a saving child process repeatedly and checks that what remains on disk
 * is a committed state.
 */
#include "engine/database_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/named_cases.h"
#include "base/testing/temp_folder.h"
#include "engine/view_blob.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using base::testing_support::PrintTo;

// The same seed gives the same view, in another process too, which the kill test relies on when it
// rebuilds the expected blobs. Coordinates stay below 15 mm and so inside the 16.5 by 19 mm area;
// types cycle through 0 to 2 and qualities run from 40 to 99.
FingerView MakeView(std::uint32_t seed, int minutiae = 30) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(0.0f, 15.0f);
  std::uniform_real_distribution<float> angle(0.0f, 2 * std::numbers::pi_v<float>);
  FingerView view;
  view.width_mm = 16.5f;
  view.height_mm = 19.0f;
  view.finger_position = static_cast<std::uint8_t>(seed % 11);
  view.finger_quality = 60;
  for (int i = 0; i < minutiae; ++i) {
    // Braced initialisers are evaluated from left to right, so x, y and angle take their random
    // draws in a fixed order; as ordinary function arguments they would not.
    view.minutiae.push_back(Minutia{coordinate(random), coordinate(random), angle(random),
                                    static_cast<std::uint8_t>(i % 3),
                                    static_cast<std::uint8_t>(40 + i % 60)});
  }
  return view;
}

// A view as a test writes it, owning its bytes (a loaded StoredView's live in its Loaded).
struct WrittenView {
  std::uint32_t view_id = 0;
  std::int32_t user_id = 0;
  // A copy of the blob, so the view stays comparable after the Loaded or the database file it came
  // from is gone.
  std::string minutiae;
  std::uint64_t minutiae_digest = 0;
};

// Needed wherever a loaded view goes into the same list as generated ones; a StoredView's minutiae
// only point into its Loaded.
WrittenView Owned(const StoredView& view) {
  return {view.view_id, view.user_id, std::string(view.minutiae), view.minutiae_digest};
}

// The view ID is also the seed, so different IDs carry different minutiae and a mix-up of rows
// shows in the comparison. The user ID is not part of the blob.
WrittenView MakeStored(std::uint32_t view_id, std::int32_t user_id) {
  std::string blob = EncodeViewBlob(MakeView(view_id));
  // The digest has to be taken before the return statement moves the blob away.
  const std::uint64_t digest = ViewBlobMinutiaeDigest(blob);
  return WrittenView{view_id, user_id, std::move(blob), digest};
}

// The row only points at the view's minutiae, so the view must outlive it. Triangles stay empty; a
// test that wants them builds its ViewRow itself or sets them afterwards.
template <typename View>
ViewRow Row(const View& view) {
  return ViewRow{view.view_id, view.user_id, view.minutiae};
}

template <typename View>
std::vector<ViewRow> Rows(const std::vector<View>& views) {
  std::vector<ViewRow> rows;
  for (const View& view : views) rows.push_back(Row(view));
  return rows;
}

// Opened in binary mode, as the tests compare database files byte for byte.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Alters a file through a connection of its own, as a foreign program would. sqlite3_open creates
// a missing file, which the foreign-schema cases use to start from nothing. A failed ASSERT here
// returns from this helper only, and the calling test goes on.
void ExecSql(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  EXPECT_EQ(code, SQLITE_OK) << (error ? error : "");
  // The message is null after a success, and sqlite3_free accepts that.
  sqlite3_free(error);
  sqlite3_close(db);
}

unsigned ModeBits(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// Sorted because directory iteration has no defined order, so the result can be compared with a
// fixed list.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DatabaseFileTest : public ::testing::Test {
 public:
  // Writes `count` views of users 0..count-1 (one view each, view ID = user ID).
  std::vector<WrittenView> WriteUsers(int count) {
    std::vector<WrittenView> views;
    for (int i = 0; i < count; ++i) views.push_back(MakeStored(i, i));
    // The plan's rows are a span that owns nothing. The temporary vector behind it lives until the
    // whole statement ends, so it covers the call; the blobs themselves belong to views. The
    // returned handle is dropped at once, which closes the connection before a test touches the
    // file.
    DatabaseFile::WriteComplete(path_, {.rows = Rows(views)});
    return views;
  }

 protected:
  // Must stay the first member: folder_ and path_ are initialised from it, and members are built
  // in order of declaration.
  const base::testing_support::TempFolder temp_{"database_file_test"};
  const fs::path folder_ = temp_.path();
  const std::string path_ = temp_.File("Digital.FDB");
};

// Compares position by position, so expected must be in view ID order, as Load returns its views.
// Triangles are not compared here; TrianglesOf serves for that.
void ExpectSameViews(const std::vector<StoredView>& actual, const std::vector<WrittenView>& expected) {
  // Stops on a difference in length, as the loop indexes both lists by the same i.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].view_id, expected[i].view_id) << i;
    EXPECT_EQ(actual[i].user_id, expected[i].user_id) << i;
    EXPECT_EQ(actual[i].minutiae, expected[i].minutiae) << i;
    EXPECT_EQ(actual[i].minutiae_digest, expected[i].minutiae_digest) << i;
  }
}

TEST(ViewBlobTest, KeepsTheMinutiaeToTheStoredPrecisionAndReencodesIdentically) {
  FingerView view = MakeView(7, 120);
  view.minutiae[0].angle_rad = -0.5f;                       // normalised into [0, 2*pi)
  view.minutiae[1].angle_rad = 2 * std::numbers::pi_v<float>;  // a full turn is 0
  const std::string blob = EncodeViewBlob(view);
  // A blob is 12 bytes plus 8 for each minutia: 12 + 8 * 120 = 972 here.
  EXPECT_EQ(blob.size(), 12u + 8u * 120u);

  const std::optional<FingerView> decoded = DecodeViewBlob(blob);
  ASSERT_TRUE(decoded);
  // Rounding happens once only: a decoded view encodes to the very same bytes, so its digest stays
  // the same through any number of load and save rounds.
  EXPECT_EQ(EncodeViewBlob(*decoded), blob);
  EXPECT_EQ(decoded->finger_position, view.finger_position);
  EXPECT_EQ(decoded->finger_quality, view.finger_quality);
  EXPECT_NEAR(decoded->width_mm, view.width_mm, 0.005);
  ASSERT_EQ(decoded->minutiae.size(), view.minutiae.size());
  for (std::size_t i = 0; i < view.minutiae.size(); ++i) {
    const Minutia& original = view.minutiae[i];
    const Minutia& stored = decoded->minutiae[i];
    EXPECT_NEAR(stored.x_mm, original.x_mm, 0.0051) << i;
    EXPECT_NEAR(stored.y_mm, original.y_mm, 0.0051) << i;
    const double turn = 2 * std::numbers::pi;
    // The remainder is the shortest way round the circle. The angle -0.5 comes back as about
    // 5.783, a plain difference of one full turn, which counts as 0 here.
    const double difference = std::remainder(stored.angle_rad - original.angle_rad, turn);
    EXPECT_NEAR(difference, 0.0, turn / 65536) << i;
    EXPECT_GE(stored.angle_rad, 0.0f);
    // Compared as doubles, where the float nearest to a full turn (6.2831855) is slightly above
    // turn (6.2831853). A full turn stored as itself instead of 0 would therefore fail.
    EXPECT_LT(stored.angle_rad, turn);
    EXPECT_EQ(stored.type, original.type);
    EXPECT_EQ(stored.quality, original.quality);
  }
}

TEST(ViewBlobTest, RefusesBytesThatAreNotABlob) {
  const std::string good = EncodeViewBlob(MakeView(3, 4));
  std::string other_version = good;
  other_version[0] = 2;
  // A blob of 4 minutiae has 12 + 32 = 44 bytes. The lengths tried are 0, 11 (one short of the
  // header), 43 and 45; the last entry has the right length, so only its first byte can get it
  // refused.
  const std::vector<std::string> bad = {"", good.substr(0, 11), good.substr(0, good.size() - 1),
                                        good + "x", other_version};
  for (const std::string& bytes : bad) EXPECT_FALSE(DecodeViewBlob(bytes)) << bytes.size();
}

TEST_F(DatabaseFileTest, MissingFileIsAnEmptyIndexAndCreatesNothing) {
  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  EXPECT_EQ(loaded.status, DatabaseFile::LoadStatus::kMissing);
  EXPECT_TRUE(loaded.views.empty());
  EXPECT_EQ(loaded.file, nullptr);
  // Looking for an index must not leave an empty database behind, since a later load would then
  // find a file where there was none.
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(DatabaseFileTest, CompleteWriteLoadsBackOwnerOnlyWithNoFileBeside) {
  ::umask(0);  // the engine's own modes, not the umask's
  const std::vector<WrittenView> views = WriteUsers(50);
  ::umask(022);
  // The only name left is the target's: neither the ".saving" file nor a journal outlives a
  // finished write.
  EXPECT_EQ(FilesIn(folder_), std::vector<fs::path>{"Digital.FDB"});
  EXPECT_EQ(ModeBits(path_), 0600u);

  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  EXPECT_EQ(loaded.status, DatabaseFile::LoadStatus::kLoaded);
  ExpectSameViews(loaded.views, views);
  ASSERT_NE(loaded.file, nullptr);
  EXPECT_TRUE(loaded.file->StillDescribes(path_));
}

TEST_F(DatabaseFileTest, AppliedChangesTouchOnlyTheirRows) {
  std::vector<WrittenView> views = WriteUsers(1000);
  DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  ASSERT_NE(loaded.file, nullptr);
  DatabaseFile& file = *loaded.file;

  const WrittenView added = MakeStored(5000, 77);
  file.ApplyChanges(DatabaseChanges{false, {}, {Row(added)}});
  EXPECT_EQ(file.last_rows_changed(), 2);  // the view and the view count

  file.ApplyChanges(DatabaseChanges{false, {3, 4, 999999}, {}});  // 999999 is not there
  // Two deleted views and the updated count make 3; the unknown ID is no error and adds nothing.
  EXPECT_EQ(file.last_rows_changed(), 3);
  EXPECT_TRUE(file.StillDescribes(path_));

  // View IDs 0 to 999 equal their positions, so this drops views 3 and 4. The added view can
  // simply go at the end because its ID 5000 is the highest.
  views.erase(views.begin() + 3, views.begin() + 5);
  views.push_back(added);
  ExpectSameViews(DatabaseFile::Load(path_).views, views);

  const WrittenView after_clear = MakeStored(6000, 78);
  // One call both clears and adds. The new view survives only because the clearing is applied
  // first.
  file.ApplyChanges(DatabaseChanges{true, {}, {Row(after_clear)}});
  ExpectSameViews(DatabaseFile::Load(path_).views, {after_clear});
}

TEST_F(DatabaseFileTest, ACompleteWriteTakesTheRowsItIsToldFromAnotherFile) {
  const std::vector<WrittenView> views = WriteUsers(10);
  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  // Of the IDs 0 to 9 this keeps 0, 2, 4, 6 and 8, which are the 5 copies announced below.
  const auto even = [](const ViewRow& row) { return row.view_id % 2 == 0; };
  const WrittenView extra = MakeStored(50, 50);
  const std::string other = (folder_ / "Other.FDB").string();
  const std::vector<ViewRow> extra_rows = {Row(extra)};
  DatabaseFile::WriteComplete(
      other, {.rows = extra_rows, .copy_from = loaded.file.get(), .keep = even, .expected_copies = 5});
  std::vector<WrittenView> expected;
  for (const WrittenView& view : views) {
    if (view.view_id % 2 == 0) expected.push_back(view);
  }
  expected.push_back(extra);
  ExpectSameViews(DatabaseFile::Load(other).views, expected);

  // The source no longer holds every row the caller counts on: nothing is written.
  const std::string third = (folder_ / "Third.FDB").string();
  // The same filter still yields 5 rows, so a promise of 6 must make the write fail.
  const DatabaseFile::WritePlan one_row_short = {.copy_from = loaded.file.get(), .keep = even, .expected_copies = 6};
  EXPECT_THROW(DatabaseFile::WriteComplete(third, one_row_short), base::Error);
  EXPECT_FALSE(fs::exists(third));
  EXPECT_FALSE(fs::exists(third + ".saving"));
}

// Counts rows by raw SQL. The table text is pasted into the statement, so a caller may append a
// WHERE clause. The result is -1 when the statement cannot be prepared, for instance because the
// table or a column does not exist.
std::int64_t CountRows(const fs::path& path, const char* table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  const std::string sql = std::string("SELECT count(*) FROM ") + table;
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// The triangles each loaded view came back with.
std::vector<std::string> TrianglesOf(const std::vector<StoredView>& views) {
  std::vector<std::string> triangles;
  for (const StoredView& view : views) triangles.emplace_back(view.triangles);
  return triangles;
}

TEST_F(DatabaseFileTest, TrianglesComeBackUnderTodaysVersionWithTheirOwnViewOnly) {
  // Views 0-2 are written with triangles, view 3 without.
  const std::vector<std::string> written = {"triangles of 0", "triangles of 1", "triangles of 2", ""};
  // One way of altering a written file and what a load must make of it. The field table says
  // whether a triangles table with the proper columns is left, and current what
  // keeps_current_triangles() must answer.
  struct Case {
    const char* name;
    const char* tamper;  // SQL run on the written file
    std::vector<std::string> expected;
    bool current;
    bool table = true;
  };
  // Two kinds of result: a version or table that does not fit costs every view its triangles,
  // while a single bad row costs only its own view. In no case does it harm the views, as
  // triangles can be derived again from the minutiae. View 3 expects an empty string throughout.
  const Case cases[] = {
      {"as written", "SELECT 1", written, true},
      {"another version", "UPDATE meta SET value = value + 1 WHERE key = 'triangles_version'", {"", "", "", ""}, false},
      {"no version", "DELETE FROM meta WHERE key = 'triangles_version'", {"", "", "", ""}, false},
      {"a file from before triangles were kept",
       "DROP TABLE triangles; DELETE FROM meta WHERE key = 'triangles_version'", {"", "", "", ""}, false, false},
      {"saved with other minutiae", "UPDATE triangles SET minutiae_digest = minutiae_digest + 1 WHERE view_id = 1",
       {written[0], "", written[2], ""}, true},
      {"not a blob", "UPDATE triangles SET triangles = 'text' WHERE view_id = 2", {written[0], written[1], "", ""}, true},
      {"of no view", "UPDATE triangles SET view_id = 77 WHERE view_id = 0", {"", written[1], written[2], ""}, true},
      {"a table of other columns", "DROP TABLE triangles; CREATE TABLE triangles (x)", {"", "", "", ""}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    std::vector<WrittenView> views;
    std::vector<ViewRow> rows;
    for (int i = 0; i < 4; ++i) views.push_back(MakeStored(i, i));
    // The rows are built only once views has stopped growing, because they point into its strings
    // and a reallocation moves those.
    for (int i = 0; i < 4; ++i) rows.push_back(ViewRow{views[i].view_id, views[i].user_id, views[i].minutiae, written[i]});
    DatabaseFile::WriteComplete(path_, {.rows = rows});
    ExecSql(path_, c.tamper);

    DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
    ASSERT_EQ(loaded.status, DatabaseFile::LoadStatus::kLoaded);
    ExpectSameViews(loaded.views, views);
    EXPECT_EQ(TrianglesOf(loaded.views), c.expected);
    EXPECT_EQ(loaded.file->keeps_current_triangles(), c.current);

    // Changes keep the table in step where there is one, and add to it only under
    // today's version.
    const WrittenView added = MakeStored(10, 10);
    // Takes one view away and adds one, so the count stays at 4, and view 10 comes last as the
    // highest ID.
    loaded.file->ApplyChanges(DatabaseChanges{false, {0}, {ViewRow{10, 10, added.minutiae, "triangles of 10"}}});
    const DatabaseFile::Loaded after = DatabaseFile::Load(path_);
    ASSERT_EQ(after.views.size(), 4u);
    EXPECT_EQ(after.views.back().triangles, c.current ? "triangles of 10" : "");
    // The removed view's triangles went with it (-1: there is no table to ask).
    EXPECT_EQ(CountRows(path_, "triangles WHERE view_id = 0"), c.table ? 0 : -1);
  }
}

// The copied rows' triangles are asked for a batch at a time: every row gets its own
// across the batches' edges, and no batch is empty (the rows copied fill two batches).
TEST_F(DatabaseFileTest, WritesAskForTheTrianglesBatchByBatchOnePackingAtATime) {
  // Copied rows, new rows of a complete write, and rows added by changes all take their
  // triangles from triangles_of, a batch at a time, the next batch packed while one is
  // written: never two packings at once, never an empty batch, every row its own.
  constexpr std::size_t kViews = 8193;
  // Of these 8193 views, keep refuses ID 4096 below, which leaves 8192, exactly two batches of
  // 4096. The gap also shifts the rows after it: position 4096 holds view 4097, so triangles
  // matched by position in the source would go to the wrong view.
  WriteUsers(kViews);
  std::vector<WrittenView> more;
  for (int i = 0; i < 5000; ++i) more.push_back(MakeStored(20000 + i, i));
  std::vector<ViewRow> more_rows = Rows(more);
  // Must not appear in the file: when triangles_of is given, the rows' own triangles are ignored.
  for (ViewRow& row : more_rows) row.triangles = "not these";
  std::mutex mutex;
  std::vector<std::size_t> batches;
  std::atomic<int> packing{0};
  std::atomic<int> most_at_once{0};
  // May be called on another thread than the writer's, hence the atomics and the mutex. The
  // counter packing is raised for the length of a call, so a value above 1 in most_at_once means
  // two calls overlapped.
  const TrianglesOfViews triangles_of = [&](std::span<const std::uint32_t> ids) {
    const int now = ++packing;
    most_at_once = std::max(most_at_once.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a write would overtake a packing
    std::vector<std::optional<std::string>> kept;
    // One entry for each ID asked for, in the same order. Each text names its view, so a swap
    // between rows is noticed.
    for (const std::uint32_t id : ids) kept.push_back("of " + std::to_string(id));
    {
      const std::scoped_lock lock(mutex);
      batches.push_back(ids.size());
    }
    --packing;
    return kept;
  };
  auto expect_own_triangles = [](const DatabaseFile::Loaded& loaded, std::size_t count) {
    ASSERT_EQ(loaded.views.size(), count);
    for (const StoredView& view : loaded.views) {
      ASSERT_EQ(view.triangles, "of " + std::to_string(view.view_id)) << view.view_id;
    }
  };
  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  const std::string other = (folder_ / "Other.FDB").string();
  DatabaseFile::WriteComplete(other, {.rows = more_rows,
                                      .copy_from = loaded.file.get(),
                                      .keep = [](const ViewRow& row) { return row.view_id != 4096; },
                                      .expected_copies = kViews - 1,
                                      .triangles_of = triangles_of});
  DatabaseFile::Loaded rewritten = DatabaseFile::Load(other);
  expect_own_triangles(rewritten, kViews - 1 + more.size());
  // 8192 copied and 5000 new rows need at least 4 batches of 4096, whether or not a batch may hold
  // rows of both kinds.
  EXPECT_GT(batches.size(), 3u);

  // The batch counts below are those of ApplyChanges alone, while most_at_once is kept and covers
  // both writes.
  batches.clear();
  std::vector<WrittenView> added;
  for (int i = 0; i < 9000; ++i) added.push_back(MakeStored(40000 + i, i));
  rewritten.file->ApplyChanges(DatabaseChanges{false, {}, Rows(added), triangles_of});
  expect_own_triangles(DatabaseFile::Load(other), kViews - 1 + more.size() + added.size());
  // 9000 rows split into 4096, 4096 and 808.
  EXPECT_EQ(batches.size(), 3u);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), 0u), 0);
  EXPECT_EQ(most_at_once.load(), 1);
}

TEST_F(DatabaseFileTest, ACompleteWriteKeepsTheTrianglesItIsGiven) {
  const std::vector<WrittenView> views = WriteUsers(4);  // without triangles
  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  const std::string other = (folder_ / "Other.FDB").string();
  DatabaseFile::WriteComplete(other, {.copy_from = loaded.file.get(),
                                      .keep = [](const ViewRow&) { return true; },
                                      .expected_copies = 4,
                                      .triangles_of = [](std::span<const std::uint32_t> ids) {
                                        std::vector<std::optional<std::string>> kept;
                                        for (const std::uint32_t id : ids) {
                                          // A view without an answer is still written and comes
                                          // back with empty triangles.
                                          kept.push_back(id == 2 ? std::nullopt
                                                                 : std::optional("kept for " + std::to_string(id)));
                                        }
                                        return kept;
                                      }});
  const DatabaseFile::Loaded rewritten = DatabaseFile::Load(other);
  EXPECT_TRUE(rewritten.file->keeps_current_triangles());
  EXPECT_EQ(TrianglesOf(rewritten.views), (std::vector<std::string>{"kept for 0", "kept for 1", "", "kept for 3"}));
  // Removals take their triangles along.
  rewritten.file->ApplyChanges(DatabaseChanges{false, {0, 1}, {}});
  // Of the 4 views, 0 and 1 were removed and view 2 never got a triangles row, not even an empty
  // one, so only view 3's is left.
  EXPECT_EQ(CountRows(other, "triangles"), 1);
  rewritten.file->ApplyChanges(DatabaseChanges{true, {}, {}});
  EXPECT_EQ(CountRows(other, "triangles"), 0);
}

TEST_F(DatabaseFileTest, FailedChangesLeaveTheFileAsItWas) {
  const std::vector<WrittenView> views = WriteUsers(10);
  DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  const WrittenView fresh = MakeStored(100, 100);
  const WrittenView clash = MakeStored(5, 5);  // view ID 5 is already stored
  // The removal of view 1 and the valid view 100 travel in the same call as the clash, so the
  // reload shows whether the part that could have succeeded was undone too.
  EXPECT_THROW(loaded.file->ApplyChanges(DatabaseChanges{false, {1}, {Row(fresh), Row(clash)}}),
               base::Error);
  ExpectSameViews(DatabaseFile::Load(path_).views, views);
}

TEST_F(DatabaseFileTest, NoLongerDescribesAFileChangedOrReplacedBehindIt) {
  WriteUsers(3);
  // Each change runs later, after the load in the loop below. The first one does nothing to the
  // file; there only the text of the path differs.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"other path text", [] {}},
      {"modified in place", [&] { ExecSql(path_, "UPDATE views SET user_id = 9 WHERE view_id = 1"); }},
      {"replaced", [&] {
         const std::string other = (folder_ / "other.FDB").string();
         const WrittenView view = MakeStored(1, 1);
         DatabaseFile::WriteComplete(other, {.rows = std::vector<ViewRow>{Row(view)}});
         // The rename puts a different file under the same name, as another process finishing a
         // complete write would.
         fs::rename(other, path_);
       }},
      {"removed", [&] { fs::remove(path_); }},
  };
  for (const auto& [name, change] : changes) {
    WriteUsers(3);
    DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
    // Checked before the change as well, so that the refusal afterwards can only come from the
    // change itself.
    ASSERT_TRUE(loaded.file->StillDescribes(path_)) << name;
    change();
    // The "/./" spelling leads to the same file, yet must be refused, as path texts are compared
    // without being resolved.
    const std::string asked = std::string(name) == "other path text" ? folder_.string() + "/./Digital.FDB" : path_;
    EXPECT_FALSE(loaded.file->StillDescribes(asked)) << name;
  }
}

TEST_F(DatabaseFileTest, SaysWhyWhenAFileCannotBeExaminedAndLeavesIt) {
  // A directory cannot be examined as a database at all, so Load must throw rather than rename it
  // aside as it does with damaged content.
  fs::create_directory(path_);
  EXPECT_THROW(DatabaseFile::Load(path_), base::Error);
  EXPECT_TRUE(fs::is_directory(path_));
}

// Files that exist but are not a complete database of ours.
struct UnreadableCase {
  const char* name;
  // Gets the fixture so that a case can start from a valid database; WriteUsers is public for that
  // reason, while the protected path is passed separately.
  std::function<void(const std::string& path, DatabaseFileTest& test)> make;
};

class UnreadableFileTest : public DatabaseFileTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

// The cases go from bytes that are no database to sound SQLite files that differ in one respect
// only: schema, format number, one blob, the row count or the journal mode. All must end the same
// way, moved aside.
const UnreadableCase kUnreadableCases[] = {
    {"Garbage", [](const std::string& path, auto&) { WriteBytes(path, std::string(5000, '\x5A')); }},
    {"Empty", [](const std::string& path, auto&) { WriteBytes(path, ""); }},
    {"Truncated", [](const std::string& path, auto& test) {
       // 2000 blobs of 252 bytes come to about half a megabyte, so half the file cuts off many
       // whole pages and not just a tail.
       test.WriteUsers(2000);
       fs::resize_file(path, fs::file_size(path) / 2);
     }},
    {"OtherSchema", [](const std::string& path, auto&) {
       ExecSql(path, "CREATE TABLE people (name TEXT); INSERT INTO people VALUES ('x')");
     }},
    {"OurIdWithoutOurTables", [](const std::string& path, auto&) {
       ExecSql(path, "PRAGMA application_id = 1179665474; CREATE TABLE t (x)");
     }},
    {"NewerFormat", [](const std::string& path, auto& test) {
       test.WriteUsers(3);
       ExecSql(path, "PRAGMA user_version = 2");
     }},
    {"DamagedMinutiae", [](const std::string& path, auto& test) {
       test.WriteUsers(3);
       // Two bytes are fewer than the 12 of a blob's header, so one unreadable view condemns the
       // whole file instead of being skipped silently.
       ExecSql(path, "UPDATE views SET minutiae = x'0102' WHERE view_id = 2");
     }},
    {"RowsMissing", [](const std::string& path, auto& test) {
       test.WriteUsers(3);
       // Each remaining row is sound; only the stored view count, still 3, shows that one of them
       // is gone.
       ExecSql(path, "DELETE FROM views WHERE view_id = 0");
     }},
    {"WalMode", [](const std::string& path, auto& test) {
       test.WriteUsers(3);
       ExecSql(path, "PRAGMA journal_mode = WAL");
     }},
};

TEST_P(UnreadableFileTest, IsMovedAsideIntactAndNeverReplaced) {
  GetParam().make(path_, *this);
  // Read after the damage is done and before Load, to prove that the renamed file was not changed
  // on its way.
  const std::string original = ReadBytes(path_);

  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  EXPECT_EQ(loaded.status, DatabaseFile::LoadStatus::kMovedAside);
  EXPECT_TRUE(loaded.views.empty());
  EXPECT_EQ(loaded.file, nullptr);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the time stamp open.
  EXPECT_EQ(loaded.moved_aside_to.rfind(path_ + ".unreadable-", 0), 0u) << loaded.moved_aside_to;
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(ReadBytes(loaded.moved_aside_to), original);

  // The new database that takes its place is complete and stands alone.
  const WrittenView view = MakeStored(1, 1);
  DatabaseFile::WriteComplete(path_, {.rows = std::vector<ViewRow>{Row(view)}});
  ExpectSameViews(DatabaseFile::Load(path_).views, {view});
  EXPECT_EQ(ReadBytes(loaded.moved_aside_to), original);
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFileTest, ::testing::ValuesIn(kUnreadableCases),
                         base::testing_support::CaseName());

TEST_F(DatabaseFileTest, RefusesToWriteOverAFileThatIsNotOurs) {
  const std::vector<std::function<void()>> foreign = {
      [&] { WriteBytes(path_, "not a database"); },
      [&] { ExecSql(path_, "CREATE TABLE people (name TEXT)"); },
  };
  for (const auto& make : foreign) {
    // Clears away the previous round's file, so that the SQL of the second case starts a new
    // database instead of opening the garbage.
    fs::remove(path_);
    make();
    const std::string original = ReadBytes(path_);
    const WrittenView view = MakeStored(1, 1);
    EXPECT_THROW(DatabaseFile::WriteComplete(path_, {.rows = std::vector<ViewRow>{Row(view)}}),
                 base::Error);
    EXPECT_EQ(ReadBytes(path_), original);
  }
}

TEST_F(DatabaseFileTest, AJournalGoesAsideWithItsFileAndNeverPairsWithTheNewOne) {
  WriteBytes(path_, "garbage");
  // SQLite pairs a journal with a database by name alone and may roll it back into whatever file
  // has that name. A journal left here could thus be applied to the next database at this path.
  WriteBytes(path_ + "-journal", std::string(2048, '\x01'));
  const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
  ASSERT_EQ(loaded.status, DatabaseFile::LoadStatus::kMovedAside);
  EXPECT_TRUE(fs::exists(loaded.moved_aside_to + "-journal"));
  EXPECT_FALSE(fs::exists(path_ + "-journal"));

  // An orphan journal found at a complete write is kept aside, not paired.
  WriteBytes(path_ + "-journal", std::string(2048, '\x02'));
  const std::vector<WrittenView> views = WriteUsers(4);
  EXPECT_FALSE(fs::exists(path_ + "-journal"));
  ExpectSameViews(DatabaseFile::Load(path_).views, views);
}

// A child process saves over and over (changes and complete rewrites) and is killed
// at varied moments; whatever it was doing, the file must load as one of the states
// it committed: users 0..n-1, each with its own view.
TEST_F(DatabaseFileTest, KilledWhileSavingLeavesTheOldOrTheNewDatabase) {
  WriteUsers(20);
  // The fixed seed repeats the same delays in each run; where the child is when the signal arrives
  // still varies with the machine.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_us(0, 80000);
  // Grows from round to round: what one load has seen must still be there after the next kill.
  std::size_t committed_before = 20;
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework or clean up the shared folder. It leaves
    // by _exit, which runs no destructors, or by the signal.
    if (child == 0) {
      try {
        DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
        std::vector<WrittenView> views;
        for (const StoredView& view : loaded.views) views.push_back(Owned(view));
        std::unique_ptr<DatabaseFile> file = std::move(loaded.file);
        if (!file) ::_exit(3);
        views.reserve(views.size() + 100000);
        // Has no end of its own. Starting from 20 views, view 20 is saved by a complete rewrite,
        // 21 to 24 by changes, 25 by a rewrite again, so both ways of saving get hit.
        for (std::uint32_t next = static_cast<std::uint32_t>(views.size());; ++next) {
          views.push_back(MakeStored(next, static_cast<std::int32_t>(next)));
          if (next % 5 == 0) {
            // The old connection is closed only after the new file is in place, when the
            // assignment replaces it.
            file = DatabaseFile::WriteComplete(path_, {.rows = Rows(views)});
          } else {
            file->ApplyChanges(DatabaseChanges{false, {}, {Row(views.back())}});
          }
        }
      } catch (...) {
        ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code of 2 (an exception) or 3 (no usable database) means that the child stopped by
    // itself, and the round would have tested no kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    for (const char* side : {"-journal", ".saving"}) {
      if (fs::exists(path_ + side)) {
        // Leftovers hold the same fingerprint data as the database, so they need the same mode
        // even when the kill came right after their creation.
        EXPECT_EQ(ModeBits(path_ + side), 0600u) << side;
      }
    }
    // Opening the file also lets SQLite roll back a transaction the kill cut short, so the next
    // child starts from a settled state.
    const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
    ASSERT_EQ(loaded.status, DatabaseFile::LoadStatus::kLoaded) << "round " << round;
    ASSERT_GE(loaded.views.size(), committed_before) << "round " << round;
    for (std::size_t i = 0; i < loaded.views.size(); ++i) {
      // IDs equal to their positions prove that no view is missing in the middle, which the size
      // alone would not show.
      ASSERT_EQ(loaded.views[i].view_id, i);
      ASSERT_EQ(loaded.views[i].user_id, static_cast<std::int32_t>(i));
      ASSERT_EQ(loaded.views[i].minutiae, MakeStored(i, i).minutiae) << "round " << round;
    }
    committed_before = loaded.views.size();
  }
  for (const fs::path& name : FilesIn(folder_)) {
    // Checked over all rounds: no kill may ever have made a load take the database for a foreign
    // or damaged one.
    EXPECT_EQ(name.string().find("unreadable"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace engine
