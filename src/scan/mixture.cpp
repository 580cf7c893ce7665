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

// The point-mass and the continuous individuals of this call, each group in ascending
// i, into scratch->mass_ind[0 .. *n_mass-1] and scratch->cont_ind[0 .. *n_cont-1]. The
// groups are visited one after the other, so that the flag is not a branch per
// individual; the lists are built again on every call, without a branch.
inline void split_by_flag(int n_ind,
                          const int *mass_flag,
                          const MixScratch *scratch,
                          int *n_mass,
                          int *n_cont) {
    int m = 0, c = 0;
    for (int i = 0; i < n_ind; i++) {
        const int f = mass_flag[i] != 0 ? 1 : 0;
        scratch->mass_ind[m] = i;
        scratch->cont_ind[c] = i;
        m += f;
        c += 1 - f;
    }
    *n_mass = m;
    *n_cont = c;
}

// S(i) = sum over g, ascending, of the mixture term T(i, g) = prior x probability of
// what was observed, for an individual at the point mass: T = (G e) / (e + 1). Each term
// is also stored in terms[g][i] when terms is given. The E-step and the likelihood share
// it, so that with the same coefficients they work from identical totals. rows[g] are
// the priors of the position, prod the scratch of the covariate products.
inline double mass_total(int i,
                         int n_gen,
                         int n_covar,
                         const double *const *rows,
                         const double *const *Covar,
                         const double *b,
                         double *prod,
                         double *const *terms) {
    covar_products(i, n_gen, n_covar, Covar, b, prod);
    double total = 0.0;
    for (int g = 0; g < n_gen; g++) {
        const double e = std::exp(binary_predictor(g, n_covar, prod, b));
        const double t = (rows[g][i] * e) / (e + 1.0);
        if (terms != nullptr) terms[g][i] = t;
        total += t;
    }
    return total;
}

// The same for a continuous individual: its mean adds the genotype mean to the
// covariate sum s, and T = (dens G) / (e + 1).
inline double cont_total(int i,
                         int n_gen,
                         int n_covar,
                         const double *const *rows,
                         const double *const *Covar,
                         const double *pheno,
                         const double *b,
                         const double *cont_par,
                         double *prod,
                         double *const *terms) {
    covar_products(i, n_gen, n_covar, Covar, b, prod);
    const double s = cont_covar_sum(i, n_gen, n_covar, Covar, cont_par);
    const double y = pheno[i], sd = cont_par[n_gen + n_covar];
    double total = 0.0;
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

// Weights of individual i from its terms in wts[g][i] and their total.
inline void normalise(int i, int n_gen, double total, double *const *wts) {
    for (int g = 0; g < n_gen; g++) wts[g][i] = wts[g][i] / total;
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
    int n_mass, n_cont;
    split_by_flag(n_ind, mass_flag, scratch, &n_mass, &n_cont);
    double *const prod = scratch->covar_prod;
    for (int m = 0; m < n_mass; m++) {
        const int i = scratch->mass_ind[m];
        normalise(i, n_gen, mass_total(i, n_gen, n_covar, rows, Covar, b, prod, wts),
                  wts);
    }
    for (int c = 0; c < n_cont; c++) {
        const int i = scratch->cont_ind[c];
        normalise(
            i, n_gen,
            cont_total(i, n_gen, n_covar, rows, Covar, pheno, b, cont_par, prod, wts),
            wts);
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
    int n_mass, n_cont;
    split_by_flag(n_ind, mass_flag, scratch, &n_mass, &n_cont);
    double *const prod = scratch->covar_prod, *const totals = scratch->totals;
    for (int m = 0; m < n_mass; m++) {
        const int i = scratch->mass_ind[m];
        totals[i] = mass_total(i, n_gen, n_covar, rows, Covar, b, prod, nullptr);
    }
    for (int c = 0; c < n_cont; c++) {
        const int i = scratch->cont_ind[c];
        totals[i] =
            cont_total(i, n_gen, n_covar, rows, Covar, pheno, b, cont_par, prod, nullptr);
    }
    // The plain running sum, in ascending i from 0, whatever order the totals came in.
    double result = 0.0;
    for (int i = 0; i < n_ind; i++) result += std::log10(totals[i]);
    return result;
}
