#include "store/fingerprint_store.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/cp1252.h"
#include "base/error.h"
#include "base/tick_count.h"

namespace store {

namespace {

const char kIdSection[] = "FID";
const char kIdKey[] = "COUNT";
const char kNotAdded[] = "Usu\xE1rio n\xE3o adicionado...";

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// -1 answers "none or failed" everywhere, so it is never handed out as a new ID:
// the counter steps over it.
std::int32_t NextUserId(std::int32_t count) {
  std::uint32_t next = static_cast<std::uint32_t>(count) + 1u;  // wraps in two's complement
  if (static_cast<std::int32_t>(next) == -1) ++next;
  return static_cast<std::int32_t>(next);
}

}  // namespace

TDBDigital::TDBDigital(const std::string& name, const std::string& app_dir, LogSink log,
                       EngineFactory create_engine)
    : FJournal(app_dir + kJournalFileName), FName(name), app_dir_(app_dir), log_(std::move(log)) {
  LogMessage("Carregando componente ActiveX...");
  FIndexSearch = create_engine ? create_engine() : nullptr;
  if (FIndexSearch == nullptr) throw base::Error("Class not registered");
  if (!FileExists(DatabasePath())) LogMessage("Criando base de dados...");
  LogMessage("Carregando base de dados...");
  FIndexSearch->LoadDBFromFile(DatabasePath());
  if (const std::string aside = FIndexSearch->MovedAsideTo(); !aside.empty()) {
    LogMessage("Erro: a base de dados " + DatabasePath() + " n\xE3o p\xF4" "de ser lida e foi renomeada para " +
               aside);
  }
  SaveDatabase();
  FIdFile = std::make_unique<base::ProfileFile>(app_dir_ + FName + ".FID",
                                                base::ProfileFile::Durability::kFlushEachWrite);
}

TDBDigital::~TDBDigital() = default;

void TDBDigital::Destroy() {
  LogMessage("Destruindo componente ActiveX...");
  SaveDatabase();
  {
    std::scoped_lock lock(FLock);
    FIndexSearch.reset();
  }
  FIdFile.reset();
}

void TDBDigital::SetSecurityLevel(std::int32_t level) {
  std::scoped_lock lock(FLock);
  FSecurityLevel = level;
}

void TDBDigital::ClearDatabase() {
  LogMessage("Limpando banco de dados...");
  std::scoped_lock lock(FLock);
  Engine().ClearDB();
}

std::int32_t TDBDigital::Identify(const std::u16string& fir) {
  std::scoped_lock lock(FLock);
  engine::IndexSearch& index = Engine();
  index.IdentifyUser(fir, FSecurityLevel);
  return index.ErrorCode() == 0 ? index.UserID() : -1;
}

std::int32_t TDBDigital::AddUser(const std::string& fir) {
  const std::u16string wide = base::Cp1252ToUtf16(fir);
  const std::int32_t present = Identify(wide);
  if (present != -1) {
    LogMessage("Usu\xE1rio presente " + std::to_string(present) + "...");
    // The user's entry stays as it is. Only an enrolment whose journal write was cut
    // short (the process ended between the save and the write) has none: it gets
    // one now, before the client is told the ID.
    std::scoped_lock lock(FLock);
    if (Engine().HoldsUser(present) && !FJournal.Holds(present)) FJournal.Write(present, fir);
    return present;
  }

  std::scoped_lock lock(FLock);
  engine::IndexSearch& index = Engine();
  // A missing or unreadable COUNT counts as the milliseconds since boot.
  std::int32_t new_id = NextFreeId(FIdFile->ReadInteger(kIdSection, kIdKey, base::TickCount()));
  index.AddFIR(wide, new_id);
  if (index.ErrorCode() != 0) new_id = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (new_id == -1) {
    LogMessage(kNotAdded);
    FJournal.Write(-1, fir);
    return -1;
  }
  // The counter first, so no later enrolment can draw this ID; then the database
  // file and last the journal, so that the journal never holds an entry the
  // database file lacks (a rebuild would enrol a finger the client was never told).
  try {
    FIdFile->WriteInteger(kIdSection, kIdKey, new_id);
  } catch (const base::Error&) {
    // The client learns no ID, so none may stay enrolled.
    index.RemoveData(new_id, 0, 0);
    throw;
  }
  SaveDatabase();
  try {
    FJournal.Write(new_id, fir);
  } catch (const base::Error&) {
    index.RemoveData(new_id, 0, 0);
    SaveDatabase();
    throw;
  }
  LogMessage("Adicionando usu\xE1rio " + std::to_string(new_id) + "...");
  return new_id;
}

std::int32_t TDBDigital::NextFreeId(std::int32_t count) {
  std::int32_t id = NextUserId(count);
  // Bounded, so a counter far behind a huge database cannot stall the request; past
  // the bound the answer is -1, which the engine refuses like any failed enrolment.
  for (int tries = 0; Engine().HoldsUser(id) || FJournal.Holds(id); ++tries) {
    if (tries == 100000) return -1;
    id = NextUserId(id);
  }
  return id;
}

void TDBDigital::AddFirWithId(const std::u16string& fir, std::int32_t id) {
  std::scoped_lock lock(FLock);
  engine::IndexSearch& index = Engine();
  index.AddFIR(fir, id);
  if (index.ErrorCode() != 0) LogMessage(kNotAdded);
}

bool TDBDigital::RemoveUser(std::int32_t id) {
  std::scoped_lock lock(FLock);
  engine::IndexSearch& index = Engine();
  index.RemoveData(id, 0, 0);
  // Logged before the outcome is known: it stands for refused removals too.
  LogMessage("Removendo usu\xE1rio " + std::to_string(id) + "...");
  if (index.ErrorCode() != 0) return false;
  try {
    FJournal.Retire(id);
  } catch (const base::Error&) {
    SaveDatabase();
    throw;
  }
  SaveDatabase();
  return true;
}

void TDBDigital::SaveDatabase() {
  std::scoped_lock lock(FLock);
  Engine().SaveDBToFile(DatabasePath());
}

void TDBDigital::LogMessage(const std::string& text) {
  if (log_) log_(text);
}

std::string TDBDigital::DatabasePath() const { return app_dir_ + FName + ".FDB"; }

engine::IndexSearch& TDBDigital::Engine() {
  if (FIndexSearch == nullptr) throw base::Error("Componente ActiveX liberado");
  return *FIndexSearch;
}

}  // namespace store
