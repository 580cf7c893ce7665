// parts.cpp -- the two parts of the mixture fitted alone at every position: the logistic
// model of being at the point mass over all individuals, and the normal model of the
// trait over the continuous individuals, each by EM over the unobserved genotype.
// Called by the .C entry point of the per-part scan.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Utils.h>
#include <Rmath.h>

#include "storage.h"
#include "scan.h"

namespace {

// How the fit of one part at one position ended; the values are the entry's statuses,
// the codes of the joint scan's recorder.
enum PartStatus {
    PART_CONVERGED = 0,
    PART_FELL = 1,
    PART_FIRST_FIT_SINGULAR = 2,
    PART_JACOBIAN_SINGULAR = 3,
    PART_XTX_SINGULAR = 4,
    PART_NOT_CONVERGED = 5
};

// The end of one part's fit at one position: its status, the EM iterations run (the
// one that ended the fit included), after a fall its size, and the last two rises of a
// fit that stopped on a rise below tol (else NA).
struct PartEnd {
    PartStatus status;
    int iterations;
    double fall;
    double rise, rise_prev;
};

// The end of a fit that did not stop on a rise below tol.
PartEnd failed(PartStatus status, int iterations) {
    return {status, iterations, 0.0, R_NaReal, R_NaReal};
}

// The exit of an EM loop on a rise below tol: a fall when the likelihood went down.
PartEnd stopped(double llik, double llik_new, double rise_prev, int iterations) {
    const double rise = llik_new - llik;
    if (llik_new < llik) return {PART_FELL, iterations, llik - llik_new, rise, rise_prev};
    return {PART_CONVERGED, iterations, 0.0, rise, rise_prev};
}

// What every position reads: the counts and the caller's views and vectors.
struct PartsInput {
    int n_ind, n_cont, n_gen, n_covar, n_par;
    const double *const *const *Genoprob;
    const double *const *Covar;
    double **CovarCont;
    double *pheno_cont;
    const int *mass_flag;
    const double *start;
    int maxit;
    double tol;
};

// The scratch of one call; every position re-initialises what it reads. wts and
// wts_cont hold the mixture terms of the last likelihood until the E-step divides them
// by their totals, so that each iteration evaluates the terms once.
struct PartsScratch {
    double **wts;    // [g][i], all individuals
    double *totals;  // [i]
    double *bin_par, *bin_par_new;
    double *bin_prod;  // [n_covar]: covariate products of the individual at hand
    BinScratch bin;
    double **wts_cont;    // [g][j], continuous individuals
    double *cont_totals;  // [j]
    double *cont_par;     // [n_par + 1]: coefficients, then the sd
    double *xtx, *xty;
    int *cont_ind;  // [j]: index among all individuals of continuous individual j
};

double *allocate_doubles(std::size_t n) {
    return reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
}

// The Newton step's scratch, laid out as the joint scan lays it.
void allocate_bin_scratch(const PartsInput &in, BinScratch *b) {
    const std::size_t n_par = static_cast<std::size_t>(in.n_par);
    b->jac = allocate_doubles(n_par * n_par);
    reorg_errlod(in.n_par, in.n_par, b->jac, &b->Jac);
    allocate_double(in.n_par, &b->score);
    allocate_double(in.n_ind, &b->ind_score);
    allocate_double(in.n_ind, &b->ind_info);
    allocate_double(in.n_par, &b->work);
    allocate_dmatrix(in.n_ind, in.n_gen, &b->gen_score);
    allocate_dmatrix(in.n_ind, in.n_gen, &b->gen_info);
    allocate_double(in.n_covar, &b->covar_prod);
}

// All scratch, once per call: nothing is allocated per position or iteration. The
// continuous individuals' indices are fixed for the call, so they are listed here.
void allocate_scratch(const PartsInput &in, PartsScratch *s) {
    const std::size_t n_par = static_cast<std::size_t>(in.n_par);
    allocate_dmatrix(in.n_gen, in.n_ind, &s->wts);
    allocate_double(in.n_ind, &s->totals);
    allocate_double(in.n_par, &s->bin_par);
    allocate_double(in.n_par, &s->bin_par_new);
    allocate_double(in.n_covar, &s->bin_prod);
    allocate_bin_scratch(in, &s->bin);
    allocate_dmatrix(in.n_gen, in.n_cont, &s->wts_cont);
    allocate_double(in.n_cont, &s->cont_totals);
    allocate_double(in.n_par + 1, &s->cont_par);
    s->xtx = allocate_doubles(n_par * n_par);
    s->xty = allocate_doubles(n_par);
    s->cont_ind = reinterpret_cast<int *>(
        R_alloc(static_cast<std::size_t>(in.n_cont), sizeof(int)));
    int j = 0;
    for (int i = 0; i < in.n_ind && j < in.n_cont; i++)
        if (in.mass_flag[i] == 0) s->cont_ind[j++] = i;
}

// wts[g][i] = wts[g][i] / totals[i]: the terms of the last likelihood become the
// posterior weights at the coefficients it was evaluated at.
void normalise_terms(int n_row, int n_gen, const double *totals, double *const *wts) {
    for (int g = 0; g < n_gen; g++)
        for (int r = 0; r < n_row; r++) wts[g][r] = wts[g][r] / totals[r];
}

// The plain running sum of log10(x[r]), r ascending from 0. A loop of its own, apart
// from the terms: the logarithms then overlap one another instead of each waiting for
// its individual's terms.
double sum_log10(int n_row, const double *x) {
    double result = 0.0;
    for (int r = 0; r < n_row; r++) result += std::log10(x[r]);
    return result;
}

// --- Binary part --------------------------------------------------------------------

// log10 likelihood of the logistic part at position pos and coefficients b: the sum
// over i ascending of log10 of the sum over g ascending of T(i, g) = (G e) / (e + 1) at
// the point mass and G / (e + 1) off it. Leaves T in s.wts and its totals in s.totals.
double bin_loglik(const PartsInput &in, int pos, const double *b, const PartsScratch &s) {
    for (int i = 0; i < in.n_ind; i++) {
        covar_products(i, in.n_gen, in.n_covar, in.Covar, b, s.bin_prod);
        const bool at_mass = in.mass_flag[i] != 0;
        double total = 0.0;
        for (int g = 0; g < in.n_gen; g++) {
            const double e = std::exp(binary_predictor(g, in.n_covar, s.bin_prod, b));
            const double G = in.Genoprob[g][pos][i];
            const double t = at_mass ? (G * e) / (e + 1.0) : G / (e + 1.0);
            s.wts[g][i] = t;
            total += t;
        }
        s.totals[i] = total;
    }
    return sum_log10(in.n_ind, s.totals);
}

// The logistic part alone at position pos by EM from `start`; the log10 likelihood
// goes to *loglik when the fit stops on a rise below tol (a fall included).
PartEnd fit_bin(const PartsInput &in, int pos, const PartsScratch &s, double *loglik) {
    for (int k = 0; k < in.n_par; k++) s.bin_par[k] = in.start[k];
    double llik = bin_loglik(in, pos, s.bin_par, s), rise_prev = R_NaReal;
    for (int iter = 0; iter < in.maxit; iter++) {
        R_CheckUserInterrupt();
        normalise_terms(in.n_ind, in.n_gen, s.totals, s.wts);
        if (mstep_bin(in.n_ind, in.n_gen, in.n_covar, in.Covar, in.mass_flag, s.wts,
                      s.bin_par, &s.bin, s.bin_par_new) != 0)
            return failed(PART_JACOBIAN_SINGULAR, iter + 1);
        const double llik_new = bin_loglik(in, pos, s.bin_par_new, s);
        for (int k = 0; k < in.n_par; k++) s.bin_par[k] = s.bin_par_new[k];
        // Signed and strict, as in the joint scan: a fall ends the fit, NaN never does.
        if (llik_new - llik < in.tol) {
            *loglik = llik_new;
            return stopped(llik, llik_new, rise_prev, iter + 1);
        }
        rise_prev = llik_new - llik;
        llik = llik_new;
    }
    return failed(PART_NOT_CONVERGED, in.maxit > 0 ? in.maxit : 0);
}

// --- Continuous part ----------------------------------------------------------------

// log10 likelihood of the normal part at position pos and the current cont_par: the sum
// over j ascending of log10 of the sum over g ascending of T(j, g) = dens G, the mean
// being the covariate sum, from zero, plus the genotype's term. Leaves T in
// s.wts_cont and its totals in s.cont_totals.
double cont_loglik(const PartsInput &in, int pos, const PartsScratch &s) {
    const double *const cp = s.cont_par;
    const double sd = cp[in.n_par];
    for (int j = 0; j < in.n_cont; j++) {
        const int i = s.cont_ind[j];
        double mu_covar = 0.0;
        for (int k = 0; k < in.n_covar; k++)
            mu_covar += in.CovarCont[k][j] * cp[in.n_gen + k];
        const double y = in.pheno_cont[j];
        double total = 0.0;
        for (int g = 0; g < in.n_gen; g++) {
            const double dens = Rf_dnorm4(y, mu_covar + cp[g], sd, 0);
            const double t = dens * in.Genoprob[g][pos][i];
            s.wts_cont[g][j] = t;
            total += t;
        }
        s.cont_totals[j] = total;
    }
    return sum_log10(in.n_cont, s.cont_totals);
}

// Weighted least squares on the current wts_cont, into cont_par; true when singular.
bool cont_singular(const PartsInput &in, const PartsScratch &s) {
    int sing_flag = 0;
    mstep_cont(in.n_cont, in.n_gen, in.CovarCont, in.n_covar, in.pheno_cont, s.wts_cont,
               s.cont_par, s.xtx, s.xty, &sing_flag);
    return sing_flag != 0;
}

// The normal part alone at position pos: a first fit weighted by the priors, then EM;
// the log10 likelihood goes to *loglik when the fit stops on a rise below tol. Its EM
// cannot lower the likelihood but through rounding, which can still end it on a fall.
PartEnd fit_cont(const PartsInput &in, int pos, const PartsScratch &s, double *loglik) {
    for (int g = 0; g < in.n_gen; g++)
        for (int j = 0; j < in.n_cont; j++)
            s.wts_cont[g][j] = in.Genoprob[g][pos][s.cont_ind[j]];
    if (cont_singular(in, s)) return failed(PART_FIRST_FIT_SINGULAR, 0);
    double llik = cont_loglik(in, pos, s), rise_prev = R_NaReal;
    for (int iter = 0; iter < in.maxit; iter++) {
        R_CheckUserInterrupt();
        normalise_terms(in.n_cont, in.n_gen, s.cont_totals, s.wts_cont);
        if (cont_singular(in, s)) return failed(PART_XTX_SINGULAR, iter + 1);
        const double llik_new = cont_loglik(in, pos, s);
        if (llik_new - llik < in.tol) {
            *loglik = llik_new;
            return stopped(llik, llik_new, rise_prev, iter + 1);
        }
        rise_prev = llik_new - llik;
        llik = llik_new;
    }
    return failed(PART_NOT_CONVERGED, in.maxit > 0 ? in.maxit : 0);
}

}  // namespace

