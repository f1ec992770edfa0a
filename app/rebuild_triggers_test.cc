// The rebuild as the operator meets it: the real window on the offscreen platform,
// its menu and first activation, the real progress bar, the real listener on
// 127.0.0.1, and the real engine under a thin wrapper that notes, at every
// enrolment, where the bar stands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProgressBar>

#include "app/main_window.h"
#include "app/window_test_support.h"
#include "base/cp1252.h"
#include "engine/index_search.h"
#include "store/fingerprint_store.h"

namespace app {
namespace {

namespace support = app::testing_support;
using Lines = std::vector<std::string>;

std::string Fixture(const std::string& name) {
  return support::ReadFile(std::string(FP_SOURCE_DIR) + "/app/testdata/" + name + ".fir");
}
const std::string& FirA() { static const std::string fir = Fixture("fvc2002db1b_101_1"); return fir; }
const std::string& FirB() { static const std::string fir = Fixture("fvc2002db1b_102_1"); return fir; }
const std::string& FirC() { static const std::string fir = Fixture("fvc2002db1b_103_1"); return fir; }

std::string CountLine(int count) { return std::to_string(count) + " Usu\xE1rios importados"; }
const char kAnnounce[] = "Reconstruindo o BD de digitais a partir do INI";
const char kNotFound[] = "Arquivo n\xE3o encotrado!";

// What the engine saw at each enrolment, and what a test wants done at one.
struct Observations {
  struct Enrolment {
    std::int32_t id;
    int bar_position;
    bool bar_visible;
  };
  std::mutex mutex;  // enrolments of /add come from a connection thread
  const std::thread::id window_thread = std::this_thread::get_id();
  std::vector<Enrolment> enrolments;
  const QProgressBar* bar = nullptr;  // the window's Pb, read on the window's thread only
  // Called after the nth enrolment (1-based) on the thread that made it, under FLock:
  // anything that needs the window must be queued to it.
  std::function<void(int)> after_enrolment;
};

// Passes each call on to the real engine; only AddFIR adds notes. The fixture shares the
// observations, so they outlive the engine.
class ObservedEngine : public engine::IndexSearch {
 public:
  explicit ObservedEngine(std::shared_ptr<Observations> observations)
      : inner_(engine::CreateIndexSearch()), observations_(std::move(observations)) {}

  void LoadDBFromFile(const std::string& path) override { inner_->LoadDBFromFile(path); }
  void SaveDBToFile(const std::string& path) override { inner_->SaveDBToFile(path); }
  void ClearDB() override { inner_->ClearDB(); }
  void IdentifyUser(const std::u16string& fir, std::int32_t level) override { inner_->IdentifyUser(fir, level); }
  void AddFIR(const std::u16string& fir, std::int32_t user_id) override {
    // The real enrolment comes first, so the note and the hook find the entry already handed to
    // the engine; it is noted whatever ErrorCode then says.
    inner_->AddFIR(fir, user_id);
    int count;
    {
      std::scoped_lock lock(observations_->mutex);
      // The bar belongs to the window's thread; other threads leave it alone.
      const bool on_window_thread = std::this_thread::get_id() == observations_->window_thread;
      // For an /add served by a connection thread this is null, so the note reads {42, -1, false}
      // and the widget is not touched.
      const QProgressBar* bar = on_window_thread ? observations_->bar : nullptr;
      observations_->enrolments.push_back({user_id, bar ? bar->value() : -1, bar && bar->isVisible()});
      count = static_cast<int>(observations_->enrolments.size());
    }
    // The mutex is released by now, so a hook may call EnrolledIds, which takes it again;
    // std::mutex is not recursive.
    if (observations_->after_enrolment) observations_->after_enrolment(count);
  }
  void RemoveData(std::int32_t user_id, std::int32_t a, std::int32_t b) override {
    inner_->RemoveData(user_id, a, b);
  }
  std::int32_t ErrorCode() const override { return inner_->ErrorCode(); }
  std::int32_t UserID() const override { return inner_->UserID(); }

