// entry_parts.cpp -- the .C entry point of the per-part scan: reads the scalar
// arguments, lays views over the host's flat arrays without copying them, and runs it.
#include "exact_fp.h"

#include "interface.h"
#include "storage.h"
#include "scan.h"

// .C hands over every argument as a pointer into an R vector and takes no return value, so results
// reach the host only through the output arrays, which the caller must have sized beforehand. The
// counts are dereferenced here and determine how the flat arrays are divided.
void R_pmscan_parts(int *n_ind,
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
                    double *tol) {
    (void)pheno;  // the continuous part reads its subset only
    double ***Genoprob, **Covar, **CovarCont;
    // The three views must exist before the scan, which receives them in place of the flat arrays.
    // covar has a row for each of the n_ind individuals, covar_cont only for the n_cont of the
    // continuous part, so swapping the counts would misplace the columns.
    reorg_genoprob(*n_ind, *n_pos, *n_gen, genoprob, &Genoprob);
    reorg_errlod(*n_ind, *n_covar, covar, &Covar);
    reorg_errlod(*n_cont, *n_covar, covar_cont, &CovarCont);
    pmscan_parts(*n_ind, *n_cont, *n_pos, *n_gen, Genoprob, Covar, CovarCont, *n_covar,
                 pheno_cont, mass_flag, start, loglik_bin, loglik_cont, status_bin,
                 status_cont, iter_bin, iter_cont, fall_bin, fall_cont, edge_bin,
                 rise_bin, rise_prev_bin, rise_cont, rise_prev_cont, par_bin, *maxit,
                 *tol);
}
