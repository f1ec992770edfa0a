/*
 * Asks the kernel for the executable's path and keeps everything up to the last slash.
 */
#include "base/executable_folder.h"

#include <unistd.h>

namespace base {

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path without an error, so a full buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return "./";
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace base