 private:
  std::unique_ptr<engine::IndexSearch> inner_;
  std::shared_ptr<Observations> observations_;
};

// Runs on the window's thread at its next event processing.
void OnWindowThread(std::function<void()> work) {
  // Queued even when the caller is already on the window's thread: a direct call would run inside
  // the enrolment, with the store still held, whereas the queued one waits for the pause between
  // two entries.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

class RebuildWindowTest : public testing::Test {
 protected:
  RebuildWindowTest() { support::Application(); }
  ~RebuildWindowTest() override { window_.reset(); }

  void WriteJournal(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "[DB]\r\n";
    for (const auto& [key, value] : entries) text += key + "=" + value + "\r\n";
    support::WriteFile(dir_ / name, text);
  }

  // Call after the test has written its config.ini and journals. The bar is looked up once the
  // window is built, so an enrolment made inside the constructor would be noted with position -1.
  void OpenWindow(std::vector<std::string> arguments = {}) {
    app::WindowOptions options;
    options.app_dir = dir_.path();
    options.arguments = std::move(arguments);
    options.create_engine = [observations = observations_] {
      return std::make_unique<ObservedEngine>(observations);
    };
    // A fixed time gives a known daily file: 15 December 2026 becomes log15-12-2026.log.
    options.clock = [] { return app::LocalTime{2026, 12, 15, 21, 0, 0}; };
    options.separators = app::TimeSeparators{};
    // Whatever port the settings name, 0 lets the system pick a free one; BoundPort tells which.
    options.listener_port = [](std::int32_t) { return 0; };
    options.show_error = [this](const std::string& message) { errors_.push_back(message); };
    window_ = std::make_unique<app::TFrmDigital>(std::move(options));
    observations_->bar = support::FindPart<QProgressBar>(*window_, "Pb");
  }

  // Shows the window and waits until its first activation's handler has returned.
  void Activate() {
    window_->show();
    ASSERT_TRUE(support::ProcessEventsUntil([&] { return window_->Activated(); }));
  }

  // Callers check the results as soon as this returns. A rebuild processes events between its
  // entries, which is how work queued by a hook runs inside it.
  void ChooseRecarregar() {
    support::Command(*window_, "Recarregar1")->trigger();
    QCoreApplication::processEvents();
  }

  Lines ViewMessages() const {
    return support::MessagesOf(support::ViewLines(*support::FindPart<QPlainTextEdit>(*window_, "Memo1")));
  }

  // Only the rebuild's own lines, in order.
  static Lines RebuildLines(const Lines& messages) {
    Lines kept;
    const std::string count_suffix = " Usu\xE1rios importados";
    for (const std::string& message : messages) {
      // The size must exceed the suffix, so a line needs something before it: "8 Usuários
      // importados" is kept, the bare suffix is not.
      const bool counted = message.size() > count_suffix.size() &&
                           message.compare(message.size() - count_suffix.size(), count_suffix.size(),
                                           count_suffix) == 0;
      if (message == kAnnounce || message.rfind("INI: ", 0) == 0 || message == kNotFound || counted)
        kept.push_back(message);
    }
    return kept;
  }

  std::vector<std::int32_t> EnrolledIds() {
    std::scoped_lock lock(observations_->mutex);
    std::vector<std::int32_t> ids;
    for (const auto& enrolment : observations_->enrolments) ids.push_back(enrolment.id);
    return ids;
  }

  // A store of its own on the same folder: what the database file holds now.
  std::unique_ptr<store::TDBDigital> StoreFromTheDatabaseFile(const std::string& folder) {
    return std::make_unique<store::TDBDigital>("Digital", folder, [](const std::string&) {},
                                               engine::CreateIndexSearch);
  }

  support::TempDir dir_;
  std::shared_ptr<Observations> observations_ = std::make_shared<Observations>();
  std::vector<std::string> errors_;
  std::unique_ptr<app::TFrmDigital> window_;
};

// --- Which trigger replays which journal ---------------------------------------------

struct TriggerCase {
  std::string name;
  std::optional<std::string> config;  // config.ini's bytes; none: no file
  std::vector<std::string> arguments;  // "{dir}" stands for AppDir
  bool choose_menu;                    // "&Recarregar" after the activation
  Lines expected;                      // the rebuild's lines, "{dir}" for AppDir
};
void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }

// The count shows which journal ran: db.ini holds two entries, backup.ini one. With no argument
// after it, the option itself is taken as the journal's name, hence "INI: -InitDb" and not found.
// For RecarregarAoEntrar, 1 is on and the word true is off. With both triggers the setting's run
// ends before the option's begins. No slash follows "{dir}" because the folder's path brings its
// own.
const TriggerCase kTriggers[] = {
    {"NoTriggerWithoutSettings", std::nullopt, {}, false, {}},
    {"MenuReplaysAppDirJournal", std::nullopt, {}, true, {kAnnounce, "INI: {dir}db.ini", CountLine(2)}},
    {"RecarregarAoEntrarOn", "[Servidor]\r\nRecarregarAoEntrar=1\r\n", {}, false,
     {kAnnounce, "INI: {dir}db.ini", CountLine(2)}},
    {"RecarregarAoEntrarTrueIsOff", "[Servidor]\r\nRecarregarAoEntrar=true\r\n", {}, false, {}},
    {"InitdbWithAFile", std::nullopt, {"-initdb", "{dir}backup.ini"}, false,
     {kAnnounce, "INI: {dir}backup.ini", CountLine(1)}},
    {"InitdbWithAFolder", std::nullopt, {"/INITDB", "{dir}folder"}, false,
     {kAnnounce, "INI: {dir}folder", kNotFound}},
    {"InitdbAsTheLastArgument", std::nullopt, {"-InitDb"}, false, {kAnnounce, "INI: -InitDb", kNotFound}},
    {"BothTriggersSettingFirst", "[Servidor]\r\nRecarregarAoEntrar=1\r\n", {"-initdb", "{dir}backup.ini"},
     false, {kAnnounce, "INI: {dir}db.ini", CountLine(2), kAnnounce, "INI: {dir}backup.ini", CountLine(1)}},
};

std::string WithDir(std::string text, const std::string& dir) {
  // 5 is the length of "{dir}". Each pass searches from the start again, so dir must not contain
  // "{dir}" itself or the loop would not end. For a folder /tmp/x/, "{dir}db.ini" becomes
  // "/tmp/x/db.ini".
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class TriggerTest : public RebuildWindowTest, public testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerTest, ReplaysTheJournalsOfItsTriggers) {
  const TriggerCase& trigger = GetParam();
  if (trigger.config) support::WriteFile(dir_ / "config.ini", *trigger.config);
  WriteJournal("db.ini", {{"1", FirA()}, {"2", FirB()}});
  WriteJournal("backup.ini", {{"7", FirC()}});
  std::filesystem::create_directories(dir_ / "folder");
  std::vector<std::string> arguments;
  for (const std::string& argument : trigger.arguments) arguments.push_back(WithDir(argument, dir_.path()));

  OpenWindow(arguments);
  Activate();
  if (trigger.choose_menu) ChooseRecarregar();

  Lines expected;
  for (const std::string& line : trigger.expected) expected.push_back(WithDir(line, dir_.path()));
  EXPECT_EQ(RebuildLines(ViewMessages()), expected);
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(support::FindPart<QProgressBar>(*window_, "Pb")->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Triggers, TriggerTest, testing::ValuesIn(kTriggers),
                         [](const auto& info) { return info.param.name; });

TEST_F(RebuildWindowTest, SilentInitdbReplaysAJournalOfTheCurrentDirectoryIntoTheDailyFile) {
  const std::filesystem::path elsewhere = std::filesystem::path(dir_.path()) / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  support::WriteFile((elsewhere / "backup.ini").string(), "[DB]\r\n7=" + FirC() + "\r\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  // The current directory belongs to the whole process. It stays changed until Activate returns,
  // because the relative name is opened during activation, and is then put back for the tests that
  // follow.
  std::filesystem::current_path(elsewhere);

  OpenWindow({"-s", "-initdb", "backup.ini"});
  Activate();
  std::filesystem::current_path(previous);

  EXPECT_EQ(RebuildLines(support::MessagesOf(support::FileLines(dir_ / "log15-12-2026.log"))),
            (Lines{kAnnounce, "INI: backup.ini", CountLine(1)}));
  EXPECT_TRUE(RebuildLines(ViewMessages()).empty());
  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{7}));
}

// --- The bar ----------------------------------------------------------------------------

TEST_F(RebuildWindowTest, BarStepsThroughEightEntriesThenDisappears) {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string firs[] = {FirA(), FirB(), FirC()};
  // id % 3 gives entry 1 FirB, entry 2 FirC and entry 3 FirA, so the same print recurs under
  // several ids and still counts each time.
  for (int id = 1; id <= 8; ++id) entries.emplace_back(std::to_string(id), firs[id % 3]);
  WriteJournal("db.ini", entries);
  OpenWindow();
  Activate();
  EXPECT_FALSE(support::FindPart<QProgressBar>(*window_, "Pb")->isVisible()) << "hidden until a run shows it";

  ChooseRecarregar();

  std::vector<int> positions;
  for (const auto& enrolment : observations_->enrolments) {
    EXPECT_TRUE(enrolment.bar_visible) << "entry " << enrolment.id;
    positions.push_back(enrolment.bar_position);
  }
  // Before entry n the bar stands at (n - 1) * 100 / 8, halves rounded to the even neighbour: 12.5
  // gives 12, 37.5 gives 38, 62.5 gives 62 and 87.5 gives 88.
  EXPECT_EQ(positions, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88}));
  EXPECT_FALSE(support::FindPart<QProgressBar>(*window_, "Pb")->isVisible());
  EXPECT_EQ(RebuildLines(ViewMessages()).back(), CountLine(8));
}

