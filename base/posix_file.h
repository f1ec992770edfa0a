#pragma once
// The POSIX file helpers every folder shares: a descriptor that closes itself, the
// read and write loops that retry interrupted calls and short counts, a whole file's
// bytes, the folder of a path, and a file's identity as the kernel reports it.
//
// Thread-safety: free functions, safe from any thread on descriptors the caller owns.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Owns one file descriptor (or none, -1) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release();
  // Closes now and reports whether the close succeeded (a late write error shows
  // here); closing nothing succeeds.
  bool Close();

 private:
  int fd_ = -1;
};

// Reads into `buffer` until it is full or the file ends; the count read, nothing on
// a read error (errno tells which).
std::optional<std::size_t> ReadFully(int fd, char* buffer, std::size_t size);
// The rest of the file from the current position; nothing on a read error.
std::optional<std::string> ReadAll(int fd);
// The whole file a path names; throws base::Error "cannot read <path>" when it cannot
// be opened or read.
std::string ReadWholeFile(const std::string& path);
// Writes every byte, at the current position (or the end, for O_APPEND), or at
// `offset` when given; false on a write error (errno tells which).
bool WriteAll(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

// Identity of a file's state as the kernel reports it (device, inode, size and the
// modification and status-change times, to the nanosecond). Equal identities mean
// the file has not been touched, except for a write that keeps the size and falls in
// the same time-stamp tick (the file system's clock is coarse, a few milliseconds).
// Renaming the file, or a new file renamed over its path, changes it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity Of(const struct stat& status);
  bool operator==(const FileIdentity&) const = default;
};
// Of an open file, or of the file a path names (following links); nothing when it
// cannot be examined.
std::optional<FileIdentity> IdentityOf(int fd);
std::optional<FileIdentity> IdentityOf(const std::string& path);

}  // namespace base
