/*
 * Builds real TFrmDigital windows in a temporary folder and checks them from outside: log lines in
 * the view or the day file, the bytes of config.ini, HTTP replies, and whether store and listener
 * are present. The WindowTest fixture replaces the clock, the port prompt and the error display
 * through WindowOptions, so commands run without a user, and the tests of the real dialogs set
 * those seams back to null. A test writes its files first, then builds the window, because the
 * constructor already runs the whole start-up. Commands are triggered through the menu's object
 * names and finish inside trigger(), while activation and signals need the event loop to be
 * pumped. Engines that block or fail wrap the real one to show the order of request, save and
 * tear-down.
 */
#include "app/main_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/termination_signals.h"
#include "app/window_test_support.h"
#include "base/error.h"
#include "engine/index_search.h"
#include "http/test_client.h"

namespace app {
namespace {

using testing_support::Application;
using testing_support::FileExists;
using testing_support::FileLines;
using testing_support::MessagesOf;
using testing_support::Command;
using testing_support::FindPart;
using testing_support::PrintTo;
using testing_support::ProcessEventsUntil;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ViewLines;
using testing_support::WriteFile;
using http::testing_support::FreePort;
using Lines = std::vector<std::string>;

// These message constants are also used by the case tables further down. Objects of static
// duration in one source file are initialised from top to bottom, so the constants must stay above
// the tables that copy them.
const std::string kLoading = "Carregando componente ActiveX...";
const std::string kCreating = "Criando base de dados...";
const std::string kLoadingDatabase = "Carregando base de dados...";
const std::string kDestroying = "Destruindo componente ActiveX...";
const std::string kClearing = "Limpando banco de dados...";
// Accented letters are single bytes here, not UTF-8. The literal is cut after \xF5 because a hex
// escape takes in as many hex digits as follow: joined, the "e" of "es" would become part of the
// escape.
const std::string kReady = "Pronto para receber requisi\xE7\xF5" "es...";
const std::string kListenerFailed = "Erro ao iniciar o servidor HTTP";
const std::string kRebuilding = "Reconstruindo o BD de digitais a partir do INI";
// Callers pass the port the listener is really bound to, which differs from the configured one
// when that is 0.
std::string Started(std::int32_t port) {
  return "Servidor HTTP iniciado na porta " + std::to_string(port) + " com sucesso...";
}
// The count covers the entries the run went through, including refused ones: a journal with one
// good entry and one that is not added still reports 2.
std::string Imported(int count) { return std::to_string(count) + " Usu\xE1rios importados"; }

// FP_SOURCE_DIR must come from the build as a string literal; it lets the tests find their data
// whatever the working directory is.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(FP_SOURCE_DIR) + "/app/testdata/" + name);
}

// The reply body of one GET, or nothing when no listener answered.
std::optional<std::string> Get(std::int32_t port, const std::string& target) {
  // An empty body comes back as an empty string, which is a real answer. Nothing is returned when
  // the exchange failed or the reply has no blank line after its headers, so tests can tell "/"
  // answered with no text from a stopped listener.
  std::optional<std::string> reply =
      http::testing_support::Exchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
  if (!reply) return std::nullopt;
  std::size_t body = reply->find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank-line mark itself.
  return reply->substr(body + 4);
}

// Runs `action` once a modal dialog is open, from the event loop that dialog runs.
void WhenModalOpens(std::function<void(QWidget*)> action) {
  // Must be called before the command that opens the dialog, since that command blocks in the
  // dialog's own loop. The timer has no parent and deletes itself once it has found a dialog;
  // until then it looks again every 5 ms.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // Stopped before the action runs, so that an event loop started inside the action cannot
      // fire this poll a second time.
      poll->stop();
      poll->deleteLater();
      action(modal);
    }
  });
  poll->start(5);
}

// Shared ground of the tests. The option callbacks hold a pointer to the fixture and record into
// its members; the windows are locals of the test bodies, so they are gone before the members they
// write to.
class WindowTest : public ::testing::Test {
 protected:
  // The options of every window of a test: its folder as AppDir, a fixed clock,
  // the prompt and the error display answered by the test.
  WindowOptions Options(Lines arguments = {}) {
    WindowOptions options;
    options.app_dir = dir_.path();
    options.arguments = std::move(arguments);
    options.create_engine = engine::CreateIndexSearch;
    // The fixed moment, 5 March 2010 at 14:07:09, decides the texts the silent-mode tests expect:
    // the day file log05-03-2010.log and the line prefix "05/03/2010 14:07:09 - ".
    options.clock = [] { return LocalTime{2010, 3, 5, 14, 7, 9}; };
    options.separators = TimeSeparators{"/", ":"};
    // Notes the prefilled text, then uses up one queued answer. With the queue empty the prompt
    // counts as cancelled, which still restarts the server, so a test that only wants a restart
    // triggers the command without queueing anything.
    options.port_prompt = [this](const std::string& prefilled) {
      prompts_shown_.push_back(prefilled);
      std::optional<std::string> answer = prompt_answers_.empty() ? std::nullopt : prompt_answers_.front();
      if (!prompt_answers_.empty()) prompt_answers_.pop_front();
      return answer;
    };
    options.show_error = [this](const std::string& message) { errors_.push_back(message); };
    return options;
  }

  // Every listener on a port the system picks; configured_ports_ records what
  // the window asked for.
  WindowOptions OptionsOnAnyPort(Lines arguments = {}) {
    WindowOptions options = Options(std::move(arguments));
    // Records the configured port and hands the listener 0, which makes the system choose a free
    // one. A test can thus check 9192 or even 70000 as the setting without needing that port.
    options.listener_port = [this](std::int32_t configured) {
      configured_ports_.push_back(configured);
      return 0;
    };
    return options;
  }

  // Supplies the section line, so callers pass just the keys, each with its own CRLF. The file's
  // bytes are compared later, so the line ends matter.
  void WriteConfig(const std::string& lines) {
    WriteFile(dir_ / "config.ini", "[Servidor]\r\n" + lines);
  }