TEST_F(RebuildWindowTest, KeyThatIsNoNumberStopsTheRunAndLeavesTheBarAt33) {
  WriteJournal("db.ini", {{"1001", FirA()}, {"abc", FirB()}, {"1003", FirC()}});
  OpenWindow();
  Activate();
  const auto database = dir_ / "Digital.FDB";
  // The file already exists after the first activation, so an unchanged write time shows that the
  // run did not save.
  const auto saved_before = std::filesystem::last_write_time(database);

  ChooseRecarregar();

  EXPECT_EQ(errors_, (Lines{"'abc' is not a valid integer value"}));
  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{1001}));
  EXPECT_TRUE(support::FindPart<QProgressBar>(*window_, "Pb")->isVisible());
  // One of three entries was done: 100 / 3 is 33.3, shown as 33. The error leaves the run before
  // the step that hides the bar, so it also stays visible.
  EXPECT_EQ(support::FindPart<QProgressBar>(*window_, "Pb")->value(), 33);
  // / binds tighter than +, so the folder and file name are joined first. No count line follows,
  // as the run did not reach its end.
  EXPECT_EQ(RebuildLines(ViewMessages()), (Lines{kAnnounce, "INI: " + dir_ / "db.ini"}));
  EXPECT_EQ(std::filesystem::last_write_time(database), saved_before) << "nothing saved";
}

