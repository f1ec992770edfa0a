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
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/cp1252.h"
#include "base/error.h"
#include "base/ascii_text.h"
#include "base/integer_text.h"
#include "base/posix_file.h"

namespace base {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Calls `on_key` for every key line of the first section named `section`; stops
// when `on_key` returns false.
template <typename OnKey>
void ForEachKeyOfSection(std::string_view content, std::string_view section, OnKey on_key) {
  ProfileLineReader reader(content);
  ProfileLine line;
  bool inside = false;
  while (reader.Next(line)) {
    if (line.kind == ProfileLine::Kind::kSection) {
      if (inside) return;  // only the first section of that name counts
      inside = EqualsIgnoringCaseCp1252(line.name, TrimBlanks(section));
    } else if (inside && line.kind == ProfileLine::Kind::kKey) {
      if (!on_key(line)) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Files

// The whole file from its first byte, whatever the descriptor's position.
std::optional<std::string> ReadWhole(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return ReadAll(fd);
}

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
  return ReadWhole(file.get());
}

// A symbolic link is followed, so a rewrite replaces the file it names, not the link.
std::string ResolvedPath(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::atomic<unsigned> temp_file_counter{0};

// Where a write of `key` in `section` goes, found in one pass over the file.
struct WritePlace {
  bool section_found = false;
  std::optional<ProfileLine> key_line;  // the key's first line in the section
  std::size_t insert_at = 0;            // just after the section's last non-blank line
};

WritePlace FindWritePlace(std::string_view content, std::string_view section, std::string_view key) {
  WritePlace place;
  ProfileLineReader reader(content);
  ProfileLine line;
  bool inside = false;
  while (reader.Next(line)) {
    if (line.kind == ProfileLine::Kind::kSection) {
      if (inside) break;  // only the first section of that name counts
      inside = EqualsIgnoringCaseCp1252(line.name, TrimBlanks(section));
      if (!inside) continue;
      place.section_found = true;
    }
    if (!inside || line.kind == ProfileLine::Kind::kBlank) continue;
    place.insert_at = line.end;
    if (line.kind == ProfileLine::Kind::kKey && !place.key_line && EqualsIgnoringCaseCp1252(line.name, TrimBlanks(key))) {
      place.key_line = line;
    }
  }
  return place;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines

bool ProfileLineReader::Next(ProfileLine& line) {
  if (pos_ >= content_.size()) return false;
  line = ProfileLine{};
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
    line.kind = ProfileLine::Kind::kBlank;
  } else if (trimmed.front() == ';') {
    line.kind = ProfileLine::Kind::kComment;
  } else if (trimmed.front() == '[') {
    line.kind = ProfileLine::Kind::kSection;
    std::string_view name = trimmed.substr(1);
    name = name.substr(0, name.find(']'));
    line.name = TrimBlanks(name);
  } else if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
    line.kind = ProfileLine::Kind::kKey;
    line.name = TrimBlanks(text.substr(0, equals));
    line.value = TrimBlanks(text.substr(equals + 1));
  } else {
    line.kind = ProfileLine::Kind::kOther;
  }
  return true;
}

std::string_view LineEndBeforeAppending(std::string_view content) {
  if (content.empty() || content.back() == '\n') return "";
  return content.back() == '\r' ? "\n" : kLineEnd;
}

bool StorableInProfile(std::string_view section, std::string_view key, std::string_view value) {
  const auto has_line_break = [](std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
  };
  if (has_line_break(section) || has_line_break(key) || has_line_break(value)) return false;
  if (section.find(']') != std::string_view::npos) return false;
  if (key.find('=') != std::string_view::npos) return false;
  return TrimBlanks(key).empty() || (TrimBlanks(key).front() != '[' && TrimBlanks(key).front() != ';');
}

// ---------------------------------------------------------------------------
// Editing a locked file

LockedProfileFile::LockedProfileFile(const std::string& path, mode_t create_mode) : path_(path) {
  // Another writer may rename a new file over this one while we wait for the lock;
  // then start again on the file the path names now.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd file(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid() && errno == ENOENT) {
      file = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
      if (!file.valid() && errno == EEXIST) continue;
      // The new name lasts only once its folder is on disk.
      UniqueFd folder(::open(FolderOf(ResolvedPath(path_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (file.valid() && (!folder.valid() || ::fsync(folder.get()) != 0)) Fail();
    }
    if (!file.valid()) Fail();
    if (!LockFile(file.get(), LOCK_EX)) Fail();
    struct stat status {};
    struct stat at_path {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) Fail();
    if (::stat(path_.c_str(), &at_path) != 0 || at_path.st_dev != status.st_dev ||
        at_path.st_ino != status.st_ino) {
      continue;
    }
    if ((status.st_mode & 0222) == 0) Fail();
    fd_ = file.release();
    return;
  }
  Fail();
}

LockedProfileFile::LockedProfileFile(const std::string& path, ForReading) : path_(path) {
  UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) Fail();
  LockFile(file.get(), LOCK_SH);  // without locking (unsupported file system) reading still works
  fd_ = file.release();
}

LockedProfileFile::~LockedProfileFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LockedProfileFile::Fail() const { throw Error("Unable to write to " + path_); }

FileIdentity LockedProfileFile::State() const {
  const std::optional<FileIdentity> identity = IdentityOf(fd_);
  if (!identity) Fail();
  return *identity;
}

std::string LockedProfileFile::ReadAll() const {
  std::optional<std::string> content = ReadWhole(fd_);
  if (!content) Fail();
  return std::move(*content);
}

void LockedProfileFile::Append(std::uint64_t offset, std::string_view bytes, bool flush) {
  const auto at = static_cast<off_t>(offset);
  if (!WriteAll(fd_, bytes, at) || (flush && ::fdatasync(fd_) != 0)) {
    // Take back what part of the line got written (a full disk), so the file does
    // not end in half a line.
    if (::ftruncate(fd_, at) != 0) {
      // The file keeps the partial line; the next append ends it first.
    }
    Fail();
  }
}

void LockedProfileFile::Overwrite(std::uint64_t offset, std::string_view bytes) {
  if (!WriteAll(fd_, bytes, static_cast<off_t>(offset)) || ::fdatasync(fd_) != 0) Fail();
}

void LockedProfileFile::Rewrite(std::string_view content) {
  struct stat old_status {};
  if (::fstat(fd_, &old_status) != 0) Fail();
  const std::string target = ResolvedPath(path_);
  const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "." +
                           std::to_string(temp_file_counter.fetch_add(1));
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) Fail();
  if (::fchown(file.get(), old_status.st_uid, old_status.st_gid) != 0) {
    // Only a privileged process may give the file away; the permissions still hold.
  }
  const bool written = ::fchmod(file.get(), old_status.st_mode & 07777) == 0 &&
                       WriteAll(file.get(), content, 0) && ::fsync(file.get()) == 0 &&
                       ::rename(temp.c_str(), target.c_str()) == 0;
  if (!written) {
    ::unlink(temp.c_str());
    Fail();
  }
  UniqueFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) Fail();
}

void LockedProfileFile::RestrictToOwner() {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) Fail();
  if ((status.st_mode & 077) != 0 && ::fchmod(fd_, status.st_mode & 07700) != 0) Fail();
}

// ---------------------------------------------------------------------------
// Profile files

ProfileFile::ProfileFile(std::string path, Durability durability)
    : path_(std::move(path)), durability_(durability) {}

std::optional<std::string> ProfileFile::ReadString(const std::string& section, const std::string& key) const {
  const std::optional<std::string> content = ReadFileContent(path_);
  if (!content) return std::nullopt;
  std::optional<std::string> value;
  ForEachKeyOfSection(*content, section, [&](const ProfileLine& line) {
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
  ForEachKeyOfSection(*content, section, [&](const ProfileLine& line) {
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
  if (!StorableInProfile(section, key, value)) throw Error("Unable to write to " + path_);
  LockedProfileFile file(path_, 0666);
  const std::string content = file.ReadAll();
  const WritePlace place = FindWritePlace(content, section, key);
  const std::string key_line = key + "=" + value + std::string(kLineEnd);

  if (place.key_line) {
    // Keep everything up to the "=" of the key's first line, and the line end.
    const ProfileLine& line = *place.key_line;
    const std::size_t value_from = line.begin + content.substr(line.begin).find('=') + 1;
    std::string replaced = content.substr(0, value_from);
    replaced.append(value).append(content, line.text_end, std::string::npos);
    file.Rewrite(replaced);
    return;
  }
  if (!place.section_found || place.insert_at == content.size()) {
    // A new key at the end of the file's last section, or a new section: append,
    // first ending a last line that lacks its line end.
    std::string tail(LineEndBeforeAppending(content));
    if (!place.section_found) tail += "[" + section + "]" + std::string(kLineEnd);
    tail += key_line;
    file.Append(content.size(), tail, durability_ == Durability::kFlushEachWrite);
    return;
  }
  std::string inserted = content.substr(0, place.insert_at);
  inserted.append(key_line).append(content, place.insert_at, std::string::npos);
  file.Rewrite(inserted);
}

}  // namespace base
