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

// Right-hand side X'y over the data expanded by genotype, one term per individual in
// ascending j.
void assemble_xty(int n_cont,
                  int n_gen,
                  const double *const *CovarCont,
                  int n_covar,
                  const double *pheno_cont,
                  const double *const *wts_cont,
                  double *xty) {
    for (int r = 0; r < n_gen + n_covar; r++) xty[r] = 0.0;
    for (int i = 0; i < n_cont; i++) {
        for (int g = 0; g < n_gen; g++) xty[g] += wts_cont[g][i] * pheno_cont[i];
        for (int k = 0; k < n_covar; k++)
            xty[n_gen + k] += CovarCont[k][i] * pheno_cont[i];
    }
}

// X'X, column-major with leading dimension n_par: cleared, then its upper triangle
// assembled one term per individual in ascending j. Products of two distinct genotype
// indicators are always zero.
void assemble_xtx(int n_cont,
                  int n_gen,
                  const double *const *CovarCont,
                  int n_covar,
                  const double *const *wts_cont,
                  double *xtx) {
    const std::ptrdiff_t ld = n_gen + n_covar;
    const std::size_t n_sq = static_cast<std::size_t>(ld) * static_cast<std::size_t>(ld);
    for (std::size_t e = 0; e < n_sq; e++) xtx[e] = 0.0;
    for (int i = 0; i < n_cont; i++) {
        for (int g = 0; g < n_gen; g++) xtx[g + g * ld] += wts_cont[g][i];
        for (int k = 0; k < n_covar; k++) {
            const std::ptrdiff_t col = (n_gen + k) * ld;
            for (int l = k; l < n_covar; l++)
                xtx[(n_gen + k) + (n_gen + l) * ld] += CovarCont[k][i] * CovarCont[l][i];
            for (int g = 0; g < n_gen; g++)
                xtx[g + col] += CovarCont[k][i] * wts_cont[g][i];
        }
    }
}

// ML residual sd from the short-cut RSS = y'y - b'X'y: one pass over the data; not
// clamped at zero.
double residual_sd(int n_cont,
                   int n_par,
                   const double *pheno_cont,
                   const double *xty,
                   const double *coef) {
    double rss = 0.0;
    for (int i = 0; i < n_cont; i++) rss += pheno_cont[i] * pheno_cont[i];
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
    assemble_xty(n_cont, n_gen, CovarCont, n_covar, pheno_cont, wts_cont, xty);
    assemble_xtx(n_cont, n_gen, CovarCont, n_covar, wts_cont, xtx);

    double rcond;
    int info;
    F77_CALL(dpoco)(xtx, &n_par, &n_par, &rcond, cont_par, &info);
    if (info != 0 || std::fabs(rcond) < 1e-12) {
        *sing_flag = 1;  // cont_par[n_par] keeps its value
        return;
    }

    for (int r = 0; r < n_par; r++) cont_par[r] = xty[r];
    F77_CALL(dposl)(xtx, &n_par, &n_par, cont_par);
    cont_par[n_par] = residual_sd(n_cont, n_par, pheno_cont, xty, cont_par);
}
