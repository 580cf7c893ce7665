// design.cpp -- the mixture fitted over class-to-column designs: class c's logit of the
// point mass is design_bin[c, ] a plus the covariates, its mean design_cont[c, ] mu plus
// the covariates. EM (a weighted logistic Newton step and weighted least squares over
// the data expanded by class, the design row standing for the class), then
// Newton-Raphson on the observed-data log-likelihood (Louis' identity) with
// step-halving once EM is slow. A fall of the likelihood is never accepted. Nothing is
// fixed at a limit: a column is shared by several classes, so no coefficient stands for
// one class; a coefficient past the bound is held where it is once the information in
// it is lost to rounding. Natural logs inside, log10 at the boundary. Called by the .C
// entry point of the design fits.
#include "exact_fp.h"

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

// log10 rises below this end the EM phase.
const double kEmSwitch = 1e-2;

// The outcome codes every scan shares.
enum Outcome {
    CONVERGED = 0,
    FIRST_FIT_SINGULAR = 2,
    JACOBIAN_SINGULAR = 3,
    XTX_SINGULAR = 4,
    NOT_CONVERGED = 5
};

// Offsets of the blocks of the parameter vector: design columns and slopes of the
// logistic part, design columns and slopes of the normal part, sd.
struct Layout {
    int a, b, mu, g, s, n_all;
};

// The rows of the fits of one call and the position's priors over them.
struct Model {
    bool has_bin, has_cont;
    int n, n_class, n_covar, m_bin, m_cont;
    int n_off;                   // rows off the point mass
    const double *const *z;      // z[k][r]
    const double *y;             // y[r], read off the point mass only
    const int *mass;             // [r]: 1 at the point mass, else 0
    const int *off_rows;         // [n_off]: the rows off the point mass, ascending
    double **zc;                 // covariates of the rows off the point mass
    double *yc;                  // their trait
    const double *db, *dc;       // designs, column-major, n_class rows
    double **prior, **logprior;  // [c][r]
    Layout at;
    int lo, hi;  // the parameters the part uses: lo .. hi-1
};

// The log-likelihood at some parameters and what the steps read from it.
struct Terms {
    double ll;
    double **w, **p, **e;  // [c][r]: posterior weight, probability of the point mass,
                           // residual (rows off the point mass)
};

struct Work {
    Terms *t[3];  // current, candidate, best: swapped, never copied
    Terms pool[3];
    double *th_pool[3];
    double *th;           // [n_all]: the parameters of the fit at hand
    int *free_par;        // [n_all]: 1 where the parameter is fitted
    double *lb, *mb;      // [n_class]: design part of each class's logit and mean
    double *lt;           // [n_class]: log terms of the row at hand
    double *grad, *hess;  // [n_all], [n_all x n_all] upper triangle
    double **score;       // [n_all][r]: posterior mean complete-data score per row
    double **c_s, **c_m;  // [c][r]: per-class score weights (logistic, normal)
    double **c_a, **c_b, **c_ab, **c_as, **c_bs;  // [c][r]: per-class Hessian weights
    double **c_tot;            // [6][r]: their sums over classes, and the sd's own
    double *cls;               // [n_class * (n_covar + 1)]: per-class sums over rows
    int *idx;                  // [n_all]: the free parameters of a step
    double *mat, *vec, *work;  // [n_all x n_all], [n_all], [n_all]: the reduced system
    double **wts_cont;         // [c][j]: weights of the rows off the point mass
};

double **dmatrix(int n_rows, int n_cols) {
    double **m;
    allocate_dmatrix(n_rows > 0 ? n_rows : 1, n_cols > 0 ? n_cols : 1, &m);
    return m;
}

void allocate_work(int n_rows, int n_class, int n_covar, int n_all, Work *w) {
    const std::size_t n_sq =
        static_cast<std::size_t>(n_all) * static_cast<std::size_t>(n_all);
    for (int k = 0; k < 3; k++) {
        w->pool[k].w = dmatrix(n_class, n_rows);
        w->pool[k].p = dmatrix(n_class, n_rows);
        w->pool[k].e = dmatrix(n_class, n_rows);
        w->pool[k].ll = R_NegInf;
        w->t[k] = &w->pool[k];
        w->th_pool[k] = fit_doubles(static_cast<std::size_t>(n_all));
    }
    w->th = fit_doubles(static_cast<std::size_t>(n_all));
    w->free_par = fit_ints(static_cast<std::size_t>(n_all));
    w->lb = fit_doubles(static_cast<std::size_t>(n_class));
    w->mb = fit_doubles(static_cast<std::size_t>(n_class));
    w->lt = fit_doubles(static_cast<std::size_t>(n_class));
    w->grad = fit_doubles(static_cast<std::size_t>(n_all));
    w->hess = fit_doubles(n_sq);
    w->score = dmatrix(n_all, n_rows);
    w->c_s = dmatrix(n_class, n_rows);
    w->c_m = dmatrix(n_class, n_rows);
    w->c_a = dmatrix(n_class, n_rows);
    w->c_b = dmatrix(n_class, n_rows);
    w->c_ab = dmatrix(n_class, n_rows);
    w->c_as = dmatrix(n_class, n_rows);
    w->c_bs = dmatrix(n_class, n_rows);
    w->c_tot = dmatrix(6, n_rows);
    w->cls = fit_doubles(static_cast<std::size_t>(n_class) *
                         (static_cast<std::size_t>(n_covar) + 1));
    w->idx = fit_ints(static_cast<std::size_t>(n_all));
    w->mat = fit_doubles(n_sq);
    w->vec = fit_doubles(static_cast<std::size_t>(n_all));
    w->work = fit_doubles(static_cast<std::size_t>(n_all));
    w->wts_cont = dmatrix(n_class, n_rows);
}

