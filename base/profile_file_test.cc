/*
 * Checks ProfileFile against real files, comparing exact bytes rather than parsed results. A test
 * lays down the starting bytes with WriteBytes, runs the calls under test, then looks at the
 * outcome through ReadBytes, ErrorOf or a second read. Tables of named cases drive the reading,
 * writing, hand-edit and failure tests; the single tests cover permissions, links, threads and
 * writes cut short. Files live in a TempFolder made by the test itself, so nothing carries over
 * between tests. Two tests also change process-wide settings (the umask, the file size limit and a
 * signal action) and put them back before judging the result.
 */
#include "base/profile_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/temp_folder.h"

namespace base {
namespace {

namespace fs = std::filesystem;

using testing_support::TempFolder;

// Binary mode keeps CR LF and bare LF as given. An existing file is emptied and refilled, not
// replaced, so it keeps its inode and permissions; the hand-edit test relies on this to differ
// from a save by rename.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives nothing when the file cannot be opened, so a missing file never compares equal to an
// expected empty one.
std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this inserts no characters and sets the failbit of `bytes`, which does no
  // harm: str() still returns "".
  bytes << in.rdbuf();
  return bytes.str();
}

// Catches base::Error alone; another exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  // A text that equals no expected message, so a call that wrongly succeeds shows up as a plain
  // mismatch.
  return "(no error)";
}

// ---------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  std::string section;
  std::string key;
  // Nothing means the key must not be found, which differs from "", a key found with an empty
  // value.
  std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Some cases turn on a single byte. In AccentedCaseIgnored 0xC3 and 0xE3 are the upper and lower
// case of one Windows-1252 letter, so an ASCII-only comparison would miss the key. EqualsInValue
// splits "5=AAA=BB==" at the first "=", giving key "5" and value "AAA=BB==". In
// OnlyFirstSectionOfAName the key stands only under the second [A], so it is not found.
// CommentedLineSkipped asks for ";1001" itself, to show that a comment line cannot be reached even
// by its literal text.
const ReadCase kReadCases[] = {
    {"Plain", "[Servidor]\r\nPorta=9192\r\n", "Servidor", "Porta", "9192"},
    {"BareLineFeeds", "[Servidor]\nPorta=9192\nPrecisao=7\n", "Servidor", "Precisao", "7"},
    {"SectionCaseIgnored", "[SERVIDOR]\r\nPorta=1\r\n", "servidor", "Porta", "1"},
    {"KeyCaseIgnored", "[Servidor]\r\nPORTA=1\r\n", "Servidor", "porta", "1"},
    {"AccentedCaseIgnored", "[Sec]\r\nPRECIS\xC3O=2\r\n", "sec", "precis\xE3o", "2"},
    {"BlanksAroundValue", "[S]\r\nk= \t value with inner blanks \t\r\n", "S", "k", "value with inner blanks"},
    {"BlanksAroundKeyAndSection", "  [ S ]  \r\n  k  =v\r\n", "S", "k", "v"},
    {"FirstLineWins", "[S]\r\nk=first\r\nK=second\r\n", "S", "k", "first"},
    {"EqualsInValue", "[DB]\r\n5=AAA=BB==\r\n", "DB", "5", "AAA=BB=="},
    {"EmptyValue", "[S]\r\nk=\r\n", "S", "k", ""},
    {"Cp1252BytesUntouched", "[S]\r\nk=Usu\xE1rio \x80\x81\r\n", "S", "k", "Usu\xE1rio \x80\x81"},
    {"LastLineWithoutLineEnd", "[S]\r\nk=v", "S", "k", "v"},
    {"KeyOfAnotherSection", "[A]\r\nk=a\r\n[B]\r\nk=b\r\n", "B", "k", "b"},
    {"OnlyFirstSectionOfAName", "[A]\r\nx=1\r\n[B]\r\n[A]\r\nk=late\r\n", "A", "k", std::nullopt},
    {"KeyBeforeAnySection", "k=v\r\n[S]\r\n", "S", "k", std::nullopt},
    {"LineWithoutEquals", "[S]\r\nk\r\n", "S", "k", std::nullopt},
    {"MissingKey", "[S]\r\nother=1\r\n", "S", "k", std::nullopt},
    {"MissingSection", "[T]\r\nk=1\r\n", "S", "k", std::nullopt},
    {"EmptyFile", "", "S", "k", std::nullopt},
    {"MissingFile", std::nullopt, "S", "k", std::nullopt},
    {"CallerBlanksIgnored", "[S]\r\nk=v\r\n", " S ", "\tk ", "v"},
    {"CommentedLineSkipped", "[DB]\r\n;1001=old\r\n  ;1001=older\r\n1001=live\r\n", "DB", ";1001", std::nullopt},
    {"FirstLiveLineAfterComments", "[DB]\r\n;001=old\r\n1001=live\r\n1001=later\r\n", "DB", "1001", "live"},
};

class ProfileReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileReadTest, ReadsTheValueOfTheFirstKeyLine) {
  const ReadCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("config.ini");
  // With no content the file is never made, so reading has to cope with a path that does not
  // exist.
  if (c.content) WriteBytes(path, *c.content);
  const ProfileFile file(path);
  EXPECT_EQ(file.ReadString(c.section, c.key), c.expected);
  // For EmptyValue value_or keeps "", so the fallback must not stand in for a key that is present
  // but empty; for MissingKey both sides are "fallback".
  EXPECT_EQ(file.ReadString(c.section, c.key, "fallback"), c.expected.value_or("fallback"));
}

// The case name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ProfileFileTest, ReadsIntegersAsIntegerText) {
  TempFolder folder;
  const std::string path = folder.File("config.ini");
  // " 0x10 " covers trimming and the hexadecimal form at once and must read as 16; "abc" is
  // present but not integer text, so it falls back to 5 just as a missing key would.
  WriteBytes(path, "[Servidor]\r\nPorta= 0x10 \r\nPrecisao=abc\r\nRecarregarAoEntrar=-1\r\n");
  const ProfileFile file(path);
  EXPECT_EQ(file.ReadInteger("Servidor", "Porta", 9192), 16);
  EXPECT_EQ(file.ReadInteger("Servidor", "Precisao", 5), 5);
  EXPECT_EQ(file.ReadInteger("Servidor", "RecarregarAoEntrar", 0), -1);
  EXPECT_EQ(file.ReadInteger("Servidor", "Missing", 9192), 9192);
}

// ---------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nothing: no file
  std::string section;
  std::string key;
  std::string value;
  // The whole file after the write, byte for byte, so a change to an unrelated line fails the case
  // too.
  std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// In ReplacesKeepingKeySpellingAndBlanks the bytes up to and including the first "=" stay, and all
