#include "rebuild/journal_replay.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/cp1252.h"
#include "base/integer_text.h"
#include "base/profile_file.h"
#include "store/enrolment_journal.h"
#include "store/fingerprint_store.h"

namespace rebuild {
namespace {

// A folder, a device or a dangling link is no journal.
bool IsJournalFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

void RebuildFromIni(const std::string& file_name, RebuildHost& host) {
  host.Log("Reconstruindo o BD de digitais a partir do INI");
  host.Log("INI: " + file_name);
  if (!IsJournalFile(file_name)) {
    host.Log("Arquivo n\xE3o encotrado!");
    host.HideProgress();
    return;
  }

  // Read once, before the replay: an /add answered meanwhile appends to the file
  // and is replayed by the next run, not this one. Each entry already carries the
  // value of the first line with its key.
  std::vector<base::ProfileFile::Entry> entries = store::EnrolmentJournal::ReadEntries(file_name);
  const std::size_t count = entries.size();

  for (std::size_t i = 0; i < count; ++i) {
    host.ShowProgress(ProgressPosition(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count)));
    // The operator's commands run here, inside the run: a nested rebuild, a close,
    // a restart that replaces the store.
    host.ProcessEvents();
    if (host.StopRequested()) {
      // The window is closing; its tear-down saves the database.
      host.HideProgress();
      return;
    }
    base::ProfileFile::Entry& entry = entries[i];
    const std::int32_t user_id = base::IntegerTextOrThrow(entry.key);
    // Never hold the store across an entry: a restart may have replaced it.
    store::TDBDigital* store = host.CurrentStore();
    if (store == nullptr) {
      host.HideProgress();
      return;
    }
    store->AddFirWithId(base::Cp1252ToUtf16(entry.value), user_id);
    // A replayed value is not needed again; giving it back keeps the run's peak
    // memory near one journal even while the engine's index grows.
    std::string().swap(entry.value);
  }

  store::TDBDigital* store = host.CurrentStore();
  if (store == nullptr) {
    host.HideProgress();
    return;
  }
  store->SaveDatabase();
  host.Log(std::to_string(count) + " Usu\xE1rios importados");
  host.HideProgress();
}

}  // namespace rebuild
