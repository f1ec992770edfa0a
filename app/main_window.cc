#include "app/main_window.h"

#include <exception>
#include <string_view>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/engine_settings.h"
#include "app/service_notify.h"
#include "base/cp1252.h"

namespace app {

namespace {

constexpr std::int32_t kDefaultPort = 9192;
constexpr std::int32_t kDefaultSecurityLevel = 5;

QString ToQString(std::string_view cp1252) {
  return QString::fromStdString(base::Cp1252ToUtf8(cp1252));
}

std::string FromQString(const QString& text) { return base::Utf8ToCp1252(text.toStdString()); }

// Counts a frame of some kind on the window thread's stack for its lifetime.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

TFrmDigital::TFrmDigital(WindowOptions options)
    : options_(std::move(options)),
      app_dir_(options_.app_dir),
      command_line_(ParseCommandLine(options_.arguments)) {
  // The parts first: the store logs through the window while FormCreate creates it.
  BuildParts();
  FormCreate();
}

TFrmDigital::~TFrmDigital() {
  if (!closed_) {
    closed_ = true;
    try {
      CloseServer();
    } catch (...) {
      // The window is going away; the store has been released all the same.
    }
  }
  listener_.reset();
}

void TFrmDigital::BuildParts() {
  setWindowTitle(ToQString("Servidor de Impress\xF5" "es digitais Corvala"));
  setFont(QFont("MS Sans Serif", 8));

  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  log_view_ = new QPlainTextEdit(client);
  log_view_->setObjectName("Memo1");
  log_view_->setReadOnly(true);
  log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(log_view_);

  EventLog::Options log_options;
  log_options.folder = app_dir_;
  log_options.clock = options_.clock;
  log_options.separators = options_.separators ? *options_.separators : LocaleTimeSeparators();
  log_options.echo_view_to_stdout = options_.echo_log_to_stdout;
  event_log_ = std::make_unique<EventLog>(
      std::move(log_options), this,
      [this](const std::string& line) { log_view_->appendPlainText(ToQString(line)); });

  api_ = std::make_unique<http::FingerprintApi>(request_lock_, [this] { return store_.get(); });
  http::ListenerOptions listener_options = options_.listener_options;
  if (!listener_options.log) listener_options.log = [this](const std::string& line) { Log(line); };
  listener_ = std::make_unique<http::HttpListener>(
      [this](const http::Request& request, http::Response& response) {
        ServerCommandGet(request, response);
      },
      std::move(listener_options));

  progress_bar_ = new QProgressBar(client);
  progress_bar_->setObjectName("Pb");
  progress_bar_->setRange(0, 100);
  progress_bar_->setFixedHeight(17);
  progress_bar_->setTextVisible(false);
  progress_bar_->hide();
  layout->addWidget(progress_bar_);
  setCentralWidget(client);

  menu_bar_ = menuBar();
  menu_bar_->setObjectName("MM");
  server_menu_ = menu_bar_->addMenu(ToQString("&Servidor"));
  server_menu_->setObjectName("Configuraes1");
  port_command_ = server_menu_->addAction(ToQString("&Configura\xE7\xF5" "es"));
  port_command_->setObjectName("Configuraes2");
  reload_command_ = server_menu_->addAction(ToQString("&Recarregar"));
  reload_command_->setObjectName("Recarregar1");
  clear_command_ = server_menu_->addAction(ToQString("&Limpar Banco"));
  clear_command_->setObjectName("ZerarBanco1");
  exit_separator_ = server_menu_->addSeparator();
  exit_separator_->setObjectName("N1");
  exit_command_ = server_menu_->addAction(ToQString("Sai&r"));
  exit_command_->setObjectName("Sai1");

  connect(port_command_, &QAction::triggered, this, [this] { RunHandler([this] { Configuraes2Click(); }); });
  connect(reload_command_, &QAction::triggered, this, [this] { RunHandler([this] { Recarregar1Click(); }); });
  connect(clear_command_, &QAction::triggered, this, [this] { RunHandler([this] { ZerarBanco1Click(); }); });
  connect(exit_command_, &QAction::triggered, this, [this] { RunHandler([this] { Sai1Click(); }); });

  // 403 by 271 is the outer size; the frame's share is unknown until shown, so the
  // whole is given to the window and it is centred on its screen.
  resize(403, 271);
  if (QScreen* desktop = screen()) {
    move(desktop->availableGeometry().center() - rect().center());
  }
}

void TFrmDigital::FormCreate() {
  // Until the store of this start exists, every line goes to the view.
  log_to_file_ = false;
  try {
    config_ = std::make_unique<base::ProfileFile>(app_dir_ + kSettingsFileName);
    server_port_ = config_->ReadInteger(kSettingsSection, "Porta", kDefaultPort);
    auto store = std::make_unique<store::TDBDigital>(
        "Digital", app_dir_, [this](const std::string& message) { Log(message); },
        options_.create_engine);
    {
      std::scoped_lock lock(request_lock_);
      store_ = std::move(store);
    }
    if (command_line_.silent) log_to_file_ = true;
    store_->SetSecurityLevel(
        config_->ReadInteger(kSettingsSection, "Precisao", kDefaultSecurityLevel));
  } catch (const std::exception& error) {
    Log(std::string("Erro: ") + error.what());
    return;
  }
  StartServer();
}

void TFrmDigital::StartServer() {
  try {
    listener_->Stop();
    // A listen address or allow-list that cannot be read keeps the listener down:
    // serving everyone in its place would open what the operator meant to close.
    try {
      listener_->SetNetworkAccess(http::ParseNetworkAccess(
          config_->ReadString(kSettingsSection, "EnderecoEscuta"),
          config_->ReadString(kSettingsSection, "RedesPermitidas")));
    } catch (const std::exception& error) {
      Log(std::string("Erro: ") + error.what());
      throw;
    }
    listener_->SetDefaultPort(options_.listener_port ? options_.listener_port(server_port_) : server_port_);
    listener_->Start();
    // With port 0 the system chooses: the log tells which one clients must use.
    Log("Servidor HTTP iniciado na porta " + std::to_string(listener_->BoundPort()) +
        " com sucesso...");
    Log("Pronto para receber requisi\xE7\xF5" "es...");
    NotifyServiceReady();
  } catch (...) {
    Log("Erro ao iniciar o servidor HTTP");
  }
}

void TFrmDigital::FormClose() {
  closed_ = true;
  NotifyServiceStopping();
  try {
    CloseServer();
  } catch (const std::exception& error) {
    // The close goes on, also without an operator to answer a dialog: the store is
    // gone, only its last save failed.
    Log(std::string("Erro: ") + error.what());
  }
}

void TFrmDigital::ServerCommandGet(const http::Request& request, http::Response& response) {
  api_->ServerCommandGet(request, response);
}

void TFrmDigital::Sai1Click() { close(); }

void TFrmDigital::Configuraes2Click() {
  const std::string prefilled = std::to_string(server_port_);
  std::optional<std::string> answer = PromptPort(prefilled);
  if (close_requested_ || closed_) return;
  // "Cancel" rewrites the port as shown and restarts all the same.
  const std::string port_text = answer.value_or(prefilled);
  if (config_) {
    config_->WriteString(kSettingsSection, "Porta", port_text);
  } else {
    base::ProfileFile(app_dir_ + kSettingsFileName).WriteString(kSettingsSection, "Porta", port_text);
  }
  if (rebuild_depth_ > 0) {
    deferred_.push_back(Deferred::kRestart);
    return;
  }
  Restart();
}

void TFrmDigital::Restart() {
  CloseServer();
  FormCreate();
}

void TFrmDigital::CloseServer() {
  config_.reset();
  try {
    listener_->Stop();
  } catch (...) {
    // A stop that timed out still closed the socket; a request that outlived it
    // holds request_lock_, which is taken below before its store goes.
  }
  std::scoped_lock lock(request_lock_);
  std::unique_ptr<store::TDBDigital> store = std::move(store_);
  if (store) store->Destroy();
}

void TFrmDigital::Recarregar1Click() { RebuildFromIni(app_dir_ + store::kJournalFileName); }

void TFrmDigital::FormActivate() {
  if (config_ && config_->ReadInteger(kSettingsSection, "RecarregarAoEntrar", 0) != 0) {
    RebuildFromIni(app_dir_ + store::kJournalFileName);
  }
  if (command_line_.initdb_journal) RebuildFromIni(*command_line_.initdb_journal);
}

void TFrmDigital::ZerarBanco1Click() {
  if (rebuild_depth_ > 0) {
    deferred_.push_back(Deferred::kClear);
    return;
  }
  ClearNow();
}

void TFrmDigital::ClearNow() {
  if (store_) store_->ClearDatabase();
}

void TFrmDigital::Log(const std::string& message) {
  if (event_log_) event_log_->Log(message, log_to_file_.load());
}

void TFrmDigital::RequestClose() {
  if (closed_) return;
  close_requested_ = true;
  // Dismissing the open dialogs lets the handlers that opened them return.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget != this && widget->isVisible() && widget->isModal()) widget->close();
  }
  if (handler_depth_ == 0) close();
}

void TFrmDigital::closeEvent(QCloseEvent* event) {
  if (handler_depth_ > 0 && !closed_) {
    // A handler below this one is still running (a rebuild, a dialog): it is asked
    // to stop, and the close happens once it has returned.
    close_requested_ = true;
    event->ignore();
    return;
  }
  if (!closed_) FormClose();
  event->accept();
}

void TFrmDigital::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Some platforms (the offscreen one) never activate a window: the first show
  // stands in for the first activation.
  QueueActivation();
}

