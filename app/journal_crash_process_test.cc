// The program as a process, killed at random moments while two clients enrol and
// remove fingers: after every restart, what a client was told holds. An enrolment
// that was answered is in the database and the journal, a removal that was answered
// stays removed after a rebuild, and no ID ever stands for two different fingers.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/server_process_support.h"
#include "app/window_test_support.h"
#include "base/integer_text.h"
#include "http/test_client.h"
#include "store/enrolment_journal.h"

namespace app {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kReady = "Pronto para receber requisi\xC3\xA7\xC3\xB5" "es...";
const std::string kImported = " Usu\xC3\xA1rios importados";  // UTF-8 on standard output

// The program started in `folder`, with its port once the listener has said it.
class Server {
 public:
  explicit Server(const std::string& folder) : process_(folder) {}

  // Waits for `text` in the output; then the port from the listener's start line.
  bool WaitFor(const std::string& text) {
    if (!process_.WaitForOutput(text, std::chrono::seconds(30))) return false;
    const std::string started = "iniciado na porta ";
    const std::size_t at = output().find(started);
    if (at != std::string::npos) port_ = std::atoi(output().c_str() + at + started.size());
    return true;
  }

  void Kill() { process_.Kill(); }
  // SIGTERM, then whether the program ended cleanly (exit status 0).
  bool Terminate() {
    process_.Signal(SIGTERM);
    const int status = process_.WaitForExit(std::chrono::seconds(30));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The reply body, or nothing when the request got no complete reply.
  std::optional<std::string> Get(const std::string& target) const {
    const std::optional<std::string> raw =
        http::testing_support::Exchange(port_, "GET " + target + " HTTP/1.1\r\n\r\n");
    if (!raw || !raw->starts_with("HTTP/1.1 200")) return std::nullopt;
    const std::size_t end = raw->find("\r\n\r\n");
    return end == std::string::npos ? std::nullopt : std::optional(raw->substr(end + 4));
  }
  std::int32_t Query(const std::string& fir) const {
    return base::IntegerTextOr(Get("/query?fir=" + fir).value_or("x"), -2);
  }
  const std::string& output() const { return process_.output(); }

 private:
  testing_support::ServerProcess process_;
  std::int32_t port_ = 0;
};

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(FP_SOURCE_DIR) + "/http/testdata/" + name + ".fir");
}

// Eight different fingers (http/testdata/README.md), four for each client.
std::vector<std::string> Fingers() {
  std::vector<std::string> fingers;
  for (const char* name : {"fvc2002db1b_101_1", "fvc2002db1b_102_1", "fvc2002db1b_103_1", "fvc2002db2b_101_1",
                           "fvc2002db2b_102_1", "fvc2002db2b_103_1", "fvc2002db3b_101_1", "fvc2002db3b_102_1"}) {
    fingers.push_back(Fixture(name));
  }
  return fingers;
}

// What one client knows of one of its fingers.
struct FingerState {
  std::optional<std::int32_t> id;  // enrolled under it, as far as the client knows
  bool certain = true;             // false after a request that got no reply
  bool answered = false;           // `id` (or its absence) was the server's answer
};

class Journal {
 public:
  explicit Journal(const std::string& path) : entries_(store::EnrolmentJournal::ReadEntries(path)) {}
  bool Holds(std::int32_t id) const {
    for (const auto& entry : entries_) {
      if (base::IntegerTextOr(entry.key, -2) == id) return true;
    }
    return false;
  }

 private:
  std::vector<base::ProfileFile::Entry> entries_;
};

