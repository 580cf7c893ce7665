// mstep_bin.cpp -- one Newton-Raphson step of the binary part (weighted logistic
// regression of the point-mass flag). Called by the scan driver once per EM iteration.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>

#include "scan.h"

namespace {

// Score and information matrix to 0, both triangles.
void clear_system(int n_par, const BinScratch *s) {
    for (int c = 0; c < n_par; c++) {
        s->score[c] = 0.0;
        for (int r = 0; r < n_par; r++) s->Jac[c][r] = 0.0;
    }
}

// Individual i's covariate products into prod, its score terms w (y - p) into gs[g] and
// information terms w p (1 - p) into gi[g]; their sums over g, ascending from 0, into
// *ind_score and *ind_info.
inline void individual_terms(int i,
                             int n_gen,
                             int n_covar,
                             const double *const *Covar,
                             const int *mass_flag,
                             const double *const *wts,
                             const double *bin_par,
                             double *prod,
                             double *gs,
                             double *gi,
                             double *ind_score,
                             double *ind_info) {
    const double y = static_cast<double>(mass_flag[i]);
    covar_products(i, n_gen, n_covar, Covar, bin_par, prod);
    double sum_score = 0.0, sum_info = 0.0;
    for (int g = 0; g < n_gen; g++) {
        const double e = std::exp(binary_predictor(g, n_covar, prod, bin_par));
        const double p = e / (e + 1.0);
        const double w = wts[g][i];
        gs[g] = (y - p) * w;
        sum_score += gs[g];
        gi[g] = (w * p) * (1.0 - p);
        sum_info += gi[g];
    }
    *ind_score = sum_score;
    *ind_info = sum_info;
}

// Individual i's terms added to the score and the upper triangle of the information
// matrix (column-major, leading dimension n_par). Genotype-by-genotype entries off the
// diagonal stay 0.
inline void add_individual(int i,
                           int n_gen,
                           int n_covar,
                           const double *const *Covar,
                           const double *gs,
                           const double *gi,
                           double ind_score,
                           double ind_info,
                           double *score,
                           double *jac) {
    const std::ptrdiff_t ld = n_gen + n_covar;
    for (int g = 0; g < n_gen; g++) {
        score[g] += gs[g];
        jac[g + g * ld] += gi[g];
    }
    for (int k = 0; k < n_covar; k++) {
        const std::ptrdiff_t ck = n_gen + k;
        const double x = Covar[k][i];
        score[ck] += x * ind_score;
        for (int k2 = k; k2 < n_covar; k2++)
            jac[ck + (n_gen + k2) * ld] += (x * Covar[k2][i]) * ind_info;
        double *col = jac + ck * ld;
        for (int g = 0; g < n_gen; g++) col[g] += x * gi[g];
    }
}

// The score and the information matrix in one pass over the individuals: every entry
// receives one term per individual, in ascending i, from 0. Row 0 of gen_score and
// gen_info holds the genotype terms of the individual at hand; ind_score and ind_info
// are not needed, the sums of one individual being held in locals.
void assemble_system(int n_ind,
                     int n_gen,
                     int n_covar,
                     const double *const *Covar,
                     const int *mass_flag,
                     const double *const *wts,
                     const double *bin_par,
                     const BinScratch *s) {
    double *const gs = s->gen_score[0], *const gi = s->gen_info[0];
    for (int i = 0; i < n_ind; i++) {
        double ind_score, ind_info;
        individual_terms(i, n_gen, n_covar, Covar, mass_flag, wts, bin_par, s->covar_prod,
                         gs, gi, &ind_score, &ind_info);
        add_individual(i, n_gen, n_covar, Covar, gs, gi, ind_score, ind_info, s->score,
                       s->jac);
    }
}

}  // namespace

int mstep_bin(int n_ind,
              int n_gen,
              int n_covar,
              const double *const *Covar,
              const int *mass_flag,
              const double *const *wts,
              const double *bin_par,
              const BinScratch *scratch,
              double *bin_par_new) {
    int n_par = n_gen + n_covar;
    clear_system(n_par, scratch);
    assemble_system(n_ind, n_gen, n_covar, Covar, mass_flag, wts, bin_par, scratch);

    double rcond;
    int info;
    F77_CALL(dpoco)(scratch->jac, &n_par, &n_par, &rcond, scratch->work, &info);
    if (info != 0 || std::fabs(rcond) < 1e-12)
        return 1;  // singular: bin_par_new untouched
    F77_CALL(dposl)(scratch->jac, &n_par, &n_par, scratch->score);
    for (int j = 0; j < n_par; j++) bin_par_new[j] = bin_par[j] + scratch->score[j];
    return 0;
}