inline void swap_terms(Work *w, int i, int j) {
    Terms *t = w->t[i];
    w->t[i] = w->t[j];
    w->t[j] = t;
}

inline void swap_th(Work *w, int i, int j) {
    double *x = w->th_pool[i];
    w->th_pool[i] = w->th_pool[j];
    w->th_pool[j] = x;
}

inline double covar_sum(const double *const *z, int n_covar, int r, const double *th) {
    double s = 0.0;
    for (int k = 0; k < n_covar; k++) s += z[k][r] * th[k];
    return s;
}

// out[c] = sum over j ascending of d[c + j n_class] x[j], from 0: the design part of
// each class's predictor.
inline void design_times(
    int n_class, int m, const double *d, const double *x, double *out) {
    for (int c = 0; c < n_class; c++) {
        double s = 0.0;
        for (int j = 0; j < m; j++)
            s += d[c + static_cast<std::ptrdiff_t>(j) * n_class] * x[j];
        out[c] = s;
    }
}

// sum over c ascending of d[c, j] e[c, l] v[c * stride].
inline double design_quad(int n_class,
                          const double *d,
                          int j,
                          const double *e,
                          int l,
                          const double *v,
                          int stride) {
    const double *dj = d + static_cast<std::ptrdiff_t>(j) * n_class;
    const double *el = e + static_cast<std::ptrdiff_t>(l) * n_class;
    double s = 0.0;
    for (int c = 0; c < n_class; c++)
        s += (dj[c] * el[c]) * v[static_cast<std::ptrdiff_t>(c) * stride];
    return s;
}

// sum over c ascending of d[c, j] v[c * stride].
inline double design_lin(
    int n_class, const double *d, int j, const double *v, int stride) {
    const double *dj = d + static_cast<std::ptrdiff_t>(j) * n_class;
    double s = 0.0;
    for (int c = 0; c < n_class; c++)
        s += dj[c] * v[static_cast<std::ptrdiff_t>(c) * stride];
    return s;
}

// Row r's log-likelihood by log-sum-exp, for rows whose terms are too small to sum.
double row_in_logs(const Model &m,
                   int r,
                   const Work &wk,
                   double zb,
                   double sigma,
                   double log_sigma,
                   Terms *t) {
    const bool at_mass = m.mass[r] != 0;
    double *lt = wk.lt;
    double top = R_NegInf;
    for (int c = 0; c < m.n_class; c++) {
        double l = m.logprior[c][r];
        if (m.has_bin) {
            double p, log_p, log_q;
            logistic(wk.lb[c] + zb, &p, &log_p, &log_q);
            l += at_mass ? log_p : log_q;
        }
        if (m.has_cont && !at_mass) {
            const double x = t->e[c][r] / sigma;
            l += -(kLnSqrt2Pi + 0.5 * (x * x) + log_sigma);
        }
        lt[c] = l;
        if (l > top) top = l;
    }
    if (!std::isfinite(top)) return R_NegInf;
    double sum = 0.0;
    for (int c = 0; c < m.n_class; c++) {
        const double u = std::exp(lt[c] - top);
        t->w[c][r] = u;
        sum += u;
    }
    for (int c = 0; c < m.n_class; c++) t->w[c][r] = t->w[c][r] / sum;
    return top + std::log(sum);
}

// The log-likelihood at th into *t, with the posterior weights, the probabilities of
// the point mass and the residuals; -Inf for a non-positive sd or an individual that no
// class explains. Each row's terms are prior x probability x density relative to the
// row's largest density; a row too small to sum that way is summed in logs.
void eval_terms(const Model &m, const double *th, Work *wk, Terms *t) {
    const Layout &at = m.at;
    t->ll = R_NegInf;
    double sigma = 1.0, log_sigma = 0.0;
    if (m.has_cont) {
        sigma = th[at.s];
        if (!(std::isfinite(sigma) && sigma > 0.0)) return;
        log_sigma = std::log(sigma);
        design_times(m.n_class, m.m_cont, m.dc, th + at.mu, wk->mb);
    }
    if (m.has_bin) design_times(m.n_class, m.m_bin, m.db, th + at.a, wk->lb);
    double *lt = wk->lt;
    double ll = 0.0;
    for (int r = 0; r < m.n; r++) {
        const bool at_mass = m.mass[r] != 0;
        const bool cont_row = m.has_cont && !at_mass;
        const double zb = m.has_bin ? covar_sum(m.z, m.n_covar, r, th + at.b) : 0.0;
        double d_max = R_NegInf;
        if (cont_row) {
            const double zg = covar_sum(m.z, m.n_covar, r, th + at.g);
            for (int c = 0; c < m.n_class; c++) {
                const double e = m.y[r] - (zg + wk->mb[c]);
                const double x = e / sigma;
                t->e[c][r] = e;
                lt[c] = -0.5 * (x * x);
                if (lt[c] > d_max) d_max = lt[c];
            }
        }
        double sum = 0.0;
        for (int c = 0; c < m.n_class; c++) {
            double u = m.prior[c][r];
            if (m.has_bin) {
                double p, q;
                logistic_pair(wk->lb[c] + zb, &p, &q);
                t->p[c][r] = p;
                u = u * (at_mass ? p : q);
            }
            if (cont_row) u = u * std::exp(lt[c] - d_max);
            t->w[c][r] = u;
            sum += u;
        }
        if (cont_row && !std::isfinite(d_max)) return;
        double l_r;
        if (sum > 1e-250 && sum < R_PosInf) {
            for (int c = 0; c < m.n_class; c++) t->w[c][r] = t->w[c][r] / sum;
            l_r = std::log(sum);
            if (cont_row) l_r += d_max - (kLnSqrt2Pi + log_sigma);
        } else {
            l_r = row_in_logs(m, r, *wk, zb, sigma, log_sigma, t);
        }
        if (!std::isfinite(l_r)) return;
        ll += l_r;
    }
    t->ll = ll;
}