  // Pending events are handled first, so lines still queued for the view are in it before it is
  // read. The result has the time prefix removed; compare FileLines directly to check the prefix.
  static Lines Messages(const TFrmDigital& window) {
    QCoreApplication::processEvents();
    return MessagesOf(ViewLines(*FindPart<QPlainTextEdit>(window, "Memo1")));
  }

  // Uses the bound port and not ServerPort(), which stays 0 when the configuration says Porta=0.
  // The fallback text is neither a number nor -1, so a missing reply shows up plainly in an
  // equality check.
  std::string Add(const TFrmDigital& window, const std::string& fir) {
    return Get(window.Listener().BoundPort(), "/add?fir=" + fir).value_or("no reply");
  }
  std::string Query(const TFrmDigital& window, const std::string& fir) {
    return Get(window.Listener().BoundPort(), "/query?fir=" + fir).value_or("no reply");
  }

  // Initialised ahead of the test body, so that the application object exists before a window is
  // built; Qt widgets cannot be created without it.
  QApplication& application_ = Application();
  TempDir dir_;
  // Answers in the order the prompts will open; an entry holding nothing stands for "Cancel".
  std::deque<std::optional<std::string>> prompt_answers_;
  Lines prompts_shown_;
  Lines errors_;
  std::vector<std::int32_t> configured_ports_;
};

// ---------------------------------------------------------------------------
// The window's parts