bool TFrmDigital::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) QueueActivation();
  if (event->type() == QEvent::LocaleChange && event_log_) event_log_->ReloadSeparators();
  return QMainWindow::event(event);
}

void TFrmDigital::QueueActivation() {
  if (activation_queued_) return;
  activation_queued_ = true;
  QTimer::singleShot(0, this, [this] {
    if (activated_ || closed_ || close_requested_) return;
    activated_ = true;
    RunHandler([this] { FormActivate(); });
  });
}

void TFrmDigital::RebuildFromIni(const std::string& file_name) {
  if (!store_ || close_requested_) return;
  DepthGuard run(rebuild_depth_);
  rebuild::RebuildFromIni(file_name, *this);
}

void TFrmDigital::RunHandler(const std::function<void()>& handler) {
  {
    DepthGuard frame(handler_depth_);
    try {
      handler();
    } catch (const std::exception& error) {
      ShowError(error.what());
    }
  }
  if (handler_depth_ == 0) FinishDeferred();
}

void TFrmDigital::FinishDeferred() {
  if (closed_) return;
  if (close_requested_) {
    deferred_.clear();
    close();
    return;
  }
  while (!deferred_.empty()) {
    Deferred command = deferred_.front();
    deferred_.erase(deferred_.begin());
    RunHandler([this, command] { command == Deferred::kRestart ? Restart() : ClearNow(); });
    if (closed_ || close_requested_) return;
  }
}

