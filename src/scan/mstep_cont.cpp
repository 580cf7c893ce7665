// mstep_cont.cpp -- weighted least squares for the continuous part of the mixture.
// Called by the scan driver once per position set-up and once per EM iteration.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>

#include "scan.h"

namespace {

// X'X (column-major, leading dimension n_par, upper triangle), X'y and y'y over the data
// expanded by genotype, in one pass: X'X and X'y cleared, then every entry gets one term
// per individual in ascending j, from 0. Products of two distinct genotype indicators
// are always zero. Returns y'y.
double assemble_system(int n_cont,
                       int n_gen,
                       const double *const *CovarCont,
                       int n_covar,
                       const double *pheno_cont,
                       const double *const *wts_cont,
                       double *xtx,
                       double *xty) {
    const std::ptrdiff_t ld = n_gen + n_covar;
    const std::size_t n_sq = static_cast<std::size_t>(ld) * static_cast<std::size_t>(ld);
    for (std::size_t e = 0; e < n_sq; e++) xtx[e] = 0.0;
    for (std::ptrdiff_t r = 0; r < ld; r++) xty[r] = 0.0;
    double yty = 0.0;
    for (int j = 0; j < n_cont; j++) {
        const double y = pheno_cont[j];
        yty += y * y;
        for (int g = 0; g < n_gen; g++) {
            const double w = wts_cont[g][j];
            xty[g] += w * y;
            xtx[g + g * ld] += w;
        }
        for (int k = 0; k < n_covar; k++) {
            const double x = CovarCont[k][j];
            double *col = xtx + (n_gen + k) * ld;
            xty[n_gen + k] += x * y;
            for (int l = k; l < n_covar; l++)
                xtx[(n_gen + k) + (n_gen + l) * ld] += x * CovarCont[l][j];
            for (int g = 0; g < n_gen; g++) col[g] += x * wts_cont[g][j];
        }
    }
    return yty;
}

// ML residual sd from the short-cut RSS = y'y - b'X'y; not clamped at zero.
double residual_sd(
    int n_cont, int n_par, double yty, const double *xty, const double *coef) {
    double rss = yty;
    for (int j = 0; j < n_par; j++) rss -= xty[j] * coef[j];
    return std::sqrt(rss / static_cast<double>(n_cont));
}

}  // namespace

void mstep_cont(int n_cont,
                int n_gen,
                double **CovarCont,
                int n_covar,
                double *pheno_cont,
                double **wts_cont,
                double *cont_par,
                double *xtx,
                double *xty,
                int *sing_flag) {
    *sing_flag = 0;
    int n_par = n_gen + n_covar;
    const double yty = assemble_system(n_cont, n_gen, CovarCont, n_covar, pheno_cont,
                                       wts_cont, xtx, xty);

    double rcond;
    int info;
    F77_CALL(dpoco)(xtx, &n_par, &n_par, &rcond, cont_par, &info);
    if (info != 0 || std::fabs(rcond) < 1e-12) {
        *sing_flag = 1;  // cont_par[n_par] keeps its value
        return;
    }

    for (int r = 0; r < n_par; r++) cont_par[r] = xty[r];
    F77_CALL(dposl)(xtx, &n_par, &n_par, cont_par);
    cont_par[n_par] = residual_sd(n_cont, n_par, yty, xty, cont_par);
}
