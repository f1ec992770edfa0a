#include <cmath>

#include "rebuild/journal_replay.h"

namespace rebuild {

// The bar's positions are part of what the operator sees, so they follow the
// established rule exactly: the quotient first, in extended precision (a 64-bit
// significand, which long double is on x86-64), times 100, then rounded to the
// nearest integer with halfway values going to the even neighbour. Double precision
// or exact arithmetic decide some halfway-looking cases differently (23 of 40 gives
// 58 here and 57 in double; 59 of 200 gives 29 here and 30 exactly).
int ProgressPosition(std::int64_t index, std::int64_t count) {
  if (count <= 0) return 0;
  const long double share = static_cast<long double>(index) / static_cast<long double>(count);
  // nearbyintl rounds in the current mode, which is to-nearest-even unless someone
  // changed it; the process never does.
  return static_cast<int>(std::nearbyintl(share * 100.0L));
}

}  // namespace rebuild
