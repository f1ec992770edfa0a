#pragma once
// Profile (INI) files: "[section]" lines, then "key=value" lines, CR LF, Windows-1252.
// Section and key names match regardless of letter case; blanks around a value are
// ignored on reading; the first line of a key gives its value. Nothing is cached:
// every call reads or writes the file at that moment, so edits made by hand are seen.
// Not thread-safe by itself; callers serialise access to one file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {

class ProfileFile {
 public:
  enum class Durability { kNone, kFlushEachWrite };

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

  // Key names of the section in file order, one per key line (repeats included).
  std::vector<std::string> SectionKeys(const std::string& section) const;

  // In one pass over the file: one entry per key line of the section, in file order,
  // each with the value of the first line carrying that key (letter case ignored).
  struct Entry {
    std::string key;
    std::string value;
  };
  std::vector<Entry> SectionEntries(const std::string& section) const;

  // Replaces the key's value in place, or appends the key at the end of its section,
  // creating file and section when missing. Throws base::Error("Unable to write to
  // <path>") when the file cannot be written. A rewrite is crash-safe (written
  // beside the file, then renamed over it); an append only appends.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, std::int32_t value);

 private:
  std::string path_;
  Durability durability_;
};

}  // namespace base
