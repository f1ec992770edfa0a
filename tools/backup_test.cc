// fir-tool backup, run as a real process on the files of a server that keeps
// enrolling over HTTP (the store, the API and the listener on 127.0.0.1).
#include "tools/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/profile_file.h"
#include "base/testing/temp_folder.h"
#include "engine/testing/synthetic_templates.h"
#include "http/fingerprint_api.h"
#include "http/http_listener.h"
#include "http/test_client.h"
#include "store/fingerprint_store.h"

namespace {

namespace fs = std::filesystem;

// With the trailing "/" the tool's messages use.
class TempFolder {
 public:
  const std::string path() const { return folder_.dir(); }

 private:
  base::testing_support::TempFolder folder_{"backup_test"};
};

// What one run of the tool left behind: its exit code, or -1 when it did not exit by itself, and
// all it wrote to the two streams.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as they are, so two database files can be compared whole. A file
// that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Goes through the shell and returns only once the tool has ended. `scratch` must end in "/", as
// the capture names are appended directly; each run overwrites them. `arguments` is pasted in as
// it stands, so callers put quotes around their paths.
ToolRun Tool(const std::string& scratch, const std::string& arguments) {
  const std::string command = std::string("'") + FIR_TOOL_PATH + "' " + arguments + " > '" + scratch +
                              "stdout' 2> '" + scratch + "stderr'";
  const int status = std::system(command.c_str());
  // std::system gives a wait status, not an exit code: exit code 1 has to be unpacked by
  // WEXITSTATUS, which is meaningful only after a normal exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(scratch + "stdout"),
          ReadFile(scratch + "stderr")};
}

std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Unsigned, because std::isalnum takes no negative value other than EOF and the shift below must
  // give an index of 0 to 15. For example "+" is 0x2B: 2 and 11 give "%2B", where a bare "+" in a
  // form body would mean a space.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// One UTF-16 unit per byte, which is right for ASCII text only.
