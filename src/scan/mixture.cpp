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

// T(i, g) given the prior G, the binary coefficients b and, for a continuous individual,
// its covariate sum s. The logit starts from the genotype term (binary_predictor); the
// continuous mean adds the genotype mean last.
inline double mixture_term(int i,
                           int g,
                           int n_gen,
                           int n_covar,
                           double G,
                           const double *const *Covar,
                           const double *pheno,
                           const int *mass_flag,
                           const double *b,
                           const double *cont_par,
                           double s) {
    const double e = std::exp(binary_predictor(i, g, n_gen, n_covar, Covar, b));
    if (mass_flag[i] != 0) return (G * e) / (e + 1.0);
    const double mu = s + cont_par[g];
    const double dens = Rf_dnorm4(pheno[i], mu, cont_par[n_gen + n_covar], 0);
    return (dens * G) / (e + 1.0);
}

// S(i) = sum over g of T(i, g), g ascending; each term is also stored in terms[g][i]
// when terms is given. The E-step and the likelihood share it, so that with the same
// coefficients they work from identical totals.
inline double individual_total(int i,
                               int n_gen,
                               int n_covar,
                               const double *const *const *Genoprob,
                               int pos,
                               const double *const *Covar,
                               const double *pheno,
                               const int *mass_flag,
                               const double *b,
                               const double *cont_par,
                               double *const *terms) {
    const double s =
        mass_flag[i] != 0 ? 0.0 : cont_covar_sum(i, n_gen, n_covar, Covar, cont_par);
    double total = 0.0;
    for (int g = 0; g < n_gen; g++) {
        const double t = mixture_term(i, g, n_gen, n_covar, Genoprob[g][pos][i], Covar,
                                      pheno, mass_flag, b, cont_par, s);
        if (terms != nullptr) terms[g][i] = t;
        total += t;
    }
    return total;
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
                   double *const *wts) {
    for (int i = 0; i < n_ind; i++) {
        if (n_gen <= 0) continue;
        const double total = individual_total(i, n_gen, n_covar, Genoprob, pos, Covar,
                                              pheno, mass_flag, b, cont_par, wts);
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
                      const double *cont_par) {
    double result = 0.0;
    for (int i = 0; i < n_ind; i++) {
        result += std::log10(individual_total(i, n_gen, n_covar, Genoprob, pos, Covar,
                                              pheno, mass_flag, b, cont_par, nullptr));
    }
    return result;
}
