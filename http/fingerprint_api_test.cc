/*
 * Exercises the fingerprint API end to end: each request goes over a socket to a real listener,
 * through ServerCommandGet, into a real store with the real search engine. Replies are then
 * compared with the bytes left in the journal (db.ini), and some tests rewrite or lock the counter
 * file (Digital.FID) to steer which ID comes next. The listener serves while the test body runs,
 * so a test that replaces the store does it under request_lock_. IDs in the expectations follow
 * from the counter's start at 1000, so the order of enrolments within a test matters.
 */
#include "http/fingerprint_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/profile_file.h"
#include "base/testing/temp_folder.h"
#include "engine/fir_text.h"
#include "engine/index_search.h"
#include "http/test_client.h"
#include "store/fingerprint_store.h"

namespace http {
namespace {

// Binary mode keeps CR LF visible to the comparisons. A file that cannot be opened reads as an
// empty string, so a mistyped fixture name shows up only as a failed enrolment.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next request is sent.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A real FIR text of the fixtures (http/testdata).
std::string Fir(const std::string& name) {
  return ReadFile(std::string(FP_SOURCE_DIR) + "/http/testdata/" + name + ".fir");
}

// Status 0 means that no HTTP reply came back.
struct Reply {
  int status = 0;
  std::string body;
};

// The store, the API and a listener on a free port, in a fresh application folder
// whose counter stands at 1000.
class FingerprintApiTest : public testing::Test {
 protected:
  void SetUp() override {
    // Written before any enrolment, so the first ID drawn is 1001.
    WriteFile(dir_ + "Digital.FID", "[FID]\r\nCOUNT=1000\r\n");
    store_ = std::make_unique<store::TDBDigital>(
        "Digital", dir_, [](const std::string&) {}, engine::CreateIndexSearch);
    // Port 0 lets the system pick a free port, which BoundPort then reports; test processes can
    // run side by side.
    listener_.SetDefaultPort(0);
    listener_.Start();
  }

  void TearDown() override {
    // Stopping comes first and outside the lock, because a request still being served needs
    // request_lock_ to finish, and it uses the store destroyed below.
    listener_.Stop();
    {
      std::scoped_lock lock(request_lock_);
      // A test may have removed the store already.
      if (store_) store_->Destroy();
      store_.reset();
    }
  }

  // Sends the raw request text as given and splits the reply into status and body; callers do
  // their own escaping.
  Reply Send(const std::string& request) {
    const std::optional<std::string> raw = testing_support::Exchange(listener_.BoundPort(), request);
    Reply reply;
    if (!raw || !raw->starts_with("HTTP/1.1 ")) return reply;
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the three digits start at
    // offset 9.
    reply.status = std::stoi(raw->substr(9, 3));
    const std::size_t end = raw->find("\r\n\r\n");
    // The four characters skipped are the blank line that ends the headers.
    if (end != std::string::npos) reply.body = raw->substr(end + 4);
    return reply;
  }
  Reply Get(const std::string& target) { return Send("GET " + target + " HTTP/1.1\r\n\r\n"); }
  Reply Add(const std::string& fir) { return Get("/add?fir=" + fir); }

  std::string JournalPath() const { return dir_ + "db.ini"; }
  std::string Journal() const { return ReadFile(JournalPath()); }

  // Members are built in this order and destroyed in reverse: dir_ needs folder_, the API keeps a
  // reference to request_lock_, and the listener's handler calls the API.
  const base::testing_support::TempFolder folder_{"fingerprint_api_test"};
  const std::string dir_ = folder_.dir();
  std::mutex request_lock_;
  std::unique_ptr<store::TDBDigital> store_;
  // Looks the pointer up at each request, so a store that was reset is seen as nullptr rather than
  // as a dangling address.
  FingerprintApi api_{request_lock_, [this] { return store_.get(); }};
  HttpListener listener_{[this](const Request& request, Response& response) {
    api_.ServerCommandGet(request, response);
  }};
};

TEST_F(FingerprintApiTest, EnrolIdentifyReenrolAndRemove) {
  const std::string first = Fir("fvc2002db2b_101_1");
  const std::string second = Fir("fvc2002db2b_101_2");  // the same finger again
  const std::string other = Fir("fvc2002db2b_102_1");

  EXPECT_EQ(Get("/query?fir=" + first).body, "-1") << "nothing enrolled yet";
  const Reply added = Add(first);
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "1001");
  EXPECT_EQ(Journal(), "[DB]\r\n1001=" + first + "\r\n");
  EXPECT_EQ(Get("/query?fir=" + second).body, "1001");
  // Parameter names match in either case. Had the second one counted, the answer would be -1,
  // since the other finger is not enrolled yet.
  EXPECT_EQ(Get("/query?FIR=" + second + "&fir=" + other).body, "1001") << "the first fir counts";
  EXPECT_EQ(Get("/query?fir=" + other).body, "-1");

