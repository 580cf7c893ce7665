// forward_backward.cpp -- posterior genotype probabilities along one chromosome for all
// individuals at once: a forward pass stores scaled forward probabilities in the
// output, a backward pass turns them into posteriors. Positions outside, individuals
// inside, so every pass reads and writes memory in order.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#include "chain.h"
#include "genoprob.h"

namespace genoprob_chain {

namespace {

// Observed code of individual i at a position typed in column `col` (-1: none).
int code_at(const Chain &c, int col, int i) {
    if (col < 0) return 0;
    const int code = c.geno[i + static_cast<std::ptrdiff_t>(c.n_ind) * col];
    return code >= 1 && code <= c.n_codes ? code : 0;
}

// Chance of reading each state given what individual i reads at position k: the row of
// its code in the emission table of the position's marker.
const double *emission_row(const Chain &c, int k, int i) {
    const int col = c.marker_col[k];
    const double *table = c.emit + (col < 0 ? 0 : c.emit_stride * col);
    return table + code_at(c, col, i) * c.n_gen;
}

}  // namespace

// Divides x[0 .. n-1] by its sum.
void rescale(int n, double *x) {
    double total = 0.0;
    for (int g = 0; g < n; g++) total += x[g];
    for (int g = 0; g < n; g++) x[g] /= total;
}

// Positions at recombination fraction 0 from each other carry one genotype: one locus.
// locus_end: one past the last position of the locus that starts at k.
int locus_end(int n_pos, const double *rf, int k) {
    int end = k + 1;
    while (end < n_pos && rf[end - 1] == 0.0) end++;
    return end;
}

namespace {

// locus_start: the first position of the locus that ends just before `end`.
int locus_start(const double *rf, int end) {
    int start = end - 1;
    while (start > 0 && rf[start - 1] == 0.0) start--;
    return start;
}

// Chance of individual i's readings at the positions [k, end) of a locus of several
// positions given each genotype, up to a common factor, written to e and returned: the
// readings multiplied in logs and scaled to a largest value of 1 (readings that
// disagree would otherwise underflow to all 0).
const double *locus_emission(const Chain &c, int k, int end, int i, double *e) {
    double s[GENOPROB_MAX_GEN];
    for (int g = 0; g < c.n_gen; g++) s[g] = 0.0;
    for (int p = k; p < end; p++) {
        if (code_at(c, c.marker_col[p], i) == 0) continue;
        const double *em = emission_row(c, p, i);
        for (int g = 0; g < c.n_gen; g++) s[g] += std::log(em[g]);
    }
    double top = s[0];
    for (int g = 1; g < c.n_gen; g++) top = s[g] > top ? s[g] : top;
    for (int g = 0; g < c.n_gen; g++) e[g] = std::exp(s[g] - top);
    return e;
}

}  // namespace

// Chance of individual i's readings at the locus [k, end) given each genotype: the
// emission row of its one reading, or, for a locus of several positions, their product
// formed in e by locus_emission.
const double *locus_row(const Chain &c, int k, int end, int i, double *e) {
    if (end == k + 1) return emission_row(c, k, i);
    return locus_emission(c, k, end, i, e);
}

namespace {

// Writes individual i's values a[g] at every position of the locus [k, end).
void store_locus(const Chain &c, int k, int end, int i, const double *a, double *prob) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_pos;
    for (int p = k; p < end; p++) {
        const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(c.n_ind) * p;
        for (int g = 0; g < c.n_gen; g++) prob[here + i + n_cell * g] = a[g];
    }
}

// Scaled forward probabilities of every individual at the locus [k, end): the prior at
// the first locus, else those at position k - 1 carried over by trans, times the
// locus's readings; written to every position of the locus.
void forward_locus(const Chain &c,
                   int k,
                   int end,
                   const double *prior,
                   const double *trans,
                   double *prob) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_pos;
    const std::ptrdiff_t prev = static_cast<std::ptrdiff_t>(c.n_ind) * (k - 1);
    double a[GENOPROB_MAX_GEN], e[GENOPROB_MAX_GEN];
    for (int i = 0; i < c.n_ind; i++) {
        const double *em = locus_row(c, k, end, i, e);
        if (k == 0) {
            for (int h = 0; h < c.n_gen; h++) a[h] = prior[h] * em[h];
        } else {
            for (int h = 0; h < c.n_gen; h++) {
                double s = 0.0;
                for (int g = 0; g < c.n_gen; g++) {
                    s += prob[prev + i + n_cell * g] * trans[g * c.n_gen + h];
                }
                a[h] = s * em[h];
            }
        }
        rescale(c.n_gen, a);
        store_locus(c, k, end, i, a, prob);
    }
}

}  // namespace