TEST_F(WindowTest, HasTheFormsTitleViewProgressBarAndMenu) {
  // Porta=0 lets the system pick the port, so tests that do not care about the number cannot
  // collide with a port in use.
  WriteConfig("Porta=0\r\n");
  TFrmDigital window(Options());
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Servidor de Impressões digitais Corvala"));
  EXPECT_TRUE(FindPart<QPlainTextEdit>(window, "Memo1")->isReadOnly());
  EXPECT_EQ(FindPart<QPlainTextEdit>(window, "Memo1")->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(FindPart<QPlainTextEdit>(window, "Memo1")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(FindPart<QProgressBar>(window, "Pb")->minimum(), 0);
  EXPECT_EQ(FindPart<QProgressBar>(window, "Pb")->maximum(), 100);
  EXPECT_EQ(FindPart<QProgressBar>(window, "Pb")->minimumHeight(), 17);
  EXPECT_EQ(FindPart<QProgressBar>(window, "Pb")->maximumHeight(), 17);
  // isHidden() looks at the bar's own state. isVisible() would be false here in any case, because
  // the window has not been shown.
  EXPECT_TRUE(FindPart<QProgressBar>(window, "Pb")->isHidden());
  EXPECT_EQ(window.size(), QSize(403, 271));

  ASSERT_EQ(FindPart<QMenuBar>(window, "MM")->actions().size(), 1);
  EXPECT_EQ(FindPart<QMenu>(window, "Configuraes1")->title(), "&Servidor");
  QStringList entries;
  for (QAction* action : FindPart<QMenu>(window, "Configuraes1")->actions()) {
    // The separator is written as "-" so that one list comparison covers the texts, their order
    // and the place of the dividing line.
    entries << (action->isSeparator() ? QString("-") : action->text());
  }
  EXPECT_EQ(entries, (QStringList{QString::fromUtf8("&Configurações"), "&Recarregar",
                                  "&Limpar Banco", "-", "Sai&r"}));
  for (QAction* action : FindPart<QMenu>(window, "Configuraes1")->actions()) EXPECT_TRUE(action->shortcut().isEmpty());
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(WindowTest, StartsInAnEmptyFolderOnTheDefaultPortThenLoadsTheSavedDatabase) {
  {
    // The first window lives in its own block, so it is closed and destroyed before the second one
    // opens the same folder.
    TFrmDigital window(OptionsOnAnyPort());
    EXPECT_EQ(Messages(window),
              (Lines{kLoading, kCreating, kLoadingDatabase, Started(window.Listener().BoundPort()), kReady}));
    // The window asked for the default 9192 although the listener was then given 0: the setting
    // and the bound port are separate values.
    EXPECT_EQ(configured_ports_, (std::vector<std::int32_t>{9192}));
    EXPECT_EQ(window.ServerPort(), 9192);
    EXPECT_TRUE(window.Listener().Active());
    EXPECT_TRUE(FileExists(dir_ / "Digital.FDB"));
    EXPECT_FALSE(FileExists(dir_ / "config.ini")) << "nothing is written before a port change";
    // An empty text, not a missing one: the listener answered and had nothing to say.
    EXPECT_EQ(Get(window.Listener().BoundPort(), "/"), "");
    EXPECT_EQ(Query(window, Fixture("fvc2002db1b_101_1.fir")), "-1");
    window.Sai1Click();
  }
  TFrmDigital again(OptionsOnAnyPort());
  // The "Criando" line is absent this time because Digital.FDB is already there from the first
  // run.
  EXPECT_EQ(Messages(again), (Lines{kLoading, kLoadingDatabase, Started(again.Listener().BoundPort()), kReady}));
  EXPECT_NE(again.Listener().BoundPort(), 0) << "the port the system chose, not the configured 0";
}

TEST_F(WindowTest, TheConfiguredPortIsTheListenersPort) {
  // This test leaves listener_port unset, so the number written in the file goes all the way to
  // the socket. It therefore needs a port known to be free beforehand.
  const std::int32_t port = FreePort();
  WriteConfig("Porta=" + std::to_string(port) + "\r\n");
  TFrmDigital window(Options());
  // Index 3 is the line after the three store lines of a first start: loading, creating, loading
  // the database.
  EXPECT_EQ(Messages(window).at(3), Started(port));
  EXPECT_EQ(window.Listener().BoundPort(), port);
  EXPECT_EQ(Get(port, "/"), "");
}

// One spelling of the setting and the port it must give. The name becomes part of the test's name,
// so it may hold just letters, digits and underscores.
struct PortCase {
  const char* name;
  std::optional<std::string> config;  // the file's text; nothing: no file
  std::int32_t port;
};

// Text that is not wholly an integer falls back to 9192, even with good digits in front, as in
// 8080x. Both hex spellings give 8080, since 1F90 is 4096 + 3840 + 144. A number above 65535 is
// not cut down: 70000 is handed on as read.
const PortCase kPortCases[] = {
    {"NoFile", std::nullopt, 9192},
    {"NoSection", "[Outro]\r\nPorta=8080\r\n", 9192},
    {"NoKey", "[Servidor]\r\nPrecisao=3\r\n", 9192},
    {"Letters", "[Servidor]\r\nPorta=abc\r\n", 9192},
    {"TrailingLetter", "[Servidor]\r\nPorta=8080x\r\n", 9192},
    {"Empty", "[Servidor]\r\nPorta=\r\n", 9192},
    {"Decimal", "[Servidor]\r\nPorta=8080\r\n", 8080},
    {"HexWith0x", "[Servidor]\r\nPorta=0x1F90\r\n", 8080},
    {"HexWithDollar", "[Servidor]\r\nPorta=$1F90\r\n", 8080},
    {"LeadingBlank", "[Servidor]\r\nPorta= 8080\r\n", 8080},
    {"KeyInOtherCase", "[servidor]\r\nPORTA=8080\r\n", 8080},
    {"OutOfRangeGoesAsRead", "[Servidor]\r\nPorta=70000\r\n", 70000},
};

class PortSettingTest : public WindowTest, public ::testing::WithParamInterface<PortCase> {};

// Runs once for each table row. With no file text in the row, the file is not created at all,
// which is a different case from an empty value.
TEST_P(PortSettingTest, ReadsPortaAsIntegerTextWithItsDefault) {
  if (GetParam().config) WriteFile(dir_ / "config.ini", *GetParam().config);
  TFrmDigital window(OptionsOnAnyPort());
  EXPECT_EQ(window.ServerPort(), GetParam().port);
  EXPECT_EQ(configured_ports_, (std::vector<std::int32_t>{GetParam().port}));
  // Reading a bad value must leave the file alone; the file changes when the port prompt is
  // answered or cancelled, not at start-up.
  if (GetParam().config) {
    EXPECT_EQ(ReadFile(dir_ / "config.ini"), *GetParam().config) << "not corrected";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, PortSettingTest, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, PortInUseLogsTheFailureAndAPortChangeBringsTheListenerUp) {
  // Occupies a port for the length of the test. The address is zeroed, so binding asks for port 0,
  // the system picks one, and getsockname then tells which.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int busy_port = ntohs(address.sin_port);

  WriteConfig("Porta=" + std::to_string(busy_port) + "\r\n");
  TFrmDigital window(Options());
  // When the listener fails, the error line takes the place of both the "iniciado" line and the
  // ready line, so the list ends there.
  EXPECT_EQ(Messages(window), (Lines{kLoading, kCreating, kLoadingDatabase, kListenerFailed}));
  EXPECT_FALSE(window.Listener().Active());
  EXPECT_NE(window.Store(), nullptr) << "the store keeps running";

  // Typing 0 moves the restart off the busy port, which the holder socket still occupies, to one
  // the system picks.
  prompt_answers_.push_back("0");
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(prompts_shown_, (Lines{std::to_string(busy_port)}));
  // The restart tears the store down and loads it again from the file saved meanwhile, so
  // "Criando" appears just once in the whole list.
  EXPECT_EQ(Messages(window), (Lines{kLoading, kCreating, kLoadingDatabase, kListenerFailed,
                                     kDestroying, kLoading, kLoadingDatabase, Started(window.Listener().BoundPort()), kReady}));
  EXPECT_TRUE(window.Listener().Active());
  EXPECT_EQ(Get(window.Listener().BoundPort(), "/"), "");
  ::close(holder);
}

// ---------------------------------------------------------------------------
// Silent mode

TEST_F(WindowTest, SilentModeShowsTheStoresLinesAndFilesTheRest) {
  WriteConfig("Porta=0\r\n");
  const std::string day_file = dir_ / "log05-03-2010.log";
  // The switch to the file takes effect after the store has started: the store's three lines stand
  // in the view, and the listener's two go to the day file.
  TFrmDigital window(Options({"-s"}));
  EXPECT_TRUE(window.LogsToFile());
  EXPECT_EQ(Messages(window), (Lines{kLoading, kCreating, kLoadingDatabase}));
  const std::int32_t first_port = window.Listener().BoundPort();
  EXPECT_EQ(MessagesOf(FileLines(day_file)), (Lines{Started(first_port), kReady}));

  EXPECT_NE(Add(window, Fixture("fvc2002db1b_101_1.fir")), "-1");
  // Two start-up lines plus one for the /add request.
  EXPECT_EQ(MessagesOf(FileLines(day_file)).size(), 3u) << "the request's line goes to the file";

  // A restart: the old store's closing line to the file, the new one's start to the view.
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(Messages(window),
            (Lines{kLoading, kCreating, kLoadingDatabase, kLoading, kLoadingDatabase}));
  Lines filed = MessagesOf(FileLines(day_file));
  // Three lines from before and three from the restart: the old store's closing line, then the new
  // listener's two.
  ASSERT_EQ(filed.size(), 6u);
  EXPECT_EQ(Lines(filed.begin() + 3, filed.end()), (Lines{kDestroying, Started(window.Listener().BoundPort()), kReady}));
  // Compared with its prefix, to fix the date order and the separators given in the options.
  EXPECT_EQ(FileLines(day_file).front(), "05/03/2010 14:07:09 - " + Started(first_port));
}

TEST_F(WindowTest, OnlyAnExactFirstArgumentMakesSilentMode) {
  WriteConfig("Porta=0\r\n");
  // The three near misses are an upper-case letter, a slash in place of the dash, and the right
  // switch in second place. The windows share one folder, so the later ones find a database and
  // their start-up lists differ; hence just the last line is compared.
  for (const Lines& arguments : {Lines{"-S"}, Lines{"/s"}, Lines{"x", "-s"}}) {
    TFrmDigital window(Options(arguments));
    EXPECT_FALSE(window.LogsToFile()) << arguments.back();
    EXPECT_EQ(Messages(window).back(), kReady);
  }
  EXPECT_FALSE(FileExists(dir_ / "log05-03-2010.log"));
}

// ---------------------------------------------------------------------------
// The port prompt and the restart

TEST_F(WindowTest, TypedTextIsWrittenUnchangedAndReadAsIntegerTextAtTheRestart) {
  // Traces one setting through two restarts. 0x1F90 is read as 8080 and offered as such; "abc" is
  // stored as typed and read back as the default 9192; cancelling the second prompt then stores
  // that 9192, which replaces "abc".
  WriteConfig("Porta=0x1F90\r\n");
  TFrmDigital window(OptionsOnAnyPort());
  prompt_answers_.push_back("abc");
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(ReadFile(dir_ / "config.ini"), "[Servidor]\r\nPorta=abc\r\n");
  EXPECT_EQ(configured_ports_, (std::vector<std::int32_t>{8080, 9192}));
  Command(window, "Configuraes2")->trigger();  // cancelled
  EXPECT_EQ(prompts_shown_, (Lines{"8080", "9192"}));
  EXPECT_EQ(ReadFile(dir_ / "config.ini"), "[Servidor]\r\nPorta=9192\r\n");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(WindowTest, CancelRewritesThePortInDecimalAndRestartsStoreAndListener) {
  WriteConfig("Porta=0x1F90\r\nPrecisao=7\r\n");
  TFrmDigital window(OptionsOnAnyPort());
  EXPECT_NE(Add(window, Fixture("fvc2002db1b_101_1.fir")), "-1");
  // No answer is queued, so this is "Cancel". It writes the current port back as decimal text and
  // restarts all the same, and the unrelated key Precisao must survive the rewrite.
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(ReadFile(dir_ / "config.ini"), "[Servidor]\r\nPorta=8080\r\nPrecisao=7\r\n");
  EXPECT_EQ(configured_ports_, (std::vector<std::int32_t>{8080, 8080}));
  EXPECT_EQ(window.ServerPort(), 8080);
  Lines messages = Messages(window);
  // The last five lines are exactly one restart; the lines before them belong to the first start
  // and the /add request.
  Lines tail(messages.end() - 5, messages.end());
  EXPECT_EQ(tail, (Lines{kDestroying, kLoading, kLoadingDatabase, Started(window.Listener().BoundPort()), kReady}));
  // The new store loaded what the old one saved.
  EXPECT_NE(Query(window, Fixture("fvc2002db1b_101_1.fir")), "-1");
}

TEST_F(WindowTest, APortThatCannotBeWrittenIsShownAndNothingRestarts) {
  // A folder where the file should be: reading finds nothing, writing fails.
  ASSERT_EQ(::mkdir((dir_ / "config.ini").c_str(), 0755), 0);
  TFrmDigital window(OptionsOnAnyPort());
  const Lines before = Messages(window);
  prompt_answers_.push_back("8080");
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(errors_, (Lines{"Unable to write to " + (dir_ / "config.ini")}));
  // The unchanged log shows the order inside the command: the port is written before anything is
  // torn down, so a failed write leaves the running store and listener as they were.
  EXPECT_EQ(Messages(window), before);
  EXPECT_TRUE(window.Listener().Active());
  EXPECT_NE(window.Store(), nullptr);
  EXPECT_EQ(window.ServerPort(), 9192);
}

// The real prompt and the real error display, driven from their own event loops.
TEST_F(WindowTest, TheRealPromptAndErrorDisplay) {
  WriteConfig("Porta=0x1F90\r\n");
  WindowOptions options = OptionsOnAnyPort();
  // A null seam makes the window use its own QInputDialog and message box.
  options.port_prompt = nullptr;
  options.show_error = nullptr;
  TFrmDigital window(std::move(options));
  window.show();

  QString title, label, text;
  QStringList buttons;
  // The values are copied out while the dialog is open, because it must not be touched after the
  // command returns. The checks follow once trigger() is back.
  WhenModalOpens([&](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    label = dialog->labelText();
    text = dialog->textValue();
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
    // The dollar sign marks hex, so $50 is 5 times 16, port 80. The file keeps the typed text
    // while ServerPort() holds the number.
    dialog->setTextValue("$50");
    dialog->accept();
  });
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(title, "Qual a porta do servidor?");
  EXPECT_EQ(label, "Porta");
  EXPECT_EQ(text, "8080");
  // The order of a dialog's buttons depends on the platform's style, so the texts are sorted
  // before they are compared.
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"Cancel", "OK"}));
  EXPECT_EQ(ReadFile(dir_ / "config.ini"), "[Servidor]\r\nPorta=$50\r\n");
  EXPECT_EQ(window.ServerPort(), 80);

  // Closing the prompt counts as "Cancel"; then the write fails and is shown.
  std::filesystem::remove(dir_ / "config.ini");
  ::mkdir((dir_ / "config.ini").c_str(), 0755);
  QString shown;
  // Two dialogs follow each other within one trigger(). The second poll is set up after the prompt
  // has been closed; set up earlier, it could find the prompt again and take it for the error box.
  WhenModalOpens([&](QWidget* prompt) {
    prompt->close();
    WhenModalOpens([&](QWidget* box) {
      if (auto* message = qobject_cast<QMessageBox*>(box)) shown = message->text();
      box->close();
    });
  });
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(shown, QString::fromStdString("Unable to write to " + (dir_ / "config.ini")));
}

// ---------------------------------------------------------------------------
// Clearing and closing

TEST_F(WindowTest, ClearEmptiesTheIndexAndExitSavesTheDatabase) {
  WriteConfig("Porta=0\r\n");
  const std::string fir = Fixture("fvc2002db1b_101_1.fir");
  std::string id;
  {
    // The block ends before the folder is opened again, so the second window reads what this one
    // saved on exit.
    TFrmDigital window(Options());
    id = Add(window, fir);
    ASSERT_NE(id, "-1");
    // Shows that the index knows the print before it is cleared; without this, the -1 after the
    // clear would prove nothing.
    ASSERT_EQ(Query(window, fir), id);
    Command(window, "ZerarBanco1")->trigger();
    EXPECT_EQ(Messages(window).back(), kClearing);
    EXPECT_EQ(Query(window, fir), "-1");
    // Not saved yet: the file still holds the enrolment.
    Command(window, "Sai1")->trigger();
    EXPECT_EQ(Messages(window).back(), kDestroying);
    EXPECT_FALSE(window.Listener().Active());
    EXPECT_EQ(window.Store(), nullptr);
  }
  TFrmDigital again(Options());
  EXPECT_EQ(Query(again, fir), "-1") << "the close saved the cleared database";
}

TEST_F(WindowTest, TheCloseBoxClosesAsExitDoes) {
  WriteConfig("Porta=0\r\n");
  TFrmDigital window(Options());
  window.show();
  // Taken before the close, since the listener is asked on this port after it has stopped.
  const std::int32_t port = window.Listener().BoundPort();
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(Messages(window).back(), kDestroying);
  EXPECT_EQ(Get(port, "/"), std::nullopt) << "the listener is stopped";
}

// A request that outlives the listener's stop (its wait is cut short here) still
// runs to its end, its enrolment and save included, before the tear-down saves
// and releases the store.
class BlockingEngine : public engine::IndexSearch {
 public:
  // Shared by the test and the engine it hands to the window. The test thread, the connection
  // thread and the releasing thread all write events, hence the mutex. It must outlive the window,
  // as the engine keeps just a reference.
  struct Control {
    // A promise can be set once. A second IdentifyUser on the same control would throw, so a test
    // may send a single request that identifies.
    std::promise<void> entered;
    std::shared_future<void> release;
    std::mutex mutex;
    Lines events;
    void Note(const std::string& event) {
      std::scoped_lock lock(mutex);
      events.push_back(event);
    }
  };
  explicit BlockingEngine(Control& control) : inner_(engine::CreateIndexSearch()), control_(control) {}
  void LoadDBFromFile(const std::string& path) override { inner_->LoadDBFromFile(path); }
  void SaveDBToFile(const std::string& path) override {
    // Noted before the save is done, whereas "identified" and "enrolled" are noted after their
    // work. A save listed behind "enrolled" therefore began when the enrolment was complete.
    control_.Note("save");
    inner_->SaveDBToFile(path);
  }
  void ClearDB() override { inner_->ClearDB(); }
  // Reports that a request has reached the engine, then holds it there until the test lets go. The
  // request keeps the window's request lock all that time, which is what the close has to wait
  // for.
  void IdentifyUser(const std::u16string& fir, std::int32_t level) override {
    control_.entered.set_value();
    control_.release.wait();
    inner_->IdentifyUser(fir, level);
    control_.Note("identified");
  }
  void AddFIR(const std::u16string& fir, std::int32_t id) override {
    inner_->AddFIR(fir, id);
    control_.Note("enrolled");
  }
  void RemoveData(std::int32_t id, std::int32_t a, std::int32_t b) override { inner_->RemoveData(id, a, b); }
  std::int32_t ErrorCode() const override { return inner_->ErrorCode(); }
  std::int32_t UserID() const override { return inner_->UserID(); }

 private:
  std::unique_ptr<engine::IndexSearch> inner_;
  Control& control_;
};

TEST_F(WindowTest, ARequestThatOutlivesTheStopFinishesBeforeTheStoreGoes) {
  WriteConfig("Porta=0\r\n");
  // Declared ahead of the window, so it is destroyed after the window and its engine.
  BlockingEngine::Control control;
  std::promise<void> release;
  control.release = release.get_future().share();
  WindowOptions options = Options();
  // Far shorter than the 200 ms for which the request is held, so the listener's stop gives up
  // while the request is still inside the engine.
  options.listener_options.terminate_wait = std::chrono::milliseconds(50);
  options.create_engine = [&control] { return std::make_unique<BlockingEngine>(control); };
  TFrmDigital window(std::move(options));
  const std::int32_t port = window.Listener().BoundPort();
  // Separates the save made at start-up from those that follow in the event list.
  control.Note("started");

  auto request = std::async(std::launch::async, [&] {
    return Get(port, "/add?fir=" + Fixture("fvc2002db1b_101_1.fir"));
  });
  // The close may begin only when the request is really inside the engine; otherwise the listener
  // could be stopped before the request arrives and nothing would overlap.
  control.entered.get_future().wait();
  // Released well after the stop has given up waiting for the request's thread.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    control.Note("released");
    release.set_value();
  });
  // Blocks this thread until the request has let go of the request lock, so the release has to
  // come from another thread.
  window.Sai1Click();
  releaser.wait();
  request.wait();

  std::scoped_lock lock(control.mutex);
  // The start's save, then the whole /add with its own save, then the close's.
  EXPECT_EQ(control.events,
            (Lines{"save", "started", "released", "identified", "enrolled", "save", "save"}));
  EXPECT_EQ(window.Store(), nullptr);
}

