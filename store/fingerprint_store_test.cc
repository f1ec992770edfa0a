// TDBDigital over a scripted engine: the engine's calls and the store's log lines
// land in one trace, so the tests see the order in which the store does things.
#include "store/fingerprint_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/temp_folder.h"
#include "base/tick_count.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using Trace = std::vector<std::string>;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Carries the prefix that Sink puts before each log line, so it can be compared with trace entries
// as it stands.
const char kNotAdded[] = "log: Usu\xE1rio n\xE3o adicionado...";

// What the engine is told to do, and what it was asked (shared with the test).
struct Script {
  // AddFIR adds to this map and RemoveData takes nothing out, so a text stays identified after its
  // user was removed.
  std::map<std::u16string, std::int32_t> enrolled;  // identified FIR text -> user ID
  std::set<std::u16string> refused;                 // AddFIR reports a non-zero code
  std::set<std::int32_t> unknown_ids;               // RemoveData reports a non-zero code
  std::set<std::int32_t> held_ids;                  // HoldsUser says yes (besides `enrolled`)
  std::string throwing_member;                      // this member fails as a call
  Trace trace;
  std::mutex trace_lock;  // log lines outside FLock may come from several threads
  // The number goes into the database file as its content, so a test can tell which save is on the
  // disk: save 1 is the one the constructor makes.
  int saves = 0;
  bool alive = false;
};

class ScriptedEngine : public engine::IndexSearch {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {
    script_->alive = true;
  }
  ~ScriptedEngine() override { script_->alive = false; }

  void LoadDBFromFile(const std::string& path) override { Call("LoadDBFromFile " + path); }
  // Call comes first: a save told to fail throws there, so it neither raises the number nor
  // touches the file.
  void SaveDBToFile(const std::string& path) override {
    Call("SaveDBToFile " + path);
    std::ofstream(path, std::ios::binary) << "save " << ++script_->saves;
  }
  void ClearDB() override { Call("ClearDB"); }
  void IdentifyUser(const std::u16string& fir, std::int32_t security_level) override {
    Call("IdentifyUser " + Narrow(fir) + " " + std::to_string(security_level));
    // Texts match when they are equal. Without a match the code is 3 and the ID 12345, so a caller
    // that read UserID without checking ErrorCode would answer 12345 instead of -1.
    const auto it = script_->enrolled.find(fir);
    error_code_ = it == script_->enrolled.end() ? 3 : 0;
    user_id_ = it == script_->enrolled.end() ? 12345 : it->second;  // garbage when no match
  }
  void AddFIR(const std::u16string& fir, std::int32_t user_id) override {
    Call("AddFIR " + Narrow(fir) + " " + std::to_string(user_id));
    error_code_ = script_->refused.count(fir) ? 5 : 0;
    if (error_code_ == 0) script_->enrolled[fir] = user_id;
  }
  void RemoveData(std::int32_t user_id, std::int32_t reserved1, std::int32_t reserved2) override {
    Call("RemoveData " + std::to_string(user_id) + " " + std::to_string(reserved1) + " " +
         std::to_string(reserved2));
    // Any ID outside unknown_ids is removed with success, even one that was never enrolled.
    error_code_ = script_->unknown_ids.count(user_id) ? 2 : 0;
  }
  std::int32_t ErrorCode() const override { return error_code_; }
  std::int32_t UserID() const override { return user_id_; }
  // Leaves no line in the trace, so the store's search for a free ID does not show in the expected
  // traces. The map is keyed by text, hence the walk over its entries.
  bool HoldsUser(std::int32_t user_id) const override {
    if (script_->held_ids.count(user_id)) return true;
    for (const auto& [fir, id] : script_->enrolled) {
      if (id == user_id) return true;
    }
    return false;
  }

 private:
  // Cuts each UTF-16 unit to one char, which keeps the ASCII texts used here as they are.
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  // Records a call and then fails it if the script says so. The trace keeps the failing call,
  // which lets tests see how far the store got.
  void Call(const std::string& call) {
    {
      std::scoped_lock lock(script_->trace_lock);
      script_->trace.push_back(call);
    }
    // The member is the text before the first space: "RemoveData 9 0 0" gives RemoveData. ClearDB
    // has no space; find then returns npos and substr takes the whole text.
    const std::string member = call.substr(0, call.find(' '));
    if (member == script_->throwing_member) throw base::Error("Falha do motor em " + member);
  }

