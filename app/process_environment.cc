/*
 * Prepares the process before the window exists. The display variables count only when non-empty,
 * while QT_QPA_PLATFORM counts as a choice even when empty.
 */
#include "app/process_environment.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace app {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool ChooseOffscreenWithoutDisplay() {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM") != nullptr) {
    return false;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // A failed query leaves the limit as it was.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace app
