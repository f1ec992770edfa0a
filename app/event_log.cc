#include "app/event_log.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "base/cp1252.h"
#include "base/posix_file.h"

namespace app {
namespace {

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

void AppendFourDigits(std::string& out, int value) {
  AppendTwoDigits(out, value / 100);
  AppendTwoDigits(out, value % 100);
}

// The text between the first two conversions of a strftime format, after the
// shorthand conversions have been spelled out. Nothing when the format has fewer
// than two conversions or nothing stands between them.
std::string SeparatorBetweenFirstFields(std::string_view format) {
  std::string expanded;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      expanded += format[i];
      continue;
    }
    char conversion = format[++i];
    // Flags and widths of the GNU extensions ("%-d", "%Ey") do not change the fields.
    while ((conversion == '-' || conversion == '_' || conversion == '0' || conversion == '^' ||
            conversion == '#' || conversion == 'E' || conversion == 'O') &&
           i + 1 < format.size()) {
      conversion = format[++i];
    }
    switch (conversion) {
      case 'D': expanded += "%m/%d/%y"; break;
      case 'F': expanded += "%Y-%m-%d"; break;
      case 'T': expanded += "%H:%M:%S"; break;
      case 'R': expanded += "%H:%M"; break;
      case 'r': expanded += "%I:%M:%S %p"; break;
      default:
        expanded += '%';
        expanded += conversion;
    }
  }
  std::size_t first = expanded.find('%');
  if (first == std::string::npos || first + 2 > expanded.size()) return {};
  std::size_t second = expanded.find('%', first + 2);
  if (second == std::string::npos) return {};
  return expanded.substr(first + 2, second - first - 2);
}

}  // namespace

LocalTime LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

TimeSeparators SeparatorsFromFormats(std::string_view date_format, std::string_view time_format) {
  TimeSeparators separators;
  if (std::string date = SeparatorBetweenFirstFields(date_format); !date.empty()) {
    separators.date = std::move(date);
  }
  if (std::string time = SeparatorBetweenFirstFields(time_format); !time.empty()) {
    separators.time = std::move(time);
  }
  return separators;
}

TimeSeparators LocaleTimeSeparators() {
  std::setlocale(LC_TIME, "");
  TimeSeparators separators =
      SeparatorsFromFormats(nl_langinfo(D_FMT), nl_langinfo(T_FMT));
  // nl_langinfo answers in the codeset of LC_CTYPE.
  if (std::string_view(nl_langinfo(CODESET)) == "UTF-8") {
    separators.date = base::Utf8ToCp1252(separators.date);
    separators.time = base::Utf8ToCp1252(separators.time);
  }
  return separators;
}

std::string FormatTimeStamp(const LocalTime& time, const TimeSeparators& separators) {
  std::string stamp;
  AppendTwoDigits(stamp, time.day);
  stamp += separators.date;
  AppendTwoDigits(stamp, time.month);
  stamp += separators.date;
  AppendFourDigits(stamp, time.year);
  stamp += ' ';
  AppendTwoDigits(stamp, time.hour);
  stamp += separators.time;
  AppendTwoDigits(stamp, time.minute);
  stamp += separators.time;
  AppendTwoDigits(stamp, time.second);
  return stamp;
}

std::string DailyLogFileName(const LocalTime& time) {
  std::string name = "log";
  AppendTwoDigits(name, time.day);
  name += '-';
  AppendTwoDigits(name, time.month);
  name += '-';
  AppendFourDigits(name, time.year);
  name += ".log";
  return name;
}

EventLog::EventLog(Options options, QObject* view_context, ViewAppend append)
    : folder_(std::move(options.folder)),
      clock_(std::move(options.clock)),
      echo_view_to_stdout_(options.echo_view_to_stdout),
      view_context_(view_context),
      append_(std::move(append)),
      separators_(std::move(options.separators)) {}

void EventLog::Log(std::string_view message, bool to_file) {
  bool on_view_thread = false;
  bool post_drain = false;
  try {
    LocalTime now = clock_();
    base::MutexLock lock(mutex_);
    std::string line = FormatTimeStamp(now, separators_);
    line += " - ";
    line += message;
    if (to_file) {
      AppendLineToFile(now, line);
      return;
    }
    if (echo_view_to_stdout_) EchoToStdout(line);
    pending_view_lines_.push_back(std::move(line));
    on_view_thread = QThread::currentThread() == view_context_->thread();
    if (!on_view_thread && !drain_posted_) {
      drain_posted_ = true;
      post_drain = true;
    }
  } catch (...) {
    // The log never fails towards its caller; a line it cannot build is lost.
    return;
  }
  // Outside the log's lock: posting takes the event queue's own lock.
  if (post_drain) {
    QMetaObject::invokeMethod(view_context_, [this] { DrainToView(); }, Qt::QueuedConnection);
  }
  if (on_view_thread) DrainToView();
}

void EventLog::DrainToView() {
  // Lines are taken one at a time, so a line logged by the view itself while it
  // appends still comes after the ones queued before it.
  if (draining_) return;
  draining_ = true;
  for (;;) {
    std::string line;
    {
      base::MutexLock lock(mutex_);
      if (pending_view_lines_.empty()) {
        drain_posted_ = false;
        break;
      }
      line = std::move(pending_view_lines_.front());
      pending_view_lines_.pop_front();
    }
    try {
      append_(line);
    } catch (...) {
      // Adding to the view does not fail; should it, the line is dropped.
    }
  }
  draining_ = false;
}

void EventLog::ReloadSeparators() { SetSeparators(LocaleTimeSeparators()); }

void EventLog::SetSeparators(TimeSeparators separators) {
  base::MutexLock lock(mutex_);
  separators_ = std::move(separators);
}

void EventLog::AppendLineToFile(const LocalTime& time, const std::string& line) {
  const std::string path = folder_ + DailyLogFileName(time);
  // O_APPEND without O_TRUNC: an existing file is only ever added to, and one that
  // cannot be opened is left as it is; the line is then lost.
  const base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid()) return;
  // Others may read the file meanwhile but not write it. A file another program
  // holds locked loses the line rather than keep the log's lock waiting.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
  // A write that fails part-way loses the rest of the line.
  base::WriteAll(file.get(), line + "\r\n");
}

void EventLog::EchoToStdout(const std::string& line) {
  std::string utf8 = base::Cp1252ToUtf8(line);
  utf8 += '\n';
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app
