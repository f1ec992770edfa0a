#pragma once
// TFrmDigital: the server's one window (log view, hidden progress bar, the menu
// "&Servidor") and the shell around it: start-up (FormCreate), the first activation
// (FormActivate), the port prompt with its restart, clearing the database, the
// rebuild commands, and the tear-down (CloseServer).
//
// Thread-safety: everything here runs on the window's thread except Log, which any
// thread may call, and ServerCommandGet, which the listener calls on its connection
// threads. Lock order of the program, outermost first: RequestLock (held by each
// request, and by the window only while it replaces DBDigital), the store's FLock,
// the event log's own lock.
//
// Commands chosen while a rebuild runs (the rebuild lets the window handle input
// between entries): "&Recarregar" runs a nested rebuild to its end; a restart or a
// clear waits until the outermost run has ended and then runs; closing the window
// (the close box, "Sai&r", SIGTERM) asks the run to stop before its next entry and
// closes once it has unwound. With no store (its creation or its tear-down failed),
// clearing, rebuilding and the activation triggers do nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>

#include "app/command_line.h"
#include "app/event_log.h"
#include "base/profile_file.h"
#include "http/fingerprint_api.h"
#include "http/http_listener.h"
#include "rebuild/journal_replay.h"
#include "store/fingerprint_store.h"

class QAction;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;

namespace app {

class TFrmDigital;

// Globals of the window's module. They are thin handles: the window sets and
// replaces them; DBDigital changes only with RequestLock held.
extern TFrmDigital* FrmDigital;
extern std::unique_ptr<store::TDBDigital> DBDigital;
extern std::unique_ptr<base::ProfileFile> ConfigIni;
extern std::int32_t ServerPort;
extern std::mutex RequestLock;

struct WindowOptions {
  std::string app_dir;                  // with its trailing separator
  std::vector<std::string> arguments;   // the command line without the program's name
  store::EngineFactory create_engine;   // the matching engine the store creates
  EventLog::Clock clock = LocalTimeNow;
  std::optional<TimeSeparators> separators;  // the locale's when not given
  bool echo_log_to_stdout = false;           // running without a display

  // The listener's limits (tests shorten its stop's wait).
  http::ListenerOptions listener_options;

  // Seams for tests; each stands in for the real thing when set.
  // The port handed to the listener for the configured one.
  std::function<std::int32_t(std::int32_t configured)> listener_port;
  // The port prompt: the field's text after "OK", nothing after "Cancel".
  std::function<std::optional<std::string>(const std::string& prefilled)> port_prompt;
  // The toolkit's error display for errors raised by commands.
  std::function<void(const std::string& message)> show_error;
};

class TFrmDigital : public QMainWindow, private rebuild::RebuildHost {
  Q_OBJECT

 public:
  // Sets FrmDigital, builds the window's parts and runs FormCreate.
  explicit TFrmDigital(WindowOptions options);
  // Tears down what a close has not (the listener, the store).
  ~TFrmDigital() override;

  // The window's parts, under the names the form has always used.
  QPlainTextEdit* Memo1 = nullptr;
  std::unique_ptr<http::HttpListener> Server;
  QMenuBar* MM = nullptr;
  QMenu* Configuraes1 = nullptr;
  QAction* Configuraes2 = nullptr;
  QAction* N1 = nullptr;
  QAction* Sai1 = nullptr;
  QAction* Recarregar1 = nullptr;
  QProgressBar* Pb = nullptr;
  QAction* ZerarBanco1 = nullptr;

  void FormCreate();
  void FormClose();
  void ServerCommandGet(const http::Request& request, http::Response& response);
  void Sai1Click();
  void Configuraes2Click();
  // Throws when the store's save fails; the store is gone all the same.
  void CloseServer();
  void Recarregar1Click();
  void FormActivate();
  void ZerarBanco1Click();
  // Any thread; never fails.
  void Log(const std::string& message) override;

  const std::string& AppDir() const { return app_dir_; }
  bool LogsToFile() const { return FLogToFile.load(); }
  bool Activated() const { return activated_; }
  // Closes as "Sai&r" does, from whatever state the window is in (the termination
  // signals): open dialogs are dismissed and a running rebuild is stopped first.
  void RequestClose();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  enum class Deferred { kRestart, kClear };

  void BuildParts();
  void StartServer();
  void Restart();
  void ClearNow();
  void RebuildFromIni(const std::string& file_name);
  void QueueActivation();
  // Runs a command or the activation handler: its errors go to the error display;
  // once the outermost handler returns, a pending close or deferred command runs.
  void RunHandler(const std::function<void()>& handler);
  void FinishDeferred();
  void ShowError(const std::string& message);
  std::optional<std::string> PromptPort(const std::string& prefilled);

  // RebuildHost
  void ShowProgress(int position) override;
  void HideProgress() override;
  void ProcessEvents() override;
  store::TDBDigital* CurrentStore() override;
  bool StopRequested() override;

  WindowOptions options_;
  const std::string app_dir_;
  const CommandLine command_line_;
  std::unique_ptr<EventLog> event_log_;
  std::unique_ptr<http::FingerprintApi> api_;

  // Changes on the window's thread while the listener is stopped; read by Log on
  // any thread.
  std::atomic<bool> FLogToFile{false};

  int handler_depth_ = 0;   // handlers on the window thread's stack
  int rebuild_depth_ = 0;   // rebuild runs among them
  bool close_requested_ = false;
  bool closed_ = false;     // CloseServer has run for the close
  bool activation_queued_ = false;
  bool activated_ = false;
  std::vector<Deferred> deferred_;
};

}  // namespace app
