#pragma once
// The event log: one line per event, "dd/mm/yyyy hh:nn:ss - message", where "/" and
// ":" stand for the date and time separators of the process's LC_TIME locale. A line
// goes either to the window's view or, in silent mode, to the day's file
// <folder>log<dd-mm-yyyy>.log (CR LF, Windows-1252 bytes, appended, never recreated;
// opened and locked against other writers for one line at a time). A line that
// cannot be written there (no folder, no permission, locked by another program) is
// lost; the caller never learns of it.
//
// Thread-safety: Log may be called from any thread. The log's own mutex is the
// innermost lock of the program (after RequestLock and the store's FLock): under it
// the log only formats, writes the file or queues the line, and never waits for
// another thread. View lines logged on the view's thread are appended before Log
// returns; lines from other threads are queued and drained on the view's thread,
// and all of them keep the order in which they were logged.
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"

class QObject;

namespace app {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

// The local date and time now.
LocalTime LocalTimeNow();

struct TimeSeparators {
  std::string date = "/";
  std::string time = ":";
};

// The separators written between the first two fields of strftime-style date and
// time formats (nl_langinfo's D_FMT and T_FMT); "/" and ":" where none is found.
TimeSeparators SeparatorsFromFormats(std::string_view date_format, std::string_view time_format);

// Those of the process's LC_TIME locale (set from the environment first), as
// Windows-1252 bytes.
TimeSeparators LocaleTimeSeparators();

// "dd/mm/yyyy hh:nn:ss" with the given separators.
std::string FormatTimeStamp(const LocalTime& time, const TimeSeparators& separators);

// "log" + "dd-mm-yyyy" + ".log"; the dashes are fixed.
std::string DailyLogFileName(const LocalTime& time);

class EventLog {
 public:
  using Clock = std::function<LocalTime()>;
  // Called on the view's thread with one whole line (Windows-1252, no line end).
  using ViewAppend = std::function<void(const std::string& line)>;

  struct Options {
    std::string folder;  // where the daily files go, with its trailing separator
    Clock clock = LocalTimeNow;
    TimeSeparators separators = LocaleTimeSeparators();
    // Also write every view line to standard output, as UTF-8 (running headless).
    bool echo_view_to_stdout = false;
  };

  // view_context is the QObject whose thread owns the view; it must outlive the log.
  EventLog(Options options, QObject* view_context, ViewAppend append);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Never fails towards the caller: a line that cannot be written is lost.
  void Log(std::string_view message, bool to_file);

  // Reads the locale's separators again (after a change of the regional settings).
  void ReloadSeparators();
  void SetSeparators(TimeSeparators separators);

  // Appends what other threads have queued; runs on the view's thread.
  void DrainToView();

 private:
  void AppendLineToFile(const LocalTime& time, const std::string& line);
  void EchoToStdout(const std::string& line);

  const std::string folder_;
  const Clock clock_;
  const bool echo_view_to_stdout_;
  QObject* const view_context_;
  const ViewAppend append_;
  bool draining_ = false;  // view's thread only

  base::Mutex mutex_;  // innermost lock: guards everything below
  TimeSeparators separators_ FP_GUARDED_BY(mutex_);
  std::deque<std::string> pending_view_lines_ FP_GUARDED_BY(mutex_);
  bool drain_posted_ FP_GUARDED_BY(mutex_) = false;
};

}  // namespace app
