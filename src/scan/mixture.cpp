// mixture.cpp -- the mixture term T(i, g) = prior x probability of what was observed for
// individual i under genotype g, and the E-step, weight compaction and log10 likelihood
// built on it. Called by the scan driver inside its EM loop.
#include "exact_fp.h"

#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>

#include "scan.h"

namespace {

// Covariate part of the continuous mean of individual i; it does not depend on the
// genotype, so it is formed once per individual, from zero, covariates ascending.
inline double cont_covar_sum(
    int i, int n_gen, int n_covar, const double *const *Covar, const double *cont_par) {
    double s = 0.0;
    for (int k = 0; k < n_covar; k++) s += Covar[k][i] * cont_par[n_gen + k];
    return s;
}

// S(i) = sum over g, ascending, of the mixture term T(i, g) = prior x probability of
// what was observed; each term is also stored in terms[g][i] when terms is given. The
// E-step and the likelihood share it, so that with the same coefficients they work from
// identical totals. rows[g] are the priors of the position, prod the scratch of the
// covariate products. At the point mass T = (G e) / (e + 1); elsewhere the continuous
// mean adds the genotype mean to the covariate sum s, and T = (dens G) / (e + 1).
inline double individual_total(int i,
                               int n_gen,
                               int n_covar,
                               const double *const *rows,
                               const double *const *Covar,
                               const double *pheno,
                               const int *mass_flag,
                               const double *b,
                               const double *cont_par,
                               double *prod,
                               double *const *terms) {
    covar_products(i, n_gen, n_covar, Covar, b, prod);
    double total = 0.0;
    if (mass_flag[i] != 0) {
        for (int g = 0; g < n_gen; g++) {
            const double e = std::exp(binary_predictor(g, n_covar, prod, b));
            const double t = (rows[g][i] * e) / (e + 1.0);
            if (terms != nullptr) terms[g][i] = t;
            total += t;
        }
        return total;
    }
    const double s = cont_covar_sum(i, n_gen, n_covar, Covar, cont_par);
    const double y = pheno[i], sd = cont_par[n_gen + n_covar];
    for (int g = 0; g < n_gen; g++) {
        const double e = std::exp(binary_predictor(g, n_covar, prod, b));
        const double dens = Rf_dnorm4(y, s + cont_par[g], sd, 0);
        const double t = (dens * rows[g][i]) / (e + 1.0);
        if (terms != nullptr) terms[g][i] = t;
        total += t;
    }
    return total;
}

// The probability rows of position pos, one per genotype, into the scratch.
inline const double *const *position_rows(int n_gen,
                                          const double *const *const *Genoprob,
                                          int pos,
                                          const MixScratch *scratch) {
    for (int g = 0; g < n_gen; g++) scratch->rows[g] = Genoprob[g][pos];
    return scratch->rows;
}

}  // namespace

void estep_weights(int n_ind,
                   int n_gen,
                   int n_covar,
                   const double *const *const *Genoprob,
                   int pos,
                   const double *const *Covar,
                   const double *pheno,
                   const int *mass_flag,
                   const double *b,
                   const double *cont_par,
                   double *const *wts,
                   const MixScratch *scratch) {
    if (n_gen <= 0) return;
    const double *const *rows = position_rows(n_gen, Genoprob, pos, scratch);
    for (int i = 0; i < n_ind; i++) {
        const double total =
            individual_total(i, n_gen, n_covar, rows, Covar, pheno, mass_flag, b,
                             cont_par, scratch->covar_prod, wts);
        for (int g = 0; g < n_gen; g++) wts[g][i] = wts[g][i] / total;
    }
}

void copy_cont_weights(int n_ind,
                       int n_gen,
                       int n_cont,
                       const int *mass_flag,
                       const double *const *src,
                       double *const *wts_cont) {
    int j = 0;
    for (int i = 0; i < n_ind && j < n_cont; i++) {
        if (mass_flag[i] != 0) continue;
        for (int g = 0; g < n_gen; g++) wts_cont[g][j] = src[g][i];
        j++;
    }
}

double mixture_loglik(int n_ind,
                      int n_gen,
                      int n_covar,
                      const double *const *const *Genoprob,
                      int pos,
                      const double *const *Covar,
                      const double *pheno,
                      const int *mass_flag,
                      const double *b,
                      const double *cont_par,
                      const MixScratch *scratch) {
    const double *const *rows = position_rows(n_gen, Genoprob, pos, scratch);
    double result = 0.0;
    for (int i = 0; i < n_ind; i++) {
        result +=
            std::log10(individual_total(i, n_gen, n_covar, rows, Covar, pheno, mass_flag,
                                        b, cont_par, scratch->covar_prod, nullptr));
    }
    return result;
}
