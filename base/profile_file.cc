#include "base/profile_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ascii_text.h"
#include "base/cp1252.h"
#include "base/error.h"
#include "base/integer_text.h"
#include "base/posix_file.h"

namespace base {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kNoKeyLine = std::string_view::npos;

// ---------------------------------------------------------------------------
// Reading lines

struct Line {
  enum class Kind { kBlank, kSection, kKey, kOther };
  Kind kind = Kind::kBlank;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // what follows the first "=", trimmed (key lines)
  std::size_t begin = 0;       // offset of the line's first byte
  std::size_t value_from = 0;  // offset just after the "=" (key lines)
  std::size_t text_end = 0;    // offset of the line end (CR LF, LF) or of the file end
  std::size_t end = 0;         // offset just after the line end
};

// Splits the file into lines and classifies each; straight-line code, no allocation.
class LineReader {
 public:
  explicit LineReader(std::string_view content) : content_(content) {}

  bool Next(Line& line) {
    if (pos_ >= content_.size()) return false;
    line = Line{};
    line.begin = pos_;
    const void* newline = std::memchr(content_.data() + pos_, '\n', content_.size() - pos_);
    if (newline != nullptr) {
      line.text_end = static_cast<std::size_t>(static_cast<const char*>(newline) - content_.data());
      line.end = line.text_end + 1;
    } else {
      line.text_end = content_.size();
      line.end = content_.size();
    }
    if (line.text_end > line.begin && content_[line.text_end - 1] == '\r') --line.text_end;
    pos_ = line.end;

    const std::string_view text = content_.substr(line.begin, line.text_end - line.begin);
    const std::string_view trimmed = TrimBlanks(text);
    if (trimmed.empty()) {
      line.kind = Line::Kind::kBlank;
    } else if (trimmed.front() == '[') {
      line.kind = Line::Kind::kSection;
      std::string_view name = trimmed.substr(1);
      name = name.substr(0, name.find(']'));
      line.name = TrimBlanks(name);
    } else if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
      line.kind = Line::Kind::kKey;
      line.name = TrimBlanks(text.substr(0, equals));
      line.value = TrimBlanks(text.substr(equals + 1));
      line.value_from = line.begin + equals + 1;
    } else {
      line.kind = Line::Kind::kOther;
    }
    return true;
  }

 private:
  std::string_view content_;
  std::size_t pos_ = 0;
};

