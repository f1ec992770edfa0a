#pragma once
// TDBDigital: the one object through which the program uses the matching engine.
// It owns the engine, the database file <dir><name>.FDB, the ID counter file
// <dir><name>.FID and the enrolment journal <dir>db.ini, and serialises every engine
// call, counter update and journal write under FLock.
//
// Thread-safety: Create/Destroy/SetSecurityLevel run while no other thread uses the
// store. Every other call may come from any thread; FLock (re-entrant) guards the
// engine and the counter file. Lock order: RequestLock, then FLock, then the event
// log's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/profile_file.h"
#include "engine/index_search.h"
#include "store/enrolment_journal.h"

namespace store {

using EngineFactory = std::function<std::unique_ptr<engine::IndexSearch>()>;
using LogSink = std::function<void(const std::string& message)>;

class TDBDigital {
 public:
  // Create: logs its start-up lines, creates the engine, loads and saves the database;
  // a database file the engine could not read and renamed aside is logged as an error
  // line naming the new file.
  // Throws base::Error when it cannot; then nothing is left acquired and nothing saved.
  TDBDigital(const std::string& name, const std::string& app_dir, LogSink log,
             EngineFactory create_engine);
  // Releases the engine and the files. Does not save: call Destroy() first. The
  // engine, the lock and the counter file object are owned here; FLock guards
  // FIndexSearch, FIdFile's file and FSecurityLevel.
  ~TDBDigital();

  TDBDigital(const TDBDigital&) = delete;
  TDBDigital& operator=(const TDBDigital&) = delete;

  // Logs "Destruindo componente ActiveX...", saves the database and releases the engine.
  // Throws when the save fails.
  void Destroy();

  void SetSecurityLevel(std::int32_t level);
  void ClearDatabase();
  // The matching user's ID, or -1.
  std::int32_t Identify(const std::u16string& fir);
  // The existing or new user's ID, or -1; `fir` is the text as received
  // (Windows-1252). A new ID is the first after COUNT of the counter file (the tick
  // count standing in for a missing COUNT) that neither the engine nor the journal
  // holds, wrapping in two's complement and stepping over -1, which means "none".
  // A new enrolment is answered only once COUNT and the journal entry are on disk;
  // when either cannot be written the enrolment is undone and base::Error("Unable
  // to write to <file>") thrown, so nothing stays enrolled under the ID. A failed
  // enrolment replaces the journal's entry -1; an existing user's entry is left alone.
  std::int32_t AddUser(const std::string& fir);
  void AddFirWithId(const std::u16string& fir, std::int32_t id);
  // True when removed; the user's journal entry is then retired, so a rebuild does
  // not bring it back. Throws base::Error when the journal cannot be written: the
  // removal holds in the database all the same.
  bool RemoveUser(std::int32_t id);
  void SaveDatabase();

 private:
  void LogMessage(const std::string& text);
  std::string DatabasePath() const;
  // The engine; throws once Destroy has released it.
  engine::IndexSearch& Engine();
  // The first ID after `count` that is free in the engine and the journal.
  std::int32_t NextFreeId(std::int32_t count);

  std::unique_ptr<engine::IndexSearch> FIndexSearch;
  std::recursive_mutex FLock;
  std::unique_ptr<base::ProfileFile> FIdFile;
  EnrolmentJournal FJournal;
  std::int32_t FSecurityLevel = 5;
  std::string FName;
  std::string app_dir_;
  LogSink log_;
};

}  // namespace store
