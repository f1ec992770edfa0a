/*
 * Exercises the event log from its plain text functions up to its use by several threads. Tables
 * cover the stamps, the file names and the separators taken from format strings; one test builds a
 * real locale. The fixture joins an EventLog to a text widget on the test's own thread, with a
 * clock that the test sets. Lines logged on that thread show up at once, while those of other
 * threads wait until it drains them.
 */
#include "app/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include "app/window_test_support.h"

namespace app {
namespace {

using testing_support::Application;
using testing_support::FileExists;
using testing_support::FileLines;
using testing_support::PrintTo;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ViewLines;
using testing_support::WriteFile;

// Day, month, minute and second have one digit, so a missing leading zero would show; day and
// month differ, so swapping them would too.
constexpr LocalTime k5March2010{2010, 3, 5, 14, 7, 9};

// ---------------------------------------------------------------------------
// Time stamps and file names

struct StampCase {
  const char* name;
  LocalTime time;
  TimeSeparators separators;
  const char* stamp;
  const char* file_name;
};

// The first three rows share one time: the separators change the stamp but leave the dashes of the
// file name alone. They may be longer than one character, as ". " and " h " are.
const StampCase kStampCases[] = {
    {"SlashAndColon", k5March2010, {"/", ":"}, "05/03/2010 14:07:09", "log05-03-2010.log"},
    {"DotDate", k5March2010, {".", ":"}, "05.03.2010 14:07:09", "log05-03-2010.log"},
    {"LongSeparators", k5March2010, {". ", " h "}, "05. 03. 2010 14 h 07 h 09", "log05-03-2010.log"},
    {"FirstSecondOfAYear", {2000, 1, 1, 0, 0, 0}, {"/", ":"}, "01/01/2000 00:00:00", "log01-01-2000.log"},
    {"LastSecondOfAYear", {1999, 12, 31, 23, 59, 59}, {"/", ":"}, "31/12/1999 23:59:59", "log31-12-1999.log"},
};

class StampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampTest, FormatsTheStampAndTheDaysFileName) {
  const StampCase& c = GetParam();
  EXPECT_EQ(FormatTimeStamp(c.time, c.separators), c.stamp);
  EXPECT_EQ(DailyLogFileName(c.time), c.file_name);
}

INSTANTIATE_TEST_SUITE_P(EventLog, StampTest, ::testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Separators from the locale's formats

struct FormatCase {
  const char* name;
  const char* date_format;
  const char* time_format;
  const char* date_separator;
  const char* time_separator;
};

// Shorthands count as the fields they stand for: "%D" is read as "%m/%d/%y" and gives "/".
// "%Y%m%d" has nothing between its first two fields and "%x" has no second field, so both keep the
// default.
const FormatCase kFormatCases[] = {
    {"DayMonthYear", "%d/%m/%Y", "%H:%M:%S", "/", ":"},
    {"Dots", "%d.%m.%Y", "%H.%M.%S", ".", "."},
    {"ShorthandsOfTheCLocale", "%D", "%T", "/", ":"},
    {"IsoShorthands", "%F", "%R", "-", ":"},
    {"TwelveHourClock", "%m/%d/%y", "%r", "/", ":"},
    {"GnuFlags", "%-d.%-m.%Y", "%OH:%OM", ".", ":"},
    {"SeparatorWithBlank", "%Y. %m. %d.", "%H:%M:%S", ". ", ":"},
    {"NoSeparatorKeepsDefaults", "%Y%m%d", "%H%M%S", "/", ":"},
    {"EmptyFormatsKeepDefaults", "", "", "/", ":"},
    {"OneFieldOnly", "%x", "%X", "/", ":"},
};

class SeparatorTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SeparatorTest, TakesTheTextBetweenTheFirstTwoFields) {
  const FormatCase& c = GetParam();
  TimeSeparators separators = SeparatorsFromFormats(c.date_format, c.time_format);
  EXPECT_EQ(separators.date, c.date_separator);
  EXPECT_EQ(separators.time, c.time_separator);
}

INSTANTIATE_TEST_SUITE_P(EventLog, SeparatorTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A locale whose date and time separators are dots, built for the test with
// localedef (only its LC_TIME matters), then chosen through the environment.
TEST(EventLogLocale, ReadsTheSeparatorsOfTheEnvironmentsLocale) {
  TempDir dir;
  WriteFile(dir / "dots.def",
            "LC_TIME\n"
            "abday \"Su\";\"Mo\";\"Tu\";\"We\";\"Th\";\"Fr\";\"Sa\"\n"
            "day \"Su\";\"Mo\";\"Tu\";\"We\";\"Th\";\"Fr\";\"Sa\"\n"
            "abmon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
            "mon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
            "d_t_fmt \"%d.%m.%Y %H.%M.%S\"\n"
            "d_fmt \"%d.%m.%Y\"\n"
            "t_fmt \"%H.%M.%S\"\n"
            "am_pm \"\";\"\"\n"
            "t_fmt_ampm \"\"\n"
            "END LC_TIME\n");
  // The -c option makes localedef write its output in spite of warnings. The exit status therefore
  // decides nothing; the presence of the compiled LC_TIME file does.
  std::string command = "localedef -c -i '" + (dir / "dots.def") + "' -f ANSI_X3.4-1968 '" +
                        (dir / "dots") + "' >/dev/null 2>&1";
  [[maybe_unused]] int status = std::system(command.c_str());
  if (!FileExists(dir / "dots/LC_TIME")) GTEST_SKIP() << "localedef cannot build a locale here";

  // LC_ALL overrides LC_TIME and has to go for the test. Its value is copied because the pointer
  // from getenv need not survive a change of the environment.
  std::string saved_lc_all = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  ::unsetenv("LC_ALL");
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  ::setenv("LC_TIME", "dots", 1);
  // Has to run while both variables are set, since its setlocale call looks them up at that
  // moment.
  TimeSeparators separators = LocaleTimeSeparators();
  ::unsetenv("LOCPATH");
  ::unsetenv("LC_TIME");
  if (!saved_lc_all.empty()) ::setenv("LC_ALL", saved_lc_all.c_str(), 1);
  // The locale belongs to the whole process; left alone, the dots would reach later tests.
  std::setlocale(LC_TIME, "C");

  EXPECT_EQ(separators.date, ".");
  EXPECT_EQ(separators.time, ".");
  EXPECT_EQ(FormatTimeStamp(k5March2010, separators), "05.03.2010 14.07.09");
}

// ---------------------------------------------------------------------------
// The log itself

class EventLogTest : public ::testing::Test {
 protected:
  // The clock reads now_ at each call, so a test changes the log's time by assigning to it. Fixed
  // separators replace the ones Options takes from the locale, which keeps the expected stamps the
  // same on each machine.
  std::unique_ptr<EventLog> MakeLog(std::string folder, bool echo = false) {
    EventLog::Options options;
    options.folder = std::move(folder);
    options.clock = [this] { return now_; };
    options.separators = TimeSeparators{"/", ":"};
    options.echo_view_to_stdout = echo;
    return std::make_unique<EventLog>(std::move(options), &view_, [this](const std::string& line) {
      // The log hands over Windows-1252 bytes, while fromStdString expects UTF-8.
      view_.appendPlainText(QString::fromStdString(base::Cp1252ToUtf8(line)));
    });
  }

  QApplication& application_ = Application();  // before any widget
  TempDir dir_;
  QPlainTextEdit view_;
  LocalTime now_ = k5March2010;
};

TEST_F(EventLogTest, ViewLinesFromTheViewsThreadArriveBeforeLogReturns) {
  auto log = MakeLog(dir_.path());
  // The literal is split after \xF5 because the "e" that follows would be read as another
  // hexadecimal digit.
  log->Log("Pronto para receber requisi\xE7\xF5" "es...", false);
  log->Log("", false);
  EXPECT_EQ(ViewLines(view_), (std::vector<std::string>{
                                  "05/03/2010 14:07:09 - Pronto para receber requisi\xE7\xF5" "es...",
                                  "05/03/2010 14:07:09 - ",
                              }));
  EXPECT_FALSE(FileExists(dir_ / "log05-03-2010.log"));
}

TEST_F(EventLogTest, FileLinesAreWindows1252EndedByCrLfOneFilePerDay) {
  auto log = MakeLog(dir_.path());
  log->Log("Adicionando usu\xE1rio 1001...", true);
  // Stamp and file name come from the same clock reading, so the last second of the day still goes
  // to the old file and midnight opens the next.
  now_ = {2010, 3, 5, 23, 59, 59};
  log->Log("Usu\xE1rio n\xE3o adicionado...", true);
  now_ = {2010, 3, 6, 0, 0, 0};
  log->Log("", true);

  EXPECT_EQ(ReadFile(dir_ / "log05-03-2010.log"),
            "05/03/2010 14:07:09 - Adicionando usu\xE1rio 1001...\r\n"
            "05/03/2010 23:59:59 - Usu\xE1rio n\xE3o adicionado...\r\n");
  EXPECT_EQ(ReadFile(dir_ / "log06-03-2010.log"), "06/03/2010 00:00:00 - \r\n");
  EXPECT_TRUE(view_.toPlainText().isEmpty());
}

TEST_F(EventLogTest, AnExistingDaysFileIsOnlyAppendedTo) {
  WriteFile(dir_ / "log05-03-2010.log", "earlier line\r\n");
  auto log = MakeLog(dir_.path());
  log->Log("next", true);
  EXPECT_EQ(ReadFile(dir_ / "log05-03-2010.log"),
            "earlier line\r\n05/03/2010 14:07:09 - next\r\n");
}

TEST_F(EventLogTest, LinesThatCannotBeWrittenAreLostSilently) {
  // A folder that is not there: the day's file cannot be created.
  auto in_missing_folder = MakeLog(dir_ / "missing/");
  // O_CREAT creates a file but no folder, so opening fails and the line is dropped.
  EXPECT_NO_THROW(in_missing_folder->Log("lost", true));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  // Something that cannot be opened for appending stands under the day's name: it
  // is neither emptied nor replaced.
  ::mkdir((dir_ / "log05-03-2010.log").c_str(), 0755);
  WriteFile(dir_ / "log05-03-2010.log/inside", "kept");
  auto beside_folder = MakeLog(dir_.path());
  EXPECT_NO_THROW(beside_folder->Log("lost too", true));
  EXPECT_EQ(ReadFile(dir_ / "log05-03-2010.log/inside"), "kept");

  // The next line tries again from the start.
  std::filesystem::remove_all(dir_ / "log05-03-2010.log");
  beside_folder->Log("written", true);
  EXPECT_EQ(FileLines(dir_ / "log05-03-2010.log"),
            (std::vector<std::string>{"05/03/2010 14:07:09 - written"}));

  // Another program holds the file locked for writing: the line is lost, and the
  // log does not wait for the lock.
  int holder = ::open((dir_ / "log05-03-2010.log").c_str(), O_RDONLY);
  // A flock lock belongs to the open file and not to the process, so this one shuts out the log's
  // own descriptor although both are in one program.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  beside_folder->Log("lost while locked", true);
  ::close(holder);
  beside_folder->Log("after the lock", true);
  EXPECT_EQ(FileLines(dir_ / "log05-03-2010.log"),
            (std::vector<std::string>{"05/03/2010 14:07:09 - written",
                                      "05/03/2010 14:07:09 - after the lock"}));
}

TEST_F(EventLogTest, ReadOnlyFolderAndFileLoseLinesAndStayAsTheyWere) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string folder = dir_ / "readonly/";
  ::mkdir(folder.c_str(), 0555);
  auto in_readonly = MakeLog(folder);
  EXPECT_NO_THROW(in_readonly->Log("lost", true));
  EXPECT_FALSE(FileExists(folder + "log05-03-2010.log"));

  // Here the folder is writable and the file is not: the log neither changes the mode nor replaces
  // the file.
  WriteFile(dir_ / "log05-03-2010.log", "kept\r\n");
  ::chmod((dir_ / "log05-03-2010.log").c_str(), 0444);
  auto beside_readonly = MakeLog(dir_.path());
  EXPECT_NO_THROW(beside_readonly->Log("lost too", true));
  EXPECT_EQ(ReadFile(dir_ / "log05-03-2010.log"), "kept\r\n");
}

// Another thread's lines are queued without waiting for the view's thread, which
// here is busy waiting for that thread; once it drains, every line stands in the
// order of logging, the view thread's own lines included.
TEST_F(EventLogTest, OtherThreadsHandLinesOverWithoutWaitingAndInOrder) {
  auto log = MakeLog(dir_.path());
  log->Log("first, from the view's thread", false);
  constexpr int kLines = 500;
  auto worker = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log->Log("worker " + std::to_string(i), false);
  });
  // While this waits, the view's thread handles no events, so the drain that the worker posted
  // cannot run. A Log that waited for it would use up the 20 seconds.
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a thread waited for the view's thread";
  // Not drained yet, and still behind this line in the view once it is.
  log->Log("last, from the view's thread", false);

  // No events need processing: the last call, being on the view's thread, queued its line behind
  // the 500 others and drained them all before returning.
  std::vector<std::string> expected = {"first, from the view's thread"};
  for (int i = 0; i < kLines; ++i) expected.push_back("worker " + std::to_string(i));
  expected.push_back("last, from the view's thread");
  EXPECT_EQ(testing_support::MessagesOf(ViewLines(view_)), expected);
}

