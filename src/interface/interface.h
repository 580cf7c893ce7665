// interface.h -- the host entry points: the joint scan (with warnings, or recording each
// position's outcome) and the per-part scan, called from R
// through .C, and the genotype probabilities, through .Call. The allocators and views are
// in storage.h.
#ifndef SORVEX_INTERFACE_H
#define SORVEX_INTERFACE_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Visibility.h>

extern "C" {

// The .C entry point: twenty pointers to R vectors (counts, flat arrays, outputs);
// lays the views over the flat arrays and runs the scan. Outputs have n_pos elements.
attribute_visible void R_pmscan_covar(int *n_ind,
                                      int *n_cont,
                                      int *n_pos,
                                      int *n_gen,
                                      double *genoprob,
                                      double *covar,
                                      double *covar_cont,
                                      int *n_covar,
                                      double *pheno,
                                      double *pheno_cont,
                                      int *mass_flag,
                                      double *start,
                                      double *loglik,
                                      double *bin_coef0,
                                      double *bin_coef1,
                                      double *cont_coef0,
                                      double *cont_coef1,
                                      int *maxit,
                                      double *tol,
                                      int *verbose);

// The .C entry point of the scan that records how each position ended: twenty-six
// pointers, the first seventeen as for R_pmscan_covar, whose five outputs it writes bit
// for bit, then per position (n_pos each) outcome, iterations, fall, edge, rise and
// rise_prev, par (2 n_par + 1 per position), then maxit and tol. Outcome codes, shared by
// every scan entry: 0 converged, 1 fell (stopped on a fall of the likelihood; loglik
// holds the lower value), 2 first fit singular, 3 Jacobian singular, 4 X'X singular, 5
// not converged. iterations: EM iterations run, the one that ended the fit included;
// fall: the drop for code 1, else 0; edge: the largest |binary coefficient| over the
// genotype terms at the end of the position; rise: the last iteration's rise for codes 0
// and 1 (negative for 1), else NA; rise_prev: the rise of the iteration before it, NA
// when there was none. Raises no warning, prints nothing.
attribute_visible void R_pmscan_fits(int *n_ind,
                                     int *n_cont,
                                     int *n_pos,
                                     int *n_gen,
                                     double *genoprob,
                                     double *covar,
                                     double *covar_cont,
                                     int *n_covar,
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
                                     int *maxit,
                                     double *tol);

// The .C entry point of the per-part scan: twenty-eight pointers to R vectors, laid out
// as for R_pmscan_covar up to `start` (pheno, all individuals, is not read). Writes per
// position the log10 likelihoods of the logistic and of the normal part fitted alone
// (NA unless the fit stopped on a rise below tol), their outcome codes as for
// R_pmscan_fits (the continuous part's first fit is the one that can be singular), the
// iterations and falls of each part, the binary part's edge, each part's last two
// rises as for R_pmscan_fits, and par_bin, the binary part's coefficients where it
// converged (n_par per position, else NA).
// Raises no warning, prints nothing.
attribute_visible void R_pmscan_parts(int *n_ind,
                                      int *n_cont,
                                      int *n_pos,
                                      int *n_gen,
                                      double *genoprob,
                                      double *covar,
                                      double *covar_cont,
                                      int *n_covar,
                                      double *pheno,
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
                                      int *maxit,
                                      double *tol);

// The .Call entry of the genotype probabilities: geno (integer matrix n_ind x n_mar of
// codes, NA missing), marker_col (integer, 1-based column per position, 0 without
// data), rf (double, n_pos - 1), model (integer c(kind, n_gen, backcrosses, selfings),
// see genoprob.h), sets (integer matrix, a row per code and a column per state: 1 where
// the code stands for the state), error_prob (double). Returns a double array dim
// c(n_ind, n_pos, n_gen). A code beyond the rows of sets is an error.
attribute_visible SEXP R_calc_genoprob(
    SEXP geno, SEXP marker_col, SEXP rf, SEXP model, SEXP sets, SEXP error_prob);

// The .Call entry of the joint genotype probabilities of pairs of positions on one
// chromosome: the arguments of R_calc_genoprob, then pos1 and pos2 (integer, 1-based
// positions, one length: the pairs). Returns a double array dim c(n_ind, n_pair,
// n_gen^2), element [i, p, g1 + n_gen * g2 + 1] = P(state g1 at pos1[p], g2 at pos2[p]
// | all readings of individual i). Runs of pairs with one nearer position and farther
// ones going on away from it cost one walk along the chromosome; interrupts are
// checked after each run.
attribute_visible SEXP R_joint_genoprob(SEXP geno,
                                        SEXP marker_col,
                                        SEXP rf,
                                        SEXP model,
                                        SEXP sets,
                                        SEXP error_prob,
                                        SEXP pos1,
                                        SEXP pos2);

// The .Call entry of the joint probabilities of pairs of positions on two chromosomes:
// prob1, prob2 (double arrays n_ind x positions x classes), pos1, pos2 (integer, 1-based
// positions of each, one per pair). Returns dim c(n_ind, n_pair, n1 * n2), the product of
// the marginals, class g1 + n1 * g2. Interrupts are checked every 1024 pairs.
attribute_visible SEXP R_joint_product(SEXP prob1, SEXP pos1, SEXP prob2, SEXP pos2);

// The .Call entry of a cross model's frequencies: model as above, rf (double, each in
// [0, 0.5]). Returns list(prior, trans, joint): the state frequencies, and per rf the
// transition matrix (from the row state to the column state) and the two-position
// frequencies, n_gen x n_gen x length(rf).
attribute_visible SEXP R_cross_model(SEXP model, SEXP rf);

// The .Call entry of the checks before a scan: prob (double, genotypes in the last
// dimension, n_gen (integer) of them). Returns c(any missing, min, max, smallest sum
// over genotypes, largest sum, then per genotype whether some value is above 0), the
// sums as rowSums() forms them; only the first element when the array holds a missing
// value (the others NA).
attribute_visible SEXP R_genoprob_summary(SEXP prob, SEXP n_gen);

// --- Refits of single positions ---

// The .C entry point of the refits: twenty-three pointers, the first eleven as for
// R_pmscan_covar (n_covar may be 0), then n_fit, fit_pos (0-based positions), part
// (0 joint, 1 binary alone, 2 continuous alone), start (one column of
// 2 (n_gen + n_covar) + 1 per fit), the outputs loglik, par, limit (n_gen per fit),
// status (0 converged, 1 failed, 2 not converged), iterations and covar_sep, then maxit
// and tol. Raises no warning, prints nothing.
attribute_visible void R_pmscan_refit(int *n_ind,
                                      int *n_cont,
                                      int *n_pos,
                                      int *n_gen,
                                      double *genoprob,
                                      double *covar,
                                      double *covar_cont,
                                      int *n_covar,
                                      double *pheno,
                                      double *pheno_cont,
                                      int *mass_flag,
                                      int *n_fit,
                                      int *fit_pos,
                                      int *part,
                                      double *start,
                                      double *loglik,
                                      double *par,
                                      int *limit,
                                      int *status,
                                      int *iterations,
                                      int *covar_sep,
                                      int *maxit,
                                      double *tol);

// --- Fits over class-to-column designs ---

// The .C entry point of the design fits: twenty-five pointers, the first twelve as for
// R_pmscan_covar (start: m_bin + n_covar logistic coefficients), then m_bin,
// design_bin (n_gen x m_bin, column-major), m_cont, design_cont, part (0 joint, 1
// logistic alone, 2 normal alone), the outputs loglik, outcome, iterations, rise,
// rise_prev (n_pos each) and par (m_bin + m_cont + 2 n_covar + 1 per position), then
// maxit and tol. Outcome codes as for R_pmscan_fits. Raises no warning, prints nothing.
attribute_visible void R_pmscan_design(int *n_ind,
                                       int *n_cont,
                                       int *n_pos,
                                       int *n_gen,
                                       double *genoprob,
                                       double *covar,
                                       double *covar_cont,
                                       int *n_covar,
                                       double *pheno,
                                       double *pheno_cont,
                                       int *mass_flag,
                                       double *start,
                                       int *m_bin,
                                       double *design_bin,
                                       int *m_cont,
                                       double *design_cont,
                                       int *part,
                                       double *loglik,
                                       int *outcome,
                                       int *iterations,
                                       double *rise,
                                       double *rise_prev,
                                       double *par,
                                       int *maxit,
                                       double *tol);

}  // extern "C"

#endif
