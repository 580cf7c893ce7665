// forward_backward.cpp -- posterior genotype probabilities along one chromosome for all
// individuals at once: a forward pass stores scaled forward probabilities in the
// output, a backward pass turns them into posteriors. Positions outside, individuals
// inside, so every pass reads and writes memory in order.
#include "exact_fp.h"

#include <cmath>
#include <cstddef>

#include "genoprob.h"

namespace {

// Observed code of individual i at a position typed in column `col` (-1: none).
int code_at(int n_ind, const int *geno, int col, int i) {
    if (col < 0) return 0;
    const int code = geno[i + static_cast<std::ptrdiff_t>(n_ind) * col];
    return code >= 1 && code <= 5 ? code : 0;
}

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

// locus_start: the first position of the locus that ends just before `end`.
int locus_start(const double *rf, int end) {
    int start = end - 1;
    while (start > 0 && rf[start - 1] == 0.0) start--;
    return start;
}

// Chance of individual i's readings at the positions [k, end) of a locus of several
// positions given each genotype, up to a common factor, written to e and returned: the
// readings multiplied in logs and scaled to a largest value of 1 (readings that
// disagree would otherwise underflow to all 0). A single reading uses its emission row.
const double *locus_emission(int n_ind,
                             int n_gen,
                             const int *geno,
                             const int *marker_col,
                             const double *emit,
                             int k,
                             int end,
                             int i,
                             double *e) {
    double s[GENOPROB_MAX_GEN];
    for (int g = 0; g < n_gen; g++) s[g] = 0.0;
    for (int p = k; p < end; p++) {
        const int code = code_at(n_ind, geno, marker_col[p], i);
        if (code == 0) continue;
        for (int g = 0; g < n_gen; g++) s[g] += std::log(emit[code * n_gen + g]);
    }
    double top = s[0];
    for (int g = 1; g < n_gen; g++) top = s[g] > top ? s[g] : top;
    for (int g = 0; g < n_gen; g++) e[g] = std::exp(s[g] - top);
    return e;
}

// Scaled forward probabilities at every position, written into prob; every position of
// a locus gets the locus's values.
void forward_pass(int n_ind,
                  int n_pos,
                  int n_gen,
                  const int *geno,
                  const int *marker_col,
                  const double *rf,
                  const double *emit,
                  double *prob) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(n_ind) * n_pos;
    double prior[GENOPROB_MAX_GEN], trans[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    double a[GENOPROB_MAX_GEN], e[GENOPROB_MAX_GEN];
    genoprob_prior(n_gen, prior);
    for (int k = 0; k < n_pos;) {
        const int end = locus_end(n_pos, rf, k);
        const bool single = end == k + 1;
        if (k > 0) genoprob_transition(n_gen, rf[k - 1], trans);
        const std::ptrdiff_t prev = static_cast<std::ptrdiff_t>(n_ind) * (k - 1);
        for (int i = 0; i < n_ind; i++) {
            const double *em =
                single
                    ? emit + code_at(n_ind, geno, marker_col[k], i) * n_gen
                    : locus_emission(n_ind, n_gen, geno, marker_col, emit, k, end, i, e);
            if (k == 0) {
                for (int h = 0; h < n_gen; h++) a[h] = prior[h] * em[h];
            } else {
                for (int h = 0; h < n_gen; h++) {
                    double s = 0.0;
                    for (int g = 0; g < n_gen; g++) {
                        s += prob[prev + i + n_cell * g] * trans[g * n_gen + h];
                    }
                    a[h] = s * em[h];
                }
            }
            rescale(n_gen, a);
            for (int p = k; p < end; p++) {
                const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(n_ind) * p;
                for (int g = 0; g < n_gen; g++) prob[here + i + n_cell * g] = a[g];
            }
        }
        k = end;
    }
}

// Replaces the forward probabilities at position k by the posteriors, given the
// scaled backward probabilities beta[g * n_ind + i] at k.
void combine(int n_ind,
             int n_gen,
             std::ptrdiff_t n_cell,
             int k,
             const double *beta,
             double *prob) {
    const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(n_ind) * k;
    double p[GENOPROB_MAX_GEN];
    for (int i = 0; i < n_ind; i++) {
        for (int g = 0; g < n_gen; g++) {
            p[g] = prob[here + i + n_cell * g] *
                   beta[g * static_cast<std::ptrdiff_t>(n_ind) + i];
        }
        rescale(n_gen, p);
        for (int g = 0; g < n_gen; g++) prob[here + i + n_cell * g] = p[g];
    }
}

}  // namespace

void forward_backward(int n_ind,
                      int n_pos,
                      int n_gen,
                      const int *geno,
                      const int *marker_col,
                      const double *rf,
                      const double *emit,
                      double *prob,
                      double *scratch) {
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(n_ind) * n_pos;
    const std::ptrdiff_t n_state = static_cast<std::ptrdiff_t>(n_ind) * n_gen;
    forward_pass(n_ind, n_pos, n_gen, geno, marker_col, rf, emit, prob);

    // beta: backward probabilities at the locus [k, end); before: at the locus before.
    double *beta = scratch, *before = scratch + n_state;
    for (std::ptrdiff_t j = 0; j < n_state; j++) beta[j] = 1.0;
    double trans[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN], w[GENOPROB_MAX_GEN];
    double b[GENOPROB_MAX_GEN], e[GENOPROB_MAX_GEN];
    for (int end = n_pos; end > 0;) {
        const int k = locus_start(rf, end);
        const bool single = end == k + 1;
        for (int p = k; p < end; p++) combine(n_ind, n_gen, n_cell, p, beta, prob);
        if (k == 0) break;
        genoprob_transition(n_gen, rf[k - 1], trans);
        for (int i = 0; i < n_ind; i++) {
            const double *em =
                single
                    ? emit + code_at(n_ind, geno, marker_col[k], i) * n_gen
                    : locus_emission(n_ind, n_gen, geno, marker_col, emit, k, end, i, e);
            for (int h = 0; h < n_gen; h++)
                w[h] = em[h] * beta[h * static_cast<std::ptrdiff_t>(n_ind) + i];
            for (int g = 0; g < n_gen; g++) {
                double s = 0.0;
                for (int h = 0; h < n_gen; h++) s += trans[g * n_gen + h] * w[h];
                b[g] = s;
            }
            rescale(n_gen, b);
            for (int g = 0; g < n_gen; g++)
                before[g * static_cast<std::ptrdiff_t>(n_ind) + i] = b[g];
        }
        double *t = beta;
        beta = before;
        before = t;
        end = k;
    }
}