// ---------------------------------------------------------------------------
// A store that cannot start

TEST_F(WindowTest, AStoreThatCannotStartLeavesAWindowThatStillRestartsAndCloses) {
  // The activation trigger is switched on and db.ini has an entry, so a rebuild would leave lines
  // in the log if it ran. Their absence later shows that the missing store stopped it.
  WriteConfig("Porta=0\r\nRecarregarAoEntrar=1\r\n");
  WriteFile(dir_ / "db.ini", "[DB]\r\n1001=" + Fixture("fvc2002db1b_101_1.fir") + "\r\n");
  int attempts = 0;
  WindowOptions options = Options({"-s"});
  options.create_engine = [&attempts]() -> std::unique_ptr<engine::IndexSearch> {
    // Fails on the first attempt and works from the second on, as if the cause had been removed
    // before the port change.
    if (++attempts == 1) throw base::Error("Classe n\xE3o registrada");
    return engine::CreateIndexSearch();
  };
  TFrmDigital window(std::move(options));
  // Also in silent mode the failure stands in the view.
  EXPECT_EQ(Messages(window), (Lines{kLoading, "Erro: Classe n\xE3o registrada"}));
  // The start broke off before the log was switched to the file, so the error stays where the user
  // sees it even with -s.
  EXPECT_FALSE(window.LogsToFile());
  EXPECT_FALSE(window.Listener().Active());
  EXPECT_EQ(window.Store(), nullptr);

  // Clearing, rebuilding and the activation triggers find no store and do nothing.
  Command(window, "ZerarBanco1")->trigger();
  Command(window, "Recarregar1")->trigger();
  window.show();
  // Activation counts as done even though it found no store; it is not made up for after the later
  // restart.
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  EXPECT_EQ(Messages(window).size(), 2u);
  EXPECT_TRUE(errors_.empty());

  // A port change tries again, and this time the store starts.
  Command(window, "Configuraes2")->trigger();
  EXPECT_TRUE(window.Listener().Active());
  EXPECT_TRUE(window.LogsToFile());
  // Exactly two lines: there was no old store to report as destroyed, and the restart ran no
  // rebuild.
  EXPECT_EQ(MessagesOf(FileLines(dir_ / "log05-03-2010.log")), (Lines{Started(window.Listener().BoundPort()), kReady}));

  Command(window, "Sai1")->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(MessagesOf(FileLines(dir_ / "log05-03-2010.log")).back(), kDestroying);
}