// Scaled forward probabilities at every position, written into prob; every position of
// a locus gets the locus's values.
void forward_pass(const Chain &c, double *prob) {
    double prior[GENOPROB_MAX_GEN], trans[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    cross_prior(c.model, prior);
    for (int k = 0; k < c.n_pos;) {
        const int end = locus_end(c.n_pos, c.rf, k);
        if (k > 0) cross_transition(c.model, c.rf[k - 1], trans);
        forward_locus(c, k, end, prior, trans, prob);
        k = end;
    }
}

namespace {

// Replaces the forward probabilities at position k by the posteriors, given the
// scaled backward probabilities beta[g * n_ind + i] at k.
void combine(const Chain &c, int k, const double *beta, double *prob) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_pos;
    const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(c.n_ind) * k;
    double p[GENOPROB_MAX_GEN];
    for (int i = 0; i < c.n_ind; i++) {
        for (int g = 0; g < c.n_gen; g++) {
            p[g] = prob[here + i + n_cell * g] *
                   beta[g * static_cast<std::ptrdiff_t>(c.n_ind) + i];
        }
        rescale(c.n_gen, p);
        for (int g = 0; g < c.n_gen; g++) prob[here + i + n_cell * g] = p[g];
    }
}

// Scaled backward probabilities at position k - 1, before[g * n_ind + i], from those at
// the locus [k, end), beta, through its readings and trans.
void backward_locus(const Chain &c,
                    int k,
                    int end,
                    const double *trans,
                    const double *beta,
                    double *before) {
    double w[GENOPROB_MAX_GEN], b[GENOPROB_MAX_GEN], e[GENOPROB_MAX_GEN];
    for (int i = 0; i < c.n_ind; i++) {
        const double *em = locus_row(c, k, end, i, e);
        for (int h = 0; h < c.n_gen; h++)
            w[h] = em[h] * beta[h * static_cast<std::ptrdiff_t>(c.n_ind) + i];
        for (int g = 0; g < c.n_gen; g++) {
            double s = 0.0;
            for (int h = 0; h < c.n_gen; h++) s += trans[g * c.n_gen + h] * w[h];
            b[g] = s;
        }
        rescale(c.n_gen, b);
        for (int g = 0; g < c.n_gen; g++)
            before[g * static_cast<std::ptrdiff_t>(c.n_ind) + i] = b[g];
    }
}

// Writes the backward probabilities beta[g * n_ind + i] at position k into out, laid
// out as the posteriors.
void store_beta(const Chain &c, int k, const double *beta, double *out) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_pos;
    const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(c.n_ind) * k;
    for (int g = 0; g < c.n_gen; g++) {
        for (int i = 0; i < c.n_ind; i++) {
            out[here + i + n_cell * g] =
                beta[g * static_cast<std::ptrdiff_t>(c.n_ind) + i];
        }
    }
}

// The backward probabilities, locus by locus from the last, in the two halves of
// scratch: without beta_out they turn the forward probabilities in prob into
// posteriors; with it they are stored there and prob is not touched.
void backward_sweep(const Chain &c, double *prob, double *beta_out, double *scratch) {
    const std::ptrdiff_t n_state = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_gen;
    // beta: backward probabilities at the locus [k, end); before: at the locus before.
    double *beta = scratch, *before = scratch + n_state;
    for (std::ptrdiff_t j = 0; j < n_state; j++) beta[j] = 1.0;
    double trans[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    for (int end = c.n_pos; end > 0;) {
        const int k = locus_start(c.rf, end);
        for (int p = k; p < end; p++) {
            if (beta_out == nullptr) {
                combine(c, p, beta, prob);
            } else {
                store_beta(c, p, beta, beta_out);
            }
        }
        if (k == 0) break;
        cross_transition(c.model, c.rf[k - 1], trans);
        backward_locus(c, k, end, trans, beta, before);
        double *t = beta;
        beta = before;
        before = t;
        end = k;
    }
}

}  // namespace

void backward_store(const Chain &c, double *beta, double *scratch) {
    backward_sweep(c, nullptr, beta, scratch);
}

}  // namespace genoprob_chain

void forward_backward(const CrossModel *model,
                      int n_ind,
                      int n_pos,
                      const int *geno,
                      const int *marker_col,
                      const double *rf,
                      int n_codes,
                      const double *emit,
                      int emit_stride,
                      double *prob,
                      double *scratch) {
    using namespace genoprob_chain;
    const Chain c = {model,      n_ind, n_pos,   model->n_gen, geno,
                     marker_col, rf,    n_codes, emit,         emit_stride};
    forward_pass(c, prob);
    backward_sweep(c, prob, nullptr, scratch);
}
