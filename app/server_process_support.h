#pragma once
// Shared by the tests that run the built program itself (*_process_test.cc, whose
// targets define FP_SERVER_BINARY): the program copied into a folder of its own and
// started there, with its standard output read as it comes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::testing_support {

class ServerProcess {
 public:
  using Lines = std::vector<std::string>;

  // Starts the program in `folder` (copied there unless an earlier start left it)
  // with `arguments`, without a display, a chosen platform or a service manager's
  // socket; `environment`: extra NAME=value entries for it.
  explicit ServerProcess(const std::string& folder, const Lines& arguments = {}, const Lines& environment = {}) {
    const std::string program = folder + "fingerprint-server";
    if (!std::filesystem::exists(program)) std::filesystem::copy_file(FP_SERVER_BINARY, program);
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
      ::unsetenv("NOTIFY_SOCKET");
      for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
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
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  ~ServerProcess() {
    Kill();
    ::close(out_);
  }

  // Reads standard output until it holds `text` or the time is up.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits for the exit; the status as waitpid gives it, or -1 after the time is up.
  int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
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
  // Kills the program at once (SIGKILL) unless it has exited, and reaps it.
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace app::testing_support