TEST_F(WindowTest, AStoreThatFailsAgainAtTheRestartLeavesNoneToClose) {
  WriteConfig("Porta=0\r\n");
  int attempts = 0;
  WindowOptions options = Options();
  options.create_engine = [&attempts]() -> std::unique_ptr<engine::IndexSearch> {
    // The first start works and each later attempt fails, so the restart tears down a good store
    // and gets none in its place.
    if (++attempts > 1) throw base::Error("OLE error 80040154");
    return engine::CreateIndexSearch();
  };
  TFrmDigital window(std::move(options));
  Command(window, "Configuraes2")->trigger();
  Lines messages = Messages(window);
  EXPECT_EQ(Lines(messages.end() - 3, messages.end()),
            (Lines{kDestroying, kLoading, "Erro: OLE error 80040154"}));
  Command(window, "Sai1")->trigger();
  EXPECT_FALSE(window.isVisible());
  // With no store left, closing adds no second "Destruindo" line.
  EXPECT_EQ(Messages(window), messages) << "no store is torn down twice";
}

// The real engine, whose save can be made to fail: a full disk or a lost folder,
// which a test cannot bring about for the real file when it runs as root.
class SaveFailingEngine : public engine::IndexSearch {
 public:
  // Keeps a reference to the flag, not its value, so the test can turn failure on and off while
  // the engine is in use. The flag must therefore live longer than the window.
  explicit SaveFailingEngine(const bool& fail) : inner_(engine::CreateIndexSearch()), fail_(fail) {}
  void LoadDBFromFile(const std::string& path) override { inner_->LoadDBFromFile(path); }
  void SaveDBToFile(const std::string& path) override {
    // Thrown before the real engine is called, so the database file keeps its earlier content.
    if (fail_) throw base::Error("Disco cheio");
    inner_->SaveDBToFile(path);
  }
  void ClearDB() override { inner_->ClearDB(); }
  void IdentifyUser(const std::u16string& fir, std::int32_t level) override { inner_->IdentifyUser(fir, level); }
  void AddFIR(const std::u16string& fir, std::int32_t id) override { inner_->AddFIR(fir, id); }
  void RemoveData(std::int32_t id, std::int32_t a, std::int32_t b) override { inner_->RemoveData(id, a, b); }
  std::int32_t ErrorCode() const override { return inner_->ErrorCode(); }
  std::int32_t UserID() const override { return inner_->UserID(); }

