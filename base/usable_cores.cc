/*
 * Takes the smaller of two limits, the affinity mask's core count and the cgroup quota, where a 0
 * from either means no figure.
 */
#include "base/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

namespace base {
namespace {

unsigned AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// "max 100000" means no quota; "200000 100000" means two cores' worth.
unsigned QuotaCores() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  try {
    // Rounded up: 150000 over 100000 gives 2, and 50000 gives 1 rather than the 0 that stands for
    // no quota.
    return static_cast<unsigned>(std::ceil(std::stod(quota) / period));
  } catch (...) {
    return 0;
  }
}

}  // namespace

unsigned UsableCores() {
  unsigned cores = AffinityCores();
  if (const unsigned quota = QuotaCores(); quota > 0) cores = cores == 0 ? quota : std::min(cores, quota);
  return std::max(1u, cores);
}

}  // namespace base
