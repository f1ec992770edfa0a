#include "engine/index_search.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/cp1252.h"
#include "base/error.h"
#include "base/testing/named_cases.h"
#include "base/testing/temp_folder.h"
#include "engine/database_file.h"
#include "engine/fir_text.h"
#include "engine/index_search_engine.h"
#include "engine/minutiae_record.h"
#include "engine/testing/synthetic_templates.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Code = IndexSearchCode;
using base::testing_support::PrintTo;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A dev fixture's FIR text, e.g. Fir("fvc2002db2b_101_1").
std::u16string Fir(const std::string& name) {
  return base::Cp1252ToUtf16(
      ReadFile(fs::path(FP_SOURCE_DIR) / "engine/testdata/index_search" / (name + ".fir")));
}

FingerRecord Record(const std::string& name) {
  std::optional<FingerRecord> record = DecodeFirText(Fir(name));
  EXPECT_TRUE(record) << name;
  return record.value_or(FingerRecord{});
}

// One FIR holding the views of several fixtures of one set (they share the image).
std::u16string MultiViewFir(const std::vector<std::string>& names, std::uint16_t resolution) {
  FingerRecord combined;
  for (const std::string& name : names) {
    for (FingerView& view : Record(name).views) combined.views.push_back(std::move(view));
  }
  for (std::size_t i = 0; i < combined.views.size(); ++i) {
    combined.views[i].view_number = static_cast<std::uint8_t>(i);
  }
  return base::Cp1252ToUtf16(EncodeFirText(EncodeIso2005Record(combined, resolution)));
}

constexpr std::int32_t kLevel = 5;

class IndexSearchTest : public ::testing::Test {
 protected:
  // The ID the FIR identifies, or -1; checks that ErrorCode and UserID agree.
  static std::int32_t Identify(IndexSearchEngine& engine, const std::u16string& fir,
                               std::int32_t level = kLevel) {
    engine.IdentifyUser(fir, level);
    if (engine.ErrorCode() != 0) {
      EXPECT_EQ(engine.UserID(), -1);
      return -1;
    }
    return engine.UserID();
  }

  static void Add(IndexSearchEngine& engine, const std::string& name, std::int32_t id) {
    engine.AddFIR(Fir(name), id);
    ASSERT_EQ(engine.code(), Code::kOk) << name;
  }

  const base::testing_support::TempFolder temp_{"index_search_test"};
  const fs::path folder_ = temp_.path();
  const std::string path_ = temp_.File("Digital.FDB");
};

TEST_F(IndexSearchTest, GenuineImpressionsIdentifyTheirUserAndOtherFingersNone) {
  IndexSearchEngine engine;
  engine.IdentifyUser(Fir("fvc2002db2b_101_2"), kLevel);
  EXPECT_EQ(engine.code(), Code::kNoMatch);  // nothing enrolled yet

  Add(engine, "fvc2002db2b_101_1", 1001);
  Add(engine, "fvc2002db2b_102_1", -1002);  // any ID but -1 is an ID
  EXPECT_EQ(engine.user_count(), 2u);

  const std::map<std::string, std::int32_t> expected = {
      {"fvc2002db2b_101_1", 1001}, {"fvc2002db2b_101_2", 1001}, {"fvc2002db2b_101_3", 1001},
      {"fvc2002db2b_102_2", -1002}, {"fvc2002db2b_102_3", -1002},
      {"fvc2002db2b_103_1", -1},  // a finger nobody enrolled
      {"fvc2002db1b_101_1", -1},  // finger 101 of another set is another person
  };
  for (const auto& [query, id] : expected) {
    EXPECT_EQ(Identify(engine, Fir(query)), id) << query;
    if (id == -1) {
      EXPECT_EQ(engine.code(), Code::kNoMatch) << query;
    }
  }
  // Levels outside 1..9 are clamped, not refused.
  for (const std::int32_t level : {INT32_MIN, 0, 1, 9, 10, INT32_MAX}) {
    EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_1"), level), 1001) << level;
  }
}