 private:
  std::unique_ptr<engine::IndexSearch> inner_;
  const bool& fail_;
};

TEST_F(WindowTest, ATearDownThatFailsLeavesNoStoreAndTheShellGoesOn) {
  WriteConfig("Porta=0\r\n");
  WriteFile(dir_ / "db.ini", "[DB]\r\n1001=" + Fixture("fvc2002db1b_101_1.fir") + "\r\n");
  // Off at first, because the start-up itself saves and must succeed.
  bool fail_saves = false;
  WindowOptions options = Options();
  options.create_engine = [&fail_saves] { return std::make_unique<SaveFailingEngine>(fail_saves); };
  TFrmDigital window(std::move(options));

  // A restart whose tear-down fails: shown, and no new start.
  fail_saves = true;
  Command(window, "Configuraes2")->trigger();
  // A failed restart is a command's error and goes to the error display; the log ends with the
  // tear-down line.
  EXPECT_EQ(errors_, (Lines{"Disco cheio"}));
  const Lines after_failure = Messages(window);
  EXPECT_EQ(after_failure.back(), kDestroying);
  EXPECT_EQ(window.Store(), nullptr);
  EXPECT_FALSE(window.Listener().Active());

  // Without a store, clearing and rebuilding do nothing.
  Command(window, "ZerarBanco1")->trigger();
  Command(window, "Recarregar1")->trigger();
  EXPECT_EQ(Messages(window), after_failure);

  // The next port change starts afresh.
  fail_saves = false;
  Command(window, "Configuraes2")->trigger();
  EXPECT_EQ(Messages(window).back(), kReady);
  EXPECT_TRUE(window.Listener().Active());

  // A close whose save fails still closes, and says why in the log.
  fail_saves = true;
  Command(window, "Sai1")->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.Store(), nullptr);
  Lines closing = Messages(window);
  EXPECT_EQ(Lines(closing.end() - 2, closing.end()), (Lines{kDestroying, "Erro: Disco cheio"}));
  // Still just the error from the restart: a save that fails during a close is written to the log
  // and opens no dialog that could hold the close up.
  EXPECT_EQ(errors_.size(), 1u);
}