std::u16string Widened(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The store, the API and the listener of the program, on a folder of their own.
class RunningServer {
 public:
  explicit RunningServer(const std::string& folder)
      : store_(std::make_unique<store::TDBDigital>("Digital", folder, [](const std::string&) {},
                                                   engine::CreateIndexSearch)),
        api_(request_lock_, [this] { return store_.get(); }),
        listener_([this](const http::Request& request, http::Response& response) {
          api_.ServerCommandGet(request, response);
        }) {
    // Port 0 lets the system pick a free one, so tests do not collide; Add asks BoundPort for the
    // number.
    listener_.SetDefaultPort(0);
    listener_.Start();
  }
  ~RunningServer() {
    // The listener goes first, since its handler reaches the store through the API.
    listener_.Stop();
    store_->Destroy();
  }

  // The enrolled ID, or -1 when the request failed.
  int Add(const std::string& fir) {
    // The length sent is that of the encoded body, so encoding comes before the header is built.
    const std::string body = "fir=" + PercentEncoded(fir);
    const std::optional<std::string> reply = http::testing_support::Exchange(
        listener_.BoundPort(), "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    if (!reply || !reply->starts_with("HTTP/1.1 200 ")) return -1;
    // The ID is the reply's body: 4 skips the blank line's "\r\n\r\n" that find stopped at.
    return std::stoi(reply->substr(reply->find("\r\n\r\n") + 4));
  }

 private:
  // Declaration order matters: the API takes the lock and the listener's handler uses the API, so
  // each is built after what it needs and destroyed before it.
  std::mutex request_lock_;
  std::unique_ptr<store::TDBDigital> store_;
  http::FingerprintApi api_;
  http::HttpListener listener_;
};

std::string Finger(int n) { return bench::SyntheticFirText(bench::MakeSyntheticFinger(9000 + n), 1); }

// One thread enrols while the main thread runs the tool on the same folder; the IDs answered
// before the tool started are then looked up in the copy.
TEST(BackupTest, CopyTakenDuringEnrolmentsHoldsEveryUserAcknowledgedBeforeIt) {
  TempFolder data;
  TempFolder scratch;
  const std::string backup = scratch.path() + "copy";
  constexpr int kFingers = 20;
  constexpr int kBeforeBackup = 6;

  // Guards `acknowledged` while the enrolling thread runs; after the join it is read without the
  // lock.
  std::mutex mutex;
  std::map<int, std::string> acknowledged;  // ID -> FIR text
  std::map<int, std::string> at_backup_start;
  ToolRun run;
  {
    RunningServer server(data.path());
    // Counts finished requests, failed ones too, so the wait below ends even if enrolment fails.
    std::atomic<int> done{0};
    std::thread enrolments([&] {
      for (int n = 0; n < kFingers; ++n) {
        const std::string fir = Finger(n);
        const int id = server.Add(fir);
        if (id > 0) {
          std::scoped_lock lock(mutex);
          acknowledged[id] = fir;
        }
        // Raised only after the map entry is made: once the main thread sees 6, the IDs of those
        // six requests are already recorded, if they succeeded.
        ++done;
      }
    });
    while (done < kBeforeBackup) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      // May hold more than six by now. Enrolments answered after this snapshot may or may not be
      // in the copy, so nothing is asked of them.
      std::scoped_lock lock(mutex);
      at_backup_start = acknowledged;
    }
    run = Tool(scratch.path(), "backup --data '" + data.path() + "' '" + backup + "'");
    // Read before the join, after which it would be 20 every time. Less than 20 here shows that
    // requests were still outstanding when the tool ended.
    const int done_after_backup = done;
    enrolments.join();
    EXPECT_LT(done_after_backup, kFingers) << "the backup did not overlap the enrolments";
  }
  ASSERT_EQ(run.status, 0) << run.err;
  // The map is keyed by ID, so a failed request or an ID given twice would make it smaller than
  // 20.
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kFingers));
  ASSERT_GE(at_backup_start.size(), static_cast<std::size_t>(kBeforeBackup));
  EXPECT_NE(run.out.find("Digital.FDB: "), std::string::npos) << run.out;

  struct stat status {};
  ASSERT_EQ(::stat(backup.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // config.ini is left out of the list: the backup skips a profile file that the data folder
  // lacks.
  for (const char* name : {"Digital.FDB", "db.ini", "Digital.FID"}) {
    ASSERT_EQ(::stat((backup + "/" + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(backup + "/Digital.FDB.partial"));

  // Restored as the server would start on it: every user acknowledged before the
  // backup began is found under its ID, is in the journal, and the counter is past it.
  const base::ProfileFile journal(backup + "/db.ini");
  // Read before the store below starts on the folder, so this is the number the backup copied.
  const std::int32_t count = base::ProfileFile(backup + "/Digital.FID").ReadInteger("FID", "COUNT", 0);
  store::TDBDigital restored("Digital", backup + "/", [](const std::string&) {}, engine::CreateIndexSearch);
  for (const auto& [id, fir] : at_backup_start) {
    EXPECT_EQ(restored.Identify(Widened(fir)), id);
    EXPECT_EQ(journal.ReadString("DB", std::to_string(id)), fir) << id;
    EXPECT_GE(count, id);
  }
  restored.Destroy();
}

class BackupFailureTest : public ::testing::Test {
 protected:
  TempFolder data_;
  TempFolder scratch_;
};

TEST_F(BackupFailureTest, RefusesWhatItCannotCopyAndLeavesNothingHalfDone) {
  // No database: nothing to back up.
  ToolRun run = Tool(scratch_.path(), "backup --data '" + data_.path() + "' '" + scratch_.path() + "a'");
  // 1 is a backup that failed; wrong usage, at the end of this test, gives 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no Digital.FDB in " + data_.path()), std::string::npos) << run.err;
  // The report is printed only after all files are renamed, so a failed run leaves this stream
  // empty.
  EXPECT_EQ(run.out, "");

  // Another program's SQLite file: copied, read back, refused; the destination keeps
  // no file of it and the source is untouched.
  const std::string foreign = data_.path() + "Digital.FDB";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string before = ReadFile(foreign);
  run = Tool(scratch_.path(), "backup --data '" + data_.path() + "' '" + scratch_.path() + "b'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a readable fingerprint database"), std::string::npos) << run.err;
  // The folder itself stays, as it is made before the copy; the partial database is unlinked when
  // the error unwinds.
  EXPECT_TRUE(fs::is_empty(scratch_.path() + "b"));
  EXPECT_EQ(ReadFile(foreign), before);

  // A destination that already holds a backup is never written over.
  fs::remove(foreign);
  { RunningServer server(data_.path()); }
  run = Tool(scratch_.path(), "backup --data '" + data_.path() + "' '" + scratch_.path() + "c'");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = ReadFile(scratch_.path() + "c/Digital.FDB");
  run = Tool(scratch_.path(), "backup --data '" + data_.path() + "' '" + scratch_.path() + "c'");
  EXPECT_EQ(run.status, 1);
  // The check for existing names comes before any file is created, and the database is the first
  // name it looks at.
  EXPECT_NE(run.err.find("c/Digital.FDB exists"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(scratch_.path() + "c/Digital.FDB"), first);

  // Usage.
  run = Tool(scratch_.path(), "backup");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("backup takes one destination folder"), std::string::npos) << run.err;
}

}  // namespace