struct BadFirCase {
  const char* name;
  std::u16string (*fir)();
  Code expected;
};

// A valid ISO/IEC 19794-2:2005 record of one view without minutiae.
std::u16string NoMinutiaeFir() {
  const std::string bytes("FMR\0 20\0\0\0\0\x1E\0\0\x01\x2C\x01\x90\0\xC5\0\xC5\x01\0"
                          "\0\0\0\0\0\0", 30);
  return base::Cp1252ToUtf16(EncodeFirText(bytes));
}

class BadFirTest : public IndexSearchTest, public ::testing::WithParamInterface<BadFirCase> {};

TEST_P(BadFirTest, IsReportedByCodeAndChangesNothing) {
  const std::u16string fir = GetParam().fir();
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  engine.IdentifyUser(fir, kLevel);
  EXPECT_EQ(engine.code(), GetParam().expected);
  EXPECT_EQ(engine.UserID(), -1);
  engine.AddFIR(fir, 2);
  EXPECT_EQ(engine.code(), GetParam().expected);
  EXPECT_EQ(engine.user_count(), 1u);
  EXPECT_EQ(engine.view_count(), 1u);
}

const BadFirCase kBadFirCases[] = {
    {"Empty", [] { return std::u16string(); }, Code::kInvalidFir},
    {"NotBase64", [] { return std::u16string(u"\u00e9 not base64 !"); }, Code::kInvalidFir},
    {"Base64OfNoRecord", [] { return std::u16string(u"aGVsbG8gd29ybGQ"); }, Code::kInvalidFir},
    {"TruncatedRecord", [] { return Fir("fvc2002db2b_101_1").substr(0, 100); }, Code::kInvalidFir},
    {"NoMinutiae", NoMinutiaeFir, Code::kInvalidFir},
};

INSTANTIATE_TEST_SUITE_P(Firs, BadFirTest, ::testing::ValuesIn(kBadFirCases),
                         base::testing_support::CaseName());

std::u16string FirOf(const FingerRecord& record) {
  return base::Cp1252ToUtf16(EncodeFirText(EncodeIso2005Record(record, 197)));
}

// A real print's first `count` minutiae, as a record of its own.
FingerRecord Truncated(const std::string& name, std::size_t count) {
  FingerRecord record = Record(name);
  record.views.front().minutiae.resize(count);
  return record;
}

TEST_F(IndexSearchTest, ARecordTooPoorToIdentifyIsRefused) {
  IndexSearchEngine engine;
  for (const std::size_t count : {std::size_t{1}, std::size_t{6}, kLeastMinutiaeToEnrol - 1}) {
    engine.AddFIR(FirOf(Truncated("fvc2002db2b_101_1", count)), 7);
    EXPECT_EQ(engine.code(), Code::kTooFewMinutiae) << count << " minutiae";
    EXPECT_EQ(engine.user_count(), 0u);
  }
  // One view rich enough is enough: the record is enrolled with all its views.
  FingerRecord mixed = Truncated("fvc2002db2b_101_2", kLeastMinutiaeToEnrol);
  mixed.views.push_back(Truncated("fvc2002db2b_101_3", 4).views.front());
  engine.AddFIR(FirOf(mixed), 7);
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.view_count(), 2u);
}