// ---------------------------------------------------------------------------
// Activation

TEST_F(WindowTest, ActivationRunsBothTriggersOnceInOrder) {
  WriteConfig("Porta=0\r\nRecarregarAoEntrar=1\r\n");
  const std::string fir = Fixture("fvc2002db1b_101_1.fir");
  WriteFile(dir_ / "db.ini", "[DB]\r\n1001=" + fir + "\r\n");
  const std::string journal = dir_ / "backup.ini";
  // The second entry is not a usable print. It gives the "não adicionado" line and is still
  // counted, so this run ends with 2.
  WriteFile(journal, "[DB]\r\n2001=" + Fixture("fvc2002db1b_102_1.fir") + "\r\n2002=x\r\n");
  TFrmDigital window(Options({"-initdb", journal}));
  // Building the window does not activate it; that happens from the event loop after show().
  EXPECT_FALSE(window.Activated());
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  // The reload from db.ini comes first and the journal named on the command line second, each with
  // its own heading, path and count.
  const Lines expected_runs = {kRebuilding, "INI: " + (dir_ / "db.ini"), Imported(1),
                               kRebuilding, "INI: " + journal, "Usu\xE1rio n\xE3o adicionado...",
                               Imported(2)};
  Lines messages = Messages(window);
  ASSERT_GE(messages.size(), expected_runs.size());
  EXPECT_EQ(Lines(messages.end() - expected_runs.size(), messages.end()), expected_runs);
  EXPECT_TRUE(FindPart<QProgressBar>(window, "Pb")->isHidden());
  EXPECT_EQ(Query(window, fir), "1001");

  // Neither a restart nor another activation runs them again.
  Command(window, "Configuraes2")->trigger();
  // Sends the activation event directly, as a test without a real desktop cannot rely on the
  // window system to send one.
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&window, &activate);
  window.hide();
  window.show();
  QCoreApplication::processEvents();
  Lines after = Messages(window);
  // Two headings are the two triggers of the first activation; a repeat of either would make it
  // more.
  EXPECT_EQ(std::count(after.begin(), after.end(), kRebuilding), 2);
}

// The expected lists cover the view alone. Lines that silent mode sends to the file do not appear
// in them.
struct ActivationCase {
  const char* name;
  const char* config;
  Lines arguments;
  Lines expected;  // the messages after the start-up lines
};

// RecarregarAoEntrar is read as an integer, so the word "true" leaves it off. The last row shows
// that the journal switch is also taken with a slash and in other letter case, unlike -s, which
// must match exactly.
const ActivationCase kActivationCases[] = {
    {"NothingToDo", "Porta=0\r\n", {}, {}},
    {"RecarregarAoEntrarTrueIsNoInteger", "Porta=0\r\nRecarregarAoEntrar=true\r\n", {}, {}},
    {"RecarregarAoEntrarZero", "Porta=0\r\nRecarregarAoEntrar=0\r\n", {}, {}},
    {"SwitchAsLastArgumentNamesItself",
     "Porta=0\r\n",
     {"-s", "-initdb"},
     {}},  // silent: the run's lines go to the file
    {"JournalThatIsNotThere",
     "Porta=0\r\n",
     {"/InitDB", "nowhere.ini"},
     {kRebuilding, "INI: nowhere.ini", "Arquivo n\xE3o encotrado!"}},
};

class ActivationTest : public WindowTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(ActivationTest, RunsTheTriggersThatAreOn) {
  WriteConfig(GetParam().config);
  TFrmDigital window(Options(GetParam().arguments));
  // Counted after start-up, so that the comparison below begins at the first line activation adds,
  // however many lines the start took.
  const std::size_t start_lines = Messages(window).size();
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  Lines messages = Messages(window);
  EXPECT_EQ(Lines(messages.begin() + start_lines, messages.end()), GetParam().expected);
  EXPECT_TRUE(errors_.empty());
}