// Solves the positive definite system mat (n x n, upper triangle) x = vec in place;
// false when it is singular (dpoco info != 0 or |rcond| < 1e-12).
bool solve_system(double *mat, int n, double *vec, double *work) {
    double rcond;
    int info;
    F77_CALL(dpoco)(mat, &n, &n, &rcond, work, &info);
    if (info != 0 || std::fabs(rcond) < 1e-12) return false;
    F77_CALL(dposl)(mat, &n, &n, vec);
    return true;
}

// --- EM steps -------------------------------------------------------------------------

// The weighted logistic log-likelihood at th (weights w).
double bin_objective(const Model &m, const double *th, double *const *w, Work *wk) {
    design_times(m.n_class, m.m_bin, m.db, th + m.at.a, wk->lb);
    double q = 0.0;
    for (int r = 0; r < m.n; r++) {
        const bool at_mass = m.mass[r] != 0;
        const double zb = covar_sum(m.z, m.n_covar, r, th + m.at.b);
        for (int c = 0; c < m.n_class; c++) {
            double pr, log_p, log_q;
            logistic(wk->lb[c] + zb, &pr, &log_p, &log_q);
            q += w[c][r] * (at_mass ? log_p : log_q);
        }
    }
    return q;
}

// The free design columns into cols and the free slopes into kcols; their numbers.
inline void free_lists(int m,
                       int n_covar,
                       const int *free_par,
                       int *cols,
                       int *kcols,
                       int *n_free,
                       int *n_k) {
    int a = 0, b = 0;
    for (int j = 0; j < m; j++)
        if (free_par[j]) cols[a++] = j;
    for (int k = 0; k < n_covar; k++)
        if (free_par[m + k]) kcols[b++] = k;
    *n_free = a;
    *n_k = b;
}

// The cross-product system of the data expanded by class over the free columns and
// slopes into mat (upper triangle, leading dimension n_free + n_k): per class the sums
// cls[c * stride + 1] of the weights and cls[c * stride + 2 + k] of the weights times
// covariate k, per row row_w the weights summed over classes.
void expanded_system(int n,
                     int n_class,
                     const double *const *z,
                     const double *design,
                     const int *cols,
                     int n_free,
                     const int *kcols,
                     int n_k,
                     const double *cls,
                     int stride,
                     const double *row_w,
                     double *mat) {
    const std::ptrdiff_t ld = n_free + n_k;
    for (std::ptrdiff_t e = 0; e < ld * ld; e++) mat[e] = 0.0;
    for (int a = 0; a < n_free; a++) {
        const int j = cols[a];
        for (int b = 0; b <= a; b++)
            mat[b + a * ld] =
                design_quad(n_class, design, cols[b], design, j, cls + 1, stride);
        for (int b = 0; b < n_k; b++)
            mat[a + (n_free + b) * ld] =
                design_lin(n_class, design, j, cls + 2 + kcols[b], stride);
    }
    for (int a = 0; a < n_k; a++)
        for (int b = a; b < n_k; b++)
            mat[(n_free + a) + (n_free + b) * ld] =
                row_dot3(z[kcols[a]], z[kcols[b]], row_w, n);
}

}  // namespace

int design_bin_step(int n,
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
                    double *dec) {
    int n_free, n_k;
    free_lists(m, n_covar, free_par, s->cols, s->kcols, &n_free, &n_k);
    const int nb = n_free + n_k;
    for (int j = 0; j < m + n_covar; j++) dir[j] = 0.0;
    *dec = 0.0;
    if (nb == 0) return 0;
    // per class the sums over rows of the score and information weights (and the
    // latter times each covariate), per row their sums over classes
    double *sum_s = s->row_s, *sum_v = s->row_v, *cls = s->cls;
    const int stride = n_covar + 2;
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(n_class) * stride; e++)
        cls[e] = 0.0;
    for (int r = 0; r < n; r++) {
        const double f = mass[r] != 0 ? 1.0 : 0.0;
        double ss = 0.0, sv = 0.0;
        for (int c = 0; c < n_class; c++) {
            const double wc = w[c][r], pc = p[c][r];
            const double sc = wc * (f - pc), vc = (wc * pc) * (1.0 - pc);
            double *cl = cls + static_cast<std::ptrdiff_t>(c) * stride;
            cl[0] += sc;
            cl[1] += vc;
            for (int k = 0; k < n_covar; k++) cl[2 + k] += vc * z[k][r];
            ss += sc;
            sv += vc;
        }
        sum_s[r] = ss;
        sum_v[r] = sv;
    }
    double *g = s->vec;
    for (int a = 0; a < n_free; a++)
        g[a] = design_lin(n_class, design, s->cols[a], cls, stride);
    for (int b = 0; b < n_k; b++) g[n_free + b] = row_dot(z[s->kcols[b]], sum_s, n);
    expanded_system(n, n_class, z, design, s->cols, n_free, s->kcols, n_k, cls, stride,
                    sum_v, s->mat);
    for (int a = 0; a < nb; a++) s->grad[a] = g[a];
    if (!solve_system(s->mat, nb, g, s->work)) return 1;
    double d = 0.0;
    for (int a = 0; a < nb; a++) d += s->grad[a] * g[a];
    *dec = d;
    for (int a = 0; a < n_free; a++) dir[s->cols[a]] = g[a];
    for (int b = 0; b < n_k; b++) dir[m + s->kcols[b]] = g[n_free + b];
    return 0;
}

