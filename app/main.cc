// fingerprint-server: the window, its store and its HTTP listener, until the window
// closes (by its menu, its close box, SIGTERM or SIGINT); exit status 0 then.
#include <clocale>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>

#include "app/command_line.h"
#include "app/engine_settings.h"
#include "app/main_window.h"
#include "app/process_environment.h"
#include "app/termination_signals.h"
#include "base/executable_folder.h"

int main(int argc, char** argv) {
  // Taken before the application object removes the arguments it knows.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const app::InfoRequest info = app::ParseInfoRequest(arguments); info != app::InfoRequest::kNone) {
    std::cout << app::InfoText(info) << std::flush;
    return 0;
  }
  app::ChooseOffscreenWithoutDisplay();
  // A client or a standard output that went away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  app::RaiseOpenFileLimit();

  QApplication application(argc, argv);
  // The application object takes every locale category from the environment; the
  // log's time separators want LC_TIME, but numbers are read and written in the
  // C locale's form everywhere.
  std::setlocale(LC_NUMERIC, "C");
  // Installed before the window exists, so a signal during its start-up is kept in
  // the pipe and closes the window once the event loop reads it.
  app::TFrmDigital* running_window = nullptr;
  app::TerminationSignals termination([&running_window] {
    if (running_window) running_window->RequestClose();
  });

  app::WindowOptions options;
  options.app_dir = base::ExecutableFolder();
  options.arguments = std::move(arguments);
  options.create_engine = app::EngineFactoryFor(options.app_dir + app::kSettingsFileName);
  options.echo_log_to_stdout = QGuiApplication::platformName() == "offscreen";

  app::TFrmDigital window(std::move(options));
  running_window = &window;
  window.show();
  return application.exec();
}