// from there to the line end goes: " PORTA = 9192 " becomes " PORTA =abc", with the blanks around
// the old value gone. EndsLoneCarriageReturnWithItsLineFeed starts from "x=1\r", where only "\n"
// is added to complete the line end; adding CR LF would leave a stray CR.
// AddsToSectionThatIsNotLast puts z=3 before the blank line that separates [A] from [B], since new
// keys follow the last non-blank line.
const WriteCase kWriteCases[] = {
    {"CreatesFileAndSection", std::nullopt, "DB", "42", "AAAA", "[DB]\r\n42=AAAA\r\n"},
    {"EmptyFile", "", "DB", "1", "x", "[DB]\r\n1=x\r\n"},
    {"AppendsToLastSection", "[DB]\r\n1=a\r\n", "DB", "2", "b", "[DB]\r\n1=a\r\n2=b\r\n"},
    {"AppendsNewSectionAtEnd", "[A]\r\nx=1\r\n", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
    {"AddsToSectionThatIsNotLast", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "a", "z", "3",
     "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
    {"AddsBeforeTrailingBlankLines", "[A]\r\nx=1\r\n\r\n\r\n", "A", "z", "3", "[A]\r\nx=1\r\nz=3\r\n\r\n\r\n"},
    {"AddsAfterHeaderOfEmptySection", "[A]\r\n[B]\r\ny=2\r\n", "A", "x", "1", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
    {"EndsUnterminatedLastLine", "[A]\r\nx=1", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
    {"EndsUnterminatedLineBeforeNewSection", "[A]\r\nx=1", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
    {"ReplacesInPlace", "[A]\r\nx=1\r\ny=2\r\n", "A", "x", "100", "[A]\r\nx=100\r\ny=2\r\n"},
    {"ReplacesKeepingKeySpellingAndBlanks", "[Servidor]\r\n PORTA = 9192 \r\n", "servidor", "Porta", "abc",
     "[Servidor]\r\n PORTA =abc\r\n"},
    {"ReplacesKeepingBareLineFeed", "[A]\nx=1\ny=2\n", "A", "x", "3", "[A]\nx=3\ny=2\n"},
    {"ReplacesOnlyFirstLineOfKey", "[A]\r\nx=1\r\nX=2\r\n", "A", "x", "3", "[A]\r\nx=3\r\nX=2\r\n"},
    {"ReplacesInSectionThatIsNotLast", "[A]\r\nx=1\r\n[B]\r\nx=2\r\n", "B", "x", "9", "[A]\r\nx=1\r\n[B]\r\nx=9\r\n"},
    {"ReplacesUnterminatedLastLine", "[A]\r\nx=1", "A", "x", "2", "[A]\r\nx=2"},
    {"ValueWithEqualsAndCp1252", "[DB]\r\n", "DB", "-1", "a=b\xE1\x80=", "[DB]\r\n-1=a=b\xE1\x80=\r\n"},
    {"KeepsLinesBeforeFirstSection", "; note\r\n[A]\r\n", "A", "x", "1", "; note\r\n[A]\r\nx=1\r\n"},
    {"EmptyValue", "[A]\r\nx=1\r\n", "A", "x", "", "[A]\r\nx=\r\n"},
    {"CallerBlanksMatchExistingKey", "[A]\r\nx=1\r\n", " a ", " x ", "2", "[A]\r\nx=2\r\n"},
    {"EndsLoneCarriageReturnWithItsLineFeed", "[A]\r\nx=1\r", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
    {"CommentIsNoKey", "[A]\r\n;x=1\r\n", "A", "x", "2", "[A]\r\n;x=1\r\nx=2\r\n"},
};

class ProfileWriteTest : public testing::TestWithParam<WriteCase> {};

// The folder must hold exactly one entry at the end: a rewrite goes through a second file beside
// the first, and one left behind would make the count 2.
TEST_P(ProfileWriteTest, WritesExactBytes) {
  const WriteCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  if (c.before) WriteBytes(path, *c.before);
  ProfileFile file(path, ProfileFile::Durability::kFlushEachWrite);
  file.WriteString(c.section, c.key, c.value);
  EXPECT_EQ(ReadBytes(path), c.after);
  // Reading trims the value, so this holds only for table values without blanks at either end.
  EXPECT_EQ(file.ReadString(c.section, c.key), c.value);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(ProfileFileTest, WritesIntegersInPlainDecimal) {
  TempFolder folder;
  const std::string path = folder.File("Digital.FID");
  ProfileFile file(path, ProfileFile::Durability::kFlushEachWrite);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the smallest value
  // has no direct int literal.
  file.WriteInteger("FID", "COUNT", -2147483647 - 1);
  EXPECT_EQ(ReadBytes(path), "[FID]\r\nCOUNT=-2147483648\r\n");
  // The new text is nine characters shorter than the old, so digits left over from the first write
  // would show.
  file.WriteInteger("FID", "COUNT", 42);
  EXPECT_EQ(ReadBytes(path), "[FID]\r\nCOUNT=42\r\n");
}

// A long sequence of writes through one object and through fresh objects leaves the
// same bytes: nothing carried from one write to the next changes the outcome.
TEST(ProfileFileTest, RememberedKeysWriteWhatAFullReadWrites) {
  TempFolder folder;
  const std::string kept_path = folder.File("kept.ini");
  ProfileFile kept(kept_path);
  struct Step {
    const char* section;
    const char* key;
    const char* value;
  };
  // The order mixes appends at the end of the file with writes that move later bytes. The fourth
  // step, for example, adds DB/3 when [Other] is already last, so the line must go in before that
  // header. "db" and "OTHER" must find the sections already there rather than start new ones.
  const Step steps[] = {
      {"DB", "1", "a"},  {"DB", "2", "b"},  {"Other", "x", "1"}, {"DB", "3", "c"},  {"db", "2", "B2"},
      {"DB", "-1", "f"}, {"OTHER", "y", "2"}, {"DB", "-1", "g"},   {"New", "k", "v"}, {"DB", "4", "d=e"},
      // Values that grow and shrink move every key behind them; appends must still
      // land at the true end.
      {"Other", "x", "a much longer value"}, {"DB", "1", ""}, {"New", "k2", "z"}, {"db", "5", "e"},
      {"New", "k", "shorter"}, {"New", "k3", "w"},
  };
  int step_number = 0;
  std::string previous;
  for (const Step& step : steps) {
    // The journal is opened anew for each write; what is remembered serves all
    // objects of the path alike.
    if (step_number % 2 == 0) {
      kept.WriteString(step.section, step.key, step.value);
    } else {
      ProfileFile(kept_path).WriteString(step.section, step.key, step.value);
    }
    // Raising the counter here gives each step a path not used before, about which nothing can be
    // remembered, and also switches the next step between the long-lived object and a temporary
    // one.
    const std::string fresh_path = folder.File("fresh" + std::to_string(++step_number) + ".ini");
    // Before the first step there are no bytes yet, so the fresh file is left missing, exactly as
    // kept.ini is at that point.
    if (!previous.empty()) WriteBytes(fresh_path, previous);
    ProfileFile(fresh_path).WriteString(step.section, step.key, step.value);
    previous = *ReadBytes(fresh_path);
    // Stops at the first step where the two files differ; later steps build on these bytes and
    // would only repeat the failure.
    ASSERT_EQ(ReadBytes(kept_path), previous) << "after writing " << step.key;
  }
  // The loop shows only that both ways agree; this pins down what they agree on. Key 1 keeps its
  // line with an empty value, and "d=e" is stored whole behind the key's own "=".
  EXPECT_EQ(previous,
            "[DB]\r\n1=\r\n2=B2\r\n3=c\r\n-1=g\r\n4=d=e\r\n5=e\r\n[Other]\r\nx=a much longer value\r\ny=2\r\n"
            "[New]\r\nk=shorter\r\nk2=z\r\nk3=w\r\n");
}

struct HandEditCase {
  const char* name;
  std::string edited;  // the whole file after the edit by hand
  bool by_rename;      // saved as a new file renamed over the old one, as editors do
  std::string after;   // after writing DB/2=b
};

void PrintTo(const HandEditCase& c, std::ostream* os) { *os << c.name; }

// The first write always leaves "[DB]\r\n1=a\r\n", 11 bytes. SameSizeSavedAsNewFile is also 11
// bytes long, so its size alone would not give the edit away. Key 1 must not come back in the
// cases whose edit dropped it.
const HandEditCase kHandEditCases[] = {
    // The section is no longer the last one: the key goes inside it, not at the end.
    {"SectionAddedAfter", "[DB]\r\n1=a\r\n[Mine]\r\nz=9\r\n", false, "[DB]\r\n1=a\r\n2=b\r\n[Mine]\r\nz=9\r\n"},
    // The key now exists: it is replaced, not added a second time.
    {"KeyAddedByHand", "[DB]\r\n1=a\r\n2=old\r\n", false, "[DB]\r\n1=a\r\n2=b\r\n"},
    // Same size, new file: the inode tells.
    {"SameSizeSavedAsNewFile", "[DB]\r\n2=a\r\n", true, "[DB]\r\n2=b\r\n"},
    {"FileShrunk", "[DB]\r\n", false, "[DB]\r\n2=b\r\n"},
    {"FileEmptied", "", false, "[DB]\r\n2=b\r\n"},
};

class ProfileHandEditTest : public testing::TestWithParam<HandEditCase> {};

TEST_P(ProfileHandEditTest, EditBetweenTwoWritesIsSeen) {
  const HandEditCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  ProfileFile journal(path, ProfileFile::Durability::kFlushEachWrite);
  journal.WriteString("DB", "1", "a");
  if (c.by_rename) {
    // The edited copy lies in the same folder, so the rename stays within one file system and puts
    // a different inode at the path.
    WriteBytes(path + ".edit", c.edited);
    fs::rename(path + ".edit", path);
  } else {
    // Here the inode stays the same and only content, size and time stamps can change.
    WriteBytes(path, c.edited);
  }
  journal.WriteString("DB", "2", "b");
  EXPECT_EQ(ReadBytes(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileHandEditTest, testing::ValuesIn(kHandEditCases),
                         [](const testing::TestParamInfo<HandEditCase>& info) {
                           return std::string(info.param.name);
                         });

// Only key 2 may be in the new file; if key 1 reappeared, the journal would be writing from memory
// instead of from the disk.
TEST(ProfileFileTest, FileDeletedBetweenWritesIsCreatedAgain) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  ProfileFile journal(path);
  journal.WriteString("DB", "1", "a");
  fs::remove(path);
  journal.WriteString("DB", "2", "b");
  EXPECT_EQ(ReadBytes(path), "[DB]\r\n2=b\r\n");
}

TEST(ProfileFileTest, RewriteKeepsPermissionsAndFollowsLinks) {
  TempFolder folder;
  const std::string path = folder.File("config.ini");
  const std::string link = folder.File("link.ini");
  WriteBytes(path, "[Servidor]\r\nPorta=1\r\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(path, link);
  // Changing a value rewrites the file by renaming a new one into place. Done at the link's own
  // path, that rename would turn the link into a regular file and leave config.ini with Porta=1.
  ProfileFile(link).WriteString("Servidor", "Porta", "2");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(path), "[Servidor]\r\nPorta=2\r\n");
  // The file at the path is a new one after the rewrite, so mode 0640 is there only if it was
  // copied over.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ProfileFileTest, NewFileGetsTheUsualPermissions) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  // Fixes the mask so that the result, 0644, does not depend on the environment the test runs in.
  // The mask belongs to the whole process, hence the restore right after the write.
  const mode_t mask = ::umask(022);
  ProfileFile(path).WriteString("DB", "1", "a");
  ::umask(mask);
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The key of every entry, in file order.
std::vector<std::string> KeysOf(const std::vector<ProfileFile::Entry>& entries) {
  std::vector<std::string> keys;
  for (const ProfileFile::Entry& entry : entries) keys.push_back(entry.key);
  return keys;
}

TEST(ProfileFileTest, SectionEntriesKeepFileOrderWithRepeats) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  WriteBytes(path, "[A]\r\nq=0\r\n[db]\r\n 7 =x\r\n007=y\r\n\r\nnote\r\n7=z\r\n=empty\r\n[B]\r\n8=w\r\n");
  const ProfileFile file(path);
  // Keys are compared as text, so "7" and "007" are two keys, while the second "7" still gets its
  // own entry. The blank line and "note" give none, "=empty" gives an empty key, and q and 8
  // belong to other sections.
  EXPECT_EQ(KeysOf(file.SectionEntries("DB")), (std::vector<std::string>{"7", "007", "7", ""}));
  EXPECT_TRUE(file.SectionEntries("Missing").empty());
  EXPECT_TRUE(ProfileFile(folder.File("none.ini")).SectionEntries("DB").empty());
}

TEST(ProfileFileTest, SectionEntriesTakeTheFirstLineOfEachKey) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  // The second "1" line must report "AA==", not "later", and "k" must report "first" from "K"
  // while keeping its own spelling. "=e=" splits at its first "=" into an empty key and the value
  // "e=". One bare LF among the CR LF ends must not disturb the split.
  WriteBytes(path, "[DB]\r\n1=AA==\r\n2=\r\nK=first\r\n1=later\r\nk=second\n=e=\r\n[Other]\r\n3=c\r\n");
  const std::vector<ProfileFile::Entry> entries = ProfileFile(path).SectionEntries("db");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "AA=="}, {"2", ""}, {"K", "first"}, {"1", "AA=="}, {"k", "first"}, {"", "e="}};
  // Must stop the test on a mismatch, because the loop below indexes `entries` up to the expected
  // size.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].key, expected[i].first) << i;
    EXPECT_EQ(entries[i].value, expected[i].second) << i;
  }
  EXPECT_TRUE(ProfileFile(path).SectionEntries("Missing").empty());
}

// Objects of their own on one file, in threads of their own (the journal's writer
// and the rebuild's reader): no write is lost and no read sees half of one.
TEST(ProfileFileTest, ConcurrentObjectsLoseNoWriteAndReadNoHalfWrite) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  WriteBytes(path, "[DB]\r\n[Tail]\r\nz=1\r\n");  // DB is not last: every write rewrites
  constexpr int kWriters = 2;
  constexpr int kKeysEach = 15;
  // Long and uniform, so a value cut short by a half-finished write would compare unequal.
  const std::string value(4096, 'v');
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      // The ProfileFile is a temporary, but the returned vector lives through the loop and its
      // entries own their strings.
      for (const ProfileFile::Entry& entry : ProfileFile(path).SectionEntries("DB")) {
        if (entry.value != value) ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer 0 uses keys 0 to 14 and writer 1 keys 100 to 114, so no write replaces another's
      // line. A new object for each write leaves the file itself as the only thing the threads
      // coordinate through. An exception escaping here would end the whole test process.
      for (int k = 0; k < kKeysEach; ++k) ProfileFile(path).WriteString("DB", std::to_string(w * 100 + k), value);
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Cleared only after the writers have finished, so the reader can overlap them to the end;
  // joining before this would wait forever.
  writing = false;
  reader.join();
  EXPECT_EQ(torn, 0);
  // 2 * 15 = 30 entries. A lost write would lower the count, and since repeated lines are listed
  // too, a key added twice would raise it.
  EXPECT_EQ(ProfileFile(path).SectionEntries("DB").size(), static_cast<std::size_t>(kWriters * kKeysEach));
  EXPECT_EQ(ProfileFile(path).ReadString("Tail", "z"), "1");
}

// ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // A function rather than a fixed path, because the folder exists only once the test runs.
  std::function<std::string(const TempFolder&)> prepare;  // gives the path to write
  std::string key;
  std::string value;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The key chooses the way of writing: "1" is already in the prepared file and needs a replacement,
// "2" is new and would be appended, so both ways meet a read-only file. The last three cases are
// refused for their text: "x\r\n999=injected" would read back as an extra key 999, "a=b" with
// value "c" as key "a" with value "b=c", and ";1" as a comment.
const FailureCase kFailureCases[] = {
    {"ReadOnlyFileReplace",
     [](const TempFolder& folder) {
       const std::string path = folder.File("db.ini");
       WriteBytes(path, "[DB]\r\n1=a\r\n");
       fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
       return path;
     },
     "1", "b"},
    {"ReadOnlyFileAppend",
     [](const TempFolder& folder) {
       const std::string path = folder.File("db.ini");
       WriteBytes(path, "[DB]\r\n1=a\r\n");
       fs::permissions(path, fs::perms::owner_read);
       return path;
     },
     "2", "b"},
    {"MissingFolder", [](const TempFolder& folder) { return folder.File("no/such/folder/db.ini"); }, "1", "a"},
    {"PathIsAFolder",
     [](const TempFolder& folder) {
       fs::create_directory(folder.File("db.ini"));
       return folder.File("db.ini");
     },
     "1", "a"},
    {"LineBreakInValue",
     [](const TempFolder& folder) {
       const std::string path = folder.File("db.ini");
       WriteBytes(path, "[DB]\r\n1=a\r\n");
       return path;
     },
     "2", "x\r\n999=injected"},
    {"EqualsInKey", [](const TempFolder& folder) { return folder.File("db.ini"); }, "a=b", "c"},
    {"KeyThatReadsAsAComment", [](const TempFolder& folder) { return folder.File("db.ini"); }, ";1", "c"},
};

class ProfileWriteFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ProfileWriteFailureTest, RaisesUnableToWriteAndLeavesTheFileAlone) {
  const FailureCase& c = GetParam();
  TempFolder folder;
  const std::string path = c.prepare(folder);
  // Taken after prepare, and nothing for the cases that make no file.
  const std::optional<std::string> before = ReadBytes(path);
  ProfileFile file(path, ProfileFile::Durability::kFlushEachWrite);
  EXPECT_EQ(ErrorOf([&] { file.WriteString("DB", c.key, c.value); }), "Unable to write to " + path);
  // A folder at the path, or no file at all, leaves no bytes to compare.
  if (fs::is_regular_file(path)) {
    EXPECT_EQ(ReadBytes(path), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A full disk, played by a file size limit: the write fails, and neither an append
// nor a rewrite leaves part of itself behind.
TEST(ProfileFileTest, WriteCutShortLeavesTheFileAsItWas) {
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  // [Tail] comes last, so a new key there is an append, while changing DB/1 needs a rewrite; the
  // two calls below thus fail in different ways.
  const std::string before = "[DB]\r\n1=a\r\n[Tail]\r\n";
  WriteBytes(path, before);
  ProfileFile journal(path, ProfileFile::Durability::kFlushEachWrite);
  const std::string big(64 * 1024, 'x');

  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit returns an
  // error that the code under test can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Lowers only the soft limit, which an unprivileged process may raise again afterwards. The file
  // holds 19 bytes, so an append can get some 4 KB in before failing, and that part must be cut
  // off again.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The errors are only collected here and checked after the limit is lifted, since the limit
  // would also apply to a file receiving the test's own output.
  const std::string append_error = ErrorOf([&] { journal.WriteString("Tail", "2", big); });
  const std::string rewrite_error = ErrorOf([&] { journal.WriteString("DB", "1", big); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(append_error, "Unable to write to " + path);
  EXPECT_EQ(rewrite_error, "Unable to write to " + path);
  EXPECT_EQ(ReadBytes(path), before);
  // The unfinished new file of the failed rewrite must be gone as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  journal.WriteString("Tail", "2", "b");  // and the next write goes on normally
  EXPECT_EQ(ReadBytes(path), before + "2=b\r\n");
}

TEST(ProfileFileTest, ReadOnlyFolderRefusesTheRewriteOnly) {
  // Permission bits on a folder do not hold root back, so the rewrite would succeed and the
  // expected error would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "a privileged process may write any folder";
  TempFolder folder;
  const std::string path = folder.File("db.ini");
  WriteBytes(path, "[DB]\r\n1=a\r\n");
  // Without write permission no entry can be created or renamed in the folder, while files already
  // in it can still be opened and written.
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  ProfileFile file(path);
  file.WriteString("DB", "2", "b");  // an append needs only the file
  EXPECT_EQ(ErrorOf([&] { file.WriteString("DB", "1", "c"); }), "Unable to write to " + path);
  // The append went through and the refused rewrite changed nothing, so key 1 keeps "a".
  EXPECT_EQ(ReadBytes(path), "[DB]\r\n1=a\r\n2=b\r\n");
}

}  // namespace
}  // namespace base
