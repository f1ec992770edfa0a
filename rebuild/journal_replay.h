#pragma once
// RebuildFromIni: replays the enrolment journal's section "DB" into the store, one
// entry at a time, on the window's thread.
#include <cstdint>
#include <string>

namespace store {
class TDBDigital;
}

namespace rebuild {

// What a run needs from the window that started it.
class RebuildHost {
 public:
  virtual ~RebuildHost() = default;
  virtual void Log(const std::string& message) = 0;
  virtual void ShowProgress(int position) = 0;  // makes Pb visible at that position
  virtual void HideProgress() = 0;
  virtual void ProcessEvents() = 0;  // lets the window handle what is pending
  // The store of the moment, read afresh at every entry (nullptr when none).
  virtual store::TDBDigital* CurrentStore() = 0;
  // True when the operator asked to close: the run stops before its next entry.
  virtual bool StopRequested() = 0;
};

// Position of Pb for entry `index` of `count`: index/count*100 in extended
// precision, rounded half to even.
int ProgressPosition(std::int64_t index, std::int64_t count);

// Logs the announcement and the journal's path; without a regular file there logs
// "Arquivo não encotrado!". Otherwise reads section "DB" once and sends every entry
// to CurrentStore()->AddFirWithId, letting the host process its events before each;
// then saves once and logs the entry count. Pb is hidden at the end of the run.
// Ends early, with no save and no count line, when StopRequested() holds after the
// host's event processing or when CurrentStore() is nullptr; Pb is hidden then too.
// Throws base::Error (a key that is not integer text, a failing engine call or save):
// nothing saved, no count line, Pb left visible where it was.
void RebuildFromIni(const std::string& file_name, RebuildHost& host);

}  // namespace rebuild