TEST_F(IndexSearchTest, AQueryTooPoorToIdentifyMatchesNobody) {
  // Nine of an enrolled print's own minutiae: chance agreement with some enrolled
  // print is too likely at that count for any level to mean what it says, so no view
  // that poor is searched with; a richer view of the same query still is, and a view
  // identical to an enrolled one is still that one.
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  FingerRecord mixed = Truncated("fvc2002db2b_102_1", kLeastMinutiaeToEnrol);
  mixed.views.push_back(Truncated("fvc2002db2b_102_2", kLeastMinutiaeToEnrol - 1).views.front());
  engine.AddFIR(FirOf(mixed), 2);
  ASSERT_EQ(engine.code(), Code::kOk);
  const FingerRecord poor = Truncated("fvc2002db2b_101_1", kLeastMinutiaeToEnrol - 1);
  for (const std::int32_t level : {1, 5}) {
    engine.IdentifyUser(FirOf(poor), level);
    EXPECT_EQ(engine.ErrorCode(), static_cast<std::int32_t>(Code::kNoMatch)) << level;
    EXPECT_EQ(engine.UserID(), -1);
  }
  FingerRecord poor_and_rich = poor;
  poor_and_rich.views.push_back(Record("fvc2002db2b_101_2").views.front());
  EXPECT_EQ(Identify(engine, FirOf(poor_and_rich)), 1);
  FingerRecord enrolled_poor_view;
  enrolled_poor_view.views.push_back(mixed.views.back());
  EXPECT_EQ(Identify(engine, FirOf(enrolled_poor_view)), 2);
}

TEST_F(IndexSearchTest, AQueryEqualToAnEnrolledViewIsThatView) {
  // Prints the matcher scores poorly even against themselves: few minutiae, or all
  // of them at one place. Their own text must still find them, at any level.
  FingerRecord clump;
  clump.views.emplace_back();
  clump.views.front().width_mm = 15, clump.views.front().height_mm = 20;
  for (int i = 0; i < 12; ++i) clump.views.front().minutiae.push_back({5, 5, 0.5f * i, 0, 0});
  const FingerRecord few = Truncated("fvc2002db2b_102_1", kLeastMinutiaeToEnrol);
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  engine.AddFIR(FirOf(clump), 2);
  ASSERT_EQ(engine.code(), Code::kOk);
  engine.AddFIR(FirOf(few), 3);
  ASSERT_EQ(engine.code(), Code::kOk);
  for (const std::int32_t level : {1, 5, 9}) {
    EXPECT_EQ(Identify(engine, FirOf(clump), level), 2) << level;
    EXPECT_EQ(Identify(engine, FirOf(few), level), 3) << level;
    EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_1"), level), 1) << level;
  }
  // One minutia moved is another print, identified (or not) by score alone.
  FingerRecord moved = clump;
  moved.views.front().minutiae[3].x_mm += 2;
  EXPECT_EQ(Identify(engine, FirOf(moved)), -1);
}

TEST_F(IndexSearchTest, MinusOneIsNoUserId) {
  IndexSearchEngine engine;
  engine.AddFIR(Fir("fvc2002db2b_101_1"), -1);
  EXPECT_EQ(engine.code(), Code::kInvalidUserId);
  EXPECT_EQ(engine.user_count(), 0u);
  engine.RemoveData(-1, 0, 0);
  EXPECT_EQ(engine.code(), Code::kUnknownUserId);
}

TEST_F(IndexSearchTest, AddingUnderAHeldIdAddsOnlyNewTemplates) {
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 7);
  Add(engine, "fvc2002db2b_101_1", 7);  // a journal replayed twice
  EXPECT_EQ(engine.view_count(), 1u);

  Add(engine, "fvc2002db2b_102_1", 7);  // another finger of the same user
  EXPECT_EQ(engine.view_count(), 2u);
  EXPECT_EQ(engine.user_count(), 1u);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_2")), 7);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_2")), 7);

  // The same template under another ID is another enrolment.
  Add(engine, "fvc2002db2b_101_1", 8);
  EXPECT_EQ(engine.view_count(), 3u);

  engine.RemoveData(7, 0, 0);
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.view_count(), 1u);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_2")), -1);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_2")), 8);
}

