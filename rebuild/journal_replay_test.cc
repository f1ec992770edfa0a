// The replay against the real store, over a scripted engine: the store's own lines
// and the engine's calls land in one trace with the host's, so the tests see the
// order in which a run does things.
#include "rebuild/journal_replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cp1252.h"
#include "base/error.h"
#include "engine/index_search.h"
#include "store/fingerprint_store.h"

namespace rebuild {
namespace {

namespace fs = std::filesystem;
using Trace = std::vector<std::string>;

// The expected lines start with "Log: " because both FakeHost::Log and the store's log callback
// put it in front of a message, so the two sources look alike in the trace.
const char kAnnounce[] = "Log: Reconstruindo o BD de digitais a partir do INI";
// The strings are Windows-1252 bytes and must match what the run logs byte for byte, spelling
// included.
const char kNotFound[] = "Log: Arquivo n\xE3o encotrado!";
// The store logs this one, not the run: RebuildFromIni has no refusal branch and goes straight on
// to the next entry.
const char kRefused[] = "Log: Usu\xE1rio n\xE3o adicionado...";

// The count is the number of entries read from the journal, so refused ones are part of it.
std::string CountLine(std::size_t count) {
  return "Log: " + std::to_string(count) + " Usu\xE1rios importados";
}

// Binary mode keeps CR LF and the Windows-1252 bytes as they are. A file that cannot be opened
// yields an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the scripted engine is told to do, and what it was asked.
struct EngineScript {
  std::u16string refuse;  // AddFIR of this text reports a non-zero ErrorCode
  // Empty means no call fails; AddFIR checks for that before it compares.
  std::u16string fail;    // AddFIR of this text fails as a call
  bool fail_save = false;
  // Calls in order, refused texts included; a call that throws leaves no pair here.
  std::vector<std::pair<std::int32_t, std::u16string>> added;
  // Saves that succeeded: a failing one throws before the increment.
  int saves = 0;
};

// Stands in for the engine inside a real store. The store owns the engine, so the tests steer and
// inspect it through the shared script, which they can change after the store is built. The trace
// is held by reference and must outlive the engine.
class ScriptedEngine : public engine::IndexSearch {
 public:
  ScriptedEngine(std::shared_ptr<EngineScript> script, Trace& trace)
      : script_(std::move(script)), trace_(trace) {}

  void LoadDBFromFile(const std::string&) override {}
  void SaveDBToFile(const std::string& path) override {
    // Throws before the counter, the file and the trace change, so a failed save leaves no mark in
    // any of them.
    if (script_->fail_save) throw base::Error("Falha ao gravar a base");
    ++script_->saves;
    std::ofstream(path, std::ios::binary) << "saved";
    trace_.push_back("SaveDBToFile");
  }
  void ClearDB() override {}
  // Reports an error whatever the text, in step with UserID() returning -1: this engine never
  // identifies anyone. The tests of identification use the real one.
  void IdentifyUser(const std::u16string&, std::int32_t) override { error_code_ = 1; }
  void AddFIR(const std::u16string& fir, std::int32_t user_id) override {
    // A failing call ends here, unrecorded, which is why the expected IDs of an ErrorCase stop
    // short of the failing entry.
    if (!script_->fail.empty() && fir == script_->fail) throw base::Error("Falha no motor");
    script_->added.emplace_back(user_id, fir);
    trace_.push_back("AddFIR " + std::to_string(user_id));
    // Refusal is a result, not an exception: the call is already recorded, so the trace shows
    // "AddFIR 11" first and the store's refusal line after it.
    error_code_ = fir == script_->refuse ? 7 : 0;
  }
  void RemoveData(std::int32_t, std::int32_t, std::int32_t) override { error_code_ = 1; }
  std::int32_t ErrorCode() const override { return error_code_; }
  std::int32_t UserID() const override { return -1; }