INSTANTIATE_TEST_SUITE_P(Window, ActivationTest, ::testing::ValuesIn(kActivationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, SilentSwitchAsLastArgumentReplaysNothingIntoTheFile) {
  WriteConfig("Porta=0\r\n");
  TFrmDigital window(Options({"-s", "-initdb"}));
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  Lines filed = MessagesOf(FileLines(dir_ / "log05-03-2010.log"));
  // With nothing after it, the switch serves as its own path: the run looks for a file called
  // "-initdb", does not find it and says so. The missing file is a log line, not an error.
  EXPECT_EQ(Lines(filed.end() - 3, filed.end()),
            (Lines{kRebuilding, "INI: -initdb", "Arquivo n\xE3o encotrado!"}));
}

TEST_F(WindowTest, AnActivationErrorIsShownAndSkipsTheSecondTrigger) {
  WriteConfig("Porta=0\r\nRecarregarAoEntrar=1\r\n");
  // The key must be an integer id. "abc" is not, and that raises an error which ends the run,
  // unlike an unusable print, which is just logged.
  WriteFile(dir_ / "db.ini", "[DB]\r\nabc=x\r\n");
  TFrmDigital window(Options({"-initdb", "nowhere.ini"}));
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  EXPECT_EQ(errors_, (Lines{"'abc' is not a valid integer value"}));
  Lines messages = Messages(window);
  // One heading, from db.ini. The journal's run never began, since the error left the activation
  // handler before it.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kRebuilding), 1);
  EXPECT_TRUE(FindPart<QProgressBar>(window, "Pb")->isVisible()) << "a failed run leaves the bar where it stopped";
}

// ---------------------------------------------------------------------------
// Commands chosen while a rebuild runs

struct DuringRunCase {
  const char* name;
  // Called from an event handled between two entries, so the outer run is still on the stack when
  // the command is chosen.
  std::function<void(TFrmDigital&)> choose;  // runs inside the first entry's event processing
  Lines expected;                            // messages from the run's first line on
  bool closes;
};

std::string JournalPathLine() { return "INI: <db.ini>"; }
std::string BoundPortLine() { return "Servidor HTTP iniciado na porta <porta> com sucesso..."; }

// In the nested case the inner run goes through all three entries while the outer one waits, so
// both headings come before both counts. In the three closing cases the count is missing because
// the run is stopped before its end.
const DuringRunCase kDuringRunCases[] = {
    {"NestedReloadRunsToItsEndFirst",
     [](TFrmDigital& w) { Command(w, "Recarregar1")->trigger(); },
     {kRebuilding, JournalPathLine(), kRebuilding, JournalPathLine(), Imported(3), Imported(3)},
     false},
    {"ClearWaitsForTheRunsEnd",
     [](TFrmDigital& w) { Command(w, "ZerarBanco1")->trigger(); },
     {kRebuilding, JournalPathLine(), Imported(3), kClearing},
     false},
    {"RestartWaitsForTheRunsEnd",
     [](TFrmDigital& w) { Command(w, "Configuraes2")->trigger(); },
     {kRebuilding, JournalPathLine(), Imported(3), kDestroying, kLoading, kLoadingDatabase,
      BoundPortLine(), kReady},
     false},
    {"ExitStopsTheRunAndCloses",
     [](TFrmDigital& w) { Command(w, "Sai1")->trigger(); },
     {kRebuilding, JournalPathLine(), kDestroying},
     true},
    {"CloseBoxStopsTheRunAndCloses",
     [](TFrmDigital& w) { w.close(); },
     {kRebuilding, JournalPathLine(), kDestroying},
     true},
    {"TerminationSignalStopsTheRunAndCloses",
     [](TFrmDigital& w) { w.RequestClose(); },
     {kRebuilding, JournalPathLine(), kDestroying},
     true},
};

class DuringRunTest : public WindowTest, public ::testing::WithParamInterface<DuringRunCase> {};

TEST_P(DuringRunTest, TheRunNeverMeetsADestroyedStore) {
  WriteConfig("Porta=0\r\n");
  const std::string fir = Fixture("fvc2002db1b_101_1.fir");
  // Three entries make the run long enough to be interrupted, and the repeated print does not
  // matter: each entry counts, giving 3.
  WriteFile(dir_ / "db.ini", "[DB]\r\n1001=" + fir + "\r\n1002=" + fir + "\r\n1003=" + fir + "\r\n");
  TFrmDigital window(Options());
  window.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window.Activated(); }));
  const std::size_t start_lines = Messages(window).size();

  bool chosen = false;
  // A zero timer cannot fire here; it waits for the next event processing. That takes place inside
  // the rebuild started just below, which puts the chosen command in the middle of the run.
  QTimer::singleShot(0, &window, [&] {
    if (chosen) return;
    chosen = true;
    GetParam().choose(window);
  });
  Command(window, "Recarregar1")->trigger();
  // Also proves that the rebuild lets events through between entries; if it did not, the command
  // would not have been chosen yet.
  ASSERT_TRUE(chosen);

  Lines messages = Messages(window);
  Lines run(messages.begin() + start_lines, messages.end());
  for (std::string& line : run) {
    if (line == "INI: " + (dir_ / "db.ini")) line = JournalPathLine();
    // After a restart this is the new listener's port, the one named in the line logged by that
    // restart.
    if (line == Started(window.Listener().BoundPort())) line = BoundPortLine();
  }
  EXPECT_EQ(run, GetParam().expected);
  EXPECT_EQ(window.isVisible(), !GetParam().closes);
  EXPECT_EQ(window.Store() == nullptr, GetParam().closes);
  EXPECT_TRUE(errors_.empty());
}

INSTANTIATE_TEST_SUITE_P(Window, DuringRunTest, ::testing::ValuesIn(kDuringRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Termination signals

TEST_F(WindowTest, SigtermClosesTheWindowAndDismissesAnOpenPrompt) {
  WriteConfig("Porta=0\r\n");
  WindowOptions options = Options();
  options.port_prompt = nullptr;
  TFrmDigital window(std::move(options));
  // Declared after the window whose RequestClose it calls, so it is destroyed first and no signal
  // can reach a window that is gone.
  TerminationSignals termination([&window] { window.RequestClose(); });
  window.show();
  const Lines before = Messages(window);

  bool prompt_was_open = false;
  WhenModalOpens([&](QWidget* prompt) {
    prompt_was_open = qobject_cast<QInputDialog*>(prompt) != nullptr;
    // Raised from inside the prompt's own loop, while the port command is still on the stack
    // waiting for an answer.
    std::raise(SIGTERM);
  });
  // Returns only once the signal has dismissed the prompt; no one else answers it.
  Command(window, "Configuraes2")->trigger();
  EXPECT_TRUE(prompt_was_open);
  // The window may close after the command has returned, so events are handled until it is no
  // longer visible.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !window.isVisible(); }));

  Lines expected = before;
  expected.push_back(kDestroying);
  EXPECT_EQ(Messages(window), expected) << "closed, and not restarted";
  EXPECT_EQ(ReadFile(dir_ / "config.ini"), "[Servidor]\r\nPorta=0\r\n");
}

TEST_F(WindowTest, SigintClosesAsExitDoes) {
  WriteConfig("Porta=0\r\n");
  TFrmDigital window(Options());
  TerminationSignals termination([&window] { window.RequestClose(); });
  window.show();
  // The close is not expected to be complete when raise() returns; the handler's work is given its
  // turn by the event processing that follows.
  std::raise(SIGINT);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !window.isVisible(); }));
  EXPECT_EQ(Messages(window).back(), kDestroying);
  EXPECT_EQ(window.Store(), nullptr);
}

}  // namespace
}  // namespace app
