// refit.cpp -- the safeguarded fit of the mixture at one position, for the positions
// where the EM scan stops short: EM until the rise is small, then Newton-Raphson on the
// observed-data log-likelihood (Louis' identity for the exact Hessian) with step-halving
// and stretch steps, genotype classes that run off to probability 0 or 1 of the point
// mass fixed at that limit, and a second climb where a covariate separates the point
// mass. Natural logs inside, log-sum-exp per individual; log10 at the boundary. Called
// by the .C entry point of the refits.
#include "exact_fp.h"

#include <climits>
#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>
#include <R_ext/Utils.h>

#include "storage.h"
#include "scan.h"
#include "observed_fit.h"

namespace {

// log10 rises below this end the EM phase. Where a class runs off, each EM step gains
// about 1/e of the last: by this point Newton's stretched steps reach its limit sooner.
const double kEmSwitch = 3e-2;
// A fixed class may cost this much (natural log) through rounding.
const double kFixSlack = 1e-10;

enum Status { FIT_CONVERGED = 0, FIT_FAILED = 1, FIT_NOT_CONVERGED = 2 };

// Offsets of the blocks of the parameter vector: binary terms, binary slopes,
// continuous terms, continuous slopes, sd.
struct Layout {
    int a, b, mu, g, s, n_all;
};

// The rows of the fits of one call (all individuals, or those off the point mass for
// the continuous part alone) and this fit's priors over them.
struct Model {
    bool has_bin, has_cont;
    int n, n_gen, n_covar;
    int n_off;                   // rows off the point mass
    const double *const *z;      // z[k][r]
    const double *y;             // y[r], read off the point mass only
    const int *mass;             // [r]: 1 at the point mass, else 0
    const int *off_rows;         // [n_off]: the rows off the point mass, ascending
    double **zc;                 // CovarCont: covariates of the rows off the point mass
    double *yc;                  // pheno_cont
    double **prior, **logprior;  // [g][r]
    Layout at;
    int lo, hi;  // the parameters the part uses: lo .. hi-1
};

// Where a fit stands: its parameters and the class flags.
struct State {
    double *th;  // [n_all]
    int *limit;  // [n_gen]: -1, 0, 1
    int *absent, *no_mean, *fixable;
};

// The log-likelihood at some parameters and what the steps read from it.
struct Terms {
    double ll;  // natural log; -Inf where an individual has no class to explain it
    double **w, **p, **e;  // [g][r]: posterior weight, probability of the point mass,
                           // residual (rows off the point mass)
};

// All scratch of one call, sized for the largest fit.
struct Work {
    Terms *t[3];  // current, candidate, best: swapped, never copied
    Terms pool[3];
    double *th_pool[3];   // the same for parameter vectors
    double *lt;           // [n_gen]: log terms of the row at hand
    double *grad, *hess;  // [n_all], [n_all x n_all] upper triangle
    double **score;       // [n_all][r]: posterior mean complete-data score per row
    double **c_a, **c_b, **c_ab, **c_as, **c_bs;  // [g][r]: per-class Hessian weights
    double **c_tot;     // [6][r]: their sums over classes (aa, bb, ab, as, bs) and ss's
    int *free_idx;      // [n_all]
    double *mat, *vec;  // [n_all x n_all], [n_all]: the reduced system
    int *free_class;    // [n_gen]
    double **wts_cont;  // [g][j]: weights of the rows off the point mass
    double **has_rows;  // [n_gen]: the rows of wts_cont of classes with a mean
    double *cont_par, *xtx, *xty;
    double *w_mass, *w_off;  // [n_gen]
    State start, keep;       // the starting state; the end of the first climb
};

double **dmatrix(int n_rows, int n_cols) {
    double **m;
    allocate_dmatrix(n_rows, n_cols > 0 ? n_cols : 1, &m);
    return m;
}

void allocate_state(int n_gen, int n_all, State *s) {
    s->th = fit_doubles(static_cast<std::size_t>(n_all));
    s->limit = fit_ints(static_cast<std::size_t>(n_gen));
    s->absent = fit_ints(static_cast<std::size_t>(n_gen));
    s->no_mean = fit_ints(static_cast<std::size_t>(n_gen));
    s->fixable = fit_ints(static_cast<std::size_t>(n_gen));
}

void copy_state(const State &from, int n_gen, int n_all, State *to) {
    for (int j = 0; j < n_all; j++) to->th[j] = from.th[j];
    for (int g = 0; g < n_gen; g++) {
        to->limit[g] = from.limit[g];
        to->absent[g] = from.absent[g];
        to->no_mean[g] = from.no_mean[g];
        to->fixable[g] = from.fixable[g];
    }
}

void allocate_work(int n_rows, int n_gen, int n_covar, int n_all, Work *w) {
    const std::size_t n_sq =
        static_cast<std::size_t>(n_all) * static_cast<std::size_t>(n_all);
    for (int k = 0; k < 3; k++) {
        w->pool[k].w = dmatrix(n_gen, n_rows);
        w->pool[k].p = dmatrix(n_gen, n_rows);
        w->pool[k].e = dmatrix(n_gen, n_rows);
        w->pool[k].ll = R_NegInf;
        w->t[k] = &w->pool[k];
        w->th_pool[k] = fit_doubles(static_cast<std::size_t>(n_all));
    }
    w->lt = fit_doubles(static_cast<std::size_t>(n_gen));
    w->grad = fit_doubles(static_cast<std::size_t>(n_all));
    w->hess = fit_doubles(n_sq);
    w->score = dmatrix(n_all, n_rows);
    w->c_a = dmatrix(n_gen, n_rows);
    w->c_b = dmatrix(n_gen, n_rows);
    w->c_ab = dmatrix(n_gen, n_rows);
    w->c_as = dmatrix(n_gen, n_rows);
    w->c_bs = dmatrix(n_gen, n_rows);
    w->c_tot = dmatrix(6, n_rows);
    w->free_idx = fit_ints(static_cast<std::size_t>(n_all));
    w->mat = fit_doubles(n_sq);
    w->vec = fit_doubles(static_cast<std::size_t>(n_all));
    w->free_class = fit_ints(static_cast<std::size_t>(n_gen));
    w->wts_cont = dmatrix(n_gen, n_rows);
    w->has_rows = reinterpret_cast<double **>(
        R_alloc(static_cast<std::size_t>(n_gen > 0 ? n_gen : 1), sizeof(double *)));
    const int n_par = n_gen + n_covar;
    w->cont_par = fit_doubles(static_cast<std::size_t>(n_par) + 1);
    w->xtx =
        fit_doubles(static_cast<std::size_t>(n_par) * static_cast<std::size_t>(n_par));
    w->xty = fit_doubles(static_cast<std::size_t>(n_par));
    w->w_mass = fit_doubles(static_cast<std::size_t>(n_gen));
    w->w_off = fit_doubles(static_cast<std::size_t>(n_gen));
    allocate_state(n_gen, n_all, &w->start);
    allocate_state(n_gen, n_all, &w->keep);
}

inline void swap_terms(Work *w, int i, int j) {
    Terms *t = w->t[i];
    w->t[i] = w->t[j];
    w->t[j] = t;
}

// Sum over k ascending of z[k][r] * th[from + k], from 0.
inline double covar_sum(const Model &m, int r, const double *th, int from) {
    double s = 0.0;
    for (int k = 0; k < m.n_covar; k++) s += m.z[k][r] * th[from + k];
    return s;
}

// Row r's log-likelihood by log-sum-exp over its log terms, its weights into t->w: for
// rows whose terms are too small to sum as they are. -Inf (or NaN) when no class explains
// the row.
double row_in_logs(const Model &m,
                   int r,
                   const double *th,
                   double zb,
                   double log_sigma,
                   double *lt,
                   Terms *t) {
    const Layout &at = m.at;
    const bool at_mass = m.mass[r] != 0;
    double top = R_NegInf;
    for (int g = 0; g < m.n_gen; g++) {
        double l = m.logprior[g][r];
        if (m.has_bin) {
            double p, log_p, log_q;
            logistic(th[at.a + g] + zb, &p, &log_p, &log_q);
            l += at_mass ? log_p : log_q;
        }
        if (m.has_cont && !at_mass) {
            const double x = t->e[g][r] / th[at.s];
            l += -(kLnSqrt2Pi + 0.5 * (x * x) + log_sigma);
        }
        lt[g] = l;
        if (l > top) top = l;
    }
    if (!std::isfinite(top)) return R_NegInf;
    double sum = 0.0;
    for (int g = 0; g < m.n_gen; g++) {
        const double u = std::exp(lt[g] - top);
        t->w[g][r] = u;
        sum += u;
    }
    for (int g = 0; g < m.n_gen; g++) t->w[g][r] = t->w[g][r] / sum;
    return top + std::log(sum);
}

// The log-likelihood at th into *t, with the posterior weights, the probabilities of
// the point mass and the residuals. A non-positive or non-finite sd, or an individual
// with no class to explain it (or a NaN anywhere), gives -Inf and leaves the rest
// unusable. Each row's terms are formed once, as prior x probability x density relative
// to the row's largest density, which costs one exp per class for each part; a row
// whose terms are too small to sum that way is summed in logs instead.
void eval_terms(const Model &m, const double *th, double *lt, Terms *t) {
    const Layout &at = m.at;
    t->ll = R_NegInf;
    double sigma = 1.0, log_sigma = 0.0;
    if (m.has_cont) {
        sigma = th[at.s];
        if (!(std::isfinite(sigma) && sigma > 0.0)) return;
        log_sigma = std::log(sigma);
    }
    double ll = 0.0;
    for (int r = 0; r < m.n; r++) {
        const bool at_mass = m.mass[r] != 0;
        const bool cont_row = m.has_cont && !at_mass;
        const double zb = m.has_bin ? covar_sum(m, r, th, at.b) : 0.0;
        double d_max = R_NegInf;
        if (cont_row) {
            const double zg = covar_sum(m, r, th, at.g);
            for (int g = 0; g < m.n_gen; g++) {
                const double e = m.y[r] - (zg + th[at.mu + g]);
                const double x = e / sigma;
                t->e[g][r] = e;
                lt[g] = -0.5 * (x * x);
                if (lt[g] > d_max) d_max = lt[g];
            }
        }
        double sum = 0.0;
        for (int g = 0; g < m.n_gen; g++) {
            double u = m.prior[g][r];
            if (m.has_bin) {
                double p, q;
                logistic_pair(th[at.a + g] + zb, &p, &q);
                t->p[g][r] = p;
                u = u * (at_mass ? p : q);
            }
            if (cont_row) u = u * std::exp(lt[g] - d_max);
            t->w[g][r] = u;
            sum += u;
        }
        if (cont_row && !std::isfinite(d_max)) return;  // no finite residual
        double l_r;
        if (sum > 1e-250 && sum < R_PosInf) {
            for (int g = 0; g < m.n_gen; g++) t->w[g][r] = t->w[g][r] / sum;
            l_r = std::log(sum);
            if (cont_row) l_r += d_max - (kLnSqrt2Pi + log_sigma);
        } else {
            l_r = row_in_logs(m, r, th, zb, log_sigma, lt, t);
        }
        if (!std::isfinite(l_r)) return;
        ll += l_r;
    }
    t->ll = ll;
}

// --- EM steps -------------------------------------------------------------------------

// The continuous part fitted to the weights w[g][r] by weighted least squares over the
// classes with a mean, with the ML sd from the residuals. Returns false when the
// cross-product matrix is singular or the solution not finite.
bool cont_mstep(
    const Model &m, double *const *w, const int *no_mean, Work *wk, double *th) {
    const Layout &at = m.at;
    if (m.n_off == 0) return false;
    int n_has = 0;
    for (int g = 0; g < m.n_gen; g++) {
        if (no_mean[g]) continue;
        double *row;
        if (m.has_bin) {  // gather the rows off the point mass
            row = wk->wts_cont[g];
            for (int j = 0; j < m.n_off; j++) row[j] = w[g][m.off_rows[j]];
        } else {
            row = w[g];
        }
        wk->has_rows[n_has++] = row;
    }
    const int n_par = n_has + m.n_covar;
    if (n_par == 0) return false;
    int sing = 0;
    mstep_cont(m.n_off, n_has, m.zc, m.n_covar, m.yc, wk->has_rows, wk->cont_par, wk->xtx,
               wk->xty, &sing);
    if (sing != 0) return false;
    for (int j = 0; j < n_par; j++)
        if (!std::isfinite(wk->cont_par[j])) return false;
    int h = 0;
    for (int g = 0; g < m.n_gen; g++)
        if (!no_mean[g]) th[at.mu + g] = wk->cont_par[h++];
    for (int k = 0; k < m.n_covar; k++) th[at.g + k] = wk->cont_par[n_has + k];
    // The sd from the residuals themselves: the short cut y'y - b'X'y loses the digits
    // of a close fit.
    double rss = 0.0, yty = 0.0;
    for (int j = 0; j < m.n_off; j++) {
        double zg = 0.0;
        for (int k = 0; k < m.n_covar; k++) zg += m.zc[k][j] * th[at.g + k];
        const double y = m.yc[j];
        yty += y * y;
        h = 0;
        for (int g = 0; g < m.n_gen; g++) {
            if (no_mean[g]) continue;
            const double e = y - (zg + th[at.mu + g]);
            rss += wk->has_rows[h++][j] * (e * e);
        }
    }
    const double n_off = static_cast<double>(m.n_off);
    double sigma = std::sqrt(rss / n_off);
    // A fit exact up to rounding has no sd: the likelihood is unbounded there.
    if (!(sigma > 1e-10 * std::sqrt(yty / n_off))) sigma = 0.0;
    th[at.s] = sigma;
    return true;
}

// The weighted logistic log-likelihood of the free classes at th (weights w).
double bin_objective(
    const Model &m, const double *th, double *const *w, const int *fc, int n_fc) {
    double q = 0.0;
    for (int r = 0; r < m.n; r++) {
        const bool at_mass = m.mass[r] != 0;
        const double zb = covar_sum(m, r, th, m.at.b);
        for (int j = 0; j < n_fc; j++) {
            const int g = fc[j];
            double pr, log_p, log_q;
            logistic(th[m.at.a + g] + zb, &pr, &log_p, &log_q);
            q += w[g][r] * (at_mass ? log_p : log_q);
        }
    }
    return q;
}

// One Newton step of the binary part on the weighted logistic log-likelihood over the
// free classes and the slopes, from the parameters th of the terms cur. Where `checked`
// the step is halved until that objective does not fall (a generalised EM step);
// otherwise the full step is taken unchecked, for the caller to check the likelihood.
// th is changed only by a step that is taken; returns whether one was.
bool bin_mstep(const Model &m,
               const Terms &cur,
               Work *wk,
               const State &st,
               double *th,
               double *cand,
               bool checked) {
    const Layout &at = m.at;
    double *const *w = cur.w;
    int n_fc = 0;
    for (int g = 0; g < m.n_gen; g++)
        if (st.limit[g] == 0 && !st.absent[g]) wk->free_class[n_fc++] = g;
    const int *fc = wk->free_class;
    int nb = n_fc + m.n_covar;
    if (nb == 0) return false;
    double *const *p_cur = cur.p;
    double *mat = wk->mat, *grad = wk->grad, *dir = wk->vec;
    const std::ptrdiff_t ld = nb;
    // Per row the score and information weights of each free class, then each entry
    // one sum over the rows, as for the observed Hessian.
    const int n = m.n;
    double **sc = wk->c_a, **vc = wk->c_b, *sum_s = wk->c_tot[0], *sum_v = wk->c_tot[1];
    for (int r = 0; r < n; r++) {
        const double f = m.mass[r] != 0 ? 1.0 : 0.0;
        double ss = 0.0, sv = 0.0;
        for (int j = 0; j < n_fc; j++) {
            const int g = fc[j];
            const double wg = w[g][r], p = p_cur[g][r];
            const double s = wg * (f - p), v = (wg * p) * (1.0 - p);
            sc[j][r] = s;
            vc[j][r] = v;
            ss += s;
            sv += v;
        }
        sum_s[r] = ss;
        sum_v[r] = sv;
    }
    const double *const *z = m.z;
    for (std::ptrdiff_t e = 0; e < ld * ld; e++) mat[e] = 0.0;  // classes apart: 0
    for (int j = 0; j < n_fc; j++) {
        grad[j] = row_sum(sc[j], n);
        mat[j + j * ld] = row_sum(vc[j], n);
        for (int k = 0; k < m.n_covar; k++)
            mat[j + (n_fc + k) * ld] = row_dot(vc[j], z[k], n);
    }
    for (int k = 0; k < m.n_covar; k++) {
        grad[n_fc + k] = row_dot(z[k], sum_s, n);
        for (int l = k; l < m.n_covar; l++)
            mat[(n_fc + k) + (n_fc + l) * ld] = row_dot3(z[k], z[l], sum_v, n);
    }
    int info;
    F77_CALL(dpofa)(mat, &nb, &nb, &info);
    if (info != 0) return false;
    for (int j = 0; j < nb; j++) dir[j] = grad[j];
    F77_CALL(dposl)(mat, &nb, &nb, dir);
    double dec = 0.0;
    for (int j = 0; j < nb; j++) dec += grad[j] * dir[j];
    if (!(dec >= 1e-14)) return false;
    const int n_all = at.n_all;
    const double q_cur = checked ? bin_objective(m, th, w, fc, n_fc) : 0.0;
    for (double t = 1.0; t >= 1e-10; t = t / 2.0) {
        for (int j = 0; j < n_all; j++) cand[j] = th[j];
        for (int j = 0; j < n_fc; j++) cand[at.a + fc[j]] = th[at.a + fc[j]] + t * dir[j];
        for (int k = 0; k < m.n_covar; k++)
            cand[at.b + k] = th[at.b + k] + t * dir[n_fc + k];
        if (!checked) {
            for (int j = 0; j < n_all; j++) th[j] = cand[j];
            return true;
        }
        const double q = bin_objective(m, cand, w, fc, n_fc);
        if (std::isfinite(q) && q >= q_cur) {
            for (int j = 0; j < n_all; j++) th[j] = cand[j];
            return true;
        }
    }
    return false;
}

// --- Newton steps on the observed-data log-likelihood ---------------------------------

// Gradient and Hessian (upper triangle) of the log-likelihood at the terms t, over the
// parameters lo .. hi-1 of the part, by Louis' identity: per individual, the sum over g
// of w_g (H_g + s_g s_g') minus s s', s_g and H_g the complete-data score and Hessian
// under class g, s their posterior mean. A first pass forms per row the posterior mean
// score and the per-class Hessian weights; each entry is then one sum over the rows, the
// slopes' entries those weights times the covariates. Entry by entry the sums are short
// loops over contiguous rows, much cheaper than adding each row's outer product.
void observed_derivs(const Model &m, const double *th, const Terms &t, Work *wk) {
    const Layout &at = m.at;
    const int n = m.n, n_gen = m.n_gen, n_covar = m.n_covar;
    const std::ptrdiff_t ld = at.n_all;
    double *grad = wk->grad, *h = wk->hess;
    double **sc = wk->score;
    double **ca = wk->c_a, **cb = wk->c_b, **cab = wk->c_ab, **cas = wk->c_as,
           **cbs = wk->c_bs;
    double *t_aa = wk->c_tot[0], *t_bb = wk->c_tot[1], *t_ab = wk->c_tot[2],
           *t_as = wk->c_tot[3], *t_bs = wk->c_tot[4], *t_ss = wk->c_tot[5];
    double inv_s = 0.0, inv_s2 = 0.0, inv_s3 = 0.0, inv_s4 = 0.0;
    if (m.has_cont) {
        inv_s = 1.0 / th[at.s];
        inv_s2 = inv_s * inv_s;
        inv_s3 = inv_s2 * inv_s;
        inv_s4 = inv_s2 * inv_s2;
    }
    for (int r = 0; r < n; r++) {
        const bool at_mass = m.mass[r] != 0;
        const bool cont_row = m.has_cont && !at_mass;
        const double f = at_mass ? 1.0 : 0.0;
        double s_a = 0.0, s_mu = 0.0, s_s = 0.0;  // sums over classes of w * score
        double c_aa = 0.0, c_ab = 0.0, c_bb = 0.0, c_as = 0.0, c_bs = 0.0, c_ss = 0.0;
        for (int g = 0; g < n_gen; g++) {
            const double wg = t.w[g][r];
            const double alpha = m.has_bin ? f - t.p[g][r] : 0.0;
            if (m.has_bin) {
                const double p = t.p[g][r];
                const double sa = wg * alpha, caa = wg * (alpha * alpha - p * (1.0 - p));
                sc[at.a + g][r] = sa;
                s_a += sa;
                ca[g][r] = caa;
                c_aa += caa;
            }
            if (!m.has_cont) continue;
            if (cont_row) {
                const double e = t.e[g][r];
                const double beta = e * inv_s2;
                const double gamma = (e * e) * inv_s3 - inv_s;
                const double smu = wg * beta;
                sc[at.mu + g][r] = smu;
                s_mu += smu;
                s_s += wg * gamma;
                const double cbb = wg * (beta * beta - inv_s2);
                cb[g][r] = cbb;
                c_bb += cbb;
                const double cbs_g = wg * (beta * gamma - 2.0 * e * inv_s3);
                cbs[g][r] = cbs_g;
                c_bs += cbs_g;
                c_ss += wg * (gamma * gamma + inv_s2 - 3.0 * (e * e) * inv_s4);
                if (m.has_bin) {
                    const double cab_g = wg * (alpha * beta),
                                 cas_g = wg * (alpha * gamma);
                    cab[g][r] = cab_g;
                    c_ab += cab_g;
                    cas[g][r] = cas_g;
                    c_as += cas_g;
                }
            } else {
                sc[at.mu + g][r] = 0.0;
                cb[g][r] = 0.0;
                cbs[g][r] = 0.0;
                if (m.has_bin) {
                    cab[g][r] = 0.0;
                    cas[g][r] = 0.0;
                }
            }
        }
        for (int k = 0; k < n_covar; k++) {
            const double x = m.z[k][r];
            if (m.has_bin) sc[at.b + k][r] = x * s_a;
            if (m.has_cont) sc[at.g + k][r] = x * s_mu;
        }
        if (m.has_cont) sc[at.s][r] = s_s;
        t_aa[r] = c_aa;
        t_bb[r] = c_bb;
        t_ab[r] = c_ab;
        t_as[r] = c_as;
        t_bs[r] = c_bs;
        t_ss[r] = c_ss;
    }
    const double *const *z = m.z;
    auto at_uv = [h, ld](int u, int v) -> double & { return h[u + v * ld]; };  // u <= v
    for (int v = m.lo; v < m.hi; v++) {
        grad[v] = row_sum(sc[v], n);
        for (int u = m.lo; u <= v; u++) at_uv(u, v) = -row_dot(sc[u], sc[v], n);
    }
    if (m.has_bin) {
        for (int g = 0; g < n_gen; g++) {
            at_uv(at.a + g, at.a + g) += row_sum(ca[g], n);
            for (int k = 0; k < n_covar; k++)
                at_uv(at.a + g, at.b + k) += row_dot(ca[g], z[k], n);
        }
        for (int k = 0; k < n_covar; k++)
            for (int l = k; l < n_covar; l++)
                at_uv(at.b + k, at.b + l) += row_dot3(z[k], z[l], t_aa, n);
    }
    if (m.has_cont) {
        for (int g = 0; g < n_gen; g++) {
            at_uv(at.mu + g, at.mu + g) += row_sum(cb[g], n);
            at_uv(at.mu + g, at.s) += row_sum(cbs[g], n);
            for (int k = 0; k < n_covar; k++)
                at_uv(at.mu + g, at.g + k) += row_dot(cb[g], z[k], n);
        }
        for (int k = 0; k < n_covar; k++) {
            for (int l = k; l < n_covar; l++)
                at_uv(at.g + k, at.g + l) += row_dot3(z[k], z[l], t_bb, n);
            at_uv(at.g + k, at.s) += row_dot(z[k], t_bs, n);
        }
        at_uv(at.s, at.s) += row_sum(t_ss, n);
    }
    if (m.has_bin && m.has_cont) {
        for (int g = 0; g < n_gen; g++) {
            at_uv(at.a + g, at.mu + g) += row_sum(cab[g], n);
            at_uv(at.a + g, at.s) += row_sum(cas[g], n);
            for (int k = 0; k < n_covar; k++) {
                const double x = row_dot(cab[g], z[k], n);
                at_uv(at.a + g, at.g + k) += x;
                at_uv(at.b + k, at.mu + g) += x;
            }
        }
        for (int k = 0; k < n_covar; k++) {
            for (int l = 0; l < n_covar; l++)
                at_uv(at.b + k, at.g + l) += row_dot3(z[k], z[l], t_ab, n);
            at_uv(at.b + k, at.s) += row_dot(z[k], t_as, n);
        }
    }
}

// Which parameters are free in st: not at a limit, not absent, with a mean.
int free_parameters(const Model &m, const State &st, int *idx) {
    const Layout &at = m.at;
    int n = 0;
    for (int u = m.lo; u < m.hi; u++) {
        bool free = true;
        if (u >= at.a && u < at.b) {
            const int g = u - at.a;
            free = st.limit[g] == 0 && !st.absent[g];
        } else if (m.has_cont && u >= at.mu && u < at.g) {
            free = !st.no_mean[u - at.mu];
        }
        if (free) idx[n++] = u;
    }
    return n;
}

struct NewtonResult {
    bool ok;
    double dec;  // the Newton decrement g'(-H)^-1 g; NaN when there is no direction
};

// The parameters th + t dir on the free ones into w->th_pool[slot], their terms into
// w->t[slot].
void newton_candidate(const Model &m,
                      const double *th,
                      const int *idx,
                      int nf,
                      const double *dir,
                      double t,
                      Work *wk,
                      int slot) {
    double *c = wk->th_pool[slot];
    for (int j = 0; j < m.at.n_all; j++) c[j] = th[j];
    for (int j = 0; j < nf; j++) c[idx[j]] = th[idx[j]] + t * dir[j];
    eval_terms(m, c, wk->lt, wk->t[slot]);
}

// The step length along dir (over the free parameters idx) at which the first free
// class term moving away from 0 passes the bound by 1; 0 when none does.
double bound_step(
    const Model &m, const double *th, const int *idx, int nf, const double *dir) {
    double best = 0.0;
    for (int j = 0; j < nf; j++) {
        const int u = idx[j];
        if (u < m.at.a || u >= m.at.b || !m.has_bin) continue;
        const double a = th[u], d = dir[j];
        if (!(a * d > 0.0)) continue;
        const double target = d > 0.0 ? kLimitBound + 1.0 : -(kLimitBound + 1.0);
        const double s = (target - a) / d;
        if (s > 0.0 && (best == 0.0 || s < best)) best = s;
    }
    return best;
}

// A Newton step from st (terms in w->t[0]) over the free parameters, halved until the
// likelihood does not fall, stretched while it keeps rising where the full step rose
// by more than tol promises. On success the new parameters are in st->th and their
// terms in w->t[0].
NewtonResult newton_step(const Model &m, State *st, Work *wk, double tol) {
    NewtonResult res = {false, R_NaN};
    const Terms &cur = *wk->t[0];
    observed_derivs(m, st->th, cur, wk);
    int *idx = wk->free_idx;
    int nf = free_parameters(m, *st, idx);
    double *mat = wk->mat, *dir = wk->vec;
    const std::ptrdiff_t ld = nf, ldh = m.at.n_all;
    for (int j = 0; j < nf; j++) {
        dir[j] = wk->grad[idx[j]];
        if (!std::isfinite(dir[j])) return res;
        for (int i = 0; i <= j; i++) mat[i + j * ld] = -wk->hess[idx[i] + idx[j] * ldh];
    }
    double dec = 0.0;
    if (nf > 0) {
        int info;
        F77_CALL(dpofa)(mat, &nf, &nf, &info);
        if (info != 0) return res;
        F77_CALL(dposl)(mat, &nf, &nf, dir);
        for (int j = 0; j < nf; j++) dec += wk->grad[idx[j]] * dir[j];
    }
    res.dec = dec;
    // What a step can still gain is below tol: the climb ends here, and the step, whose
    // rise would be rounding, is not evaluated.
    if (dec / (2.0 * kLn10) < tol) {
        res.ok = true;
        return res;
    }
    double t = 1.0;
    for (;;) {
        newton_candidate(m, st->th, idx, nf, dir, t, wk, 1);
        if (wk->t[1]->ll >= cur.ll) break;
        t = t / 2.0;
        if (t < 1e-12) return res;
    }
    if (t == 1.0 && wk->t[1]->ll - cur.ll > kStretchShare * dec) {
        // Where a class runs off to its limit the likelihood is nearly exponential in
        // its term and a Newton step moves it by about one unit: doubling reaches the
        // bound in a few steps. Near a regular maximum the step rises by about half the
        // decrement, and a doubling would fall. First the step that takes the nearest
        // class past the bound, where it is then fixed: one likelihood instead of the
        // doublings' several.
        const double s_jump = bound_step(m, st->th, idx, nf, dir);
        if (s_jump > 2.0 && s_jump <= 64.0) {
            newton_candidate(m, st->th, idx, nf, dir, s_jump, wk, 2);
            if (wk->t[2]->ll > wk->t[1]->ll) {
                swap_terms(wk, 1, 2);
                double *x = wk->th_pool[1];
                wk->th_pool[1] = wk->th_pool[2];
                wk->th_pool[2] = x;
                for (int j = 0; j < m.at.n_all; j++) st->th[j] = wk->th_pool[1][j];
                swap_terms(wk, 0, 1);
                res.ok = true;
                return res;
            }
        }
        for (double s = 2.0; s <= 64.0; s = 2.0 * s) {
            newton_candidate(m, st->th, idx, nf, dir, s, wk, 2);
            if (!(wk->t[2]->ll > wk->t[1]->ll)) break;
            swap_terms(wk, 1, 2);
            double *x = wk->th_pool[1];
            wk->th_pool[1] = wk->th_pool[2];
            wk->th_pool[2] = x;
        }
    }
    for (int j = 0; j < m.at.n_all; j++) st->th[j] = wk->th_pool[1][j];
    swap_terms(wk, 0, 1);
    res.ok = true;
    return res;
}

// --- The climb ------------------------------------------------------------------------

struct StepResult {
    bool ok;  // false: an M-step met a singular matrix
    bool newton;
    double dec;
    double ll_before;
};

// One iteration: a Newton step where `newton` is set and it can be made, else an EM
// step, kept only when it does not lower the likelihood.
StepResult climb_step(const Model &m, State *st, Work *wk, bool newton, double tol) {
    StepResult res = {true, false, R_NaN, wk->t[0]->ll};
    if (newton) {
        const NewtonResult ns = newton_step(m, st, wk, tol);
        if (ns.ok) {
            res.newton = true;
            res.dec = ns.dec;
            return res;
        }
        res.dec = ns.dec;
    }
    double *th_new = wk->th_pool[1];
    for (int j = 0; j < m.at.n_all; j++) th_new[j] = st->th[j];
    double *const *w = wk->t[0]->w;
    // The binary part's full Newton step, unchecked: its objective is concave and the
    // step nearly always raises it, and the likelihood is checked below anyway. Only
    // where the likelihood then falls is the step redone, halved on the objective.
    const bool unchecked =
        m.has_bin && bin_mstep(m, *wk->t[0], wk, *st, th_new, wk->th_pool[2], false);
    if (m.has_cont && !cont_mstep(m, w, st->no_mean, wk, th_new)) {
        res.ok = false;
        return res;
    }
    eval_terms(m, th_new, wk->lt, wk->t[1]);
    if (unchecked && !(wk->t[1]->ll >= wk->t[0]->ll)) {
        // the continuous part's step does not depend on the binary part's: it stands
        for (int j = m.at.a; j < m.at.mu; j++) th_new[j] = st->th[j];
        bin_mstep(m, *wk->t[0], wk, *st, th_new, wk->th_pool[2], true);
        eval_terms(m, th_new, wk->lt, wk->t[1]);
    }
    if (wk->t[1]->ll >= wk->t[0]->ll) {
        for (int j = 0; j < m.at.n_all; j++) st->th[j] = th_new[j];
        swap_terms(wk, 0, 1);
    }
    return res;
}

// Classes whose term has passed the bound, fixed one by one at their limit where that
// does not lower the likelihood (rounding aside); a class for which it would is never
// tried again. Returns whether a class was fixed.
bool fix_drifting(const Model &m, State *st, Work *wk) {
    if (!m.has_bin) return false;
    bool changed = false;
    for (int g = 0; g < m.n_gen; g++) {
        const double a = st->th[m.at.a + g];
        if (st->limit[g] != 0 || st->absent[g] || !st->fixable[g] ||
            !(std::fabs(a) > kLimitBound))
            continue;
        const int side = a > 0.0 ? 1 : -1;
        st->th[m.at.a + g] = side > 0 ? R_PosInf : R_NegInf;
        eval_terms(m, st->th, wk->lt, wk->t[1]);
        if (wk->t[1]->ll >= wk->t[0]->ll - kFixSlack) {
            st->limit[g] = side;
            if (side > 0 && m.has_cont) st->no_mean[g] = 1;
            swap_terms(wk, 0, 1);
            changed = true;
        } else {
            st->th[m.at.a + g] = a;
            st->fixable[g] = 0;
        }
    }
    return changed;
}

struct ClimbEnd {
    int status;
    bool has_terms;  // whether ll is a likelihood reached
    double ll;
    int iterations;
};

// The iterations from st: EM until the rise is small, then Newton steps (EM where Newton
// cannot step), fixing classes that run off to a limit, until the rise is below tol and
// the Newton decrement says the rest is below it too. st ends where the climb ends.
ClimbEnd climb(const Model &m, State *st, Work *wk, double tol, int maxit) {
    ClimbEnd end = {FIT_FAILED, false, R_NegInf, 0};
    eval_terms(m, st->th, wk->lt, wk->t[0]);
    if (!std::isfinite(wk->t[0]->ll)) return end;  // the start has likelihood 0
    end.has_terms = true;
    bool newton = false;
    for (int iter = 1; iter <= maxit; iter++) {
        R_CheckUserInterrupt();
        const StepResult step = climb_step(m, st, wk, newton, tol);
        end.ll = wk->t[0]->ll;
        end.iterations = iter;
        if (!step.ok) return end;  // an M-step met a singular matrix
        const double rise = (wk->t[0]->ll - step.ll_before) / kLn10;
        const bool fixed = fix_drifting(m, st, wk);
        end.ll = wk->t[0]->ll;
        if (fixed) continue;
        const bool small = std::isfinite(step.dec) && step.dec / (2.0 * kLn10) < tol;
        if (rise < tol && (small || (newton && !step.newton))) {
            end.status = FIT_CONVERGED;
            return end;
        }
        newton = newton || rise < kEmSwitch;
    }
    end.status = FIT_NOT_CONVERGED;
    end.ll = wk->t[0]->ll;
    end.iterations = maxit > 0 ? maxit : 0;
    return end;
}

bool covar_separates(const Model &m, const double *th) {
    if (!m.has_bin) return false;
    for (int k = 0; k < m.n_covar; k++)
        if (std::fabs(th[m.at.b + k]) > kSlopeBound) return true;
    return false;
}

bool same_limits(const State &x, const State &y, int n_gen) {
    for (int g = 0; g < n_gen; g++)
        if (x.limit[g] != y.limit[g]) return false;
    return true;
}

// The starting state of the fit at hand into wk->start: classes at a limit or without a
// mean as the priors decide them, the binary part from bin_start, the continuous part
// from cont_start or, where its sd is NA, fitted to the priors. Returns false when that
// fit is singular.
bool start_state(const Model &m, const double *start, Work *wk) {
    const Layout &at = m.at;
    State &st = wk->start;
    for (int g = 0; g < m.n_gen; g++) {
        double wm = 0.0, wo = 0.0;
        for (int r = 0; r < m.n; r++) {
            if (m.mass[r] != 0)
                wm += m.prior[g][r];
            else
                wo += m.prior[g][r];
        }
        st.absent[g] = wm == 0.0 && wo == 0.0;
        st.no_mean[g] = wo == 0.0;
        st.fixable[g] = 1;
        st.limit[g] = 0;
        if (m.has_bin && !st.absent[g])
            st.limit[g] = wm == 0.0 ? -1 : (wo == 0.0 ? 1 : 0);
    }
    for (int j = 0; j < at.n_all; j++) st.th[j] = 0.0;
    if (m.has_bin) {
        for (int j = 0; j < m.n_gen + m.n_covar; j++) st.th[at.a + j] = start[at.a + j];
        for (int g = 0; g < m.n_gen; g++) {
            if (st.limit[g] != 0) st.th[at.a + g] = st.limit[g] > 0 ? R_PosInf : R_NegInf;
            if (st.absent[g]) st.th[at.a + g] = 0.0;
        }
    }
    if (!m.has_cont) return true;
    if (std::isnan(start[at.s])) return cont_mstep(m, m.prior, st.no_mean, wk, st.th);
    for (int j = at.mu; j <= at.s; j++) st.th[j] = start[j];
    for (int g = 0; g < m.n_gen; g++)
        if (st.no_mean[g]) st.th[at.mu + g] = 0.0;  // never read: no weight off the mass
    return true;
}

// Outputs of one fit: log10 likelihood, parameters (NA for parts not fitted, absent
// classes and missing means), limits, status, iterations, covariate separation.
void write_fit(const Model &m,
               const State *st,
               const ClimbEnd &end,
               double *loglik,
               double *par,
               int *limit,
               int *status,
               int *iterations,
               int *covar_sep) {
    const Layout &at = m.at;
    const bool ok = end.status != FIT_FAILED;
    *loglik = ok ? end.ll / kLn10 : R_NaReal;
    *status = end.status;
    *iterations = end.iterations;
    *covar_sep = ok && covar_separates(m, st->th) ? 1 : 0;
    for (int j = 0; j < at.n_all; j++) par[j] = R_NaReal;
    for (int g = 0; g < m.n_gen; g++) limit[g] = m.has_bin ? st->limit[g] : 0;
    if (m.has_bin) {
        for (int j = 0; j < m.n_gen + m.n_covar; j++) par[at.a + j] = st->th[at.a + j];
        for (int g = 0; g < m.n_gen; g++)
            if (st->absent[g]) par[at.a + g] = R_NaReal;
    }
    if (m.has_cont) {
        for (int j = at.mu; j <= at.s; j++) par[j] = st->th[j];
        for (int g = 0; g < m.n_gen; g++)
            if (st->no_mean[g]) par[at.mu + g] = R_NaReal;
    }
}

// One fit at the position whose priors are in m; outputs as write_fit().
void fit_position(const Model &m,
                  const double *start,
                  Work *wk,
                  double tol,
                  int maxit,
                  double *loglik,
                  double *par,
                  int *limit,
                  int *status,
                  int *iterations,
                  int *covar_sep) {
    const int n_gen = m.n_gen, n_all = m.at.n_all;
    if (!start_state(m, start, wk)) {
        const ClimbEnd failed = {FIT_FAILED, false, R_NegInf, 0};
        write_fit(m, &wk->start, failed, loglik, par, limit, status, iterations,
                  covar_sep);
        for (int j = 0; j < n_all; j++) par[j] = R_NaReal;
        return;
    }
    State *run = &wk->keep;
    copy_state(wk->start, n_gen, n_all, run);
    const ClimbEnd end = climb(m, run, wk, tol, maxit);
    if (end.has_terms && !same_limits(*run, wk->start, n_gen) &&
        covar_separates(m, run->th)) {
        // Where a covariate separates the point mass the slopes run off too, and a class
        // past the bound may still count for some individuals through them: fixing it
        // can lose likelihood. The climb is run again, in the starting state's storage,
        // with the limits the data decide only, and the higher likelihood kept.
        State *redo = &wk->start;
        for (int g = 0; g < n_gen; g++) redo->fixable[g] = 0;
        ClimbEnd again = climb(m, redo, wk, tol, maxit);
        if (again.has_terms && again.ll > end.ll) {
            again.iterations += end.iterations;
            write_fit(m, redo, again, loglik, par, limit, status, iterations, covar_sep);
            return;
        }
    }
    write_fit(m, run, end, loglik, par, limit, status, iterations, covar_sep);
}

}  // namespace

