// driver.cpp -- the position scan: scratch storage, per-position set-up, the EM loop,
// its five outcomes, warnings, trace and outputs. Called by the .C entry point.
#include "exact_fp.h"

#include <climits>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Utils.h>

#include "storage.h"
#include "scan.h"

namespace {

enum Outcome {
    CONVERGED,
    FIRST_FIT_SINGULAR,
    JACOBIAN_SINGULAR,
    XTX_SINGULAR,
    NOT_CONVERGED
};

// n_par x n_par doubles; past the int range of allocate_double, straight from R_alloc.
double *allocate_square(int n_par) {
    const std::size_t n =
        static_cast<std::size_t>(n_par) * static_cast<std::size_t>(n_par);
    if (n <= static_cast<std::size_t>(INT_MAX)) {
        double *m;
        allocate_double(static_cast<int>(n), &m);
        return m;
    }
    return reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
}

void report_failure(Outcome outcome) {
    if (outcome == JACOBIAN_SINGULAR) Rf_warning("Jacobian matrix is singular.\n");
    if (outcome == XTX_SINGULAR) Rf_warning("X'X matrix is singular.\n");
}

}  // namespace

void pmscan_covar(int n_ind,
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
                  int verbose) {
    const int n_par = n_gen + n_covar;
    const std::size_t n_par_sz = static_cast<std::size_t>(n_par);

    // All scratch, once per call: nothing is allocated per position or iteration.
    double **wts, **wts_cont, *bin_par_new, *bin_par, *cont_par;
    allocate_dmatrix(n_gen, n_ind, &wts);
    allocate_dmatrix(n_gen, n_cont, &wts_cont);
    allocate_double(n_par, &bin_par_new);
    allocate_double(n_par, &bin_par);
    allocate_double(n_par + 1, &cont_par);
    double *xtx =
        reinterpret_cast<double *>(R_alloc(n_par_sz * n_par_sz, sizeof(double)));
    double *xty = reinterpret_cast<double *>(R_alloc(n_par_sz, sizeof(double)));
    BinScratch bin;
    bin.jac = allocate_square(n_par);
    reorg_errlod(n_par, n_par, bin.jac, &bin.Jac);
    allocate_double(n_par, &bin.score);
    allocate_double(n_ind, &bin.ind_score);
    allocate_double(n_ind, &bin.ind_info);
    allocate_double(n_par, &bin.work);
    allocate_dmatrix(n_ind, n_gen, &bin.gen_score);
    allocate_dmatrix(n_ind, n_gen, &bin.gen_info);

    const double *const *const *gp = Genoprob;
    const double *const *covar = Covar;
    int sing_flag = 0;

    for (int pos = 0; pos < n_pos; pos++) {
        int converged = 0;
        Outcome outcome = NOT_CONVERGED;

        for (int g = 0; g < n_gen; g++)
            for (int i = 0; i < n_ind; i++) wts[g][i] = Genoprob[g][pos][i];
        // wts now holds the priors of this position, the source of the first compaction.
        copy_cont_weights(n_ind, n_gen, n_cont, mass_flag, wts, wts_cont);
        for (int k = 0; k < n_par; k++) bin_par[k] = start[k];

        mstep_cont(n_cont, n_gen, CovarCont, n_covar, pheno_cont, wts_cont, cont_par, xtx,
                   xty, &sing_flag);
        if (sing_flag == 1) {
            outcome = FIRST_FIT_SINGULAR;
        } else {
            double llik = mixture_loglik(n_ind, n_gen, n_covar, gp, pos, covar, pheno,
                                         mass_flag, bin_par, cont_par);
            for (int iter = 0; iter < maxit; iter++) {
                R_CheckUserInterrupt();
                estep_weights(n_ind, n_gen, n_covar, gp, pos, covar, pheno, mass_flag,
                              bin_par, cont_par, wts);
                copy_cont_weights(n_ind, n_gen, n_cont, mass_flag, wts, wts_cont);
                if (mstep_bin(n_ind, n_gen, n_covar, covar, mass_flag, wts, bin_par, &bin,
                              bin_par_new) != 0) {
                    outcome = JACOBIAN_SINGULAR;
                    break;
                }
                mstep_cont(n_cont, n_gen, CovarCont, n_covar, pheno_cont, wts_cont,
                           cont_par, xtx, xty, &sing_flag);
                if (sing_flag == 1) {
                    outcome = XTX_SINGULAR;
                    break;
                }
                const double llik_new =
                    mixture_loglik(n_ind, n_gen, n_covar, gp, pos, covar, pheno,
                                   mass_flag, bin_par_new, cont_par);
                for (int k = 0; k < n_par; k++) bin_par[k] = bin_par_new[k];
                // Signed and strict: a fall of the likelihood also ends the fit; NaN
                // never does.
                if (llik_new - llik < tol) {
                    loglik[pos] = llik_new;
                    converged = 1;
                    outcome = CONVERGED;
                    break;
                }
                llik = llik_new;
            }
        }

        if (converged == 0) {
            report_failure(outcome);
            loglik[pos] = R_NaReal;
            Rf_warning("Didn't converge or singular matrix. \n");
        }
        if (verbose > 1) {
            if (sing_flag == 1) Rprintf("    %3d NA", pos + 1);
            Rprintf("\n\n");
        }
        // Element 1 exists only when n_par >= 2.
        bin_coef0[pos] = bin_par[0];
        bin_coef1[pos] = n_par >= 2 ? bin_par[1] : R_NaReal;
        cont_coef0[pos] = cont_par[0];
        cont_coef1[pos] = n_par >= 2 ? cont_par[1] : R_NaReal;
    }
}
