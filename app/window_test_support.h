#pragma once
// Shared by the app tests: the one application object, a temporary AppDir, file
// helpers, and the log view's lines without their time stamps.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QThread>

#include "base/cp1252.h"
#include "base/testing/named_cases.h"
#include "base/testing/temp_folder.h"

namespace app::testing_support {

// The tests run on the offscreen platform (fp_add_test sets it; set here too so a
// test binary started by hand behaves the same).
inline QApplication& Application() {
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *application;
}

// A fresh AppDir (base/testing/temp_folder.h), removed with everything in it at the
// end of the test.
class TempDir {
 public:
  // With its trailing "/", as AppDir.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  base::testing_support::TempFolder folder_{"app_test"};
  std::string path_ = folder_.dir();
};

inline bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The messages of log lines, each with its time stamp and " - " removed. Lines are
// Windows-1252 bytes, as the program logs them.
inline std::vector<std::string> MessagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    std::size_t dash = line.find(" - ");
    messages.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
  }
  return messages;
}

inline std::vector<std::string> ViewLines(const QPlainTextEdit& view) {
  std::vector<std::string> lines;
  std::istringstream text(base::Utf8ToCp1252(view.toPlainText().toStdString()));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Lines of a log file ended by CR LF.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string bytes = ReadFile(path);
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  return lines;
}

// A part of the window, found by the name the form designer gave it (Memo1, Pb,
// MM, Configuraes1, ...); fails the test when there is none.
template <typename Part>
Part* FindPart(const QObject& window, const char* name) {
  Part* part = window.findChild<Part*>(name);
  EXPECT_NE(part, nullptr) << name;
  return part;
}

// A menu command by its designer name (Configuraes2, Recarregar1, ZerarBanco1, Sai1).
inline QAction* Command(const QObject& window, const char* name) { return FindPart<QAction>(window, name); }

// Processes events until `done` holds or the time is up; true when it held.
inline bool ProcessEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Parameterised cases print as their name (bring in with a using-declaration beside
// the case structs, where GoogleTest finds it).
using base::testing_support::PrintTo;

}  // namespace app::testing_support