// Calls `on_key` for every key line of the first section named `section`; stops
// when `on_key` returns false.
template <typename OnKey>
void ForEachKeyOfSection(std::string_view content, std::string_view section, OnKey on_key) {
  LineReader reader(content);
  Line line;
  bool inside = false;
  while (reader.Next(line)) {
    if (line.kind == Line::Kind::kSection) {
      if (inside) return;  // only the first section of that name counts
      inside = EqualsIgnoringCaseCp1252(line.name, TrimBlanks(section));
    } else if (inside && line.kind == Line::Kind::kKey) {
      if (!on_key(line)) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Files

bool LockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The whole file under a shared lock; nothing when it does not exist or is no file.
std::optional<std::string> ReadFileContent(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  LockFile(file.get(), LOCK_SH);  // without locking (unsupported file system) reading still works
  return ReadAll(file.get());
}

// A symbolic link is followed, so a rewrite replaces the file it names, not the link.
std::string ResolvedPath(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// The file's state is remembered as its FileIdentity (base/posix_file.h). An edit
// by hand that falls in the same time-stamp tick as the state remembered and keeps
// the size can be missed: an append may then add a key the edit had added too, and
// a rewrite, which reads the bytes afresh but checks only that the remembered line
// is where it was, may replace the value of a key whose first line the edit moved.
// An editor that saves by renaming changes the inode and is always noticed.

// Names and values that would break the line structure cannot be stored.
bool Storable(std::string_view section, std::string_view key, std::string_view value) {
  const auto has_line_break = [](std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
  };
  if (has_line_break(section) || has_line_break(key) || has_line_break(value)) return false;
  if (section.find(']') != std::string_view::npos) return false;
  if (key.find('=') != std::string_view::npos) return false;
  return TrimBlanks(key).empty() || TrimBlanks(key).front() != '[';
}

std::atomic<unsigned> temp_file_counter{0};

// ---------------------------------------------------------------------------
// Where the keys of the file lie, as of the file state `identity`.

struct KeyIndex {
  struct Section {
    std::unordered_map<std::string, std::size_t> key_lines;  // folded key -> offset of its first line
    std::size_t insert_at = 0;  // just after the section's last non-blank line
  };
  FileIdentity identity;
  std::unordered_map<std::string, Section> sections;  // folded name -> first section of that name
  std::size_t size = 0;
  bool ends_with_line_end = true;

  KeyIndex(std::string_view content, const FileIdentity& state) : identity(state), size(content.size()) {
    ends_with_line_end = content.empty() || content.back() == '\n';
    LineReader reader(content);
    Line line;
    Section* current = nullptr;
    while (reader.Next(line)) {
      if (line.kind == Line::Kind::kSection) {
        const auto [it, inserted] = sections.try_emplace(FoldCaseCp1252(line.name));
        current = inserted ? &it->second : nullptr;
      }
      if (current == nullptr || line.kind == Line::Kind::kBlank) continue;
      if (line.kind == Line::Kind::kKey) current->key_lines.try_emplace(FoldCaseCp1252(line.name), line.begin);
      current->insert_at = line.end;
    }
  }

  // After `delta` bytes were inserted (or removed) at `at`, where no line starts.
  void Shift(std::size_t at, std::ptrdiff_t delta) {
    const auto moved = [&](std::size_t& offset) {
      if (offset >= at) offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + delta);
    };
    for (auto& [name, section] : sections) {
      for (auto& [key, offset] : section.key_lines) moved(offset);
      moved(section.insert_at);
    }
    size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size) + delta);
  }
};

// Whether the remembered key line (or insertion point) of a section lies where a
// rewrite is about to splice.
bool PositionsHold(std::string_view content, std::size_t key_line_at, const KeyIndex::Section* place,
                   const std::string& folded_key) {
  const auto line_starts_at = [&](std::size_t offset) {
    return offset == 0 || (offset <= content.size() && content[offset - 1] == '\n');
  };
  if (key_line_at != kNoKeyLine) {
    if (!line_starts_at(key_line_at)) return false;
    LineReader reader(content.substr(key_line_at));
    Line line;
    return reader.Next(line) && line.kind == Line::Kind::kKey && FoldCaseCp1252(line.name) == folded_key;
  }
  return place == nullptr || line_starts_at(place->insert_at);
}

// The key indexes of the files this process wrote, by path. A writer takes the index
// out for the time of its write and puts it back afterwards, so two writers never
// share one; a writer that finds none reads the file.
class IndexShelf {
 public:
  static IndexShelf& Instance() {
    static IndexShelf shelf;
    return shelf;
  }
  std::unique_ptr<KeyIndex> Take(const std::string& path) {
    std::scoped_lock lock(mutex_);
    const auto it = indexes_.find(path);
    if (it == indexes_.end()) return nullptr;
    std::unique_ptr<KeyIndex> index = std::move(it->second);
    indexes_.erase(it);
    return index;
  }
  void Put(const std::string& path, std::unique_ptr<KeyIndex> index) {
    std::scoped_lock lock(mutex_);
    indexes_[path] = std::move(index);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<KeyIndex>> indexes_;
};

// The index of one path for the time of one write; what it holds at the end (nothing
// when the file's state became unknown) goes back on the shelf.
class BorrowedIndex {
 public:
  explicit BorrowedIndex(const std::string& path) : path_(path), index_(IndexShelf::Instance().Take(path)) {}
  ~BorrowedIndex() {
    if (index_) IndexShelf::Instance().Put(path_, std::move(index_));
  }
  BorrowedIndex(const BorrowedIndex&) = delete;
  BorrowedIndex& operator=(const BorrowedIndex&) = delete;
  std::unique_ptr<KeyIndex>& get() { return index_; }

 private:
  const std::string& path_;
  std::unique_ptr<KeyIndex> index_;
};

}  // namespace

ProfileFile::ProfileFile(std::string path, Durability durability)
    : path_(std::move(path)), durability_(durability) {}

std::optional<std::string> ProfileFile::ReadString(const std::string& section, const std::string& key) const {
  const std::optional<std::string> content = ReadFileContent(path_);
  if (!content) return std::nullopt;
  std::optional<std::string> value;
  ForEachKeyOfSection(*content, section, [&](const Line& line) {
    if (!EqualsIgnoringCaseCp1252(line.name, TrimBlanks(key))) return true;
    value = std::string(line.value);
    return false;
  });
  return value;
}

std::string ProfileFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& fallback) const {
  return ReadString(section, key).value_or(fallback);
}