TEST_F(EventLogTest, LinesFromManyThreadsStayWholeAndKeepEachThreadsOrder) {
  auto log = MakeLog(dir_.path());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  for (bool to_file : {false, true}) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied, because the loop goes on changing it while the threads run; the other names
      // outlive the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          log->Log("thread " + std::to_string(t) + " line " + std::to_string(i), to_file);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // The workers only queue, so the view fills when this thread processes events, one block per
    // line: 4 * 200 = 800. In the file round those blocks are still there and the wait ends at
    // once.
    ASSERT_TRUE(testing_support::ProcessEventsUntil(
        [&] { return view_.document()->blockCount() >= kThreads * kLines; }));

    // The file gets all 800 lines because the log holds its mutex across the write; otherwise two
    // descriptors could compete for the non-blocking lock and the loser's line would be gone.
    std::vector<std::string> lines =
        to_file ? FileLines(dir_ / "log05-03-2010.log") : ViewLines(view_);
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines}) << (to_file ? "file" : "view");
    // Threads may interleave, so each has its own counter: its lines must come as 0, 1, 2 and so
    // on. Together with the total, that rules out lost and doubled lines.
    std::vector<int> next(kThreads, 0);
    for (const std::string& message : testing_support::MessagesOf(lines)) {
      int thread = -1;
      int line = -1;
      ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d", &thread, &line), 2) << message;
      // sscanf ignores what follows the second number, so the message is rebuilt and compared
      // whole to catch one run into another.
      ASSERT_EQ(message, "thread " + std::to_string(thread) + " line " + std::to_string(line));
      EXPECT_EQ(line, next[thread]++);
    }
  }
}

TEST_F(EventLogTest, HeadlessViewLinesAreEchoedToStdoutAsUtf8) {
  auto log = MakeLog(dir_.path(), /*echo=*/true);
  ::testing::internal::CaptureStdout();
  log->Log("Pronto para receber requisi\xE7\xF5" "es...", false);
  log->Log("to the file only", true);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Only the view line is echoed. Each accented letter becomes two bytes, \xE7 giving \xC3\xA7,
  // and the line ends in LF alone, not the CR LF of the files.
  EXPECT_EQ(out, "05/03/2010 14:07:09 - Pronto para receber requisi\xC3\xA7\xC3\xB5" "es...\n");
}

TEST_F(EventLogTest, SeparatorsCanBeReplacedWhileRunning) {
  auto log = MakeLog(dir_.path());
  log->SetSeparators({".", ":"});
  log->Log("x", true);
  // Only the stamp follows the new separator; the file's name still has its dashes.
  EXPECT_EQ(FileLines(dir_ / "log05-03-2010.log"),
            (std::vector<std::string>{"05.03.2010 14:07:09 - x"}));
}

}  // namespace
}  // namespace app