 private:
  std::shared_ptr<EngineScript> script_;
  Trace& trace_;
  std::int32_t error_code_ = 0;
};

// The window's side of a run, writing to the same trace as the engine and the store. Its fields
// are public so that a test can change the store or the stop flag from on_events, in the middle of
// a run.
class FakeHost : public RebuildHost {
 public:
  explicit FakeHost(Trace& trace) : trace_(trace) {}

  void Log(const std::string& message) override { trace_.push_back("Log: " + message); }
  void ShowProgress(int position) override {
    trace_.push_back("Show " + std::to_string(position));
    visible = true;
    this->position = position;
  }
  // Leaves `position` alone, so after a run it still holds the last value shown.
  void HideProgress() override {
    trace_.push_back("Hide");
    visible = false;
  }
  void ProcessEvents() override {
    // Recorded before the callback runs, so whatever the callback sets off, such as a nested run,
    // follows its own "Events" line.
    trace_.push_back("Events");
    // Never reset: the number goes on counting through nested and later runs on the same host.
    ++events;
    if (on_events) on_events(events);
  }
  // Reads the field at the time of the call, so a store swapped in on_events is the one the same
  // entry goes to.
  store::TDBDigital* CurrentStore() override { return store; }
  bool StopRequested() override { return stop; }

  store::TDBDigital* store = nullptr;
  bool stop = false;
  // Runs inside ProcessEvents, with the 1-based number of the call: the operator's
  // commands happen there.
  std::function<void(int)> on_events;
  int events = 0;
  bool visible = false;
  // -1 until the bar is first shown; 0 is a real position.
  int position = -1;

 private:
  Trace& trace_;
};

// Gives each test its own folder, a store over a scripted engine and a host that points to that
// store, with one trace shared by all of them.
class ReplayTest : public testing::Test {
 protected:
  ReplayTest() {
    // The process ID and the test name keep tests that run at the same time in separate processes
    // out of each other's folders.
    std::string name = "journal_replay_test_" + std::to_string(::getpid()) + "_" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised names carry one
    dir_ = fs::temp_directory_path() / name;
    // Process IDs are reused, so a folder left by an earlier run could carry the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = MakeStore("store", script_);
    host_.store = store_.get();
    trace_.clear();  // the store's start-up lines are not the run's
  }
  ~ReplayTest() override {
    // The stores go first, while their folder and the trace they log to still exist.
    store_.reset();
    second_store_.reset();
    // With an error code, a clean-up that fails is ignored instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<store::TDBDigital> MakeStore(const std::string& folder,
                                               std::shared_ptr<EngineScript> script) {
    // The factory holds its own reference to the script, so the script lives as long as the
    // factory or an engine made from it needs it.
    return MakeStore(folder, [this, script] { return std::make_unique<ScriptedEngine>(script, trace_); });
  }
  // Two stores made with the same `folder` work on the same files; the real-engine test reopens a
  // saved database that way.
  std::unique_ptr<store::TDBDigital> MakeStore(const std::string& folder, store::EngineFactory factory) {
    fs::create_directories(dir_ / folder);
    // The folder is passed as text with a closing slash, and the name "Digital" is the stem of the
    // store's files, as in "store/Digital.FID".
    return std::make_unique<store::TDBDigital>(
        "Digital", (dir_ / folder).string() + "/",
        [this](const std::string& message) { trace_.push_back("Log: " + message); }, std::move(factory));
  }

