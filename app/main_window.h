#pragma once
// TFrmDigital: the server's one window (log view, hidden progress bar, the menu
// "&Servidor") and the shell around it: start-up (FormCreate), the first activation
// (FormActivate), the port prompt with its restart, clearing the database, the
// rebuild commands, and the tear-down (CloseServer).
//
// Thread-safety: everything here runs on the window's thread except Log, which any
// thread may call, and ServerCommandGet, which the listener calls on its connection
// threads. Lock order of the program, outermost first: the request lock (RequestLock;
// held by each request, and by the window only while it replaces the store), the
// store's FLock, the event log's own lock.
//
// The window holds the state the design keeps in its module's globals: the request
// lock (RequestLock), the settings file (ConfigIni), the port read at the last start
// (ServerPort) and the store (DBDigital); the termination signals reach the window
// (FrmDigital) through the handler main() gives them. Its parts keep the form
// designer's names as their Qt object names (Memo1, Pb, MM, Configuraes1,
// Configuraes2, Recarregar1, ZerarBanco1, N1, Sai1), by which tests find them.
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
  // Builds the window's parts and runs FormCreate.
  explicit TFrmDigital(WindowOptions options);
  // Tears down what a close has not (the listener, the store).
  ~TFrmDigital() override;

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
  bool LogsToFile() const { return log_to_file_.load(); }
  bool Activated() const { return activated_; }
  // The port read at the last start (ServerPort); window's thread.
  std::int32_t ServerPort() const { return server_port_; }
  // The running store (DBDigital), or nothing; window's thread.
  store::TDBDigital* Store() const { return store_.get(); }
  // The HTTP listener (Server).
  const http::HttpListener& Listener() const { return *listener_; }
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
  // Held by each request for its whole length (RequestLock); declared before what
  // the requests use, so it outlives them.
  std::mutex request_lock_;
  std::unique_ptr<EventLog> event_log_;
  // Replaced on every restart (ConfigIni, DBDigital); the store only with
  // request_lock_ held, and its pointer read by requests under that lock.
  std::unique_ptr<base::ProfileFile> config_;
  std::unique_ptr<store::TDBDigital> store_;
  std::int32_t server_port_ = 0;
  std::unique_ptr<http::FingerprintApi> api_;
  std::unique_ptr<http::HttpListener> listener_;  // Server

  // The window's parts; the comments give their Qt object names.
  QPlainTextEdit* log_view_ = nullptr;     // Memo1
  QMenuBar* menu_bar_ = nullptr;           // MM
  QMenu* server_menu_ = nullptr;           // Configuraes1, "&Servidor"
  QAction* port_command_ = nullptr;        // Configuraes2, "&Configurações"
  QAction* reload_command_ = nullptr;      // Recarregar1, "&Recarregar"
  QAction* clear_command_ = nullptr;       // ZerarBanco1, "&Limpar Banco"
  QAction* exit_separator_ = nullptr;      // N1
  QAction* exit_command_ = nullptr;        // Sai1, "Sai&r"
  QProgressBar* progress_bar_ = nullptr;   // Pb

  // Changes on the window's thread while the listener is stopped; read by Log on
  // any thread (FLogToFile).
  std::atomic<bool> log_to_file_{false};

  int handler_depth_ = 0;   // handlers on the window thread's stack
  int rebuild_depth_ = 0;   // rebuild runs among them
  bool close_requested_ = false;
  bool closed_ = false;     // CloseServer has run for the close
  bool activation_queued_ = false;
  bool activated_ = false;
  std::vector<Deferred> deferred_;
};

}  // namespace app
