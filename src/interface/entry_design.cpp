// entry_design.cpp -- the .C entry point of the fits over class-to-column designs: reads
// the scalar arguments, lays views over the host's flat arrays without copying them,
// and runs the fits.
#include "exact_fp.h"

#include "interface.h"
#include "storage.h"
#include "scan.h"

void R_pmscan_design(int *n_ind,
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
                     double *tol) {
    double ***Genoprob, **Covar, **CovarCont;
    // Without covariates the covariate arrays are empty: the views then hold one
    // pointer that is never read through.
    reorg_genoprob(*n_ind, *n_pos, *n_gen, genoprob, &Genoprob);
    reorg_errlod(*n_ind, *n_covar, covar, &Covar);
    reorg_errlod(*n_cont, *n_covar, covar_cont, &CovarCont);
    pmscan_design(*n_ind, *n_cont, *n_pos, *n_gen, Genoprob, Covar, CovarCont, *n_covar,
                  pheno, pheno_cont, mass_flag, start, *m_bin, design_bin, *m_cont,
                  design_cont, *part, loglik, outcome, iterations, rise, rise_prev, par,
                  *maxit, *tol);
}
