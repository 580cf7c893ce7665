// forward_backward.cpp -- posterior genotype probabilities along one chromosome for all
// individuals at once: a forward pass stores scaled forward probabilities in the
// output, a backward pass turns them into posteriors. Positions outside, individuals
// inside, so every pass reads and writes memory in order.
#include "exact_fp.h"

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

// Scaled forward probabilities at every position, written into prob.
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
    double a[GENOPROB_MAX_GEN];
    genoprob_prior(n_gen, prior);
    for (int i = 0; i < n_ind; i++) {
        const double *e = emit + code_at(n_ind, geno, marker_col[0], i) * n_gen;
        for (int g = 0; g < n_gen; g++) a[g] = prior[g] * e[g];
        rescale(n_gen, a);
        for (int g = 0; g < n_gen; g++) prob[i + n_cell * g] = a[g];
    }
    for (int k = 1; k < n_pos; k++) {
        genoprob_transition(n_gen, rf[k - 1], trans);
        const std::ptrdiff_t prev = static_cast<std::ptrdiff_t>(n_ind) * (k - 1);
        const std::ptrdiff_t here = prev + n_ind;
        for (int i = 0; i < n_ind; i++) {
            const double *e = emit + code_at(n_ind, geno, marker_col[k], i) * n_gen;
            for (int h = 0; h < n_gen; h++) {
                double s = 0.0;
                for (int g = 0; g < n_gen; g++) {
                    s += prob[prev + i + n_cell * g] * trans[g * n_gen + h];
                }
                a[h] = s * e[h];
            }
            rescale(n_gen, a);
            for (int g = 0; g < n_gen; g++) prob[here + i + n_cell * g] = a[g];
        }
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

    // beta: backward probabilities at position k; before: at k - 1.
    double *beta = scratch, *before = scratch + n_state;
    for (std::ptrdiff_t j = 0; j < n_state; j++) beta[j] = 1.0;
    double trans[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN], w[GENOPROB_MAX_GEN];
    double b[GENOPROB_MAX_GEN];
    for (int k = n_pos - 1; k > 0; k--) {
        combine(n_ind, n_gen, n_cell, k, beta, prob);
        genoprob_transition(n_gen, rf[k - 1], trans);
        for (int i = 0; i < n_ind; i++) {
            const double *e = emit + code_at(n_ind, geno, marker_col[k], i) * n_gen;
            for (int h = 0; h < n_gen; h++)
                w[h] = e[h] * beta[h * static_cast<std::ptrdiff_t>(n_ind) + i];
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
    }
    combine(n_ind, n_gen, n_cell, 0, beta, prob);
}
