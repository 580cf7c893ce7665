// entry_fits.cpp -- the .C entry point of the scan that records how each position
// ended: reads the scalar arguments, lays views over the host's flat arrays without
// copying them, and runs the scan with the silent recorder.
#include "exact_fp.h"

#include "interface.h"
#include "storage.h"
#include "scan.h"

void R_pmscan_fits(int *n_ind,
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
                   double *tol) {
    double ***Genoprob, **Covar, **CovarCont;
    reorg_genoprob(*n_ind, *n_pos, *n_gen, genoprob, &Genoprob);
    reorg_errlod(*n_ind, *n_covar, covar, &Covar);
    reorg_errlod(*n_cont, *n_covar, covar_cont, &CovarCont);
    pmscan_fits(*n_ind, *n_cont, *n_pos, *n_gen, Genoprob, Covar, CovarCont, *n_covar,
                pheno, pheno_cont, mass_flag, start, loglik, bin_coef0, bin_coef1,
                cont_coef0, cont_coef1, outcome, iterations, fall, edge, rise, rise_prev,
                par, *maxit, *tol);
}
