// exact_fp.h -- results are defined by the order of their operations: never fuse a*b + c.
// Every source file of the library includes this header first.
#ifndef SORVEX_EXACT_FP_H
#define SORVEX_EXACT_FP_H
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#endif