TEST(JournalCrashProcess, WhatAClientWasToldHoldsAcrossKills) {
  TempDir dir;
  const std::string folder = dir.path();
  WriteFile(folder + "config.ini", "[Servidor]\r\nPorta=0\r\n");
  const std::vector<std::string> fingers = Fingers();
  std::vector<FingerState> states(fingers.size());
  std::map<std::int32_t, std::size_t> finger_of_id;  // every ID the server ever answered
  std::mt19937 random(20261217);
  std::atomic<int> answered{0};

  const auto learn = [&](std::size_t finger, std::int32_t id) {
    const auto [it, inserted] = finger_of_id.try_emplace(id, finger);
    EXPECT_EQ(it->second, finger) << "ID " << id << " answered for two different fingers";
  };

  for (int round = 0; round < 6; ++round) {
    Server server(folder);
    ASSERT_TRUE(server.WaitFor(kReady)) << server.output();

    // After the restart: the answered state of every finger holds.
    const Journal journal(folder + "db.ini");
    for (std::size_t f = 0; f < fingers.size(); ++f) {
      FingerState& state = states[f];
      const std::int32_t found = server.Query(fingers[f]);
      ASSERT_NE(found, -2) << "no reply";
      if (found != -1) learn(f, found);
      if (state.certain) {
        EXPECT_EQ(found, state.id.value_or(-1)) << "round " << round << " finger " << f;
        if (state.id && state.answered) {
          EXPECT_TRUE(journal.Holds(*state.id)) << "ID " << *state.id;
        }
      }
      state = FingerState{found == -1 ? std::nullopt : std::optional(found), true, false};
    }

    // Two clients, each with its own fingers, enrol and remove until the kill.
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back([&, c, seed = random()] {
        std::mt19937 choose(seed);
        for (;;) {
          const std::size_t f = static_cast<std::size_t>(c * 4 + choose() % 4);
          FingerState& state = states[f];
          std::optional<std::string> reply;
          if (state.id && choose() % 2 == 0) {
            const std::int32_t id = *state.id;
            state.certain = false;
            reply = server.Get("/remove?id=" + std::to_string(id));
            if (!reply) return;  // the server is gone
            EXPECT_EQ(*reply, "1");
            state = FingerState{std::nullopt, true, true};
            ++answered;
          } else {
            state.certain = false;
            reply = server.Get("/add?fir=" + fingers[f]);
            if (!reply) return;
            const std::int32_t id = base::IntegerTextOr(*reply, -1);
            EXPECT_NE(id, -1);
            if (state.id) {
              EXPECT_EQ(id, *state.id) << "an enrolled finger answers its own ID";
            }
            state = FingerState{id, true, true};
            ++answered;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
    server.Kill();
    for (std::thread& client : clients) client.join();
    for (std::size_t f = 0; f < fingers.size(); ++f) {
      if (states[f].id && states[f].answered) learn(f, *states[f].id);
    }
  }

  EXPECT_GE(answered.load(), 6) << "the kills came before the clients got going";

  // A rebuild from the journal alone gives back every answered enrolment and none of
  // the answered removals.
  std::filesystem::remove(folder + "Digital.FDB");
  WriteFile(folder + "config.ini", "[Servidor]\r\nPorta=0\r\nRecarregarAoEntrar=1\r\n");
  Server server(folder);
  ASSERT_TRUE(server.WaitFor(kImported)) << server.output();
  ASSERT_TRUE(server.WaitFor(kReady));
  for (std::size_t f = 0; f < fingers.size(); ++f) {
    const FingerState& state = states[f];
    const std::int32_t found = server.Query(fingers[f]);
    if (found != -1) learn(f, found);
    if (state.certain && state.answered) {
      EXPECT_EQ(found, state.id.value_or(-1)) << "finger " << f;
    }
  }
  EXPECT_TRUE(server.Terminate());
  std::printf("%d requests answered across the kills\n", answered.load());
}

// The same with no kill: an answered removal stays removed across a rebuild that
// starts from the journal alone, while the other users come back.
TEST(JournalCrashProcess, RemovedUserStaysRemovedAfterARebuild) {
  TempDir dir;
  const std::string folder = dir.path();
  WriteFile(folder + "config.ini", "[Servidor]\r\nPorta=0\r\n");
  const std::vector<std::string> fingers = Fingers();
  std::int32_t kept = -1;
  {
    Server server(folder);
    ASSERT_TRUE(server.WaitFor(kReady)) << server.output();
    const std::optional<std::string> removed = server.Get("/add?fir=" + fingers[0]);
    ASSERT_TRUE(removed);
    kept = base::IntegerTextOr(server.Get("/add?fir=" + fingers[1]).value_or(""), -1);
    ASSERT_NE(kept, -1);
    EXPECT_EQ(server.Get("/remove?id=" + *removed), "1");
    EXPECT_TRUE(server.Terminate());
  }
  std::filesystem::remove(folder + "Digital.FDB");
  WriteFile(folder + "config.ini", "[Servidor]\r\nPorta=0\r\nRecarregarAoEntrar=1\r\n");
  Server server(folder);
  ASSERT_TRUE(server.WaitFor("1" + kImported)) << server.output();
  ASSERT_TRUE(server.WaitFor(kReady));
  EXPECT_EQ(server.Query(fingers[0]), -1);
  EXPECT_EQ(server.Query(fingers[1]), kept);
  EXPECT_NE(ReadFile(folder + "db.ini").find("\r\n;"), std::string::npos) << "the text is kept, commented out";
  EXPECT_TRUE(server.Terminate());
}

}  // namespace
}  // namespace app