void TFrmDigital::ShowError(const std::string& message) {
  if (options_.show_error) {
    options_.show_error(message);
    return;
  }
  QMessageBox box(QMessageBox::Critical, windowTitle(), ToQString(message), QMessageBox::Ok, this);
  box.exec();
}

std::optional<std::string> TFrmDigital::PromptPort(const std::string& prefilled) {
  if (options_.port_prompt) return options_.port_prompt(prefilled);
  QInputDialog dialog(this);
  dialog.setObjectName("PortPrompt");
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setWindowTitle(ToQString("Qual a porta do servidor?"));
  dialog.setLabelText(ToQString("Porta"));
  dialog.setTextValue(ToQString(prefilled));
  dialog.setOkButtonText("OK");
  dialog.setCancelButtonText("Cancel");
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return FromQString(dialog.textValue());
}

void TFrmDigital::ShowProgress(int position) {
  progress_bar_->setValue(position);
  progress_bar_->setVisible(true);
}

void TFrmDigital::HideProgress() { progress_bar_->hide(); }

void TFrmDigital::ProcessEvents() { QCoreApplication::processEvents(); }

store::TDBDigital* TFrmDigital::CurrentStore() { return store_.get(); }

bool TFrmDigital::StopRequested() { return close_requested_; }

}  // namespace app