  // Enrolling the finger again returns its ID and leaves its journal entry alone.
  EXPECT_EQ(Add(second).body, "1001");
  EXPECT_EQ(Add(other).body, "1002");
  EXPECT_EQ(Journal(), "[DB]\r\n1001=" + first + "\r\n1002=" + other + "\r\n");

  // A removal takes the entry out of what a rebuild replays, keeping its text.
  EXPECT_EQ(Get("/remove?id=1001").body, "1");
  EXPECT_EQ(Get("/query?fir=" + first).body, "-1");
  EXPECT_EQ(Get("/remove?id=1001").body, "0") << "no longer enrolled";
  // The first character of the key is overwritten in place: "1001=" becomes ";001=", and the line
  // keeps its length. ReadEntries then passes over it, which leaves one entry.
  EXPECT_EQ(Journal(), "[DB]\r\n;001=" + first + "\r\n1002=" + other + "\r\n");
  EXPECT_EQ(store::EnrolmentJournal::ReadEntries(JournalPath()).size(), 1u);
  // The keyword struct is needed, since stat also names the function called below.
  struct stat status {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the journal holds every template: its owner's only";
}

TEST_F(FingerprintApiTest, FormPostAndHeadServeLikeGet) {
  const std::string fir = Fir("fvc2002db2b_103_1");
  // The four extra bytes of Content-Length are "fir=".
  const Reply posted = Send(
      "POST /add HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(fir.size() + 4) + "\r\n\r\nfir=" + fir);
  EXPECT_EQ(posted.body, "1001");
  EXPECT_EQ(Send("HEAD /add?fir=" + Fir("fvc2002db1b_101_1") + " HTTP/1.1\r\n\r\n").body, "")
      << "a HEAD reply has no body";
  // Only the body is withheld from a HEAD reply; the operation itself runs and draws 1002.
  EXPECT_EQ(Get("/query?fir=" + Fir("fvc2002db1b_101_1")).body, "1002") << "the HEAD enrolled";
}

TEST_F(FingerprintApiTest, FailedEnrolmentJournalsUnderMinusOne) {
  // Texts that are no fingerprint record: the engine refuses them.
  EXPECT_EQ(Add("not-a-record").body, "-1");
  EXPECT_EQ(Add("").body, "-1");
  // The key -1 is marked like any other, its minus sign turning into ";". An empty text is
  // journalled too, as an entry with no value.
  EXPECT_EQ(Journal(), "[DB]\r\n;1=not-a-record\r\n-1=\r\n") << "the latest failure replaces the earlier";
  EXPECT_EQ(Add(Fir("fvc2002db2b_101_1")).body, "1001") << "failures draw no ID";
}

// One spelling of the id parameter and the reply it must get.
struct RemoveCase {
  const char* name;
  std::string query;  // as sent, escaped
  Reply expected;
};

void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }

class FingerprintApiRemoveTest : public FingerprintApiTest,
                                 public testing::WithParamInterface<RemoveCase> {};

TEST_P(FingerprintApiRemoveTest, ReadsTheIdAsIntegerText) {
  // Enrolled first, so that every spelling of 1001 has something to remove and "1" proves the
  // number was read correctly.
  ASSERT_EQ(Add(Fir("fvc2002db2b_101_1")).body, "1001");
  const Reply reply = Get("/remove?" + GetParam().query);
  EXPECT_EQ(reply.status, GetParam().expected.status);
  EXPECT_EQ(reply.body, GetParam().expected.body);
}

// 0x3E9 is 3*256 + 14*16 + 9 = 1001. A blank is accepted before the number but not after it, and
// the error quotes the text as unescaped: "1001%20" is reported as '1001 '. A missing parameter
// reads as an empty text, which is no integer.
const RemoveCase kRemoveCases[] = {
    {"Decimal", "id=1001", {200, "1"}},
    {"Hexadecimal", "id=0x3E9", {200, "1"}},
    {"DollarHexadecimal", "id=$3E9", {200, "1"}},
    {"LeadingBlank", "id=%201001", {200, "1"}},
    {"UnescapedPlusIsABlank", "id=+1001", {200, "1"}},
    {"NameInOtherCase", "ID=1001", {200, "1"}},
    {"NotEnrolled", "id=1002", {200, "0"}},
    {"TrailingBlank", "id=1001%20", {500, "'1001 ' is not a valid integer value"}},
    {"NotANumber", "id=abc", {500, "'abc' is not a valid integer value"}},
    {"Missing", "x=1", {500, "'' is not a valid integer value"}},
};
// GoogleTest appends these names to the test's name, so they must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, FingerprintApiRemoveTest, testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Paths are compared exactly: another case, a trailing slash or a missing leading slash selects no
// operation, and the reply is an empty 200 rather than an error.
TEST_F(FingerprintApiTest, OtherPathsSelectNothing) {
  const std::string fir = Fir("fvc2002db2b_101_1");
  for (const std::string path : {"/Query", "/query/", "/", "/favicon.ico", "/ADD", "add"}) {
    const Reply reply = Get(path + "?fir=" + fir);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_EQ(Add(fir).body, "1001") << "no ID was drawn";
}

TEST_F(FingerprintApiTest, NoStoreIsAnErrorForTheOperationsOnly) {
  {
    // The listener is already running, so the store may only be taken away while no request can be
    // using it.
    std::scoped_lock lock(request_lock_);
    store_->Destroy();
    store_.reset();
  }
  for (const std::string target : {"/query?fir=a", "/add?fir=a", "/remove?id=1"}) {
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body, "Banco de digitais indispon\xEDvel") << target;
  }
  // The path is checked before the store is asked for, so a path that selects nothing succeeds
  // even without one.
  EXPECT_EQ(Get("/").status, 200);
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(FingerprintApiTest, ConcurrentEnrolmentsGetDistinctIdsAndWholeEntries) {
  const std::vector<std::string> fingers = {
      Fir("fvc2002db2b_101_1"), Fir("fvc2002db2b_102_1"), Fir("fvc2002db2b_103_1"),
      Fir("fvc2002db1b_101_1"), Fir("fvc2002db1b_102_1"), Fir("fvc2002db1b_103_1"),
      Fir("fvc2002db3b_101_1"), Fir("fvc2002db3b_102_1")};
  std::vector<std::future<Reply>> replies;
  for (const std::string& fir : fingers) {
    // launch::async forces a thread per client; the default policy could defer each call to get()
    // and run them one after another.
    replies.push_back(std::async(std::launch::async, [this, fir] { return Add(fir); }));
  }
  // Keyed by ID as text. All IDs here have four digits, so text order equals numeric order, and
  // walking the map below gives the order in which the IDs were drawn, whichever client came
  // first.
  std::map<std::string, std::string> fir_by_id;
  for (std::size_t i = 0; i < fingers.size(); ++i) {
    const Reply reply = replies[i].get();
    ASSERT_EQ(reply.status, 200);
    // emplace reports false when the ID is already present, which would mean two fingers share it.
    EXPECT_TRUE(fir_by_id.emplace(reply.body, fingers[i]).second) << "ID " << reply.body << " twice";
  }
  std::set<std::string> expected_ids;
  for (int id = 1001; id <= 1008; ++id) expected_ids.insert(std::to_string(id));
  std::set<std::string> ids;
  for (const auto& [id, fir] : fir_by_id) ids.insert(id);
  EXPECT_EQ(ids, expected_ids);

  // The journal holds each entry whole, in the order the enrolments were made.
  std::string expected_journal = "[DB]\r\n";
  for (const auto& [id, fir] : fir_by_id) expected_journal += id + "=" + fir + "\r\n";
  EXPECT_EQ(Journal(), expected_journal);
}

// A client that is told 500 has no ID, so none may stay enrolled for it: the next
// finger would be handed the same one and two people would share it.
TEST_F(FingerprintApiTest, UnwritableFilesAre500AndEnrolNothing) {
  const std::string fir = Fir("fvc2002db2b_101_1");
  // The journal must exist beforehand, so that there is a file whose permissions can refuse the
  // write.
  WriteFile(JournalPath(), "[DB]\r\n");
  chmod(JournalPath().c_str(), 0444);  // refused to every user, root included
  Reply reply = Add(fir);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Unable to write to " + JournalPath());
  EXPECT_EQ(Get("/query?fir=" + fir).body, "-1") << "the enrolment was undone";

  chmod(JournalPath().c_str(), 0600);
  chmod((dir_ + "Digital.FID").c_str(), 0444);
  reply = Add(fir);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Unable to write to " + dir_ + "Digital.FID");
  EXPECT_EQ(Get("/query?fir=" + fir).body, "-1") << "the enrolment was undone";
  // With the counter unwritable the request fails without leaving a journal line.
  EXPECT_EQ(Journal(), "[DB]\r\n");

  chmod((dir_ + "Digital.FID").c_str(), 0600);
  // The counter had already moved to 1001 when the journal refused the write, and undoing the
  // enrolment does not wind it back. The attempt refused by the counter file itself used up no
  // number.
  EXPECT_EQ(Add(fir).body, "1002") << "1001 went to the request whose journal write failed";
  EXPECT_EQ(Add(Fir("fvc2002db2b_102_1")).body, "1003");
  EXPECT_EQ(Get("/query?fir=" + fir).body, "1002");
}

TEST_F(FingerprintApiTest, CounterBehindTheDatabaseNeverHandsOutAHeldId) {
  const std::string first = Fir("fvc2002db2b_101_1");
  const std::string second = Fir("fvc2002db2b_102_1");
  const std::string third = Fir("fvc2002db2b_103_1");
  ASSERT_EQ(Add(first).body, "1001");
  ASSERT_EQ(Add(second).body, "1002");
  // Takes effect although the store is running, so the next ID comes from the file and not from a
  // count kept in memory.
  WriteFile(dir_ + "Digital.FID", "[FID]\r\nCOUNT=1000\r\n");  // a counter restored from a backup
  ASSERT_EQ(Get("/remove?id=1002").body, "1");  // 1002: neither enrolled nor in the journal now
  // From 1000 the next number is 1001, which is held by the first finger, so the draw moves on to
  // 1002.
  EXPECT_EQ(Add(third).body, "1002") << "1001 is held; the freed 1002 is the next free ID";
  EXPECT_EQ(Get("/query?fir=" + first).body, "1001");
  EXPECT_EQ(Get("/query?fir=" + third).body, "1002");
  EXPECT_EQ(Get("/query?fir=" + second).body, "-1");
}

// Replacing the entry -1 appends one line and marks one byte of the old one: the
// file is neither read again nor rewritten (same inode), whatever its size.
TEST_F(FingerprintApiTest, FailedAddAppendsOneLineAndMarksTheOldOne) {
  const std::string fir = Fir("fvc2002db2b_101_1");
  std::string journal = "[DB]\r\n-1=earlier failure\r\n";
  for (int id = 1; id <= 3000; ++id) journal += std::to_string(id) + "=" + fir + "\r\n";
  // Written after the store started and never replayed, so the engine knows none of these fingers
  // and only the journal can tell that their IDs are taken.
  WriteFile(JournalPath(), journal);
  chmod(JournalPath().c_str(), 0644);  // as older versions left it
  struct stat before {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &before), 0);

  EXPECT_EQ(Add("garbage").body, "-1");
  std::string expected = journal;
  // "[DB]" and its line end take offsets 0 to 5, so offset 6 is the minus sign of the old "-1="
  // line.
  expected[6] = ';';
  expected += "-1=garbage\r\n";
  EXPECT_EQ(Journal(), expected);
  struct stat after {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &after), 0);
  // A rewrite through a temporary file and a rename would show here as a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Writing an entry also tightens the looser mode set above.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(Add(fir).body, "3001") << "the journal holds 1001-3000 (the engine none): they are not free";
}

// What arrives for a FIR text sent as it stands (escaped the way clients escape it)
// is enrolled, journalled on one line, and reads back from the journal as the same
// template; a line end never starts a journal line of its own.
struct SentTextCase {
  const char* name;
  // Turns the standard text into the parameter value as it goes into the URL.
  std::function<std::string(const std::string& standard_text)> as_sent;
  // The expected reply, which is also the key its journal entry must have.
  const char* reply;
};

void PrintTo(const SentTextCase& c, std::ostream* out) { *out << c.name; }

// The fixture's record with an extended data block that makes its standard base64
// end in "+", as a client's text may.
std::string TextEndingInPlus() {
  std::string bytes = *engine::DecodeFirBytes(Fir("fvc2002db2b_101_1"));
  // At least one byte, and enough to make the total a multiple of 3: base64 then needs no padding,
  // and its last character is the low six bits of the last byte. The two length bytes swapped
  // below leave the total unchanged.
  std::size_t extra = 1;
  while ((bytes.size() + extra) % 3 != 0) ++extra;
  // The last two bytes give way to the new block's length, high byte first: 2 extra bytes are
  // written as 00 02.
  bytes.resize(bytes.size() - 2);
  bytes += std::string{static_cast<char>(extra >> 8), static_cast<char>(extra & 0xFF)};
  bytes += std::string(extra, '\xFE');  // low six bits 62: "+" as the last character
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  // Bytes 8 to 11 hold the record's total length, high byte first, and must match its new size.
  // The shifts are 24, 16, 8 and 0, so a length of 302 becomes 00 00 01 2E.
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>(length >> (24 - 8 * i));
  std::string text = engine::EncodeFirText(bytes);
  // Changes the URL-safe alphabet to the standard one, where 62 is "+" and 63 is "/".
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return text;
}

// Continues the search after the inserted text, so a replacement containing the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FingerprintApiSentTextTest : public FingerprintApiTest,
                                   public testing::WithParamInterface<SentTextCase> {};

TEST_P(FingerprintApiSentTextTest, SurvivesTheJournal) {
  const std::string text = TextEndingInPlus();
  // Without this ending, the unescaped case would not test a blank at the very end of the value.
  ASSERT_EQ(text.back(), '+');
  ASSERT_TRUE(engine::DecodeFirText(text));
  EXPECT_EQ(Add(GetParam().as_sent(text)).body, GetParam().reply);
  const std::vector<base::ProfileFile::Entry> entries = store::EnrolmentJournal::ReadEntries(JournalPath());
  // A line end that reached the file unchanged could split the text into several entries or cut it
  // short.
  ASSERT_EQ(entries.size(), 1u) << Journal();
  EXPECT_EQ(entries[0].key, GetParam().reply);
  EXPECT_EQ(entries[0].value.find_first_of(" \t\r\n"), std::string::npos);
  if (std::string(GetParam().reply) == "1001") {
    // Compares the decoded records, since the journal may spell the same bytes differently from
    // what was sent.
    EXPECT_EQ(engine::DecodeFirBytes(entries[0].value), engine::DecodeFirBytes(text));
    // The stored text may contain "+", which would arrive as a blank if left unescaped.
    EXPECT_EQ(Get("/query?fir=" + Replaced(entries[0].value, "+", "%2B")).body, "1001");
    EXPECT_EQ(Get("/query?fir=" + GetParam().as_sent(text)).body, "1001");
  }
}

// The last case decodes to lines that look like an entry for 1002 and a section header. It must
// end up as one entry under -1, with neither line standing on its own.
const SentTextCase kSentTexts[] = {
    {"UnescapedPlusArrivesAsBlanks", [](const std::string& t) { return t; }, "1001"},
    {"TrailingLineFeed", [](const std::string& t) { return Replaced(t, "+", "%2B") + "%0A"; }, "1001"},
    {"WrappedIntoCrLfLines",
     [](const std::string& t) { return Replaced(t.substr(0, 76), "+", "%2B") + "%0D%0A" + Replaced(t.substr(76), "+", "%2B") + "%0D%0A"; },
     "1001"},
    {"LineEndBeforeAKeyLine", [](const std::string&) { return std::string("garbage%0D%0A1002=x%0A[DB]"); }, "-1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, FingerprintApiSentTextTest, testing::ValuesIn(kSentTexts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace http
