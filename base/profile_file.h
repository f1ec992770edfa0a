#pragma once
// Profile (INI) files: "[section]" lines, then "key=value" lines, CR LF, Windows-1252.
// Section and key names match regardless of letter case (FoldCaseCp1252); blanks
// (space, tab) around names and values are ignored on reading; the first line of a
// key gives its value, and only the first section of a name counts. Lines that are
// neither a section header nor contain "=" are kept but carry nothing. Bytes are
// never converted. Reading copes with bare LF line ends; what is written ends in CR LF.
//
// Every call reads or writes the file at that moment, so edits made by hand are seen.
// The one thing the program remembers is where the keys of a file it last wrote lie,
// so that appending a new key to a large file (the enrolment journal, opened anew for
// each write) need not read the file again; that memory is kept per path for the
// whole process and used only while the file is provably in the state it was made
// from (see profile_file.cc).
//
// Thread-safety: one object is not safe for concurrent use; callers serialise
// access to it. Separate objects (and processes) may use the same file at once:
// readers take a shared lock on the file and writers an exclusive one, so a reader
// never sees half of a write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // at the end of the file is appended, without reading the file again when this
  // program knows it (an append cut short by a crash may leave a partial last line;
  // the next write ends it before adding its own).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, std::int32_t value);

 private:
  std::string path_;
  Durability durability_;
};

}  // namespace base