  // Writes a journal of the given lines, CR LF after each.
  std::string WriteJournal(const std::vector<std::string>& lines, const std::string& name = "db.ini") {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return WriteFile(name, text);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Picks the bar's positions out of the trace in order: "Show 33" loses its first five characters
  // and gives 33.
  std::vector<int> ShownPositions() const {
    std::vector<int> shown;
    for (const std::string& event : trace_)
      if (event.rfind("Show ", 0) == 0) shown.push_back(std::stoi(event.substr(5)));
    return shown;
  }
  // Compares whole trace lines, so `line` must include the "Log: " prefix.
  bool Logged(const std::string& line) const {
    return std::find(trace_.begin(), trace_.end(), line) != trace_.end();
  }
  static std::vector<std::int32_t> AddedIds(const EngineScript& script) {
    std::vector<std::int32_t> ids;
    for (const auto& [id, fir] : script.added) ids.push_back(id);
    return ids;
  }

  fs::path dir_;
  // Declared before the stores and the host, which write to it: members are destroyed in reverse
  // order, so the trace outlives them.
  Trace trace_;
  std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
  std::unique_ptr<store::TDBDigital> store_;
  std::unique_ptr<store::TDBDigital> second_store_;
  FakeHost host_{trace_};
};

// --- No journal at the path ------------------------------------------------------

struct NoJournalCase {
  std::string name;
  bool make_folder;  // a folder stands where the journal would be
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the object's raw bytes.
void PrintTo(const NoJournalCase& c, std::ostream* out) { *out << c.name; }

class NoJournalTest : public ReplayTest, public testing::WithParamInterface<NoJournalCase> {};

TEST_P(NoJournalTest, LogsNotFoundAndTouchesNothing) {
  const fs::path path = dir_ / "db.ini";
  // A folder exists at the path but is no regular file, so the run must treat it like a missing
  // one.
  if (GetParam().make_folder) fs::create_directories(path);
  const int saves_before = script_->saves;

  RebuildFromIni(path.string(), host_);

  // Comparing the whole trace also proves what is absent: no "Show", no "Events" and no save
  // before the "Hide".
  EXPECT_EQ(trace_, (Trace{kAnnounce, "Log: INI: " + path.string(), kNotFound, "Hide"}));
  EXPECT_EQ(script_->saves, saves_before);
  EXPECT_FALSE(host_.visible);
}

INSTANTIATE_TEST_SUITE_P(Paths, NoJournalTest,
                         testing::Values(NoJournalCase{"Missing", false}, NoJournalCase{"Folder", true}),
                         [](const auto& info) { return info.param.name; });

// --- A journal with nothing to replay ------------------------------------------

struct EmptyJournalCase {
  std::string name;
  std::string bytes;
};
void PrintTo(const EmptyJournalCase& c, std::ostream* out) { *out << c.name; }

// Three ways to reach zero entries. Keys under another section do not count, with or without a
// [DB] section in front of them.
const EmptyJournalCase kEmptyJournals[] = {
    {"EmptyFile", ""},
    {"NoDbSection", "[Outro]\r\n1001=AAAA\r\n"},
    {"DbSectionWithoutKeys", "[DB]\r\n\r\n[Outro]\r\n1001=AAAA\r\n"},
};

class EmptyJournalTest : public ReplayTest, public testing::WithParamInterface<EmptyJournalCase> {};

TEST_P(EmptyJournalTest, SavesAndCountsZeroWithoutShowingTheBar) {
  const std::string path = WriteFile("db.ini", GetParam().bytes);
  const int saves_before = script_->saves;

  RebuildFromIni(path, host_);

  // With a count of 0 the loop body never runs, so there is no "Show" or "Events", yet the save
  // and the count line after the loop still happen.
  EXPECT_EQ(trace_, (Trace{kAnnounce, "Log: INI: " + path, "SaveDBToFile", CountLine(0), "Hide"}));
  EXPECT_EQ(script_->saves, saves_before + 1);
  EXPECT_TRUE(script_->added.empty());
}

INSTANTIATE_TEST_SUITE_P(Journals, EmptyJournalTest, testing::ValuesIn(kEmptyJournals),
                         [](const auto& info) { return info.param.name; });

// --- Whole runs --------------------------------------------------------------------

TEST_F(ReplayTest, ThreeEntriesOneRefusedAllCounted) {
  const std::string path = WriteJournal({"[DB]", "10=AAAA", "11=BBBB", "12=CCCC"});
  const std::string journal_before = ReadFile(path);
  // The middle entry is refused, to show that the run goes on to 12 and still counts three.
  script_->refuse = u"BBBB";

  RebuildFromIni(path, host_);

  // The positions are index/count*100 rounded: 0/3 gives 0, 1/3 gives 33.3 and so 33, 2/3 gives
  // 66.7 and so 67. The bar never shows 100, as the index stops at count - 1.
  EXPECT_EQ(trace_, (Trace{kAnnounce, "Log: INI: " + path,                   //
                           "Show 0", "Events", "AddFIR 10",                  //
                           "Show 33", "Events", "AddFIR 11", kRefused,       //
                           "Show 67", "Events", "AddFIR 12",                 //
                           "SaveDBToFile", CountLine(3), "Hide"}));
  EXPECT_EQ(ReadFile(path), journal_before) << "the rebuild never writes the journal";
  EXPECT_FALSE(fs::exists(dir_ / "store" / "Digital.FID")) << "replayed IDs do not move the counter";
}

TEST_F(ReplayTest, EightEntriesStepThroughTheBarThenHideIt) {
  std::vector<std::string> lines{"[DB]"};
  for (int id = 1; id <= 8; ++id) lines.push_back(std::to_string(id) + "=FIR" + std::to_string(id));

  RebuildFromIni(WriteJournal(lines), host_);

  // Eight entries give exact halves, which go to the even neighbour: 12.5 to 12, 37.5 to 38, 62.5
  // to 62 and 87.5 to 88. Rounding halves up would show 13 and 63 instead.
  EXPECT_EQ(ShownPositions(), (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88}));
  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_GE(trace_.size(), 3u);
  EXPECT_EQ(Trace(trace_.end() - 3, trace_.end()), (Trace{"SaveDBToFile", CountLine(8), "Hide"}));
  EXPECT_FALSE(host_.visible);
}

// --- What each entry sends to the store --------------------------------------------

struct ContentCase {
  std::string name;
  std::string bytes;  // the whole journal
  // ID and text of the AddFIR calls, in journal order.
  std::vector<std::pair<std::int32_t, std::u16string>> expected;
};
void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.name; }

// Pins how a line becomes an ID and a text. The value starts after the first "=". A repeated key
// is sent once per line but with the first line's value, and 0xA and 0XA are the same key. 007 and
// 7 are different key texts, so both keep their own values although both mean ID 7. $FFFFFFFF
// fills all 32 bits and reads as -1. Byte 0x80 becomes U+20AC, the euro sign in Windows-1252.
const ContentCase kContents[] = {
    {"ValueContainingEquals", "[DB]\r\n1001=AB=CD==\r\n", {{1001, u"AB=CD=="}}},
    {"RepeatedKeyTakesTheFirstLinesValue",
     "[DB]\r\n1001=first\r\n1002=other\r\n1001=second\r\n",
     {{1001, u"first"}, {1002, u"other"}, {1001, u"first"}}},
    {"RepeatedKeyMatchesRegardlessOfCase", "[DB]\r\n0xA=first\r\n0XA=second\r\n",
     {{10, u"first"}, {10, u"first"}}},
    {"MinusOneIsReplayed", "[DB]\r\n-1=FAILED\r\n", {{-1, u"FAILED"}}},
    {"SameNumberWrittenTwoWays", "[DB]\r\n007=seven\r\n7=also seven\r\n",
     {{7, u"seven"}, {7, u"also seven"}}},
    {"HexadecimalKeys", "[DB]\r\n$FFFFFFFF=a\r\n x10=b\r\n", {{-1, u"a"}, {16, u"b"}}},
    {"EmptyValue", "[DB]\r\n5=\r\n", {{5, u""}}},
    {"BlanksAroundTheValue", "[DB]\r\n5=  AAAA  \r\n", {{5, u"AAAA"}}},
    {"Windows1252Value", "[DB]\r\n9=caf\xE9\x80\r\n", {{9, u"caf\u00E9\u20AC"}}},
    {"SectionNameInAnyCase", "[db]\r\n3=x\r\n", {{3, u"x"}}},
    {"OnlyTheDbSection", "[Antes]\r\n1=a\r\n[DB]\r\n2=b\r\n[Depois]\r\n3=c\r\n", {{2, u"b"}}},
};

class ContentTest : public ReplayTest, public testing::WithParamInterface<ContentCase> {};

TEST_P(ContentTest, SendsEachEntryWithItsIdAndValue) {
  RebuildFromIni(WriteFile("db.ini", GetParam().bytes), host_);

  // Compares order, IDs and converted text at once, duplicates included.
  EXPECT_EQ(script_->added, GetParam().expected);
  EXPECT_TRUE(Logged(CountLine(GetParam().expected.size())));
}

INSTANTIATE_TEST_SUITE_P(Journals, ContentTest, testing::ValuesIn(kContents),
                         [](const auto& info) { return info.param.name; });

// --- Errors end the run where they happen --------------------------------------------

struct ErrorCase {
  std::string name;
  std::vector<std::string> lines;
  // Empty when no engine call is to fail.
  std::u16string failing_fir;
  bool failing_save;
  std::string message;
  // IDs that reached the engine before the error.
  std::vector<std::int32_t> replayed;
  int position;  // where the bar stays
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// The bar moves before the key is converted and the store is called, so it stays at the failing
// entry: index 1 of 3 is 33, index 1 of 2 is 50. A failing save comes after the loop, with all
// entries added and the bar still at the last one, 2 of 3, which is 67.
const ErrorCase kErrors[] = {
    {"KeyNotInteger", {"[DB]", "1001=AAAA", "abc=BBBB", "1003=CCCC"}, u"", false,
     "'abc' is not a valid integer value", {1001}, 33},
    {"EmptyKey", {"[DB]", "1=AAAA", "=BBBB"}, u"", false, "'' is not a valid integer value", {1}, 50},
    {"EngineCallFails", {"[DB]", "1=AAAA", "2=BOOM", "3=CCCC"}, u"BOOM", false, "Falha no motor", {1}, 33},
    {"SaveFails", {"[DB]", "1=AAAA", "2=BBBB", "3=CCCC"}, u"", true, "Falha ao gravar a base",
     {1, 2, 3}, 67},
};

class ErrorTest : public ReplayTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTest, PassesTheErrorOnWithoutSaveOrCountAndLeavesTheBar) {
  const ErrorCase& error = GetParam();
  const std::string path = WriteJournal(error.lines);
  script_->fail = error.failing_fir;
  script_->fail_save = error.failing_save;
  const int saves_before = script_->saves;

