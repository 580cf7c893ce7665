// observed_fit.h -- what the two fits on the observed-data likelihood share: the refits
// of single positions (refit.cpp) and the fits over class-to-column designs
// (design.cpp). Static, for the reason scan.h gives: each source compiles its own copy
// under its own contraction setting. Include after exact_fp.h.
#ifndef SORVEX_OBSERVED_FIT_H
#define SORVEX_OBSERVED_FIT_H

#include <cmath>
#include <cstddef>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>

// |logit| of a class (or a genotype column) past which it is taken to run off to its
// limit: there its contribution differs from the limit's by less than e^-20 per
// individual.
static const double kLimitBound = 20.0;
// |slope| past which a covariate is taken to separate the point mass (an odds ratio of
// e^10 per unit of a standardised covariate is no estimate).
static const double kSlopeBound = 10.0;
// A full Newton step is stretched only where it rose by more than this share of the
// decrement: a quadratic rises by half of it, the exponential approach of a class to
// its limit by 1 - 1/e of it, and only there do longer steps keep rising.
static const double kStretchShare = 0.55;
static const double kLn10 = 2.302585092994045684017991454684364208;
static const double kLnSqrt2Pi = 0.918938533204672741780329736405617640;

enum FitPart { PART_JOINT = 0, PART_BIN = 1, PART_CONT = 2 };

// Transient storage of n elements (at least one, so that a count of 0 is no request of
// 0 bytes).
static inline double *fit_doubles(std::size_t n) {
    return reinterpret_cast<double *>(R_alloc(n > 0 ? n : 1, sizeof(double)));
}

static inline int *fit_ints(std::size_t n) {
    return reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
}

// plogis(x) and the logarithms of it and of its complement, from one exp: exact at
// +-Inf and with no overflow at either end.
static inline void logistic(double x, double *p, double *log_p, double *log_q) {
    if (x >= 0.0) {
        const double q = std::exp(-x), l = std::log1p(q);
        *p = 1.0 / (1.0 + q);
        *log_p = -l;
        *log_q = -x - l;
    } else {
        const double q = std::exp(x), l = std::log1p(q);
        *p = q / (1.0 + q);
        *log_p = x - l;
        *log_q = -l;
    }
}

// plogis(x) and its complement, from one exp, each without cancellation.
static inline void logistic_pair(double x, double *p, double *q) {
    if (x >= 0.0) {
        const double u = std::exp(-x), d = 1.0 + u;
        *p = 1.0 / d;
        *q = u / d;
    } else {
        const double u = std::exp(x), d = 1.0 + u;
        *p = u / d;
        *q = 1.0 / d;
    }
}

// Sums over the rows 0 .. n-1, ascending, from 0.
static inline double row_sum(const double *x, int n) {
    double s = 0.0;
    for (int r = 0; r < n; r++) s += x[r];
    return s;
}

static inline double row_dot(const double *x, const double *y, int n) {
    double s = 0.0;
    for (int r = 0; r < n; r++) s += x[r] * y[r];
    return s;
}

static inline double row_dot3(const double *x, const double *y, const double *z, int n) {
    double s = 0.0;
    for (int r = 0; r < n; r++) s += (x[r] * y[r]) * z[r];
    return s;
}

#endif
