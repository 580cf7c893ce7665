// driver.cpp -- the position scan: scratch storage, per-position set-up, the EM loop,
// its outcomes and outputs. One loop serves two reporters: the scan that raises R
// warnings and prints the trace, and the recorder that writes each position's outcome,
// iterations, fall, edge and last two rises instead. Called by the .C entry points.
#include "exact_fp.h"

#include <climits>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Utils.h>

#include "storage.h"
#include "scan.h"

namespace {

// How the fit of a position ended; the values are the recorder's codes. The EM loop
// itself ends in CONVERGED on any rise below tol: FELL is told apart at the end of the
// position, where the two last likelihoods are at hand.
enum Outcome {
    CONVERGED = 0,
    FELL = 1,
    FIRST_FIT_SINGULAR = 2,
    JACOBIAN_SINGULAR = 3,
    XTX_SINGULAR = 4,
    NOT_CONVERGED = 5
};

// What every position reads: the counts and the caller's views and vectors.
struct ScanInput {
    int n_ind, n_cont, n_gen, n_covar, n_par;
    const double *const *const *Genoprob;
    const double *const *Covar;
    double **CovarCont;
    const double *pheno;
    double *pheno_cont;
    const int *mass_flag;
    const double *start;
};

// The scratch of one scan; every position re-initialises what it reads.
struct Scratch {
    double **wts, **wts_cont;
    double *bin_par_new, *bin_par, *cont_par;
    double *xtx, *xty;
    BinScratch bin;
    MixScratch mix;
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

// All scratch, once per call and in this order: nothing is allocated per position or
// iteration. The buffers of the one-pass loops come last, after the table's.
void allocate_scratch(const ScanInput &in, Scratch *s) {
    const int n_par = in.n_par;
    const std::size_t n_par_sz = static_cast<std::size_t>(n_par);
    allocate_dmatrix(in.n_gen, in.n_ind, &s->wts);
    allocate_dmatrix(in.n_gen, in.n_cont, &s->wts_cont);
    allocate_double(n_par, &s->bin_par_new);
    allocate_double(n_par, &s->bin_par);
    allocate_double(n_par + 1, &s->cont_par);
    s->xtx = reinterpret_cast<double *>(R_alloc(n_par_sz * n_par_sz, sizeof(double)));
    s->xty = reinterpret_cast<double *>(R_alloc(n_par_sz, sizeof(double)));
    s->bin.jac = allocate_square(n_par);
    reorg_errlod(n_par, n_par, s->bin.jac, &s->bin.Jac);
    allocate_double(n_par, &s->bin.score);
    allocate_double(in.n_ind, &s->bin.ind_score);
    allocate_double(in.n_ind, &s->bin.ind_info);
    allocate_double(n_par, &s->bin.work);
    allocate_dmatrix(in.n_ind, in.n_gen, &s->bin.gen_score);
    allocate_dmatrix(in.n_ind, in.n_gen, &s->bin.gen_info);
    allocate_double(in.n_covar, &s->bin.covar_prod);
    s->mix.rows = reinterpret_cast<const double **>(
        R_alloc(static_cast<std::size_t>(in.n_gen), sizeof(double *)));
    allocate_double(in.n_covar, &s->mix.covar_prod);
    const std::size_t n_ind_sz = static_cast<std::size_t>(in.n_ind);
    s->mix.mass_ind = reinterpret_cast<int *>(R_alloc(n_ind_sz, sizeof(int)));
    s->mix.cont_ind = reinterpret_cast<int *>(R_alloc(n_ind_sz, sizeof(int)));
    allocate_double(in.n_ind, &s->mix.totals);
}

// The continuous part fitted to the current wts_cont, into cont_par.
void fit_continuous(const ScanInput &in, const Scratch &s, int *sing_flag) {
    mstep_cont(in.n_cont, in.n_gen, in.CovarCont, in.n_covar, in.pheno_cont, s.wts_cont,
               s.cont_par, s.xtx, s.xty, sing_flag);
}

// log10 likelihood of position pos at binary coefficients b and the current cont_par.
double loglik_at(const ScanInput &in, int pos, const Scratch &s, const double *b) {
    return mixture_loglik(in.n_ind, in.n_gen, in.n_covar, in.Genoprob, pos, in.Covar,
                          in.pheno, in.mass_flag, b, s.cont_par, &s.mix);
}

// Set-up of position pos: the prior as weights, their continuous subset, the binary part
// from `start` and the first continuous fit. Returns false when that fit is singular;
// otherwise true, with the starting log10 likelihood in *llik.
bool set_up_position(
    const ScanInput &in, int pos, const Scratch &s, int *sing_flag, double *llik) {
    for (int g = 0; g < in.n_gen; g++)
        for (int i = 0; i < in.n_ind; i++) s.wts[g][i] = in.Genoprob[g][pos][i];
    // wts now holds the priors of this position, the source of the first compaction.
    copy_cont_weights(in.n_ind, in.n_gen, in.n_cont, in.mass_flag, s.wts, s.wts_cont);
    for (int k = 0; k < in.n_par; k++) s.bin_par[k] = in.start[k];
    fit_continuous(in, s, sing_flag);
    if (*sing_flag == 1) return false;
    *llik = loglik_at(in, pos, s, s.bin_par);
    return true;
}

// One EM iteration after the likelihood *llik: E-step, both M-steps, the new likelihood
// and the convergence test. Returns the outcome that ends the position, or NOT_CONVERGED
// when the fit goes on (with *llik updated). On convergence *loglik_pos is written.
Outcome em_iteration(const ScanInput &in,
                     int pos,
                     double tol,
                     const Scratch &s,
                     int *sing_flag,
                     double *llik,
                     double *loglik_pos) {
    estep_weights(in.n_ind, in.n_gen, in.n_covar, in.Genoprob, pos, in.Covar, in.pheno,
                  in.mass_flag, s.bin_par, s.cont_par, s.wts, &s.mix);
    copy_cont_weights(in.n_ind, in.n_gen, in.n_cont, in.mass_flag, s.wts, s.wts_cont);
    if (mstep_bin(in.n_ind, in.n_gen, in.n_covar, in.Covar, in.mass_flag, s.wts,
                  s.bin_par, &s.bin, s.bin_par_new) != 0) {
        return JACOBIAN_SINGULAR;
    }
    fit_continuous(in, s, sing_flag);
    if (*sing_flag == 1) return XTX_SINGULAR;
    const double llik_new = loglik_at(in, pos, s, s.bin_par_new);
    for (int k = 0; k < in.n_par; k++) s.bin_par[k] = s.bin_par_new[k];
    // Signed and strict: a fall of the likelihood also ends the fit; NaN never does.
    if (llik_new - *llik < tol) {
        *loglik_pos = llik_new;
        return CONVERGED;
    }
    *llik = llik_new;
    return NOT_CONVERGED;
}

// Up to maxit EM iterations from the starting log10 likelihood *llik; the user may
// interrupt at the top of each. Leaves in *llik the likelihood before the last
// iteration's, in *n_iter the iterations run, the one that ended the fit included, and
// in *rise_prev the rise of the iteration before the last (NA when there was none).
Outcome iterate(const ScanInput &in,
                int pos,
                int maxit,
                double tol,
                const Scratch &s,
                int *sing_flag,
                double *llik,
                int *n_iter,
                double *rise_prev,
                double *loglik_pos) {
    Outcome outcome = NOT_CONVERGED;
    int iter = 0;
    *rise_prev = R_NaReal;
    for (; iter < maxit && outcome == NOT_CONVERGED; iter++) {
        R_CheckUserInterrupt();
        const double before = *llik;
        outcome = em_iteration(in, pos, tol, s, sing_flag, llik, loglik_pos);
        if (outcome == NOT_CONVERGED) *rise_prev = *llik - before;
    }
    *n_iter = iter;
    return outcome;
}

// A position that did not converge: the warning of its failure, if it has one, then NA,
// then the warning that every failure raises.
void report_failure(Outcome outcome, double *loglik_pos) {
    if (outcome == JACOBIAN_SINGULAR) Rf_warning("Jacobian matrix is singular.\n");
    if (outcome == XTX_SINGULAR) Rf_warning("X'X matrix is singular.\n");
    *loglik_pos = R_NaReal;
    Rf_warning("Didn't converge or singular matrix. \n");
}

// The trace line of a position; its NA mark follows a singular continuous fit.
void print_trace(int pos, int sing_flag) {
    if (sing_flag == 1) Rprintf("    %3d NA", pos + 1);
    Rprintf("\n\n");
}

// Elements 0 and 1 of both coefficient vectors; element 1 exists only when n_par >= 2.
void write_coefficients(int n_par,
                        const Scratch &s,
                        int pos,
                        double *bin_coef0,
                        double *bin_coef1,
                        double *cont_coef0,
                        double *cont_coef1) {
    bin_coef0[pos] = s.bin_par[0];
    bin_coef1[pos] = n_par >= 2 ? s.bin_par[1] : R_NaReal;
    cont_coef0[pos] = s.cont_par[0];
    cont_coef1[pos] = n_par >= 2 ? s.cont_par[1] : R_NaReal;
}

// Per-position records of the recorder, each n_pos long.
struct PositionRecord {
    int *outcome;
    int *iterations;
    double *fall;
    double *edge;
    double *rise;       // the last iteration's rise of a fit that stopped on one, else NA
    double *rise_prev;  // the rise of the iteration before it, NA when there was none
    double *par;        // 2 n_par + 1 per position: bin_par then cont_par where it
                        // converged, else NA, a start from which a refit need not climb
};

// The coefficients a converged position ended with, both parts, into par[0 .. 2 n_par];
// NA for any other outcome, whose coefficients are no fit.
void record_par(int n_par, const Scratch &s, bool converged, double *par) {
    for (int k = 0; k < n_par; k++) par[k] = converged ? s.bin_par[k] : R_NaReal;
    for (int k = 0; k <= n_par; k++)
        par[n_par + k] = converged ? s.cont_par[k] : R_NaReal;
}

// How a scan reports the end of each position: with R warnings and the trace for
// verbose > 1, or, when `record` is set, silently into its vectors.
struct Reporter {
    int verbose;
    const PositionRecord *record;
};

// The caller's five output vectors, each n_pos long.
struct ScanOutput {
    double *loglik, *bin_coef0, *bin_coef1, *cont_coef0, *cont_coef1;
};

// The one position loop behind both entry points: set-up, EM, then the report. A fall is
// told from a convergence here, after the loop, so the EM loop does the same work for
// either reporter.
void scan_positions(const ScanInput &in,
                    int n_pos,
                    int maxit,
                    double tol,
                    const Reporter &rep,
                    const ScanOutput &out) {
    Scratch s;
    allocate_scratch(in, &s);
    int sing_flag = 0;

    for (int pos = 0; pos < n_pos; pos++) {
        double llik = 0.0, rise_prev = R_NaReal;
        int n_iter = 0;
        Outcome outcome = FIRST_FIT_SINGULAR;
        if (set_up_position(in, pos, s, &sing_flag, &llik))
            outcome = iterate(in, pos, maxit, tol, s, &sing_flag, &llik, &n_iter,
                              &rise_prev, &out.loglik[pos]);
        if (rep.record == nullptr) {
            if (outcome != CONVERGED) report_failure(outcome, &out.loglik[pos]);
            if (rep.verbose > 1) print_trace(pos, sing_flag);
        } else {
            double fall = 0.0, rise = R_NaReal;
            if (outcome == CONVERGED) {
                rise = out.loglik[pos] - llik;
                // NaN never reaches the exit, so llik_new < llik is a plain fall
                if (out.loglik[pos] < llik) {
                    outcome = FELL;
                    fall = llik - out.loglik[pos];
                }
            } else {
                out.loglik[pos] = R_NaReal;
            }
            rep.record->outcome[pos] = outcome;
            rep.record->iterations[pos] = n_iter;
            rep.record->fall[pos] = fall;
            rep.record->edge[pos] = genotype_edge(in.n_gen, s.bin_par);
            rep.record->rise[pos] = rise;
            rep.record->rise_prev[pos] =
                outcome == CONVERGED || outcome == FELL ? rise_prev : R_NaReal;
            const std::size_t n_all = 2 * static_cast<std::size_t>(in.n_par) + 1;
            record_par(in.n_par, s, outcome == CONVERGED,
                       rep.record->par + static_cast<std::size_t>(pos) * n_all);
        }
        write_coefficients(in.n_par, s, pos, out.bin_coef0, out.bin_coef1, out.cont_coef0,
                           out.cont_coef1);
    }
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
    const ScanInput in = {
        n_ind,    n_cont, n_gen,     n_covar, n_gen + n_covar,  // counts
        Genoprob, Covar,  CovarCont, pheno,   pheno_cont,      mass_flag, start};
    const Reporter rep = {verbose, nullptr};
    const ScanOutput out = {loglik, bin_coef0, bin_coef1, cont_coef0, cont_coef1};
    scan_positions(in, n_pos, maxit, tol, rep, out);
}

void pmscan_fits(int n_ind,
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
                 double tol) {
    const ScanInput in = {
        n_ind,    n_cont, n_gen,     n_covar, n_gen + n_covar,  // counts
        Genoprob, Covar,  CovarCont, pheno,   pheno_cont,      mass_flag, start};
    const PositionRecord record = {outcome, iterations, fall, edge, rise, rise_prev, par};
    const Reporter rep = {0, &record};
    const ScanOutput out = {loglik, bin_coef0, bin_coef1, cont_coef0, cont_coef1};
    scan_positions(in, n_pos, maxit, tol, rep, out);
}