  try {
    RebuildFromIni(path, host_);
    // Reached when the run returns normally, which would otherwise let the test pass without
    // checking a message.
    FAIL() << "no error came out of the run";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), error.message);
  }

  EXPECT_EQ(AddedIds(*script_), error.replayed);
  EXPECT_EQ(script_->saves, saves_before);
  // The first line is the [DB] header, so four lines make three entries; that is the count a
  // finished run would have logged.
  EXPECT_FALSE(Logged(CountLine(error.lines.size() - 1)));
  EXPECT_TRUE(host_.visible);
  EXPECT_EQ(host_.position, error.position);
  // The bar was not hidden at any point, not merely shown again at the end.
  EXPECT_EQ(std::count(trace_.begin(), trace_.end(), "Hide"), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, ErrorTest, testing::ValuesIn(kErrors),
                         [](const auto& info) { return info.param.name; });

// --- What the window does between entries ---------------------------------------------

TEST_F(ReplayTest, TakesTheStoreOfTheMomentAtEveryEntry) {
  auto second_script = std::make_shared<EngineScript>();
  second_store_ = MakeStore("second", second_script);
  // Both counts are taken after both stores exist, so saves made at start-up do not disturb the
  // comparison.
  const int first_saves = script_->saves;
  const int second_saves = second_script->saves;
  host_.on_events = [&](int call) {
    // Call 2 comes before the run asks for the store of entry 2, so that entry already goes to the
    // new store.
    if (call == 2) host_.store = second_store_.get();  // a restart replaced the store
  };

  RebuildFromIni(WriteJournal({"[DB]", "1=AAAA", "2=BBBB", "3=CCCC"}), host_);

  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(AddedIds(*second_script), (std::vector<std::int32_t>{2, 3}));
  // The run saves the store it finds at the end, and no other. Entry 1 went to the first store,
  // which this run leaves unsaved.
  EXPECT_EQ(script_->saves, first_saves);
  EXPECT_EQ(second_script->saves, second_saves + 1);
  EXPECT_TRUE(Logged(CountLine(3)));
}

TEST_F(ReplayTest, StopsBeforeTheNextEntryWhenTheWindowCloses) {
  const int saves_before = script_->saves;
  // False at call 1, true at call 2, so the flag rises while entry 2 is already on the bar but not
  // yet sent.
  host_.on_events = [&](int call) { host_.stop = call == 2; };

  RebuildFromIni(WriteJournal({"[DB]", "1=AAAA", "2=BBBB", "3=CCCC"}), host_);

  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(script_->saves, saves_before) << "the window's tear-down saves, not the run";
  // Entry 2 was announced at 33, then dropped: no AddFIR, save or count line follows its events.
  EXPECT_EQ(Trace(trace_.end() - 3, trace_.end()), (Trace{"Show 33", "Events", "Hide"}));
}

TEST_F(ReplayTest, EndsQuietlyWhenNoStoreIsLeft) {
  const int saves_before = script_->saves;
  host_.on_events = [&](int call) {
    // The run checks the pointer after the events and before it uses the store, so entry 2 is not
    // sent.
    if (call == 2) host_.store = nullptr;  // a restart whose new store failed to start
  };

  RebuildFromIni(WriteJournal({"[DB]", "1=AAAA", "2=BBBB", "3=CCCC"}), host_);

  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(script_->saves, saves_before);
  EXPECT_EQ(Trace(trace_.end() - 3, trace_.end()), (Trace{"Show 33", "Events", "Hide"}));
}

TEST_F(ReplayTest, EmptyJournalWithoutAStoreSavesNothingAndCountsNothing) {
  // With no entries the check inside the loop is never reached; the one before the save has to
  // catch the missing store.
  host_.store = nullptr;
  const std::string path = WriteJournal({"[DB]"});

  RebuildFromIni(path, host_);

  EXPECT_EQ(trace_, (Trace{kAnnounce, "Log: INI: " + path, "Hide"}));
}

TEST_F(ReplayTest, NestedRunEndsFirstThenTheOuterRunResumes) {
  const std::string path = WriteJournal({"[DB]", "1=AAAA", "2=BBBB", "3=CCCC"});
  const int saves_before = script_->saves;
  bool nested = false;
  host_.on_events = [&](int call) {
    // The host's counter runs on, so the nested run gets calls 3 to 5 and the outer run's third
    // entry gets call 6. The nested run therefore does not start another.
    if (call == 2 && !nested) {
      nested = true;
      RebuildFromIni(path, host_);
    }
  };

  RebuildFromIni(path, host_);

  // The outer run sends 1, the nested run 1, 2 and 3, then the outer run goes on with 2 and 3 from
  // the entries it read at its start.
  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1, 1, 2, 3, 2, 3}));
  EXPECT_EQ(script_->saves, saves_before + 2);
  EXPECT_EQ(std::count(trace_.begin(), trace_.end(), CountLine(3)), 2);
  // Outer 0 and 33, nested 0, 33 and 67, then outer 67. The nested run hides the bar, and the
  // outer run's entry 2, announced before the nesting, is sent while it is hidden.
  EXPECT_EQ(ShownPositions(), (std::vector<int>{0, 33, 0, 33, 67, 67}))
      << "the outer run shows the bar again at its next entry";
  EXPECT_EQ(trace_.back(), "Hide");
}

