// mstep_bin.cpp -- one Newton-Raphson step of the binary part (weighted logistic
// regression of the point-mass flag). Called by the scan driver once per EM iteration.
#include "exact_fp.h"

#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>

#include "scan.h"

namespace {

// Per individual and genotype: the score term w (y - p) and the information term
// w p (1 - p), with their sums over genotypes.
void individual_terms(int n_ind,
                      int n_gen,
                      int n_covar,
                      const double *const *Covar,
                      const int *mass_flag,
                      const double *const *wts,
                      const double *bin_par,
                      const BinScratch *s) {
    for (int i = 0; i < n_ind; i++) {
        s->ind_score[i] = 0.0;
        s->ind_info[i] = 0.0;
        const double y = static_cast<double>(mass_flag[i]);
        for (int g = 0; g < n_gen; g++) {
            const double e =
                std::exp(binary_predictor(i, g, n_gen, n_covar, Covar, bin_par));
            const double p = e / (e + 1.0);
            const double w = wts[g][i];
            s->gen_score[i][g] = (y - p) * w;
            s->ind_score[i] += s->gen_score[i][g];
            s->gen_info[i][g] = (w * p) * (1.0 - p);
            s->ind_info[i] += s->gen_info[i][g];
        }
    }
}

// Score and information matrix to 0, both triangles.
void clear_system(int n_par, const BinScratch *s) {
    for (int c = 0; c < n_par; c++) {
        s->score[c] = 0.0;
        for (int r = 0; r < n_par; r++) s->Jac[c][r] = 0.0;
    }
}

// The genotype block of the score and the information matrix, one term per individual
// in ascending i. Genotype-by-genotype entries off the diagonal stay 0.
void assemble_genotypes(int n_ind, int n_gen, const BinScratch *s) {
    double *const *Jac = s->Jac;
    for (int g = 0; g < n_gen; g++) {
        for (int i = 0; i < n_ind; i++) {
            s->score[g] += s->gen_score[i][g];
            Jac[g][g] += s->gen_info[i][g];
        }
    }
}

// The covariate rows and columns of the score and the upper triangle of the information
// matrix, one term per individual in ascending i.
void assemble_covariates(
    int n_ind, int n_gen, int n_covar, const double *const *Covar, const BinScratch *s) {
    double *const *Jac = s->Jac;
    for (int k = 0; k < n_covar; k++) {
        const int ck = n_gen + k;
        for (int i = 0; i < n_ind; i++) {
            const double x = Covar[k][i];
            s->score[ck] += x * s->ind_score[i];
            for (int k2 = k; k2 < n_covar; k2++)
                Jac[n_gen + k2][ck] += (x * Covar[k2][i]) * s->ind_info[i];
            for (int g = 0; g < n_gen; g++) Jac[ck][g] += x * s->gen_info[i][g];
        }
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
    individual_terms(n_ind, n_gen, n_covar, Covar, mass_flag, wts, bin_par, scratch);
    assemble_genotypes(n_ind, n_gen, scratch);
    assemble_covariates(n_ind, n_gen, n_covar, Covar, scratch);

    double rcond;
    int info;
    F77_CALL(dpoco)(scratch->jac, &n_par, &n_par, &rcond, scratch->work, &info);
    if (info != 0 || std::fabs(rcond) < 1e-12)
        return 1;  // singular: bin_par_new untouched
    F77_CALL(dposl)(scratch->jac, &n_par, &n_par, scratch->score);
    for (int j = 0; j < n_par; j++) bin_par_new[j] = bin_par[j] + scratch->score[j];
    return 0;
}
