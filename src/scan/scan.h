// scan.h -- per-position EM fit of the point-mass mixture: the scan driver, the per-part
// scan, the mixture terms and the two M-steps, the refits and the fits over designs.
// Called from the entry points in interface/ and from the native tests.
#ifndef SORVEX_SCAN_H
#define SORVEX_SCAN_H

#include <cmath>

#include <R_ext/Visibility.h>

extern "C" {

// Scans positions 0 .. n_pos-1. At each, fits the mixture by EM from `start` and writes
// loglik[pos] (log10 likelihood, or NA after a singular matrix or no convergence within
// maxit) and elements 0 and 1 of the binary and continuous coefficient vectors.
// Genoprob[g][pos][i]: genotype probabilities; Covar[k][i] and CovarCont[k][j]: column
// views over all individuals and over the continuous subset (mass_flag 0, ascending i).
// Failures raise R warnings; verbose > 1 prints a trace line per position.
attribute_visible void pmscan_covar(int n_ind,
                                    int n_cont,
                                    int n_pos,
                                    int n_gen,
                                    double ***Genoprob,
                                    double **Covar,
                                    double **CovarCont,
                                    int n_covar,
                                    double *pheno,
                                    double *pheno_cont,
                                    int *mass_flag,
                                    double *start,
                                    double *loglik,
                                    double *bin_coef0,
                                    double *bin_coef1,
                                    double *cont_coef0,
                                    double *cont_coef1,
                                    int maxit,
                                    double tol,
                                    int verbose);

// The scan of pmscan_covar with the same five outputs, bit for bit, that raises no
// warning and prints nothing but records how each position ended: outcome[pos] 0
// converged (last rise below tol, not negative), 1 fell (stopped on llik_new < llik,
// loglik holding the lower value), 2 first fit singular, 3 Jacobian singular, 4 X'X
// singular, 5 not converged (maxit reached, maxit <= 0, NaN likelihoods);
// iterations[pos] the EM iterations run, the one that ended the fit included;
// fall[pos] llik - llik_new for outcome 1, else 0; edge[pos] the largest |bin_par[g]|
// over the genotype terms at the end of the position (the start's after a singular
// first fit); rise[pos] llik_new - llik of the last iteration for outcomes 0 and 1, else
// NA, and rise_prev[pos] that of the iteration before it (NA when there was none), from
// which the caller can tell how much a slow fit may have left to rise;
// par[pos * (2 n_par + 1) + k] the coefficients of a converged position, bin_par then
// cont_par (NA for any other outcome).
attribute_hidden void pmscan_fits(int n_ind,
                                  int n_cont,
                                  int n_pos,
                                  int n_gen,
                                  double ***Genoprob,
                                  double **Covar,
                                  double **CovarCont,
                                  int n_covar,
                                  double *pheno,
                                  double *pheno_cont,
                                  int *mass_flag,
                                  double *start,
                                  double *loglik,
                                  double *bin_coef0,
                                  double *bin_coef1,
                                  double *cont_coef0,
                                  double *cont_coef1,
                                  int *outcome,
                                  int *iterations,
                                  double *fall,
                                  double *edge,
                                  double *rise,
                                  double *rise_prev,
                                  double *par,
                                  int maxit,
                                  double tol);

// Fits each part of the mixture alone at positions 0 .. n_pos-1, by EM from `start`
// (binary) and from a first fit weighted by the priors (continuous): the logistic model
// of mass_flag over all n_ind individuals, and the normal model of pheno_cont over the
// n_cont individuals with mass_flag 0 (ascending i; n_cont must be their number).
// Views as for pmscan_covar. Writes loglik_bin[pos] and loglik_cont[pos] (log10
// likelihoods, NA unless the fit stopped on a rise below tol) and, per part, the codes
// of pmscan_fits in status_bin[pos], status_cont[pos] (0 converged, 1 fell, 2 first
// continuous fit singular, 3 Jacobian singular, 4 X'X singular, 5 not converged), the
// EM iterations run in iter_bin, iter_cont, the size of a fall (else 0) in fall_bin,
// fall_cont, and in edge_bin the largest |coefficient| over the binary part's genotype
// terms at the end of its fit, each part's last two rises in rise_*, rise_prev_* as
// pmscan_fits records them, and in par_bin[pos * n_par + k] the binary part's
// coefficients where it converged (else NA). Raises no warning and prints nothing.
attribute_hidden void pmscan_parts(int n_ind,
                                   int n_cont,
                                   int n_pos,
                                   int n_gen,
                                   double ***Genoprob,
                                   double **Covar,
                                   double **CovarCont,
                                   int n_covar,
                                   double *pheno_cont,
                                   int *mass_flag,
                                   double *start,
                                   double *loglik_bin,
                                   double *loglik_cont,
                                   int *status_bin,
                                   int *status_cont,
                                   int *iter_bin,
                                   int *iter_cont,
                                   double *fall_bin,
                                   double *fall_cont,
                                   double *edge_bin,
                                   double *rise_bin,
                                   double *rise_prev_bin,
                                   double *rise_cont,
                                   double *rise_prev_cont,
                                   double *par_bin,
                                   int maxit,
                                   double tol);

// Weighted least squares of the continuous part over the data expanded by genotype:
// one intercept per genotype, one slope per covariate, and the ML residual sd.
// CovarCont[k][j] (column view), pheno_cont[j], wts_cont[g][j] (row-pointer matrix).
// On success *sing_flag = 0, cont_par[0 .. n_par-1] = coefficients, cont_par[n_par] = sd.
// On a singular X'X (dpoco info != 0 or |rcond| < 1e-12) *sing_flag = 1, cont_par[0 ..
// n_par-1] hold dpoco's work vector and cont_par[n_par] is left as it was.
// xtx (n_par*n_par) and xty (n_par) are scratch. n_par = n_gen + n_covar.
attribute_visible void mstep_cont(int n_cont,
                                  int n_gen,
                                  double **CovarCont,
                                  int n_covar,
                                  double *pheno_cont,
                                  double **wts_cont,
                                  double *cont_par,
                                  double *xtx,
                                  double *xty,
                                  int *sing_flag);

// Scratch of the mixture terms, allocated once per scan by the driver.
struct MixScratch {
    const double **rows;  // [n_gen]: Genoprob[g][pos], the probabilities of one position
    double *covar_prod;   // [n_covar]: covariate products of the individual at hand
    int *mass_ind;        // [n_ind]: the individuals at the point mass, ascending
    int *cont_ind;        // [n_ind]: the continuous individuals, ascending
    double *totals;       // [n_ind]: S(i) of each individual, for the likelihood's sum
};

// Posterior genotype weights at position pos: wts[g][i] = T(i,g) / sum over g of T(i,g),
// where T is the mixture term at binary coefficients b and continuous cont_par. scratch
// is the driver's, overwritten here.
attribute_hidden void estep_weights(int n_ind,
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
                                    const MixScratch *scratch);

// Copies the weights of the individuals with mass_flag 0, in ascending i, from the
// rows src[g] (n_ind each) into columns 0 .. n_cont-1 of wts_cont; never past n_cont-1.
attribute_hidden void copy_cont_weights(int n_ind,
                                        int n_gen,
                                        int n_cont,
                                        const int *mass_flag,
                                        const double *const *src,
                                        double *const *wts_cont);

// log10 likelihood of the mixture at position pos: sum over i of log10 sum over g of
// T(i,g). Writes nothing but its scratch.
attribute_hidden double mixture_loglik(int n_ind,
                                       int n_gen,
                                       int n_covar,
                                       const double *const *const *Genoprob,
                                       int pos,
                                       const double *const *Covar,
                                       const double *pheno,
                                       const int *mass_flag,
                                       const double *b,
                                       const double *cont_par,
                                       const MixScratch *scratch);

// Scratch of the binary-part Newton step, allocated once per scan by the driver.
struct BinScratch {
    double **gen_score;  // [i][g]: w * (y - p)
    double **gen_info;   // [i][g]: w * p * (1 - p)
    double *ind_score;   // [i]: sum over g of gen_score
    double *ind_info;    // [i]: sum over g of gen_info
    double *score;       // [n_par]: score, then the Newton step
    double *jac;         // n_par x n_par, column-major: information matrix
    double **Jac;        // column view of jac: Jac[c][r]
    double *work;        // [n_par]: dpoco work vector
    double *covar_prod;  // [n_covar]: covariate products of the individual at hand
};

// One full Newton step of the weighted logistic fit of mass_flag on one intercept per
// genotype and one slope per covariate, weights wts[g][i]. Returns 0 and writes
// bin_par_new = bin_par + step, or returns 1 (nothing written) when the information
// matrix is singular (dpoco info != 0 or |rcond| < 1e-12).
attribute_hidden int mstep_bin(int n_ind,
                               int n_gen,
                               int n_covar,
                               const double *const *Covar,
                               const int *mass_flag,
                               const double *const *wts,
                               const double *bin_par,
                               const BinScratch *scratch,
                               double *bin_par_new);

// --- Safeguarded refits of single positions (refit.cpp) ---

// Fits the mixture (part 0: joint; 1: the logistic part alone over all individuals;
// 2: the normal part alone over the n_cont individuals with mass_flag 0) at the
// positions fit_pos[0 .. n_fit-1] (0-based, below n_pos) by EM, then Newton-Raphson on
// the observed-data log-likelihood, classes that run off to probability 0 or 1 of the
// point mass fixed there. start and par hold one column of 2 (n_gen + n_covar) + 1 per
// fit: binary terms, binary slopes, continuous terms, continuous slopes, sd (a start
// with NA sd has the continuous part fitted to the priors). Writes loglik[f] (log10, NA
// when failed), par (-Inf/Inf at a limit, NA where absent or not fitted),
// limit[f * n_gen + g] (-1, 0, 1), status[f] (0 converged, 1 failed, 2 not converged),
// iterations[f] and covar_sep[f]. Views as for pmscan_covar. Raises no warning, prints
// nothing.
attribute_hidden void pmscan_refit(int n_ind,
                                   int n_cont,
                                   int n_pos,
                                   int n_gen,
                                   double ***Genoprob,
                                   double **Covar,
                                   double **CovarCont,
                                   int n_covar,
                                   double *pheno,
                                   double *pheno_cont,
                                   int *mass_flag,
                                   int n_fit,
                                   const int *fit_pos,
                                   int part,
                                   const double *start,
                                   double *loglik,
                                   double *par,
                                   int *limit,
                                   int *status,
                                   int *iterations,
                                   int *covar_sep,
                                   int maxit,
                                   double tol);

// --- Fits over class-to-column designs (design.cpp) ---

// Scratch of the design M-steps, allocated once per call by allocate_design_scratch().
struct DesignScratch {
    double *mat;            // [n_par x n_par]: the system, column-major, upper triangle
    double *vec;            // [n_par]: right-hand side, then the solution
    double *grad;           // [n_par]: the logistic score
    double *work;           // [n_par]: dpoco work vector
    int *cols;              // [n_par]: free design columns
    int *kcols;             // [n_par]: free slopes
    double *row_s, *row_v;  // [max(n_rows, n_class)]: per-row sums over classes
    double *cls;            // [n_class * (n_covar + 2)]: per-class sums over rows
};

// Scratch for steps over n_rows rows, n_class classes and systems of up to n_par
// coefficients, from R_alloc.
attribute_hidden void allocate_design_scratch(
    int n_rows, int n_class, int n_covar, int n_par, DesignScratch *s);

// The Newton direction of the weighted logistic fit of mass[r] over the data expanded by
// class: class c's predictor is design[c, ] a (design column-major, n_class x m) plus
// z[k][r] b[k], weight w[c][r], current probabilities p[c][r]. free_par (m + n_covar:
// columns, then slopes) marks the coefficients fitted; dir gets the direction over all
// m + n_covar (0 where not free) and *dec the decrement score' dir. Returns 1 (dir 0)
// when the information is singular (dpoco info != 0 or |rcond| < 1e-12), else 0.
attribute_hidden int design_bin_step(int n,
                                     int n_class,
                                     int n_covar,
                                     const double *const *z,
                                     const int *mass,
                                     const double *const *w,
                                     const double *const *p,
                                     int m,
                                     const double *design,
                                     const int *free_par,
                                     DesignScratch *s,
                                     double *dir,
                                     double *dec);

// Weighted least squares of y[r] over the data expanded by class: mean design[c, ] mu
// plus z[k][r] g[k], weight w[c][r]. Writes the free coefficients of par (m + n_covar:
// columns, then slopes; the others keep their values, and are meant for columns no
// class with weight uses: they enter no sum but through zero weights) and the ML sd
// into par[m + n_covar] (0 for a fit exact up to rounding). Returns 1, par untouched,
// when X'WX is singular or the solution not finite, else 0.
attribute_hidden int design_cont_step(int n,
                                      int n_class,
                                      int n_covar,
                                      const double *const *z,
                                      const double *y,
                                      const double *const *w,
                                      int m,
                                      const double *design,
                                      const int *free_par,
                                      DesignScratch *s,
                                      double *par);

// Fits the mixture over designs at positions 0 .. n_pos-1: class c's logit is
// design_bin[c, ] a plus the covariates, its mean design_cont[c, ] mu plus the
// covariates (designs column-major, n_class rows, m_bin and m_cont columns). Part 0
// joint, 1 the logistic part alone over all individuals, 2 the normal part alone over
// the n_cont individuals with mass_flag 0. EM from `start` (m_bin + n_covar logistic
// coefficients; the normal part fitted to the priors), then Newton-Raphson on the
// observed-data log-likelihood, a fall never accepted. Writes per position loglik
// (log10, NA unless converged), outcome (codes of pmscan_fits; 1 "fell" never occurs),
// iterations, rise and rise_prev (log10, the last two iterations' rises of a converged
// fit, NA otherwise or where there was none) and par[pos * n_all + j], n_all = m_bin +
// m_cont + 2 n_covar + 1: logistic columns and slopes, normal columns and slopes, sd (NA
// for parts not fitted, columns no class with weight uses, and positions not
// converged). Views as for pmscan_covar. Raises no warning, prints nothing.
attribute_hidden void pmscan_design(int n_ind,
                                    int n_cont,
                                    int n_pos,
                                    int n_class,
                                    double ***Genoprob,
                                    double **Covar,
                                    double **CovarCont,
                                    int n_covar,
                                    double *pheno,
                                    double *pheno_cont,
                                    int *mass_flag,
                                    const double *start,
                                    int m_bin,
                                    const double *design_bin,
                                    int m_cont,
                                    const double *design_cont,
                                    int part,
                                    double *loglik,
                                    int *outcome,
                                    int *iterations,
                                    double *rise,
                                    double *rise_prev,
                                    double *par,
                                    int maxit,
                                    double tol);

}  // extern "C"