TEST_F(ReplayTest, AnEntryJournalledDuringTheRunWaitsForTheNextRun) {
  const std::string path = WriteJournal({"[DB]", "1=AAAA", "2=BBBB"});
  host_.on_events = [&](int call) {
    // The run has read its entries before the first call, so this line reaches the file but not
    // the list being replayed. The stream closes at once, so the line is complete for the next
    // run.
    if (call == 1) std::ofstream(path, std::ios::binary | std::ios::app) << "3=CCCC\r\n";  // an /add
  };

  RebuildFromIni(path, host_);
  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(Logged(CountLine(2)));

  host_.on_events = nullptr;
  RebuildFromIni(path, host_);
  // The list grows over both runs: 1 and 2 from the first, then the whole journal again with the
  // new entry 3.
  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{1, 2, 1, 2, 3}));
  EXPECT_TRUE(Logged(CountLine(3)));
}

TEST_F(ReplayTest, RelativePathIsTakenFromTheCurrentDirectory) {
  WriteJournal({"[DB]", "4=AAAA"});
  // Restores the previous directory from its destructor, so an exception out of the run cannot
  // leave later tests in this one's folder.
  struct WorkingDirectory {
    explicit WorkingDirectory(const fs::path& path) : previous(fs::current_path()) { fs::current_path(path); }
    ~WorkingDirectory() { fs::current_path(previous); }
    fs::path previous;
  };
  {
    WorkingDirectory inside(dir_);
    RebuildFromIni("db.ini", host_);
  }

  // The path is logged as it was given, not made absolute. Index 1 is the line after the
  // announcement.
  EXPECT_EQ(trace_[1], "Log: INI: db.ini");
  EXPECT_EQ(AddedIds(*script_), (std::vector<std::int32_t>{4}));
}