TEST_F(IndexSearchTest, EveryViewOfARecordIsEnrolledAndSearched) {
  IndexSearchEngine engine;
  engine.AddFIR(MultiViewFir({"fvc2002db2b_101_1", "fvc2002db2b_102_1"}, 224), 5);
  ASSERT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.view_count(), 2u);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_3")), 5);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_3")), 5);

  // A query of several views: an unknown finger beside a known one still finds it.
  Add(engine, "fvc2002db2b_103_1", 6);
  engine.RemoveData(5, 0, 0);
  Add(engine, "fvc2002db2b_102_1", 9);
  EXPECT_EQ(Identify(engine, MultiViewFir({"fvc2002db2b_101_2", "fvc2002db2b_102_2"}, 224)), 9);

  // A record repeating a view it holds enrols that view once.
  engine.AddFIR(MultiViewFir({"fvc2002db2b_101_1", "fvc2002db2b_101_1"}, 224), 10);
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.view_count(), 3u);
}

TEST_F(IndexSearchTest, RemoveAndClear) {
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  Add(engine, "fvc2002db2b_102_1", 2);
  engine.RemoveData(3, 0, 0);
  EXPECT_EQ(engine.code(), Code::kUnknownUserId);
  engine.RemoveData(1, 17, -4);  // the two further arguments mean nothing here
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_2")), -1);
  engine.RemoveData(1, 0, 0);
  EXPECT_EQ(engine.code(), Code::kUnknownUserId);

  engine.ClearDB();
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.user_count(), 0u);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_2")), -1);
  Add(engine, "fvc2002db2b_102_1", 2);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_2")), 2);
}

TEST_F(IndexSearchTest, SavedIndexLoadsBackAndSearchesAlike) {
  {
    IndexSearchEngine engine;
    engine.LoadDBFromFile(path_);  // missing: an empty index
    EXPECT_EQ(engine.code(), Code::kOk);
    EXPECT_FALSE(fs::exists(path_));
    Add(engine, "fvc2002db2b_101_1", 1001);
    engine.AddFIR(MultiViewFir({"fvc2002db2b_102_1", "fvc2002db2b_103_1"}, 224), 1002);
    Add(engine, "fvc2002db1b_101_1", INT32_MIN);
    engine.SaveDBToFile(path_);
    EXPECT_EQ(engine.code(), Code::kOk);
  }
  struct stat status;
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  IndexSearchEngine engine;
  engine.LoadDBFromFile(path_);
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(engine.user_count(), 3u);
  EXPECT_EQ(engine.view_count(), 4u);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_101_2")), 1001);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db2b_102_2")), 1002);
  EXPECT_EQ(Identify(engine, Fir("fvc2002db1b_101_2")), INT32_MIN);
  Add(engine, "fvc2002db2b_101_1", 1001);  // held already, also after the reload
  EXPECT_EQ(engine.view_count(), 4u);
  // New views are numbered past the loaded ones.
  Add(engine, "fvc2002db2b_101_2", 1003);
  engine.SaveDBToFile(path_);
  IndexSearchEngine again;
  again.LoadDBFromFile(path_);
  EXPECT_EQ(again.view_count(), 5u);
}