// --- Commands during a run ---------------------------------------------------------------

TEST_F(RebuildWindowTest, RecarregarDuringARunRunsToItsEndFirst) {
  WriteJournal("db.ini", {{"1", FirA()}, {"2", FirB()}, {"3", FirC()}});
  OpenWindow();
  Activate();
  // Only the first enrolment queues the command; the nested run's enrolments count on from 2, so
  // it does not start another.
  observations_->after_enrolment = [&](int count) {
    if (count == 1) OnWindowThread([&] { support::Command(*window_, "Recarregar1")->trigger(); });  // chosen during entry 2's pause
  };

  ChooseRecarregar();

  // The outer run enrols 1, the nested run then does 1, 2, 3 in its pause, and the outer one
  // resumes with 2, 3.
  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{1, 1, 2, 3, 2, 3}));
  const std::string journal = "INI: " + dir_ / "db.ini";
  EXPECT_EQ(RebuildLines(ViewMessages()),
            (Lines{kAnnounce, journal, kAnnounce, journal, CountLine(3), CountLine(3)}));
  const auto& last = observations_->enrolments.back();
  EXPECT_TRUE(last.bar_visible) << "the outer run shows the bar again at its next entry";
  // Two of the outer run's three entries were done before the last: 66.7 rounds to 67.
  EXPECT_EQ(last.bar_position, 67);
  EXPECT_FALSE(support::FindPart<QProgressBar>(*window_, "Pb")->isVisible());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RebuildWindowTest, ClosingDuringARunStopsItAndTheCloseSavesWhatWasReplayed) {
  WriteJournal("db.ini", {{"1", FirA()}, {"2", FirB()}, {"3", FirC()}});
  OpenWindow();
  Activate();
  observations_->after_enrolment = [&](int count) {
    // Queued, so the close arrives in the pause after entry 1 and not while the enrolment holds
    // the store.
    if (count == 1) OnWindowThread([&] { support::Command(*window_, "Sai1")->trigger(); });
  };

  ChooseRecarregar();
  support::ProcessEventsUntil([&] { return !window_->isVisible(); });

  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{1}));
  const Lines messages = ViewMessages();
  EXPECT_EQ(RebuildLines(messages), (Lines{kAnnounce, "INI: " + dir_ / "db.ini"}));
  EXPECT_EQ(messages.back(), "Destruindo componente ActiveX...");
  EXPECT_EQ(window_->Store(), nullptr);

  auto reopened = StoreFromTheDatabaseFile(dir_.path());
  // Identify takes UTF-16 and returns the user's id, or -1 for a print it does not find: FirA was
  // replayed before the close, FirB was not.
  EXPECT_EQ(reopened->Identify(base::Cp1252ToUtf16(FirA())), 1);
  EXPECT_EQ(reopened->Identify(base::Cp1252ToUtf16(FirB())), -1);
}

