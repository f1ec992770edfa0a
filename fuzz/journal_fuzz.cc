// Feeds arbitrary bytes as an enrolment journal to the profile-file reader, the
// journal's editor and the rebuild's replay. The first three bytes choose an edit
// (none, write or retire) and a user ID; the rest, up to a NUL, is the file, and what
// follows the NUL the text to write. Beyond not crashing, it checks what the readers
// and the editor promise: every reader agrees on the first line of each key, a write
// makes its text the ID's entry (in its one-line form), a retirement leaves no entry
// under the ID, every other entry stays as it was, and the replay counts every entry.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/integer_text.h"
#include "base/profile_file.h"
#include "engine/fir_text.h"
#include "engine/index_search.h"
#include "engine/testing/null_index_search.h"
#include "rebuild/journal_replay.h"
#include "store/enrolment_journal.h"
#include "store/fingerprint_store.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Takes every enrolment and finds nobody: the replay's own work is what is fuzzed.
using NullEngine = engine::testing_support::NullIndexSearch;

class Host : public rebuild::RebuildHost {
 public:
  explicit Host(store::TDBDigital* store) : store_(store) {}
  void Log(const std::string& message) override { last_line = message; }
  void ShowProgress(int position) override { Require(position >= 0 && position <= 100); }
  void HideProgress() override {}
  void ProcessEvents() override {}
  store::TDBDigital* CurrentStore() override { return store_; }
  bool StopRequested() override { return false; }
  std::string last_line;

 private:
  store::TDBDigital* store_;
};

struct Folder {
  Folder() {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "journal-fuzz-XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr);
    path = pattern + "/";
    store = std::make_unique<store::TDBDigital>(
        "Digital", path, [](const std::string&) {}, [this] {
          auto made = std::make_unique<NullEngine>();
          engine = made.get();
          return made;
        });
  }
  ~Folder() {
    store.reset();
    std::filesystem::remove_all(path);
  }
  std::string path;
  NullEngine* engine = nullptr;
  std::unique_ptr<store::TDBDigital> store;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

using Entries = std::vector<base::ProfileFile::Entry>;

// The value a rebuild replays for each ID, as the first entry of a key reading as it.
std::map<std::int32_t, std::string> FirstValueById(const Entries& entries) {
  std::map<std::int32_t, std::string> values;
  for (const base::ProfileFile::Entry& entry : entries) {
    if (const std::optional<std::int32_t> id = base::ParseIntegerText(entry.key)) {
      values.try_emplace(*id, entry.value);
    }
  }
  return values;
}

void CheckReaders(const std::string& path, const Entries& entries) {
  const base::ProfileFile file(path);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::optional<std::string> value = file.ReadString("db", entries[i].key);
    Require(value.has_value() && *value == entries[i].value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Folder& folder = TheFolder();
  const std::string path = folder.path + "db.ini";
  const int edit = data[0] % 3;
  const std::int32_t id = static_cast<std::int16_t>(data[1] << 8 | data[2]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t nul = rest.find('\0');
  const std::string_view content = rest.substr(0, nul);
  const std::string text(nul == std::string_view::npos ? std::string_view("QUJD") : rest.substr(nul + 1));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  const Entries before = store::EnrolmentJournal::ReadEntries(path);
  CheckReaders(path, before);

  // A journal object of its own each time: what it remembers comes from this file.
  store::EnrolmentJournal journal(path);
  std::map<std::int32_t, std::string> expected = FirstValueById(before);
  Require(journal.Holds(id) == expected.contains(id));
  if (edit == 1) {
    journal.Write(id, text);
    expected[id] = engine::StorableFirText(text);
  } else if (edit == 2) {
    journal.Retire(id);
    expected.erase(id);
  }
  const Entries after = store::EnrolmentJournal::ReadEntries(path);
  CheckReaders(path, after);
  if (edit != 0) {
    Require(FirstValueById(after) == expected);
    Require(journal.Holds(id) == (edit == 1));
  }

  const int added_before = folder.engine->added();
  Host host(folder.store.get());
  bool completed = true;
  try {
    rebuild::RebuildFromIni(path, host);
  } catch (const base::Error&) {
    completed = false;  // a key that is no integer text
  }
  if (completed) {
    Require(host.last_line == std::to_string(after.size()) + " Usu\xE1rios importados");
    Require(folder.engine->added() - added_before == static_cast<int>(after.size()));
  }
  return 0;
}
