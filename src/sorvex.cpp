// sorvex.cpp -- compile-time checks of what the whole library assumes about the target:
// 32-bit ints at the .C boundary and IEEE 754 doubles. It holds no code.
#include "exact_fp.h"

#include <climits>
#include <limits>

static_assert(sizeof(int) == 4 && INT_MAX == 2147483647, "counts are 32-bit signed ints");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "reals are 64-bit IEEE 754 doubles");