std::int32_t ProfileFile::ReadInteger(const std::string& section, const std::string& key,
                                      std::int32_t fallback) const {
  const std::optional<std::string> text = ReadString(section, key);
  return text ? IntegerTextOr(*text, fallback) : fallback;
}

std::vector<ProfileFile::Entry> ProfileFile::SectionEntries(const std::string& section) const {
  std::vector<Entry> entries;
  const std::optional<std::string> content = ReadFileContent(path_);
  if (!content) return entries;
  std::unordered_map<std::string, std::string_view> first_values;  // folded key -> value
  ForEachKeyOfSection(*content, section, [&](const Line& line) {
    const auto [it, inserted] = first_values.try_emplace(FoldCaseCp1252(line.name), line.value);
    entries.push_back(Entry{std::string(line.name), std::string(it->second)});
    return true;
  });
  return entries;
}

void ProfileFile::WriteInteger(const std::string& section, const std::string& key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void ProfileFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  const Error cannot_write("Unable to write to " + path_);
  if (!Storable(section, key, value)) throw cannot_write;
  BorrowedIndex borrowed(path_);
  std::unique_ptr<KeyIndex>& index = borrowed.get();
  const std::string key_line = key + "=" + value + std::string(kLineEnd);

  // Writes the file anew as `content` with the bytes [from, to) replaced by `insert`,
  // crash-safe: a new file beside it, flushed, renamed over the old one, then the
  // folder flushed so the rename itself lasts. `index` describes `content` (or is
  // nothing) and describes the new file afterwards.
  const auto replace_file = [&](std::string_view content, std::size_t from, std::size_t to,
                                std::string_view insert, const struct stat* old_status) {
    const std::string target = ResolvedPath(path_);
    const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "." +
                             std::to_string(temp_file_counter.fetch_add(1));
    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid()) throw cannot_write;
    bool written = true;
    if (old_status != nullptr) {
      written = ::fchmod(file.get(), old_status->st_mode & 07777) == 0;
      if (::fchown(file.get(), old_status->st_uid, old_status->st_gid) != 0) {
        // Only a privileged process may give the file away; the permissions still hold.
      }
    }
    const off_t insert_at = static_cast<off_t>(from);
    const off_t suffix_at = insert_at + static_cast<off_t>(insert.size());
    written = written && WriteAll(file.get(), content.substr(0, from), 0) &&
              WriteAll(file.get(), insert, insert_at) && WriteAll(file.get(), content.substr(to), suffix_at) &&
              ::fsync(file.get()) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!written) {
      ::unlink(temp.c_str());
      throw cannot_write;
    }
    UniqueFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fsync(folder.get()) != 0) throw cannot_write;
    const std::optional<FileIdentity> identity = IdentityOf(file.get());  // after the rename (it moves ctime)
    if (!identity) {
      index.reset();
    } else if (index == nullptr) {
      std::string whole(content.substr(0, from));
      whole.append(insert).append(content.substr(to));
      index = std::make_unique<KeyIndex>(whole, *identity);
    } else {
      index->Shift(to, static_cast<std::ptrdiff_t>(insert.size()) - static_cast<std::ptrdiff_t>(to - from));
      index->identity = *identity;
    }
  };

  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd file(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid()) {
      if (errno != ENOENT) throw cannot_write;
      index.reset();  // what it knew was of a file that is gone
      replace_file("", 0, 0, "[" + section + "]" + std::string(kLineEnd) + key_line, nullptr);
      return;
    }
    if (!LockFile(file.get(), LOCK_EX)) throw cannot_write;
    struct stat status {};
    struct stat at_path {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw cannot_write;
    // Another writer may have renamed a new file over this one while we waited for
    // the lock; then start again on the file the path names now.
    if (::stat(path_.c_str(), &at_path) != 0 || at_path.st_dev != status.st_dev ||
        at_path.st_ino != status.st_ino) {
      continue;
    }
    // A file that nobody may write is read-only, for a privileged process as well.
    if ((status.st_mode & 0222) == 0) throw cannot_write;

    // The remembered key positions are trusted only for the very file state they
    // were made from; a rewrite needs the bytes anyway and re-reads them, so only an
    // append ever relies on the memory alone.
    std::optional<std::string> content;
    const FileIdentity identity = FileIdentity::Of(status);
    const auto read_content = [&] {
      content = ReadAll(file.get());
      if (!content) throw cannot_write;
      if (index == nullptr || !(index->identity == identity) || index->size != content->size()) {
        index = std::make_unique<KeyIndex>(*content, identity);
      }
    };
    if (index == nullptr || !(index->identity == identity)) read_content();

    const std::string folded_section = FoldCaseCp1252(TrimBlanks(section));
    const std::string folded_key = FoldCaseCp1252(TrimBlanks(key));
    KeyIndex::Section* place = nullptr;
    std::size_t key_line_at = kNoKeyLine;
    const auto locate = [&] {
      const auto section_it = index->sections.find(folded_section);
      place = section_it == index->sections.end() ? nullptr : &section_it->second;
      key_line_at = kNoKeyLine;
      if (place == nullptr) return;
      const auto key_it = place->key_lines.find(folded_key);
      if (key_it != place->key_lines.end()) key_line_at = key_it->second;
    };
    locate();
    // A new key at the end of the file's last section, or a new section: append.
    const auto appends = [&] {
      return key_line_at == kNoKeyLine && (place == nullptr || place->insert_at == index->size);
    };
    if (!appends() && !content) {
      read_content();
      locate();
      // The bytes are fresh; the positions were remembered. Should the file have
      // changed unseen (the window described at FileIdentity), the positions no
      // longer fall on the right lines: then learn them from the bytes.
      if (!PositionsHold(*content, key_line_at, place, folded_key)) {
        index = std::make_unique<KeyIndex>(*content, identity);
        locate();
      }
    }

    if (appends()) {
      std::string tail = index->ends_with_line_end ? "" : std::string(kLineEnd);
      if (place == nullptr) tail += "[" + section + "]" + std::string(kLineEnd);
      tail += key_line;
      const off_t offset = static_cast<off_t>(index->size);
      const bool written = WriteAll(file.get(), tail, offset) &&
                           (durability_ == Durability::kNone || ::fdatasync(file.get()) == 0);
      const std::optional<FileIdentity> now = IdentityOf(file.get());
      if (!written || !now) {
        // Take back what part of the line got written (a full disk), so the file
        // does not end in half a key line.
        if (::ftruncate(file.get(), offset) != 0) {
          // The file keeps the partial line; its state is unknown from here on.
        }
        index.reset();
        throw cannot_write;
      }
      if (place == nullptr) place = &index->sections[folded_section];
      place->key_lines.try_emplace(folded_key, index->size + tail.size() - key_line.size());
      index->size += tail.size();
      place->insert_at = index->size;
      index->ends_with_line_end = true;
      index->identity = *now;
      return;
    }

    if (key_line_at != kNoKeyLine) {
      // Keep everything up to the "=" of the key's first line, and the line end.
      LineReader reader(std::string_view(*content).substr(key_line_at));
      Line line;
      reader.Next(line);
      replace_file(*content, key_line_at + line.value_from, key_line_at + line.text_end, value, &status);
    } else {
      const std::size_t at = place->insert_at;
      replace_file(*content, at, at, key_line, &status);
      if (index) index->sections[folded_section].key_lines.try_emplace(folded_key, at);
    }
    return;
  }
  throw cannot_write;
}

}  // namespace base