void pmscan_parts(int n_ind,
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
                  double tol) {
    const PartsInput in = {n_ind,    n_cont, n_gen,     n_covar,    n_gen + n_covar,
                           Genoprob, Covar,  CovarCont, pheno_cont, mass_flag,
                           start,    maxit,  tol};
    PartsScratch s;
    allocate_scratch(in, &s);
    for (int pos = 0; pos < n_pos; pos++) {
        loglik_bin[pos] = R_NaReal;
        loglik_cont[pos] = R_NaReal;
        const PartEnd bin = fit_bin(in, pos, s, &loglik_bin[pos]);
        status_bin[pos] = bin.status;
        iter_bin[pos] = bin.iterations;
        fall_bin[pos] = bin.fall;
        edge_bin[pos] = genotype_edge(in.n_gen, s.bin_par);
        rise_bin[pos] = bin.rise;
        rise_prev_bin[pos] = bin.rise_prev;
        // the coefficients of a converged fit, a start from which a refit need not climb
        double *par = par_bin + static_cast<std::size_t>(pos) * in.n_par;
        for (int k = 0; k < in.n_par; k++)
            par[k] = bin.status == PART_CONVERGED ? s.bin_par[k] : R_NaReal;
        const PartEnd cont = fit_cont(in, pos, s, &loglik_cont[pos]);
        status_cont[pos] = cont.status;
        iter_cont[pos] = cont.iterations;
        fall_cont[pos] = cont.fall;
        rise_cont[pos] = cont.rise;
        rise_prev_cont[pos] = cont.rise_prev;
    }
}