TEST_F(IndexSearchTest, AGalleryLargeEnoughForTheCandidateStagesAnswersAlikeAfterALoad) {
  // A load takes the gallery's triangles from the file or derives them anew from the
  // stored minutiae, and builds the index in one pass on all cores; either way it
  // must give the answers the enrolments gave.
  constexpr std::uint32_t kSynthetic = 300;  // past the exhaustive search's size
  auto synthetic = [](std::uint32_t finger, std::uint64_t impression) {
    return base::Cp1252ToUtf16(bench::SyntheticFirText(bench::MakeSyntheticFinger(777000 + finger), impression));
  };
  std::vector<std::u16string> queries = {Fir("fvc2002db2b_101_2"), Fir("fvc2002db2b_102_2"),
                                         Fir("fvc2002db1b_101_2"), Fir("fvc2002db2b_103_1")};
  for (std::uint32_t finger = 0; finger < kSynthetic; finger += 37) queries.push_back(synthetic(finger, 1));
  queries.push_back(synthetic(kSynthetic + 5, 0));  // nobody's
  std::vector<std::int32_t> before;
  {
    IndexSearchEngine engine;
    for (std::uint32_t finger = 0; finger < kSynthetic; ++finger) {
      engine.AddFIR(synthetic(finger, 0), static_cast<std::int32_t>(finger));
      ASSERT_EQ(engine.code(), Code::kOk);
    }
    Add(engine, "fvc2002db2b_101_1", 1001);
    Add(engine, "fvc2002db2b_102_1", 1002);
    Add(engine, "fvc2002db1b_101_1", 1003);
    for (const std::u16string& query : queries) before.push_back(Identify(engine, query));
    engine.SaveDBToFile(path_);
    ASSERT_EQ(engine.code(), Code::kOk);
  }
  // Not a vacuous equality below: the real mates are found, the stranger is not.
  EXPECT_EQ(std::vector<std::int32_t>(before.begin(), before.begin() + 3), (std::vector<std::int32_t>{1001, 1002, 1003}));
  EXPECT_EQ(before.back(), -1);
  const std::size_t views = kSynthetic + 3;
  const auto answers = [&](IndexSearchEngine& engine) {
    std::vector<std::int32_t> after;
    for (const std::u16string& query : queries) after.push_back(Identify(engine, query));
    return after;
  };

  // The file's triangles serve the load...
  IndexSearchEngine loaded;
  loaded.LoadDBFromFile(path_);
  ASSERT_EQ(loaded.code(), Code::kOk);
  EXPECT_EQ(loaded.last_load().views, views);
  EXPECT_EQ(loaded.last_load().triangles_derived, 0u);
  EXPECT_EQ(answers(loaded), before);
  // ...also of an engine that keeps none itself (its index is built from them).
  IndexSearchEngine lean(GalleryOptions{.keep_triangles = false});
  lean.LoadDBFromFile(path_);
  EXPECT_EQ(lean.last_load().triangles_derived, 0u);
  EXPECT_EQ(answers(lean), before);

  // Triangles of another derivation version are not trusted: derived again, with the
  // same answers, and the next save writes the file anew with today's.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = value + 1 WHERE key = 'triangles_version'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  IndexSearchEngine stale;
  stale.LoadDBFromFile(path_);
  ASSERT_EQ(stale.code(), Code::kOk);
  EXPECT_EQ(stale.last_load().triangles_derived, views);
  EXPECT_EQ(answers(stale), before);
  stale.SaveDBToFile(path_);
  EXPECT_TRUE(stale.last_save().complete);
  stale.SaveDBToFile(path_);
  EXPECT_FALSE(stale.last_save().complete);  // once is enough
  IndexSearchEngine rewritten;
  rewritten.LoadDBFromFile(path_);
  EXPECT_EQ(rewritten.last_load().triangles_derived, 0u);
  EXPECT_EQ(answers(rewritten), before);
}

TEST_F(IndexSearchTest, SavesWriteWhatChangedOnlyWhileTheFileIsTheSame) {
  IndexSearchEngine engine;
  engine.LoadDBFromFile(path_);
  for (std::int32_t id = 0; id < 300; ++id) {
    engine.AddFIR(Fir(id % 2 ? "fvc2002db2b_101_1" : "fvc2002db2b_102_1"), id);
  }
  engine.SaveDBToFile(path_);
  EXPECT_TRUE(engine.last_save().complete);  // the file was missing

  const auto expect_rows = [&](std::int64_t rows) {
    engine.SaveDBToFile(path_);
    EXPECT_EQ(engine.code(), Code::kOk);
    EXPECT_FALSE(engine.last_save().complete);
    EXPECT_EQ(engine.last_save().rows_changed, rows);
  };
  Add(engine, "fvc2002db2b_103_1", 1000);
  expect_rows(3);  // the view, its triangles and the view count
  expect_rows(0);  // nothing changed: nothing written
  engine.RemoveData(5, 0, 0);
  Add(engine, "fvc2002db2b_101_2", 6);
  expect_rows(5);  // a view and its triangles out, another in, the count
  Add(engine, "fvc2002db2b_101_3", 2000);
  engine.RemoveData(2000, 0, 0);  // added and removed between two saves
  expect_rows(0);

  // Another path gets everything; so does the first one afterwards.
  const std::string other = (folder_ / "Other.FDB").string();
  engine.SaveDBToFile(other);
  EXPECT_TRUE(engine.last_save().complete);
  engine.SaveDBToFile(path_);
  EXPECT_TRUE(engine.last_save().complete);

  engine.ClearDB();
  Add(engine, "fvc2002db2b_101_1", 1);
  engine.SaveDBToFile(path_);
  EXPECT_TRUE(engine.last_save().complete);  // every row goes: a new file
  for (const std::string& path : {path_, other}) {
    IndexSearchEngine loaded;
    loaded.LoadDBFromFile(path);
    EXPECT_EQ(loaded.view_count(), path == path_ ? 1u : 301u) << path;
  }
}