int design_cont_step(int n,
                     int n_class,
                     int n_covar,
                     const double *const *z,
                     const double *y,
                     const double *const *w,
                     int m,
                     const double *design,
                     const int *free_par,
                     DesignScratch *s,
                     double *par) {
    int n_free, n_k;
    free_lists(m, n_covar, free_par, s->cols, s->kcols, &n_free, &n_k);
    const int np = n_free + n_k;
    if (np == 0 || n == 0) return 1;
    // per class the sums over rows of w y, w and w z_k; per row w summed over classes
    double *row_w = s->row_v, *cls = s->cls;
    const int stride = n_covar + 2;
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(n_class) * stride; e++)
        cls[e] = 0.0;
    for (int r = 0; r < n; r++) {
        double sw = 0.0;
        for (int c = 0; c < n_class; c++) {
            const double wc = w[c][r];
            double *cl = cls + static_cast<std::ptrdiff_t>(c) * stride;
            cl[0] += wc * y[r];
            cl[1] += wc;
            for (int k = 0; k < n_covar; k++) cl[2 + k] += wc * z[k][r];
            sw += wc;
        }
        row_w[r] = sw;
    }
    double *v = s->vec;
    for (int a = 0; a < n_free; a++)
        v[a] = design_lin(n_class, design, s->cols[a], cls, stride);
    for (int b = 0; b < n_k; b++) v[n_free + b] = row_dot3(z[s->kcols[b]], y, row_w, n);
    expanded_system(n, n_class, z, design, s->cols, n_free, s->kcols, n_k, cls, stride,
                    row_w, s->mat);
    if (!solve_system(s->mat, np, v, s->work)) return 1;
    for (int a = 0; a < np; a++)
        if (!std::isfinite(v[a])) return 1;
    // the columns and slopes not fitted keep their values
    for (int a = 0; a < n_free; a++) par[s->cols[a]] = v[a];
    for (int b = 0; b < n_k; b++) par[m + s->kcols[b]] = v[n_free + b];
    // The sd from the residuals themselves, rows ascending, classes ascending: the
    // short cut y'y - b'X'y loses the digits of a close fit.
    double *mb = s->row_s;  // at least n_class long: see allocate_design_scratch()
    for (int c = 0; c < n_class; c++) {
        double sc = 0.0;
        for (int j = 0; j < m; j++)
            sc += design[c + static_cast<std::ptrdiff_t>(j) * n_class] * par[j];
        mb[c] = sc;
    }
    double rss = 0.0, yty = 0.0;
    for (int r = 0; r < n; r++) {
        double zg = 0.0;
        for (int k = 0; k < n_covar; k++) zg += z[k][r] * par[m + k];
        yty += y[r] * y[r];
        for (int c = 0; c < n_class; c++) {
            const double e = y[r] - (zg + mb[c]);
            rss += w[c][r] * (e * e);
        }
    }
    const double nd = static_cast<double>(n);
    double sigma = std::sqrt(rss / nd);
    // A fit exact up to rounding has no sd: the likelihood is unbounded there.
    if (!(sigma > 1e-10 * std::sqrt(yty / nd))) sigma = 0.0;
    par[m + n_covar] = sigma;
    return 0;
}

void allocate_design_scratch(
    int n_rows, int n_class, int n_covar, int n_par, DesignScratch *s) {
    const std::size_t np = static_cast<std::size_t>(n_par > 0 ? n_par : 1);
    const int rows = n_rows > n_class ? n_rows : n_class;
    s->mat = reinterpret_cast<double *>(R_alloc(np * np, sizeof(double)));
    s->vec = reinterpret_cast<double *>(R_alloc(np, sizeof(double)));
    s->grad = reinterpret_cast<double *>(R_alloc(np, sizeof(double)));
    s->work = reinterpret_cast<double *>(R_alloc(np, sizeof(double)));
    s->cols = reinterpret_cast<int *>(R_alloc(np, sizeof(int)));
    s->kcols = reinterpret_cast<int *>(R_alloc(np, sizeof(int)));
    s->row_s = reinterpret_cast<double *>(
        R_alloc(static_cast<std::size_t>(rows > 0 ? rows : 1), sizeof(double)));
    s->row_v = reinterpret_cast<double *>(
        R_alloc(static_cast<std::size_t>(rows > 0 ? rows : 1), sizeof(double)));
    s->cls = reinterpret_cast<double *>(
        R_alloc(static_cast<std::size_t>(n_class > 0 ? n_class : 1) *
                    (static_cast<std::size_t>(n_covar) + 2),
                sizeof(double)));
}