  std::shared_ptr<Script> script_;
  // Before the first call both hold -7, which is neither the success code 0 nor the store's answer
  // -1, so a value read too early shows up.
  std::int32_t error_code_ = -7;
  std::int32_t user_id_ = -7;
};

std::optional<std::string> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Turns an action's base::Error into its text so that it can be compared. An exception of another
// type is not caught and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const base::Error& error) {
    return error.what();
  }
  return "(no error)";
}

// True when another thread can take FLock (SetSecurityLevel takes it) within a while.
bool LockIsFree(TDBDigital& store) {
  // FLock is re-entrant, so the calling thread could take it even if a failed call had left it
  // held; another thread must try. The promise is shared because that detached thread may still
  // run when this function gives up waiting.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> taken = done->get_future();
  std::thread([&store, done] {
    store.SetSecurityLevel(5);
    done->set_value();
  }).detach();
  // A free lock answers at once; the ten seconds are the limit after which a held one counts as
  // not free. Joining the thread instead would hang the test.
  return taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

class StoreTest : public testing::Test {
 protected:
  EngineFactory Factory() {
    return [script = script_] { return std::make_unique<ScriptedEngine>(script); };
  }
  LogSink Sink() {
    return [script = script_](const std::string& message) {
      // The store logs some lines without holding FLock, for instance the presence line in
      // AddUser, so they need the lock that Call takes.
      std::scoped_lock lock(script->trace_lock);
      script->trace.push_back("log: " + message);
    };
  }
  // Clears the trace but not the count of saves, so the constructor's save still counts in saves
  // and in the file's number.
  TDBDigital& Open() {
    store_ = std::make_unique<TDBDigital>("Digital", app_dir_, Sink(), Factory());
    script_->trace.clear();  // the start-up's own calls are tested on their own
    return *store_;
  }

  std::string Fdb() const { return app_dir_ + "Digital.FDB"; }
  std::string Fid() const { return app_dir_ + "Digital.FID"; }
  std::string Journal() const { return app_dir_ + "db.ini"; }
  const Trace& trace() const { return script_->trace; }

  const base::testing_support::TempFolder folder_{"fingerprint_store_test"};
  const std::string app_dir_ = folder_.dir();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<TDBDigital> store_;  // goes before the folder
};

// ---------------------------------------------------------------------------
// Create and Destroy

TEST_F(StoreTest, CreateInAnEmptyFolderCreatesTheDatabaseFile) {
  TDBDigital store("Digital", app_dir_, Sink(), Factory());
  // The creation line comes before the load because the store looks for the file before it calls
  // the engine. The save at the end is what puts the file in the folder.
  EXPECT_EQ(trace(), (Trace{"log: Carregando componente ActiveX...", "log: Criando base de dados...",
                            "log: Carregando base de dados...", "LoadDBFromFile " + Fdb(),
                            "SaveDBToFile " + Fdb()}));
  EXPECT_EQ(ReadBytes(Fdb()), "save 1");
  EXPECT_FALSE(fs::exists(Fid()));  // opening the counter file reads and writes nothing
}

TEST_F(StoreTest, CreateWithTheFilePresentOnlyLoadsAndSaves) {
  WriteBytes(Fdb(), "old");
  TDBDigital store("Digital", app_dir_, Sink(), Factory());
  EXPECT_EQ(trace(), (Trace{"log: Carregando componente ActiveX...", "log: Carregando base de dados...",
                            "LoadDBFromFile " + Fdb(), "SaveDBToFile " + Fdb()}));
}

struct CreateFailureCase {
  const char* name;
  std::string throwing_member;  // "factory": the engine cannot be created
  Trace trace;                  // after the first line, "Carregando componente ActiveX..."
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

// The table is built before any test has its folder, so the database path stands as {FDB} and the
// test puts the real one in.
const CreateFailureCase kCreateFailures[] = {
    {"EngineCannotBeCreated", "factory", {}},
    {"LoadFails",
     "LoadDBFromFile",
     {"log: Criando base de dados...", "log: Carregando base de dados...", "LoadDBFromFile {FDB}"}},
    {"SaveFails",
     "SaveDBToFile",
     {"log: Criando base de dados...", "log: Carregando base de dados...", "LoadDBFromFile {FDB}",
      "SaveDBToFile {FDB}"}},
};

class StoreCreateFailureTest : public StoreTest, public testing::WithParamInterface<CreateFailureCase> {};

TEST_P(StoreCreateFailureTest, ReleasesWhatItAcquiredAndDoesNothingMore) {
  const CreateFailureCase& c = GetParam();
  script_->throwing_member = c.throwing_member;
  EngineFactory factory = Factory();
  // "factory" is no engine member, so setting it as throwing_member fails nothing by itself; the
  // throwing factory replaces the scripted one.
  if (c.throwing_member == "factory") {
    factory = []() -> std::unique_ptr<engine::IndexSearch> { throw base::Error("Classe n\xE3o registrada"); };
  }
  const std::string error = ErrorOf([&] { TDBDigital store("Digital", app_dir_, Sink(), factory); });
  EXPECT_NE(error, "(no error)");
  Trace expected{"log: Carregando componente ActiveX..."};
  for (std::string line : c.trace) {
    if (const std::size_t at = line.find("{FDB}"); at != std::string::npos) line.replace(at, 5, Fdb());
    expected.push_back(line);
  }
  EXPECT_EQ(trace(), expected);
  // When a constructor throws, the destructor of the class does not run, but members already built
  // are destroyed; FIndexSearch releases the engine that way. In the factory case none was ever
  // made.
  EXPECT_FALSE(script_->alive);
  EXPECT_FALSE(fs::exists(Fid()));
}

INSTANTIATE_TEST_SUITE_P(Steps, StoreCreateFailureTest, testing::ValuesIn(kCreateFailures),
                         [](const testing::TestParamInfo<CreateFailureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(StoreTest, FactoryWithoutEngineIsAnError) {
  // A factory may also return null without throwing. The constructor has to check for that before
  // its first engine call.
  EngineFactory nothing = [] { return std::unique_ptr<engine::IndexSearch>(); };
  EXPECT_NE(ErrorOf([&] { TDBDigital store("Digital", app_dir_, Sink(), nothing); }), "(no error)");
}

TEST_F(StoreTest, DestroyLogsSavesAndReleasesTheEngine) {
  TDBDigital& store = Open();
  store.Destroy();
  EXPECT_EQ(trace(), (Trace{"log: Destruindo componente ActiveX...", "SaveDBToFile " + Fdb()}));
  EXPECT_FALSE(script_->alive);
  EXPECT_NE(ErrorOf([&] { store.Identify(u"A"); }), "(no error)");  // no engine any more
}

TEST_F(StoreTest, DestroyWhoseSaveFailsPassesTheErrorOn) {
  TDBDigital& store = Open();
  script_->throwing_member = "SaveDBToFile";
  // The save throws before Destroy reaches the release, so the engine stays with the store;
  // unwinding frees FLock.
  EXPECT_EQ(ErrorOf([&] { store.Destroy(); }), "Falha do motor em SaveDBToFile");
  EXPECT_TRUE(LockIsFree(store));
}

// ---------------------------------------------------------------------------
// Identify, SetSecurityLevel

TEST_F(StoreTest, IdentifyAnswersTheMatchOrMinusOneWithoutLogging) {
  TDBDigital& store = Open();
  script_->enrolled[u"KNOWN"] = 57;
  EXPECT_EQ(store.Identify(u"KNOWN"), 57);
  EXPECT_EQ(store.Identify(u"STRANGER"), -1);  // the engine's UserID is not read
  // Zero and negative levels reach the engine unchanged: the store keeps no range of its own.
  store.SetSecurityLevel(0);
  store.Identify(u"KNOWN");
  store.SetSecurityLevel(-3);
  store.Identify(u"KNOWN");
  EXPECT_EQ(trace(), (Trace{"IdentifyUser KNOWN 5", "IdentifyUser STRANGER 5", "IdentifyUser KNOWN 0",
                            "IdentifyUser KNOWN -3"}));
}

// ---------------------------------------------------------------------------
// AddUser and the counter file

struct CounterCase {
  const char* name;
  std::optional<std::string> fid;  // the counter file before; nothing: no file
  std::optional<std::int32_t> new_id;  // nothing: the tick count + 1
  std::string fid_after;               // for a tick-count ID: "" (written as that ID)
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

// A new ID is COUNT + 1 in 32 bits. 2147483647 wraps to -2147483648; -2 gives -1, which means
// none, so the counter goes one further to 0. Hexadecimal 0x10 is 16 and gives 17. Text that is no
// number and a missing key both count as no COUNT. The rewritten line keeps its own spelling and
// loses the blanks around the value.
const CounterCase kCounterCases[] = {
    {"NoFileStartsAtTickCount", std::nullopt, std::nullopt, ""},
    {"Decimal", "[FID]\r\nCOUNT=41\r\n", 42, "[FID]\r\nCOUNT=42\r\n"},
    {"Hexadecimal", "[FID]\r\nCOUNT=0x10\r\n", 17, "[FID]\r\nCOUNT=17\r\n"},
    {"BlanksAndCase", "[fid]\r\ncount =  41 \r\n", 42, "[fid]\r\ncount =42\r\n"},
    {"TextIsAbsent", "[FID]\r\nCOUNT=abc\r\n", std::nullopt, ""},
    {"MissingKeyIsAbsent", "[FID]\r\nOTHER=41\r\n", std::nullopt, ""},
    {"LargestWrapsToMostNegative", "[FID]\r\nCOUNT=2147483647\r\n", kMin, "[FID]\r\nCOUNT=-2147483648\r\n"},
    {"Negative", "[FID]\r\nCOUNT=-10\r\n", -9, "[FID]\r\nCOUNT=-9\r\n"},
    {"MinusOneIsSteppedOver", "[FID]\r\nCOUNT=-2\r\n", 0, "[FID]\r\nCOUNT=0\r\n"},
    {"FromMinusOne", "[FID]\r\nCOUNT=-1\r\n", 0, "[FID]\r\nCOUNT=0\r\n"},
};

class StoreCounterTest : public StoreTest, public testing::WithParamInterface<CounterCase> {};

TEST_P(StoreCounterTest, NewUserGetsCountPlusOne) {
  const CounterCase& c = GetParam();
  if (c.fid) WriteBytes(Fid(), *c.fid);
  TDBDigital& store = Open();
  const std::uint32_t tick_before = static_cast<std::uint32_t>(base::TickCount());
  const std::int32_t id = store.AddUser("NEW");
  const std::uint32_t tick_after = static_cast<std::uint32_t>(base::TickCount());

  if (c.new_id) {
    EXPECT_EQ(id, *c.new_id);
    EXPECT_EQ(ReadBytes(Fid()), c.fid_after);
  } else {
    // Unsigned differences stay right when the tick count wraps. With 100 before, 105 after and
    // the ID 103, the store read 102, and 2 <= 5 holds.
    EXPECT_LE(static_cast<std::uint32_t>(id) - 1u - tick_before, tick_after - tick_before);
    const std::string written = "COUNT=" + std::to_string(id) + "\r\n";
    const std::optional<std::string> fid = ReadBytes(Fid());
    ASSERT_TRUE(fid.has_value());
    // Searched for rather than compared whole, because the file may hold other lines, as in the
    // case with OTHER=41.
    EXPECT_NE(fid->find(written), std::string::npos) << *fid;
  }
  const std::string id_text = std::to_string(id);
  // The line is logged once the enrolment is saved and journalled: it never tells
  // of one that was undone.
  EXPECT_EQ(trace(), (Trace{"IdentifyUser NEW 5", "AddFIR NEW " + id_text, "SaveDBToFile " + Fdb(),
                            "log: Adicionando usu\xE1rio " + id_text + "..."}));
}

INSTANTIATE_TEST_SUITE_P(Counts, StoreCounterTest, testing::ValuesIn(kCounterCases),
                         [](const testing::TestParamInfo<CounterCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(StoreTest, ConsecutiveEnrolmentsAdvanceTheCounterByOne) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  EXPECT_EQ(store.AddUser("A"), 42);
  EXPECT_EQ(store.AddUser("B"), 43);
  EXPECT_EQ(store.AddUser("A"), 42);  // present now
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=43\r\n");
  EXPECT_EQ(script_->saves, 3);  // Create, and each new enrolment
}

TEST_F(StoreTest, PresentUserChangesNeitherFile) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  // KNOWN is enrolled in the engine but has no journal entry, as after an enrolment cut short, so
  // AddUser also writes one to db.ini. The two files checked here are the counter and the
  // database.
  script_->enrolled[u"KNOWN"] = 57;
  EXPECT_EQ(store.AddUser("KNOWN"), 57);
  EXPECT_EQ(trace(), (Trace{"IdentifyUser KNOWN 5", "log: Usu\xE1rio presente 57..."}));
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=41\r\n");
  EXPECT_EQ(ReadBytes(Fdb()), "save 1");
}

TEST_F(StoreTest, RefusedEnrolmentLeavesCounterAndDatabase) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  script_->refused.insert(u"BAD");
  EXPECT_EQ(store.AddUser("BAD"), -1);
  EXPECT_EQ(trace(), (Trace{"IdentifyUser BAD 5", "AddFIR BAD 42", kNotAdded}));
  // The drawn 42 is not written, so the next new user can still get it.
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=41\r\n");
  EXPECT_EQ(ReadBytes(Fdb()), "save 1");
}

// A counter or journal that cannot be written leaves nothing enrolled under the ID
// that the failed request drew, so no later enrolment can share it.
struct UnwritableCase {
  const char* name;
  bool counter_read_only;
  std::optional<std::string> fid_after;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class StoreUnwritableTest : public StoreTest, public testing::WithParamInterface<UnwritableCase> {};

TEST_P(StoreUnwritableTest, FailedWriteUndoesTheEnrolment) {
  const UnwritableCase& c = GetParam();
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  WriteBytes(Journal(), "[DB]\r\n");
  // Reading stays allowed, because AddUser reads COUNT and the journal to find a free ID before it
  // writes either.
  fs::permissions(c.counter_read_only ? Fid() : Journal(), fs::perms::owner_read);
  TDBDigital& store = Open();
  EXPECT_EQ(ErrorOf([&] { store.AddUser("NEW"); }),
            "Unable to write to " + (c.counter_read_only ? Fid() : Journal()));
  const std::string save = "SaveDBToFile " + Fdb();
  // The counter is written before the database is saved, so its failure needs just the removal
  // from the engine. The journal comes after that save, so the user must be removed and the
  // database saved again, or the file would keep an enrolment the client was never told of.
  EXPECT_EQ(trace(), c.counter_read_only
                         ? (Trace{"IdentifyUser NEW 5", "AddFIR NEW 42", "RemoveData 42 0 0"})
                         : (Trace{"IdentifyUser NEW 5", "AddFIR NEW 42", save, "RemoveData 42 0 0", save}));
  EXPECT_EQ(ReadBytes(Fid()), c.fid_after);
  EXPECT_EQ(ReadBytes(Journal()), "[DB]\r\n");
  EXPECT_TRUE(LockIsFree(store));
}

INSTANTIATE_TEST_SUITE_P(Files, StoreUnwritableTest,
                         testing::Values(UnwritableCase{"Counter", true, "[FID]\r\nCOUNT=41\r\n"},
                                         // The counter is ahead: the ID is spent, never shared.
                                         UnwritableCase{"Journal", false, "[FID]\r\nCOUNT=42\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, NewIdSkipsIdsTheEngineOrTheJournalHolds) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");  // behind: restored from a backup, say
  // The walk from 41: the engine holds 42 and 43, the journal has a live line for 44, and 45
  // stands in a comment only, which does not count as held. So 45 is drawn.
  WriteBytes(Journal(), "[DB]\r\n44=OLD\r\n;45=RETIRED\r\n");
  script_->held_ids = {42, 43};
  TDBDigital& store = Open();
  EXPECT_EQ(store.AddUser("NEW"), 45);
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=45\r\n");
  EXPECT_EQ(ReadBytes(Journal()), "[DB]\r\n44=OLD\r\n;45=RETIRED\r\n45=NEW\r\n");
}

TEST_F(StoreTest, JournalFollowsEnrolmentsFailuresAndRemovals) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  script_->refused = {u"BAD1", u"BAD2"};
  script_->unknown_ids = {99};
  EXPECT_EQ(store.AddUser("FIRST"), 42);
  EXPECT_EQ(store.AddUser("BAD1"), -1);
  EXPECT_EQ(store.AddUser("FIRST"), 42) << "present: its entry stays as it is";
  EXPECT_EQ(store.AddUser("BAD2"), -1);
  EXPECT_EQ(store.AddUser("SECOND"), 43);
  EXPECT_FALSE(store.RemoveUser(99));
  EXPECT_TRUE(store.RemoveUser(42));
  // A line is retired by writing ; over its first byte, which leaves ;2=FIRST from 42=FIRST and
  // ;1=BAD1 from -1=BAD1. BAD2 took over the key -1; the removal of 42 retired FIRST.
  EXPECT_EQ(ReadBytes(Journal()), "[DB]\r\n;2=FIRST\r\n;1=BAD1\r\n-1=BAD2\r\n43=SECOND\r\n");
  EXPECT_EQ(fs::status(Journal()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------------------
// AddFirWithId, RemoveUser, ClearDatabase

TEST_F(StoreTest, AddFirWithIdNeitherSavesNorCounts) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  script_->refused.insert(u"BAD");
  store.AddFirWithId(u"GOOD", 7);
  // The ID passes to the engine as given; the -1 that AddUser never hands out as a new ID is not
  // stopped here.
  store.AddFirWithId(u"BAD", -1);
  EXPECT_EQ(trace(), (Trace{"AddFIR GOOD 7", "AddFIR BAD -1", kNotAdded}));
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=41\r\n");
  // The one save is the constructor's. Users added this way reach the file with a later save, such
  // as the one in Destroy.
  EXPECT_EQ(script_->saves, 1);
}

TEST_F(StoreTest, RemoveUserLogsBeforeTheOutcomeAndSavesOnlyOnSuccess) {
  TDBDigital& store = Open();
  script_->unknown_ids.insert(-5);
  EXPECT_TRUE(store.RemoveUser(9));
  EXPECT_FALSE(store.RemoveUser(-5));
  EXPECT_EQ(trace(), (Trace{"RemoveData 9 0 0", "log: Removendo usu\xE1rio 9...", "SaveDBToFile " + Fdb(),
                            "RemoveData -5 0 0", "log: Removendo usu\xE1rio -5..."}));
}

TEST_F(StoreTest, ClearDoesNotSaveUntilTheNextSave) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  store.ClearDatabase();
  EXPECT_EQ(trace(), (Trace{"log: Limpando banco de dados...", "ClearDB"}));
  // The file still has the constructor's save, so a process ending now would find the former users
  // again at the next start.
  EXPECT_EQ(ReadBytes(Fdb()), "save 1");
  store.Destroy();
  EXPECT_EQ(ReadBytes(Fdb()), "save 2");
  // Clearing leaves COUNT alone, so new IDs go on from 41 rather than start over.
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=41\r\n");
}

// ---------------------------------------------------------------------------
// Failing engine calls pass through with FLock free

struct CallFailureCase {
  const char* name;
  std::string throwing_member;
  std::function<void(TDBDigital&)> operation;
};

void PrintTo(const CallFailureCase& c, std::ostream* os) { *os << c.name; }

const CallFailureCase kCallFailures[] = {
    {"Identify", "IdentifyUser", [](TDBDigital& store) { store.Identify(u"A"); }},
    {"IdentifyInsideAddUser", "IdentifyUser", [](TDBDigital& store) { store.AddUser("A"); }},
    {"AddFirInsideAddUser", "AddFIR", [](TDBDigital& store) { store.AddUser("A"); }},
    {"SaveInsideAddUser", "SaveDBToFile", [](TDBDigital& store) { store.AddUser("A"); }},
    {"AddFirWithId", "AddFIR", [](TDBDigital& store) { store.AddFirWithId(u"A", 3); }},
    {"RemoveUser", "RemoveData", [](TDBDigital& store) { store.RemoveUser(3); }},
    {"SaveInsideRemoveUser", "SaveDBToFile", [](TDBDigital& store) { store.RemoveUser(3); }},
    {"ClearDatabase", "ClearDB", [](TDBDigital& store) { store.ClearDatabase(); }},
    {"SaveDatabase", "SaveDBToFile", [](TDBDigital& store) { store.SaveDatabase(); }},
};

class StoreCallFailureTest : public StoreTest, public testing::WithParamInterface<CallFailureCase> {};

TEST_P(StoreCallFailureTest, ErrorPassesToTheCallerWithTheLockFree) {
  const CallFailureCase& c = GetParam();
  WriteBytes(Fid(), "[FID]\r\nCOUNT=41\r\n");
  TDBDigital& store = Open();
  script_->throwing_member = c.throwing_member;
  EXPECT_EQ(ErrorOf([&] { c.operation(store); }), "Falha do motor em " + c.throwing_member);
  EXPECT_TRUE(LockIsFree(store));
  // Only a save failing after the counter was written leaves it advanced.
  const bool counted = c.throwing_member == "SaveDBToFile" && std::string(c.name) == "SaveInsideAddUser";
  EXPECT_EQ(ReadBytes(Fid()), counted ? "[FID]\r\nCOUNT=42\r\n" : "[FID]\r\nCOUNT=41\r\n");
  // The store goes on working afterwards.
  script_->throwing_member.clear();
  // An answer rather than an error shows that the engine is still held and that later calls go
  // through.
  EXPECT_EQ(store.Identify(u"STRANGER"), -1);
}

INSTANTIATE_TEST_SUITE_P(Calls, StoreCallFailureTest, testing::ValuesIn(kCallFailures),
                         [](const testing::TestParamInfo<CallFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// Requests and the window's thread meet at FLock: an enrolment storm from several
// threads keeps IDs unique and consecutive.
TEST_F(StoreTest, ConcurrentEnrolmentsDrawDistinctConsecutiveIds) {
  WriteBytes(Fid(), "[FID]\r\nCOUNT=100\r\n");
  TDBDigital& store = Open();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  // Sized before the threads start, so no thread moves the outer vector while another adds to its
  // own list.
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::mutex request_lock;  // as the request handler holds it around each AddUser
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Identify and the enrolment take FLock one after the other in AddUser, so without this
        // lock two requests with the same finger could both find it absent before either adds it.
        std::scoped_lock lock(request_lock);
        // Texts run from Taa to Tde, all twenty different, so each call is a new enrolment rather
        // than a user found present.
        ids[t].push_back(store.AddUser("T" + std::string(1, static_cast<char>('a' + t)) + std::string(1, static_cast<char>('a' + i))));
      }
    });
  }
  std::thread clearing([&] {
    // Does not take request_lock, so it meets the enrolments at FLock. Its ID 1 lies below the
    // drawn range and AddFirWithId leaves COUNT alone, so the sequence is not disturbed.
    for (int i = 0; i < 5; ++i) store.AddFirWithId(u"REPLAY", 1);
  });
  for (std::thread& thread : threads) thread.join();
  clearing.join();
  std::set<std::int32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // Twenty different IDs with 101 as the least and 120 as the greatest fill that range without a
  // gap, so these three checks together prove the IDs consecutive.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 101);
  EXPECT_EQ(*all.rbegin(), 100 + kThreads * kPerThread);
  EXPECT_EQ(ReadBytes(Fid()), "[FID]\r\nCOUNT=" + std::to_string(100 + kThreads * kPerThread) + "\r\n");
}

}  // namespace
}  // namespace store
