// The program itself, run as a process: copied beside its files (AppDir is the
// executable's folder), with no display, and ended by a termination signal.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window_test_support.h"

namespace app {
namespace {

using testing_support::FileExists;
using testing_support::FileLines;
using testing_support::MessagesOf;
using testing_support::TempDir;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

// UTF-8, as the program writes its view lines to standard output.
const std::string kReady = "Pronto para receber requisi\xC3\xA7\xC3\xB5" "es...";
const std::string kStarted = "Servidor HTTP iniciado na porta ";
const std::string kDestroying = "Destruindo componente ActiveX...";

class ServerProcess {
 public:
  ServerProcess(const std::string& folder, const Lines& arguments) {
    const std::string program = folder + "fingerprint-server";
    std::filesystem::copy_file(FP_SERVER_BINARY, program);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // No display and no platform chosen: the program picks offscreen by itself.
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("QT_QPA_PLATFORM");
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads standard output until it holds `text` or the time is up.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits for the exit; the status as waitpid gives it, or -1 after the time is up.
  int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        char buffer[4096];
        for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;) {
          output_.append(buffer, static_cast<std::size_t>(got));
        }
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(5000);
    }
  }

  void Signal(int signal_number) { ::kill(pid_, signal_number); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

class ServerProcessTest : public ::testing::TestWithParam<int> {
 protected:
  ServerProcessTest() { WriteFile(dir_ / "config.ini", "[Servidor]\r\nPorta=0\r\n"); }
  TempDir dir_;
};

TEST_P(ServerProcessTest, RunsWithoutADisplayAndTheSignalClosesItCleanly) {
  ServerProcess server(dir_.path(), {});
  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.output();
  EXPECT_NE(server.output().find("Criando base de dados..."), std::string::npos);
  EXPECT_NE(server.output().find(kStarted), std::string::npos);
  EXPECT_TRUE(FileExists(dir_ / "Digital.FDB"));

  server.Signal(GetParam());
  int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << server.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(server.output().find(kDestroying), std::string::npos) << "the database was saved";
}

INSTANTIATE_TEST_SUITE_P(App, ServerProcessTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST(ServerProcessSilent, SilentModeFilesTheLinesAfterTheStoreStarts) {
  TempDir dir;
  WriteFile(dir / "config.ini", "[Servidor]\r\nPorta=0\r\n");
  ServerProcess server(dir.path(), {"-s"});
  ASSERT_TRUE(server.WaitForOutput("Carregando base de dados...")) << server.output();

  // The day's file, named after the date the lines were written (a test that
  // runs across midnight looks at both days).
  auto day_files = [&] {
    Lines lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("log", 0) == 0 && name.size() == 17 && name.substr(13) == ".log") {
        Lines more = MessagesOf(FileLines(entry.path().string()));
        lines.insert(lines.end(), more.begin(), more.end());
      }
    }
    return lines;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (day_files().size() < 2 && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
  ASSERT_EQ(day_files().size(), 2u);
  server.Signal(SIGTERM);
  int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const Lines filed = day_files();
  ASSERT_EQ(filed.size(), 3u);
  EXPECT_TRUE(filed[0].starts_with(kStarted) && filed[0].ends_with(" com sucesso...")) << filed[0];
  EXPECT_NE(filed[0], kStarted + "0 com sucesso...") << "the port the system chose";
  EXPECT_EQ(Lines(filed.begin() + 1, filed.end()),
            (Lines{"Pronto para receber requisi\xE7\xF5" "es...", kDestroying}));
  EXPECT_EQ(server.output().find("Servidor HTTP"), std::string::npos)
      << "filed lines are not on standard output";
}

}  // namespace
}  // namespace app
