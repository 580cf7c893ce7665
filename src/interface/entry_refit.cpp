// entry_refit.cpp -- the .C entry point of the refits of single positions: reads the
// scalar arguments, lays views over the host's flat arrays without copying them, and
// runs the fits.
#include "exact_fp.h"

#include "interface.h"
#include "storage.h"
#include "scan.h"

void R_pmscan_refit(int *n_ind,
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
                    double *tol) {
    double ***Genoprob, **Covar, **CovarCont;
    // Without covariates the covariate arrays are empty: the views then hold one
    // pointer that is never read through.
    reorg_genoprob(*n_ind, *n_pos, *n_gen, genoprob, &Genoprob);
    reorg_errlod(*n_ind, *n_covar, covar, &Covar);
    reorg_errlod(*n_cont, *n_covar, covar_cont, &CovarCont);
    pmscan_refit(*n_ind, *n_cont, *n_pos, *n_gen, Genoprob, Covar, CovarCont, *n_covar,
                 pheno, pheno_cont, mass_flag, *n_fit, fit_pos, *part, start, loglik, par,
                 limit, status, iterations, covar_sep, *maxit, *tol);
}
