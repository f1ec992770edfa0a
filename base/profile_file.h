#pragma once
// Profile (INI) files: "[section]" lines, then "key=value" lines, CR LF, Windows-1252.
// Section and key names match regardless of letter case (FoldCaseCp1252); blanks
// (space, tab) around names and values are ignored on reading; the first line of a
// key gives its value, and only the first section of a name counts. A line whose
// first non-blank character is ";" is a comment. Comments, and lines that are
// neither a section header nor contain "=", are kept but carry nothing. Bytes are
// never converted. Reading copes with bare LF line ends; what is written ends in CR LF.
//
// Every call reads or writes the file at that moment, and nothing is remembered
// between calls, so edits made by hand are seen.
//
// Thread-safety: one object is not safe for concurrent use; callers serialise
// access to it. Separate objects (and processes) may use the same file at once:
// readers take a shared lock on the file and writers an exclusive one, so a reader
// never sees half of a write.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_file.h"

namespace base {

class ProfileFile {
 public:
  enum class Durability {
    kNone,            // rewrites are still crash-safe; appends are not flushed
    kFlushEachWrite,  // every write is on the disk before WriteString returns
  };

  explicit ProfileFile(std::string path, Durability durability = Durability::kNone);

  const std::string& path() const { return path_; }

  // The value of the key's first line in the section, trimmed; nothing when the
  // file, section or key is missing.
  std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;
  // Integer text; `fallback` when missing or not integer text.
  std::int32_t ReadInteger(const std::string& section, const std::string& key,
                           std::int32_t fallback) const;

  // In one pass over the file: one entry per key line of the section, in file order,
  // each with the value of the first line carrying that key (letter case ignored).
  // The value is what follows the line's first "=", trimmed, so it may hold "=".
  struct Entry {
    std::string key;
    std::string value;
  };
  std::vector<Entry> SectionEntries(const std::string& section) const;

  // Replaces the key's value in place (the key's own spelling and the line end are
  // kept), or adds "key=value" after the last non-blank line of its section,
  // creating file and section (appended at the end, "[section]") when missing.
  // Throws base::Error("Unable to write to <path>") when the file cannot be written:
  // a missing folder, a file without write permission (also for root, as a file
  // marked read-only), a full disk. A write that changes existing bytes goes to a new
  // file beside this one, flushed and renamed over it, keeping its permissions, so an
  // interruption at any moment leaves the old or the new file; a new key or section
  // at the end of the file is appended (an append cut short by a crash may leave a
  // partial last line; the next write ends it before adding its own).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, std::int32_t value);

 private:
  std::string path_;
  Durability durability_;
};

// Whether a section name, key and value can stand in a profile file as written:
// no line break anywhere, no "]" in the section, no "=" in the key, and a key that
// does not read as a section header or a comment.
bool StorableInProfile(std::string_view section, std::string_view key, std::string_view value);

// What must precede a line appended to `content` so that its last line ends first:
// nothing, "\n" after a lone CR (which would otherwise join the line's text), or CR LF.
std::string_view LineEndBeforeAppending(std::string_view content);

// One line of a profile file as the readers see it.
struct ProfileLine {
  enum class Kind { kBlank, kSection, kKey, kComment, kOther };
  Kind kind = Kind::kBlank;
  std::string_view name;       // section name or key, trimmed
  std::string_view value;      // what follows the first "=", trimmed (key lines)
  std::size_t begin = 0;       // offset of the line's first byte
  std::size_t text_end = 0;    // offset of the line end (CR LF, LF) or of the file end
  std::size_t end = 0;         // offset just after the line end
};

// Splits a file's bytes into lines and classifies each; no allocation.
class ProfileLineReader {
 public:
  explicit ProfileLineReader(std::string_view content) : content_(content) {}
  bool Next(ProfileLine& line);

 private:
  std::string_view content_;
  std::size_t pos_ = 0;
};

// A profile file open for editing, under an exclusive lock held for the object's
// life: for writers that change single lines in place and append at the end (the
// enrolment journal). Every failure throws base::Error("Unable to write to <path>").
class LockedProfileFile {
 public:
  // Opens the file the path names (following a symbolic link), creating it empty
  // with `create_mode` (less the umask) when missing. A file nobody may write counts
  // as read-only, for a privileged process too.
  LockedProfileFile(const std::string& path, mode_t create_mode);
  // Opens an existing file for reading only, under a shared lock (State and ReadAll).
  struct ForReading {};
  LockedProfileFile(const std::string& path, ForReading);
  ~LockedProfileFile();
  LockedProfileFile(const LockedProfileFile&) = delete;
  LockedProfileFile& operator=(const LockedProfileFile&) = delete;

  // The file's state now (base/posix_file.h: equal states mean the file was not
  // touched, but for a same-size write within one time-stamp tick).
  FileIdentity State() const;
  std::string ReadAll() const;
  // Writes `bytes` at the file's end `offset`, flushed to disk when `flush`; an
  // append that fails part-way is cut back to `offset`.
  void Append(std::uint64_t offset, std::string_view bytes, bool flush);
  // Writes `bytes` over existing bytes at `offset` and flushes them to disk.
  void Overwrite(std::uint64_t offset, std::string_view bytes);
  // Replaces the whole file by `content`, crash-safe: a new file beside it with the
  // same permissions, flushed, renamed over it, the folder flushed. The lock then
  // holds a file that is no longer at the path: use nothing but the destructor.
  void Rewrite(std::string_view content);
  // Takes away every permission of group and others.
  void RestrictToOwner();

 private:
  [[noreturn]] void Fail() const;
  std::string path_;
  int fd_ = -1;
};

}  // namespace base