// The binary predictor of individual i under genotype g is b[g], then each covariate
// product Covar[k][i] * b[n_gen + k] added in ascending k. The products do not depend on
// g: covar_products() forms them once per individual into prod, and binary_predictor()
// adds them to b[g]. The mixture terms and the Newton step share both, so that they work
// from the same logit. Static: each source compiles its own copy under its own
// contraction setting (exact_fp.h in the library), and no other file's copy can stand in
// for it at link time.
static inline void covar_products(int i,
                                  int n_gen,
                                  int n_covar,
                                  const double *const *Covar,
                                  const double *b,
                                  double *prod) {
    for (int k = 0; k < n_covar; k++) prod[k] = Covar[k][i] * b[n_gen + k];
}

static inline double binary_predictor(int g,
                                      int n_covar,
                                      const double *prod,
                                      const double *b) {
    double eta = b[g];
    for (int k = 0; k < n_covar; k++) eta += prod[k];
    return eta;
}

// The largest |b[g]| over the genotype terms of binary coefficients b: how close the
// class nearest to probability 0 or 1 of the point mass has come to it. NaN as soon as
// one term is. The joint and the per-part scans report it alike.
static inline double genotype_edge(int n_gen, const double *b) {
    double edge = std::fabs(b[0]);
    for (int g = 1; g < n_gen; g++) {
        const double a = std::fabs(b[g]);
        if (a > edge || a != a) edge = a;
    }
    return edge;
}

#endif