namespace {

// The fit of one call: the model, the work of the climb and the scratch of the steps.
struct Fit {
    Model m;
    Work wk;
    DesignScratch ds;
    int *used_bin, *used_cont;  // [m_bin], [m_cont]: columns some class with weight uses
    double *dir;                // [m_bin + n_covar]
};

// Holds the free logistic coefficients past their bound where they are; returns whether
// one was. Only where a system has turned singular: the information in them is then
// lost to rounding, and the likelihood along them is within e^-20 per individual of its
// supremum.
bool hold_past_bound(Fit *f) {
    const Model &m = f->m;
    if (!m.has_bin) return false;
    bool held = false;
    for (int j = 0; j < m.m_bin + m.n_covar; j++) {
        const int u = m.at.a + j;
        const double bound = j < m.m_bin ? kLimitBound : kSlopeBound;
        if (f->wk.free_par[u] && std::fabs(f->wk.th[u]) > bound) {
            f->wk.free_par[u] = 0;
            held = true;
        }
    }
    return held;
}

// The logistic M-step from th (terms cur) into th_new: one Newton step over the free
// columns and slopes; where `checked`, halved until the weighted objective does not
// fall. Returns 0 when a step was taken or none was needed, 1 when the information is
// singular.
int bin_mstep(Fit *f, const Terms &cur, const double *th, double *th_new, bool checked) {
    Model &m = f->m;
    const Layout &at = m.at;
    const int nb = m.m_bin + m.n_covar;
    double dec;
    while (design_bin_step(m.n, m.n_class, m.n_covar, m.z, m.mass, cur.w, cur.p, m.m_bin,
                           m.db, f->wk.free_par + at.a, &f->ds, f->dir, &dec) != 0) {
        if (!hold_past_bound(f)) return 1;
    }
    if (!(dec >= 1e-14)) return 0;
    const double q_cur = checked ? bin_objective(m, th, cur.w, &f->wk) : 0.0;
    double t = 1.0;
    for (;;) {
        for (int j = 0; j < nb; j++) th_new[at.a + j] = th[at.a + j] + t * f->dir[j];
        if (!checked) return 0;
        const double q = bin_objective(m, th_new, cur.w, &f->wk);
        if (std::isfinite(q) && q >= q_cur) return 0;
        t = t / 2.0;
        if (t < 1e-10) break;
    }
    for (int j = 0; j < nb; j++) th_new[at.a + j] = th[at.a + j];  // no rise: no step
    return 0;
}

// The normal M-step into th_new: weighted least squares over the rows off the point
// mass. Returns false when X'WX is singular.
bool cont_mstep(Fit *f, double *const *w, double *th_new) {
    Model &m = f->m;
    if (m.n_off == 0) return false;
    double *const *wc = w;
    if (m.has_bin) {  // gather the rows off the point mass
        for (int c = 0; c < m.n_class; c++)
            for (int j = 0; j < m.n_off; j++) f->wk.wts_cont[c][j] = w[c][m.off_rows[j]];
        wc = f->wk.wts_cont;
    }
    return design_cont_step(m.n_off, m.n_class, m.n_covar, m.zc, m.yc, wc, m.m_cont, m.dc,
                            f->wk.free_par + m.at.mu, &f->ds, th_new + m.at.mu) == 0;
}

// --- Newton steps on the observed-data log-likelihood ---------------------------------

// Gradient and Hessian (upper triangle) of the log-likelihood at the terms t over the
// parameters lo .. hi-1, by Louis' identity: per individual, sum over c of
// w_c (H_c + s_c s_c') minus s s', s_c and H_c the complete-data score and Hessian under
// class c, s their posterior mean. Every per-class weight is summed over the rows once;
// the design then maps the class sums to its columns.
void observed_derivs(const Model &m, const double *th, const Terms &t, Work *wk) {
    const Layout &at = m.at;
    const int n = m.n, n_class = m.n_class, n_covar = m.n_covar;
    const std::ptrdiff_t ld = at.n_all;
    double *grad = wk->grad, *h = wk->hess;
    double **sc = wk->score;
    double **cs = wk->c_s, **cm = wk->c_m;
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
        double s_a = 0.0, s_mu = 0.0, s_s = 0.0;
        double c_aa = 0.0, c_ab = 0.0, c_bb = 0.0, c_as = 0.0, c_bs = 0.0, c_ss = 0.0;
        for (int c = 0; c < n_class; c++) {
            const double wc = t.w[c][r];
            const double alpha = m.has_bin ? f - t.p[c][r] : 0.0;
            if (m.has_bin) {
                const double p = t.p[c][r];
                const double sa = wc * alpha, caa = wc * (alpha * alpha - p * (1.0 - p));
                cs[c][r] = sa;
                s_a += sa;
                ca[c][r] = caa;
                c_aa += caa;
            }
            if (!m.has_cont) continue;
            if (cont_row) {
                const double e = t.e[c][r];
                const double beta = e * inv_s2;
                const double gamma = (e * e) * inv_s3 - inv_s;
                const double smu = wc * beta;
                cm[c][r] = smu;
                s_mu += smu;
                s_s += wc * gamma;
                const double cbb = wc * (beta * beta - inv_s2);
                cb[c][r] = cbb;
                c_bb += cbb;
                const double cbs_c = wc * (beta * gamma - 2.0 * e * inv_s3);
                cbs[c][r] = cbs_c;
                c_bs += cbs_c;
                c_ss += wc * (gamma * gamma + inv_s2 - 3.0 * (e * e) * inv_s4);
                if (m.has_bin) {
                    const double cab_c = wc * (alpha * beta),
                                 cas_c = wc * (alpha * gamma);
                    cab[c][r] = cab_c;
                    c_ab += cab_c;
                    cas[c][r] = cas_c;
                    c_as += cas_c;
                }
            } else {
                cm[c][r] = 0.0;
                cb[c][r] = 0.0;
                cbs[c][r] = 0.0;
                if (m.has_bin) {
                    cab[c][r] = 0.0;
                    cas[c][r] = 0.0;
                }
            }
        }
        // the posterior mean score: class weights through the design rows
        if (m.has_bin) {
            for (int j = 0; j < m.m_bin; j++) {
                const double *dj = m.db + static_cast<std::ptrdiff_t>(j) * n_class;
                double s = 0.0;
                for (int c = 0; c < n_class; c++) s += dj[c] * cs[c][r];
                sc[at.a + j][r] = s;
            }
            for (int k = 0; k < n_covar; k++) sc[at.b + k][r] = m.z[k][r] * s_a;
        }
        if (m.has_cont) {
            for (int j = 0; j < m.m_cont; j++) {
                const double *dj = m.dc + static_cast<std::ptrdiff_t>(j) * n_class;
                double s = 0.0;
                for (int c = 0; c < n_class; c++) s += dj[c] * cm[c][r];
                sc[at.mu + j][r] = s;
            }
            for (int k = 0; k < n_covar; k++) sc[at.g + k][r] = m.z[k][r] * s_mu;
            sc[at.s][r] = s_s;
        }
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
    // per class: the sum over rows of a weight, then of it times each covariate
    const std::ptrdiff_t stride = n_covar + 1;
    double *cls = wk->cls;
    auto class_sums = [&](double **x) {
        for (int c = 0; c < n_class; c++) {
            cls[c * stride] = row_sum(x[c], n);
            for (int k = 0; k < n_covar; k++)
                cls[c * stride + 1 + k] = row_dot(x[c], z[k], n);
        }
    };
    const int st = static_cast<int>(stride);
    if (m.has_bin) {
        class_sums(ca);
        for (int j = 0; j < m.m_bin; j++) {
            for (int l = 0; l <= j; l++)
                at_uv(at.a + l, at.a + j) +=
                    design_quad(n_class, m.db, l, m.db, j, cls, st);
            for (int k = 0; k < n_covar; k++)
                at_uv(at.a + j, at.b + k) +=
                    design_lin(n_class, m.db, j, cls + 1 + k, st);
        }
        for (int k = 0; k < n_covar; k++)
            for (int l = k; l < n_covar; l++)
                at_uv(at.b + k, at.b + l) += row_dot3(z[k], z[l], t_aa, n);
    }
    if (m.has_cont) {
        class_sums(cb);
        for (int j = 0; j < m.m_cont; j++) {
            for (int l = 0; l <= j; l++)
                at_uv(at.mu + l, at.mu + j) +=
                    design_quad(n_class, m.dc, l, m.dc, j, cls, st);
            for (int k = 0; k < n_covar; k++)
                at_uv(at.mu + j, at.g + k) +=
                    design_lin(n_class, m.dc, j, cls + 1 + k, st);
        }
        class_sums(cbs);
        for (int j = 0; j < m.m_cont; j++)
            at_uv(at.mu + j, at.s) += design_lin(n_class, m.dc, j, cls, st);
        for (int k = 0; k < n_covar; k++) {
            for (int l = k; l < n_covar; l++)
                at_uv(at.g + k, at.g + l) += row_dot3(z[k], z[l], t_bb, n);
            at_uv(at.g + k, at.s) += row_dot(z[k], t_bs, n);
        }
        at_uv(at.s, at.s) += row_sum(t_ss, n);
    }
    if (m.has_bin && m.has_cont) {
        class_sums(cab);
        for (int j = 0; j < m.m_bin; j++) {
            for (int l = 0; l < m.m_cont; l++)
                at_uv(at.a + j, at.mu + l) +=
                    design_quad(n_class, m.db, j, m.dc, l, cls, st);
            for (int k = 0; k < n_covar; k++)
                at_uv(at.a + j, at.g + k) +=
                    design_lin(n_class, m.db, j, cls + 1 + k, st);
        }
        for (int k = 0; k < n_covar; k++)
            for (int l = 0; l < m.m_cont; l++)
                at_uv(at.b + k, at.mu + l) +=
                    design_lin(n_class, m.dc, l, cls + 1 + k, st);
        for (int k = 0; k < n_covar; k++)
            for (int l = 0; l < n_covar; l++)
                at_uv(at.b + k, at.g + l) += row_dot3(z[k], z[l], t_ab, n);
        class_sums(cas);
        for (int j = 0; j < m.m_bin; j++)
            at_uv(at.a + j, at.s) += design_lin(n_class, m.db, j, cls, st);
        for (int k = 0; k < n_covar; k++) at_uv(at.b + k, at.s) += row_dot(z[k], t_as, n);
    }
}

struct NewtonResult {
    bool ok;
    double dec;  // NaN when there is no direction
};

void newton_candidate(
    Fit *f, const int *idx, int nf, const double *dir, double t, int slot) {
    const double *th = f->wk.th;
    double *c = f->wk.th_pool[slot];
    for (int j = 0; j < f->m.at.n_all; j++) c[j] = th[j];
    for (int j = 0; j < nf; j++) c[idx[j]] = th[idx[j]] + t * dir[j];
    eval_terms(f->m, c, &f->wk, f->wk.t[slot]);
}

// A Newton step over the free parameters, halved until the likelihood does not fall,
// stretched while it keeps rising where the full step rose like a run-off rather than a
// quadratic. On success the parameters are in wk.th and their terms in wk.t[0].
NewtonResult newton_step(Fit *f, double tol) {
    Work *wk = &f->wk;
    const Model &m = f->m;
    NewtonResult res = {false, R_NaN};
    const double ll_cur = wk->t[0]->ll;
    int nf;
    double dec;
    for (;;) {
        observed_derivs(m, wk->th, *wk->t[0], wk);
        nf = 0;
        for (int u = m.lo; u < m.hi; u++)
            if (wk->free_par[u]) wk->idx[nf++] = u;
        double *mat = wk->mat, *dir = wk->vec;
        const std::ptrdiff_t ld = nf, ldh = m.at.n_all;
        for (int j = 0; j < nf; j++) {
            dir[j] = wk->grad[wk->idx[j]];
            if (!std::isfinite(dir[j])) return res;
            for (int i = 0; i <= j; i++)
                mat[i + j * ld] = -wk->hess[wk->idx[i] + wk->idx[j] * ldh];
        }
        dec = 0.0;
        if (nf == 0) break;
        if (solve_system(mat, nf, dir, wk->work)) {
            for (int j = 0; j < nf; j++) dec += wk->grad[wk->idx[j]] * dir[j];
            break;
        }
        if (!hold_past_bound(f)) return res;
    }
    res.dec = dec;
    if (!(dec >= 0.0)) return res;
    const int *idx = wk->idx;
    const double *dir = wk->vec;
    if (dec / (2.0 * kLn10) < tol) {
        // What a step can still gain is below tol: the climb ends here. The full step
        // is taken where it does not fall, for coefficients exact to more than the
        // square root of tol; a fall here is rounding, and not worth halving for.
        newton_candidate(f, idx, nf, dir, 1.0, 1);
        if (wk->t[1]->ll >= ll_cur) {
            for (int j = 0; j < m.at.n_all; j++) wk->th[j] = wk->th_pool[1][j];
            swap_terms(wk, 0, 1);
        }
        res.ok = true;
        return res;
    }
    double t = 1.0;
    for (;;) {
        newton_candidate(f, idx, nf, dir, t, 1);
        if (wk->t[1]->ll >= ll_cur) break;
        t = t / 2.0;
        if (t < 1e-12) return res;
    }
    if (t == 1.0 && wk->t[1]->ll - ll_cur > kStretchShare * dec) {
        // a coefficient running off gains about one unit per full step: doubling reaches
        // the bound in a few
        for (double s = 2.0; s <= 64.0; s = 2.0 * s) {
            newton_candidate(f, idx, nf, dir, s, 2);
            if (!(wk->t[2]->ll > wk->t[1]->ll)) break;
            swap_terms(wk, 1, 2);
            swap_th(wk, 1, 2);
        }
    }
    for (int j = 0; j < m.at.n_all; j++) wk->th[j] = wk->th_pool[1][j];
    swap_terms(wk, 0, 1);
    res.ok = true;
    return res;
}

// --- The climb ------------------------------------------------------------------------

struct StepResult {
    int outcome;  // NOT_CONVERGED to go on, else the singular outcome that ends the fit
    bool newton;
    double dec;
};

// One iteration: a Newton step where `newton` is set and it can be made, else an EM
// step, kept only when it does not lower the likelihood.
StepResult climb_step(Fit *f, bool newton, double tol) {
    Work *wk = &f->wk;
    const Model &m = f->m;
    StepResult res = {NOT_CONVERGED, false, R_NaN};
    if (newton) {
        const NewtonResult ns = newton_step(f, tol);
        res.dec = ns.dec;
        if (ns.ok) {
            res.newton = true;
            return res;
        }
    }
    double *th_new = wk->th_pool[1];
    for (int j = 0; j < m.at.n_all; j++) th_new[j] = wk->th[j];
    const Terms &cur = *wk->t[0];
    // The logistic step unchecked: its objective is concave and the full step nearly
    // always raises it; only where the likelihood then falls is it redone, halved.
    if (m.has_bin && bin_mstep(f, cur, wk->th, th_new, false) != 0) {
        res.outcome = JACOBIAN_SINGULAR;
        return res;
    }
    if (m.has_cont && !cont_mstep(f, cur.w, th_new)) {
        res.outcome = XTX_SINGULAR;
        return res;
    }
    eval_terms(m, th_new, wk, wk->t[1]);
    if (m.has_bin && !(wk->t[1]->ll >= cur.ll)) {
        // the normal part's step does not depend on the logistic part's: it stands
        for (int j = m.at.a; j < m.at.mu; j++) th_new[j] = wk->th[j];
        if (bin_mstep(f, cur, wk->th, th_new, true) != 0) {
            res.outcome = JACOBIAN_SINGULAR;
            return res;
        }
        eval_terms(m, th_new, wk, wk->t[1]);
    }
    if (wk->t[1]->ll >= cur.ll) {
        for (int j = 0; j < m.at.n_all; j++) wk->th[j] = th_new[j];
        swap_terms(wk, 0, 1);
    }
    return res;
}

struct ClimbEnd {
    int outcome, iterations;
    double rise, rise_prev;  // log10
};

// EM until the rise is small, then Newton steps (EM where Newton cannot step), until the
// rise is below tol and the Newton decrement says the rest is below it too.
ClimbEnd climb(Fit *f, double tol, int maxit) {
    ClimbEnd end = {NOT_CONVERGED, 0, R_NaReal, R_NaReal};
    Work *wk = &f->wk;
    bool newton = false;
    for (int iter = 1; iter <= maxit; iter++) {
        R_CheckUserInterrupt();
        const double before = wk->t[0]->ll;
        const StepResult step = climb_step(f, newton, tol);
        end.iterations = iter;
        if (step.outcome != NOT_CONVERGED) {
            end.outcome = step.outcome;
            end.rise = R_NaReal;
            end.rise_prev = R_NaReal;
            return end;
        }
        const double rise = (wk->t[0]->ll - before) / kLn10;
        end.rise_prev = end.rise;
        end.rise = rise;
        const bool small = std::isfinite(step.dec) && step.dec / (2.0 * kLn10) < tol;
        if (rise < tol && (small || (newton && !step.newton))) {
            end.outcome = CONVERGED;
            return end;
        }
        newton = newton || rise < kEmSwitch;
    }
    end.rise = R_NaReal;
    end.rise_prev = R_NaReal;
    end.iterations = maxit > 0 ? maxit : 0;
    return end;
}

// Columns of design d (n_class x m) that no class with weight (wt[c] > 0) uses.
void used_columns(int n_class, int m, const double *d, const double *wt, int *used) {
    for (int j = 0; j < m; j++) {
        int u = 0;
        for (int c = 0; c < n_class; c++)
            if (wt[c] > 0.0 && d[c + static_cast<std::ptrdiff_t>(j) * n_class] != 0.0)
                u = 1;
        used[j] = u;
    }
}

// The start of the position at hand: the logistic part from `start` (columns no class
// with weight uses held at 0), the normal part fitted to the priors. Returns false when
// that fit is singular.
bool start_position(Fit *f, const double *start) {
    Model &m = f->m;
    Work *wk = &f->wk;
    const Layout &at = m.at;
    double *w_all = wk->lb, *w_off = wk->mb;  // per-class prior sums, before any terms
    for (int c = 0; c < m.n_class; c++) {
        double sa = 0.0, so = 0.0;
        for (int r = 0; r < m.n; r++) {
            sa += m.prior[c][r];
            if (m.mass[r] == 0) so += m.prior[c][r];
        }
        w_all[c] = sa;
        w_off[c] = so;
    }
    for (int j = 0; j < at.n_all; j++) {
        wk->th[j] = 0.0;
        wk->free_par[j] = j >= m.lo && j < m.hi ? 1 : 0;
    }
    if (m.has_bin) {
        used_columns(m.n_class, m.m_bin, m.db, w_all, f->used_bin);
        for (int j = 0; j < m.m_bin + m.n_covar; j++) wk->th[at.a + j] = start[j];
        for (int j = 0; j < m.m_bin; j++) {
            wk->free_par[at.a + j] = f->used_bin[j];
            if (!f->used_bin[j]) wk->th[at.a + j] = 0.0;
        }
    }
    if (!m.has_cont) return true;
    used_columns(m.n_class, m.m_cont, m.dc, w_off, f->used_cont);
    for (int j = 0; j < m.m_cont; j++) wk->free_par[at.mu + j] = f->used_cont[j];
    return cont_mstep(f, m.prior, wk->th);
}

}  // namespace

