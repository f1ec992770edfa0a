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

// Throws base::Error (a key that is not integer text, a failing engine call).
void RebuildFromIni(const std::string& file_name, RebuildHost& host);

}  // namespace rebuild