// A plain HTTP/1.0 GET to the window's listener; the body of the reply.
std::string Get(std::uint16_t port, const std::string& target) {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_fd);
    return "connect failed";
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(socket_fd, request.data(), request.size(), 0);
  std::string reply;
  char buffer[4096];
  // With HTTP/1.0 the end of the reply is the server's closing of the connection, so this reads
  // until recv gives 0, or an error, and needs no Content-Length.
  for (ssize_t got; (got = ::recv(socket_fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(socket_fd);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? reply : reply.substr(body + 4);
}

TEST_F(RebuildWindowTest, AddAnsweredDuringARunIsJournalledForTheNextRun) {
  WriteJournal("db.ini", {{"1001", FirA()}, {"1002", FirB()}});
  // The last id given out is 41, so /add answers 42.
  support::WriteFile(dir_ / "Digital.FID", "[FID]\r\nCOUNT=41\r\n");
  OpenWindow();
  Activate();
  const auto port = static_cast<std::uint16_t>(window_->Listener().BoundPort());
  std::string answer;
  std::thread client;
  observations_->after_enrolment = [&](int count) {
    // The /add's own enrolment is the second and calls this hook from the connection thread;
    // without the check it would send another request.
    if (count != 1) return;
    // The request waits for the store while this enrolment holds it; the window
    // waits for the answer in the pause before the next entry, when the store is free.
    client = std::thread([&, port] { answer = Get(port, "/add?fir=" + FirC()); });
    // Joining in the window's thread holds the run in its pause until the reply is in, which fixes
    // the order 1001, 42, 1002. The join also makes answer readable without a lock.
    OnWindowThread([&] { client.join(); });
  };

  ChooseRecarregar();

  EXPECT_EQ(answer, "42");
  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{1001, 42, 1002}));
  EXPECT_EQ(RebuildLines(ViewMessages()).back(), CountLine(2)) << "the run's list was read before the /add";

  // The hook refers to locals of this test, which are gone when the fixture closes the window.
  observations_->after_enrolment = nullptr;
  ChooseRecarregar();
  EXPECT_EQ(RebuildLines(ViewMessages()).back(), CountLine(3));
  // The /add appended its entry to db.ini, so the second run replays 1001, 1002, 42 in the file's
  // order; the first three ids are from the run before.
  EXPECT_EQ(EnrolledIds(), (std::vector<std::int32_t>{1001, 42, 1002, 1001, 1002, 42}));
  EXPECT_EQ(window_->Store()->Identify(base::Cp1252ToUtf16(FirC())), 42);
}

}  // namespace
}  // namespace app