TEST_F(IndexSearchTest, AFileChangedBehindTheEngineIsWrittenAnewFromTheIndex) {
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  Add(engine, "fvc2002db2b_102_1", 2);
  engine.SaveDBToFile(path_);

  // Another engine puts a database of its own in the file's place.
  IndexSearchEngine intruder;
  Add(intruder, "fvc2002db2b_103_1", 3);
  const std::string elsewhere = (folder_ / "Elsewhere.FDB").string();
  intruder.SaveDBToFile(elsewhere);
  fs::rename(elsewhere, path_);

  Add(engine, "fvc2002db2b_101_2", 4);
  engine.SaveDBToFile(path_);
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_TRUE(engine.last_save().complete);
  IndexSearchEngine loaded;
  loaded.LoadDBFromFile(path_);
  EXPECT_EQ(loaded.user_count(), 3u);
  EXPECT_EQ(Identify(loaded, Fir("fvc2002db2b_103_1")), -1);
  EXPECT_EQ(Identify(loaded, Fir("fvc2002db2b_102_2")), 2);

  // Rows changed in place are not taken for the engine's own: that save fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "UPDATE views SET user_id = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  Add(engine, "fvc2002db2b_102_2", 5);
  engine.SaveDBToFile((folder_ / "Copy.FDB").string());
  EXPECT_EQ(engine.code(), Code::kSaveFailed);
  EXPECT_FALSE(fs::exists(folder_ / "Copy.FDB"));
}

TEST_F(IndexSearchTest, AnUnreadableFileIsMovedAsideAndANewDatabaseTakesItsPlace) {
  std::ofstream(path_) << "not a database of ours";
  IndexSearchEngine engine;
  engine.LoadDBFromFile(path_);
  EXPECT_EQ(engine.code(), Code::kDatabaseMovedAside);
  EXPECT_EQ(engine.user_count(), 0u);
  const std::string aside = engine.moved_aside_to();
  EXPECT_EQ(ReadFile(aside), "not a database of ours");
  engine.SaveDBToFile(path_);  // what the store does right after loading
  EXPECT_EQ(engine.code(), Code::kOk);
  EXPECT_EQ(ReadFile(aside), "not a database of ours");

  IndexSearchEngine reloaded;
  reloaded.LoadDBFromFile(path_);
  EXPECT_EQ(reloaded.code(), Code::kOk);
}

