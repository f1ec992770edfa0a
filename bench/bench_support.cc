#include "bench/bench_support.h"
