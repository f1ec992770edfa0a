/*
 * Turns single POSIX calls into operations that finish or report failure. ReadWholeFile opens a
 * path and drains it through ReadAll, which fills its buffer by calling ReadFully; UniqueFd closes
 * the descriptor on every way out, the throw included. Both IdentityOf overloads hand their stat
 * result to FileIdentity::Of, so a descriptor and a path give comparable values.
 */
#include "base/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave -1.
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

bool UniqueFd::Close() {
  // Forgets the number before closing, so a later Close or the destructor cannot close a
  // descriptor that has since reused it.
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

std::optional<std::size_t> ReadFully(int fd, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, buffer + have, size - have);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(got);
  }
  return have;
}

std::optional<std::string> ReadAll(int fd) {
  std::string content;
  struct stat status {};
  // The size is only a hint for the allocation; the loop below finds the real end.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    const std::optional<std::size_t> got = ReadFully(fd, buffer, sizeof buffer);
    if (!got) return std::nullopt;
    content.append(buffer, *got);
    // ReadFully stops short only at the end of the file. 300000 bytes take four full buffers and
    // 37856 more; exactly 65536 take a second pass that reads 0.
    if (*got < sizeof buffer) return content;
  }
}

std::string ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<std::string> bytes = fd.valid() ? ReadAll(fd.get()) : std::nullopt;
  if (!bytes) throw Error("cannot read " + path);
  return std::move(*bytes);
}

bool WriteAll(int fd, std::string_view bytes, std::optional<off_t> offset) {
  while (!bytes.empty()) {
    const ssize_t put = offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset)
                               : ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress on a non-empty rest would otherwise loop forever.
    if (put == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
    // Keeps step with the bytes removed: after 4 of 10 bytes at offset 100, the other 6 go to 104.
    if (offset) *offset += put;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the substr below would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileIdentity FileIdentity::Of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  // Widened before multiplying, so the product is computed in 64 bits.
  identity.modified_ns = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
  identity.changed_ns = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
  return identity;
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity::Of(status);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity::Of(status);
}

}  // namespace base