void pmscan_refit(int n_ind,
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
                  double tol) {
    if (n_gen < 0) n_gen = 0;
    if (n_covar < 0) n_covar = 0;
    const int n_par = n_gen + n_covar;
    const int n_all = 2 * n_par + 1;
    Model m;
    m.has_bin = part == PART_JOINT || part == PART_BIN;
    m.has_cont = part == PART_JOINT || part == PART_CONT;
    m.n_gen = n_gen;
    m.n_covar = n_covar;
    m.at.a = 0;
    m.at.b = n_gen;
    m.at.mu = n_par;
    m.at.g = n_par + n_gen;
    m.at.s = 2 * n_par;
    m.at.n_all = n_all;
    m.lo = m.has_bin ? 0 : n_par;
    m.hi = m.has_cont ? n_all : n_par;
    m.zc = CovarCont;
    m.yc = pheno_cont;
    const bool valid_part = m.has_bin || m.has_cont;

    // The rows of every fit of this call: all individuals, or those off the point mass.
    int *mass = fit_ints(static_cast<std::size_t>(n_ind > 0 ? n_ind : 0));
    int *off_rows = fit_ints(static_cast<std::size_t>(n_ind > 0 ? n_ind : 0));
    int *off_ind = fit_ints(static_cast<std::size_t>(n_ind > 0 ? n_ind : 0));
    int n_off = 0;
    for (int i = 0; i < n_ind; i++) {
        mass[i] = mass_flag[i] != 0 ? 1 : 0;
        if (!mass[i] && n_off < n_cont) off_ind[n_off++] = i;
    }
    for (int j = 0; j < n_off; j++) off_rows[j] = off_ind[j];
    m.n_off = n_off;
    if (m.has_bin) {
        m.n = n_ind > 0 ? n_ind : 0;
        m.z = Covar;
        m.y = pheno;
        m.mass = mass;
        m.off_rows = off_rows;
    } else {
        m.n = n_off;
        m.z = CovarCont;
        m.y = pheno_cont;
        for (int j = 0; j < n_off; j++) off_rows[j] = j;
        for (int j = 0; j < n_off; j++) mass[j] = 0;
        m.mass = mass;
        m.off_rows = off_rows;
    }
    m.prior = dmatrix(n_gen, m.n);
    m.logprior = dmatrix(n_gen, m.n);
    Work wk;
    allocate_work(m.n, n_gen, n_covar, n_all, &wk);

    for (int f = 0; f < n_fit; f++) {
        const std::size_t col =
            static_cast<std::size_t>(f) * static_cast<std::size_t>(n_all);
        const int pos = fit_pos[f];
        if (!valid_part || pos < 0 || pos >= n_pos) {
            loglik[f] = R_NaReal;
            status[f] = FIT_FAILED;
            iterations[f] = 0;
            covar_sep[f] = 0;
            for (int j = 0; j < n_all; j++) par[col + j] = R_NaReal;
            for (int g = 0; g < n_gen; g++)
                limit[static_cast<std::size_t>(f) * n_gen + g] = 0;
            continue;
        }
        for (int g = 0; g < n_gen; g++) {
            const double *src = Genoprob[g][pos];
            for (int r = 0; r < m.n; r++) {
                const double pr = m.has_bin ? src[r] : src[off_ind[r]];
                m.prior[g][r] = pr;
                m.logprior[g][r] = std::log(pr);
            }
        }
        fit_position(m, start + col, &wk, tol, maxit, &loglik[f], par + col,
                     limit + static_cast<std::size_t>(f) * n_gen, &status[f],
                     &iterations[f], &covar_sep[f]);
    }
}
