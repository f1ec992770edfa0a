#pragma once

namespace base {

// The cores this process may run on: those of its CPU affinity mask, bounded by
// the CPU quota of its control group (cgroup v2 cpu.max) when one is set. At least 1.
// A server started under taskset or in a container with a CPU limit thus starts as
// many workers as it can keep busy, not one per core of the host.
unsigned UsableCores();

}  // namespace base
