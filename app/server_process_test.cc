// The program itself, run as a process: copied beside its files (AppDir is the
// executable's folder), with no display, and ended by a termination signal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server_process_support.h"
#include "app/window_test_support.h"
#include "http/test_client.h"

namespace app {
namespace {

using testing_support::FileExists;
using testing_support::FileLines;
using testing_support::MessagesOf;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

// UTF-8, as the program writes its view lines to standard output.
const std::string kReady = "Pronto para receber requisi\xC3\xA7\xC3\xB5" "es...";
const std::string kStarted = "Servidor HTTP iniciado na porta ";
const std::string kDestroying = "Destruindo componente ActiveX...";

class ServerProcessTest : public ::testing::TestWithParam<int> {
 protected:
  // Porta=0 lets the system choose a free port, so runs side by side do not collide. The file is
  // written before the test body starts the program.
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
  // WaitForExit also reads what is left in the pipe, so the closing line below is in output()
  // without another wait. On a timeout it gives -1, which WIFEXITED rejects as well.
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
  // This line still goes to standard output; those written after the store starts go to the daily
  // file.
  ASSERT_TRUE(server.WaitForOutput("Carregando base de dados...")) << server.output();

  // The day's file, named after the date the lines were written (a test that
  // runs across midnight looks at both days).
  auto day_files = [&] {
    Lines lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      // log15-12-2026.log has 17 characters: 3 for log, 10 for the date and 4 for the ending,
      // which begins at 13. The size is tested before substr, which throws when the name is
      // shorter than 13.
      if (name.rfind("log", 0) == 0 && name.size() == 17 && name.substr(13) == ".log") {
        Lines more = MessagesOf(FileLines(entry.path().string()));
        lines.insert(lines.end(), more.begin(), more.end());
      }
    }
    return lines;
  };
  // Filed lines cannot be awaited through the pipe, so the folder is read again every 5 ms until
  // two lines are there or 20 seconds have passed.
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
  // The daily file holds CP1252, one byte for each accented letter, where kReady has the same text
  // in UTF-8. The literal is split because the e after \xF5 would otherwise be read as a hex
  // digit.
  EXPECT_EQ(Lines(filed.begin() + 1, filed.end()),
            (Lines{"Pronto para receber requisi\xE7\xF5" "es...", kDestroying}));
  EXPECT_EQ(server.output().find("Servidor HTTP"), std::string::npos)
      << "filed lines are not on standard output";
}

// Runs the program to its end; its exit status and standard output.
std::pair<int, std::string> RunToEnd(const std::string& folder, const Lines& arguments) {
  ServerProcess program(folder, arguments);
  // The pipe is read only once the program has exited, so this suits runs whose whole output fits
  // in it; output() must come after the wait.
  const int status = program.WaitForExit();
  return {status, program.output()};
}

TEST(ServerProcessInfo, VersionAndHelpAnswerBeforeAnythingStarts) {
  TempDir dir;
  const auto [version_status, version] = RunToEnd(dir.path(), {"--version"});
  ASSERT_TRUE(WIFEXITED(version_status));
  EXPECT_EQ(WEXITSTATUS(version_status), 0);
  EXPECT_EQ(version, "fingerprint-server " FP_VERSION "\n");

  // A folder of its own for the second run, so a file found below can be traced to one run.
  TempDir other;
  // -s after --help must not start the silent server: the help still answers and the program ends.
  const auto [help_status, help] = RunToEnd(other.path(), {"--help", "-s"});
  ASSERT_TRUE(WIFEXITED(help_status));
  EXPECT_EQ(WEXITSTATUS(help_status), 0);
  EXPECT_EQ(help.rfind("usage: fingerprint-server [-s] [-initdb JOURNAL]\n", 0), 0u) << help;
  for (const char* file : {"Digital.FDB", "Digital.FID", "config.ini"}) {
    EXPECT_FALSE(FileExists(dir / file)) << file;
    EXPECT_FALSE(FileExists(other / file)) << file;
  }
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Close-on-exec keeps the started program from inheriting this end; it reaches the socket only
    // by the path in NOTIFY_SOCKET.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the one byte held back keep the path terminated; a path that does not
    // fit is cut.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next message, or nothing within the time.
  std::optional<std::string> Next(std::chrono::seconds limit = std::chrono::seconds(20)) {
    pollfd readable{fd_, POLLIN, 0};
    // A zero limit makes poll return at once, so Next then reports only a message that has already
    // arrived.
    if (::poll(&readable, 1, static_cast<int>(limit.count() * 1000)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServerProcessService, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TempDir dir;
  WriteFile(dir / "config.ini", "[Servidor]\r\nPorta=0\r\n");
  // Bound before the program starts, so the first message finds a receiver, and destroyed after
  // it, as locals go in reverse order.
  NotifySocket manager(dir / "notify");
  ServerProcess server(dir.path(), {}, {"NOTIFY_SOCKET=" + (dir / "notify")});
  const std::optional<std::string> ready = manager.Next();
  EXPECT_EQ(ready, "READY=1");
  // The listener's start lines were written before the message was sent.
  ASSERT_TRUE(server.WaitForOutput(kReady, std::chrono::seconds(2))) << server.output();
  EXPECT_NE(server.output().find(kStarted), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  const int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerProcessService, NoReadinessWhenTheListenerCannotStart) {
  TempDir dir;
  // An IPv4 prefix has at most 32 bits, so /33 is refused and the listener does not start.
  WriteFile(dir / "config.ini", "[Servidor]\r\nPorta=0\r\nRedesPermitidas=10.0.0.0/33\r\n");
  NotifySocket manager(dir / "notify");
  ServerProcess server(dir.path(), {}, {"NOTIFY_SOCKET=" + (dir / "notify")});
  ASSERT_TRUE(server.WaitForOutput("Erro ao iniciar o servidor HTTP")) << server.output();
  EXPECT_NE(server.output().find("Erro: Valor inv\xC3\xA1lido para RedesPermitidas em config.ini: "
                                 "'10.0.0.0/33'"),
            std::string::npos)
      << server.output();
  // The error line is already out, so nothing is waited for here; the next message being
  // STOPPING=1 also shows that no READY=1 came in between.
  EXPECT_EQ(manager.Next(std::chrono::seconds(0)), std::nullopt);
  server.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  server.WaitForExit();
}

// The settings reach the listener: it listens on 127.0.0.2 alone, and serves only
// the client network named.
TEST(ServerProcessService, ListenAddressAndAllowedNetworksFromTheSettings) {
  TempDir dir;
  // A known port is needed here: the same number is tried on two addresses, and with Porta=0 it
  // would not be known in advance.
  const std::int32_t port = http::testing_support::FreePort();
  WriteFile(dir / "config.ini", "[Servidor]\r\nPorta=" + std::to_string(port) +
                                    "\r\nEnderecoEscuta=127.0.0.2\r\nRedesPermitidas=127.0.0.3/32\r\n");
  ServerProcess server(dir.path(), {});
  ASSERT_TRUE(server.WaitForOutput(kReady)) << server.output();

  // Nothing on 127.0.0.1; on 127.0.0.2 a client from 127.0.0.1 is closed unanswered.
  EXPECT_EQ(http::testing_support::ConnectLocal(port), -1);
  // Three results differ: nothing when the connection fails, an empty string when it is closed
  // without a reply, and otherwise the reply's text.
  const auto query_from = [port](const char* source) -> std::optional<std::string> {
    const int fd = http::testing_support::ConnectBetween(source, "127.0.0.2", port);
    if (fd < 0) return std::nullopt;
    http::testing_support::SendText(fd, "GET /remove?id=5 HTTP/1.0\r\n\r\n");
    std::optional<std::string> reply = http::testing_support::ReceiveUntilClosed(fd);
    ::close(fd);
    return reply;
  };
  EXPECT_EQ(query_from("127.0.0.1"), "");
  const std::optional<std::string> served = query_from("127.0.0.3");
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->starts_with("HTTP/1.1 200 OK\r\n")) << *served;
  // The one refusal is the first query's; the attempt on the other address never reached the
  // listener and is not counted.
  EXPECT_TRUE(server.WaitForOutput(
      "Conex\xC3\xB5" "es recusadas (fora de RedesPermitidas): 1, a \xC3\xBAltima de 127.0.0.1"))
      << server.output();

  server.Signal(SIGTERM);
  const int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace app