TEST_F(IndexSearchTest, NeverWritesOverAFileItCouldNotReadOrThatIsNotOurs) {
  // Cannot be examined: the load fails, and the path is not written afterwards.
  fs::create_directory(path_);
  IndexSearchEngine engine;
  EXPECT_THROW(engine.LoadDBFromFile(path_), base::Error);
  engine.SaveDBToFile(path_);
  EXPECT_EQ(engine.code(), Code::kSaveRefused);
  EXPECT_TRUE(fs::is_directory(path_));

  // A file that is not ours, at a path the engine did not load.
  const std::string foreign = (folder_ / "foreign.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE people (name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string before = ReadFile(foreign);
  Add(engine, "fvc2002db2b_101_1", 1);
  engine.SaveDBToFile(foreign);
  EXPECT_EQ(engine.code(), Code::kSaveRefused);
  EXPECT_EQ(ReadFile(foreign), before);
}

TEST_F(IndexSearchTest, AFailedSaveKeepsItsChangesForTheNext) {
  IndexSearchEngine engine;
  Add(engine, "fvc2002db2b_101_1", 1);
  engine.SaveDBToFile(path_);
  ASSERT_EQ(engine.code(), Code::kOk);

  Add(engine, "fvc2002db2b_102_1", 2);
  fs::remove(path_);
  fs::create_directory(path_);  // something that cannot be written over
  engine.SaveDBToFile(path_);
  EXPECT_EQ(engine.code(), Code::kSaveFailed);
  engine.SaveDBToFile((folder_ / "no such folder" / "Digital.FDB").string());
  EXPECT_EQ(engine.code(), Code::kSaveFailed);

  fs::remove(path_);
  engine.SaveDBToFile(path_);
  EXPECT_EQ(engine.code(), Code::kOk);
  IndexSearchEngine loaded;
  loaded.LoadDBFromFile(path_);
  EXPECT_EQ(loaded.user_count(), 2u);
}

// A child process enrols and saves over and over, in place and by complete writes
// (a save to another path, then back), and is killed at varied moments: the file
// must always load, holding users 0..n-1 for some n no smaller than before.
TEST_F(IndexSearchTest, KilledWhileSavingLeavesALoadableOldOrNewDatabase) {
  const std::vector<std::u16string> firs = {Fir("fvc2002db2b_101_1"), Fir("fvc2002db2b_102_1"),
                                            Fir("fvc2002db2b_103_1")};
  const std::string other = (folder_ / "Other.FDB").string();
  std::mt19937 random(151226);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  {
    IndexSearchEngine engine;
    for (std::int32_t id = 0; id < 3; ++id) engine.AddFIR(firs[id], id);
    engine.SaveDBToFile(path_);
  }
  std::size_t users_before = 3;
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      IndexSearchEngine engine;
      engine.LoadDBFromFile(path_);
      if (engine.ErrorCode() != 0) ::_exit(3);
      for (auto id = static_cast<std::int32_t>(engine.user_count());; ++id) {
        engine.AddFIR(firs[id % firs.size()], id);
        if (id % 4 == 0) engine.SaveDBToFile(other);
        engine.SaveDBToFile(path_);
        if (engine.ErrorCode() != 0) ::_exit(4);
      }
    }
    // Every fifth round lets the child run long enough to save several times.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 5 == 4 ? 300000 : delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    const DatabaseFile::Loaded loaded = DatabaseFile::Load(path_);
    ASSERT_EQ(loaded.status, DatabaseFile::LoadStatus::kLoaded) << "round " << round;
    std::vector<std::int32_t> users;
    for (const StoredView& view : loaded.views) users.push_back(view.user_id);
    std::sort(users.begin(), users.end());
    ASSERT_GE(users.size(), users_before) << "round " << round;
    for (std::size_t i = 0; i < users.size(); ++i) ASSERT_EQ(users[i], static_cast<std::int32_t>(i));
    users_before = users.size();
  }
  EXPECT_GT(users_before, 3u);
}

TEST_F(IndexSearchTest, TheFactoryMakesTheRealEngine) {
  const std::unique_ptr<IndexSearch> engine = CreateIndexSearch();
  engine->AddFIR(Fir("fvc2002db2b_101_1"), 42);
  EXPECT_EQ(engine->ErrorCode(), 0);
  engine->IdentifyUser(Fir("fvc2002db2b_101_2"), kLevel);
  EXPECT_EQ(engine->ErrorCode(), 0);
  EXPECT_EQ(engine->UserID(), 42);
}

}  // namespace
}  // namespace engine
