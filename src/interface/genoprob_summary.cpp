// genoprob_summary.cpp -- the .Call entry that reads an array of genotype probabilities
// once for the checks before a scan: whether it holds a missing value, its extremes, the
// extremes of its sums over genotypes, and which genotypes anybody has. In R these take
// several passes and temporaries the size of the array.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "interface.h"

namespace {

// Summary of an array of n_row rows (individual x position) and n_gen columns
// (genotypes), column-major: out = (any missing, min, max, smallest row sum, largest row
// sum, then per genotype 1 if some value is above 0, else 0). Each row sum accumulates
// in long double from 0 over the genotypes in ascending order and is then rounded to
// double, as R's rowSums() forms it, so that both give the same sums. Stops at the first
// missing value: the caller rejects the array then.
void summarise(const double *x, std::ptrdiff_t n_row, std::ptrdiff_t n_gen, double *out) {
    double lo = R_PosInf, hi = R_NegInf, sum_lo = R_PosInf, sum_hi = R_NegInf;
    double *held = out + 5;
    for (std::ptrdiff_t g = 0; g < n_gen; g++) held[g] = 0.0;
    for (std::ptrdiff_t r = 0; r < n_row; r++) {
        long double sum = 0.0L;
        for (std::ptrdiff_t g = 0; g < n_gen; g++) {
            const double v = x[r + g * n_row];
            // std::isnan, not ISNAN: in C++ the latter is an out-of-line call per value,
            // which made this pass several times slower than reading the array
            if (std::isnan(v)) {
                out[0] = 1.0;
                for (std::ptrdiff_t k = 1; k < 5 + n_gen; k++) out[k] = NA_REAL;
                return;
            }
            if (v < lo) lo = v;
            if (v > hi) hi = v;
            if (v > 0.0) held[g] = 1.0;
            sum += v;
        }
        const double s = static_cast<double>(sum);
        if (s < sum_lo) sum_lo = s;
        if (s > sum_hi) sum_hi = s;
    }
    out[0] = 0.0;
    out[1] = lo;
    out[2] = hi;
    out[3] = sum_lo;
    out[4] = sum_hi;
}

}  // namespace

SEXP R_genoprob_summary(SEXP prob, SEXP n_gen) {
    if (!Rf_isReal(prob) || !Rf_isInteger(n_gen) || XLENGTH(n_gen) != 1)
        Rf_error("prob must be double and n_gen a single integer");
    const std::ptrdiff_t gen = INTEGER(n_gen)[0];
    const std::ptrdiff_t n = XLENGTH(prob);
    if (gen < 1 || n % gen != 0) Rf_error("the length of prob is no multiple of n_gen");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5 + gen));
    double *o = REAL(out);
    summarise(REAL(prob), n / gen, gen, o);
    UNPROTECT(1);
    return out;
}