void pmscan_design(int n_ind,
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
                   double tol) {
    if (n_class < 0) n_class = 0;
    if (n_covar < 0) n_covar = 0;
    if (m_bin < 0) m_bin = 0;
    if (m_cont < 0) m_cont = 0;
    const int n_bin = m_bin + n_covar, n_all = n_bin + m_cont + n_covar + 1;
    Fit f;
    Model &m = f.m;
    m.has_bin = part == PART_JOINT || part == PART_BIN;
    m.has_cont = part == PART_JOINT || part == PART_CONT;
    m.n_class = n_class;
    m.n_covar = n_covar;
    m.m_bin = m_bin;
    m.m_cont = m_cont;
    m.db = design_bin;
    m.dc = design_cont;
    m.at.a = 0;
    m.at.b = m_bin;
    m.at.mu = n_bin;
    m.at.g = n_bin + m_cont;
    m.at.s = n_bin + m_cont + n_covar;
    m.at.n_all = n_all;
    m.lo = m.has_bin ? 0 : n_bin;
    m.hi = m.has_cont ? n_all : n_bin;
    m.zc = CovarCont;
    m.yc = pheno_cont;
    const bool valid_part = m.has_bin || m.has_cont;

    const int n_rows_all = n_ind > 0 ? n_ind : 0;
    int *mass = fit_ints(static_cast<std::size_t>(n_rows_all));
    int *off_rows = fit_ints(static_cast<std::size_t>(n_rows_all));
    int n_off = 0;
    for (int i = 0; i < n_rows_all; i++) {
        mass[i] = mass_flag[i] != 0 ? 1 : 0;
        if (!mass[i] && n_off < n_cont) off_rows[n_off++] = i;
    }
    m.n_off = n_off;
    // the rows of every fit: all individuals, or for the normal part alone those off the
    // point mass, through the views of that subset
    int *src_row = off_rows;
    if (m.has_bin) {
        m.n = n_rows_all;
        m.z = Covar;
        m.y = pheno;
        m.mass = mass;
        m.off_rows = off_rows;
    } else {
        m.n = n_off;
        m.z = CovarCont;
        m.y = pheno_cont;
        int *zeros = fit_ints(static_cast<std::size_t>(n_off));
        for (int j = 0; j < n_off; j++) zeros[j] = 0;
        m.mass = zeros;
        m.off_rows = nullptr;  // not read: the rows are the subset already
    }
    m.prior = dmatrix(n_class, m.n);
    m.logprior = dmatrix(n_class, m.n);
    allocate_work(m.n, n_class, n_covar, n_all, &f.wk);
    const int n_sys = n_bin > m_cont + n_covar ? n_bin : m_cont + n_covar;
    allocate_design_scratch(m.n, n_class, n_covar, n_sys, &f.ds);
    f.used_bin = fit_ints(static_cast<std::size_t>(m_bin));
    f.used_cont = fit_ints(static_cast<std::size_t>(m_cont));
    f.dir = fit_doubles(static_cast<std::size_t>(n_bin));

    for (int pos = 0; pos < n_pos; pos++) {
        double *out =
            par + static_cast<std::size_t>(pos) * static_cast<std::size_t>(n_all);
        for (int j = 0; j < n_all; j++) out[j] = R_NaReal;
        loglik[pos] = R_NaReal;
        rise[pos] = R_NaReal;
        rise_prev[pos] = R_NaReal;
        iterations[pos] = 0;
        if (!valid_part || n_class == 0) {
            outcome[pos] = FIRST_FIT_SINGULAR;
            continue;
        }
        for (int c = 0; c < n_class; c++) {
            const double *src = Genoprob[c][pos];
            for (int r = 0; r < m.n; r++) {
                const double pr = m.has_bin ? src[r] : src[src_row[r]];
                m.prior[c][r] = pr;
                m.logprior[c][r] = std::log(pr);
            }
        }
        if (!start_position(&f, start)) {
            outcome[pos] = FIRST_FIT_SINGULAR;
            continue;
        }
        eval_terms(m, f.wk.th, &f.wk, f.wk.t[0]);
        if (!std::isfinite(f.wk.t[0]->ll)) {
            // the start has likelihood 0: no climb can leave it
            outcome[pos] = NOT_CONVERGED;
            continue;
        }
        const ClimbEnd end = climb(&f, tol, maxit);
        outcome[pos] = end.outcome;
        iterations[pos] = end.iterations;
        if (end.outcome != CONVERGED) continue;
        loglik[pos] = f.wk.t[0]->ll / kLn10;
        rise[pos] = end.rise;
        rise_prev[pos] = end.rise_prev;
        const double *th = f.wk.th;
        if (m.has_bin)
            for (int j = 0; j < n_bin; j++) out[j] = th[j];
        if (m.has_cont)
            for (int j = n_bin; j < n_all; j++) out[j] = th[j];
        // absent: no class with weight uses the column
        for (int j = 0; j < m_bin; j++)
            if (m.has_bin && !f.used_bin[j]) out[j] = R_NaReal;
        for (int j = 0; j < m_cont; j++)
            if (m.has_cont && !f.used_cont[j]) out[n_bin + j] = R_NaReal;
    }
}