// --- The real engine --------------------------------------------------------------------

std::string Fixture(const std::string& name) {
  // A missing fixture reads as an empty string and shows up as a failed expectation further on,
  // not as an error here.
  return ReadFile(std::string(FP_SOURCE_DIR) + "/rebuild/testdata/" + name + ".fir");
}

TEST_F(ReplayTest, RealEngineFindsTheReplayedFingersAndTheRunsSaveKeepsThem) {
  const std::string a = Fixture("fvc2002db1b_101_1");
  const std::string b = Fixture("fvc2002db1b_102_1");
  const std::string c = Fixture("fvc2002db1b_103_1");
  // A local store is destroyed before the fixture's destructor removes the folder it works in.
  auto real_store = MakeStore("real", engine::CreateIndexSearch);
  host_.store = real_store.get();
  trace_.clear();

  // The third value is no FIR: the real engine refuses it, and 1004 after it must still arrive.
  RebuildFromIni(WriteJournal({"[DB]", "1001=" + a, "1002=" + b, "1003=NOT-A-FIR", "1004=" + c}), host_);

  EXPECT_EQ(std::count(trace_.begin(), trace_.end(), kRefused), 1) << "the text that is no FIR";
  EXPECT_TRUE(Logged(CountLine(4)));
  EXPECT_EQ(real_store->Identify(base::Cp1252ToUtf16(a)), 1001);
  EXPECT_EQ(real_store->Identify(base::Cp1252ToUtf16(Fixture("fvc2002db1b_101_2"))), 1001)
      << "another impression of the same finger";

  // Released without its closing save: what a new store loads is the run's own save.
  real_store.reset();
  // The host would otherwise keep a pointer to the destroyed store.
  host_.store = nullptr;
  // The same folder name makes the new store load what the run saved.
  auto reopened = MakeStore("real", engine::CreateIndexSearch);
  EXPECT_EQ(reopened->Identify(base::Cp1252ToUtf16(a)), 1001);
  EXPECT_EQ(reopened->Identify(base::Cp1252ToUtf16(b)), 1002);
  EXPECT_EQ(reopened->Identify(base::Cp1252ToUtf16(c)), 1004);
}

}  // namespace
}  // namespace rebuild
