// joint.cpp -- joint posterior genotype probabilities of pairs of positions. On one
// chromosome: the forward probabilities at the nearer position, the chain carried to
// the farther one through the transitions and readings between them, and the backward
// probabilities there; nothing is stored per pair beyond the result. On two: the
// product of the marginals.
#include "exact_fp.h"

#include <cstddef>

#include "chain.h"
#include "genoprob.h"

namespace {

using genoprob_chain::Chain;

Chain chain_of(const JointChain *j) {
    const Chain c = {j->model, j->n_ind,      j->n_pos, j->model->n_gen,
                     j->geno,  j->marker_col, j->rf,    j->n_codes,
                     j->emit,  j->emit_stride};
    return c;
}

// The nearer and the farther position of pair p.
int near_pos(const int *pos1, const int *pos2, int p) {
    return pos1[p] < pos2[p] ? pos1[p] : pos2[p];
}
int far_pos(const int *pos1, const int *pos2, int p) {
    return pos1[p] < pos2[p] ? pos2[p] : pos1[p];
}

// One past the last pair of the run that starts at `first`: the same nearer position
// and farther ones that never go back.
int run_end(int n_pair, const int *pos1, const int *pos2, int first) {
    const int a = near_pos(pos1, pos2, first);
    int end = first + 1;
    while (end < n_pair && near_pos(pos1, pos2, end) == a &&
           far_pos(pos1, pos2, end) >= far_pos(pos1, pos2, end - 1))
        end++;
    return end;
}

// f <- f * trans * diag(em), then scaled to sum 1: f[g * n + h] is, up to a common
// factor, the chance of the readings after the nearer position up to here and of state
// h here, given state g at the nearer position.
void carry(int n, const double *trans, const double *em, double *f) {
    double t[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    double total = 0.0;
    for (int g = 0; g < n; g++) {
        for (int h = 0; h < n; h++) {
            double s = 0.0;
            for (int k = 0; k < n; k++) s += f[g * n + k] * trans[k * n + h];
            t[g * n + h] = s * em[h];
        }
    }
    for (int x = 0; x < n * n; x++) total += t[x];
    for (int x = 0; x < n * n; x++) f[x] = t[x] / total;
}

// The pairs [first, end) of one run, individual by individual.
void joint_run(const JointChain *j,
               int n_pair,
               const int *pos1,
               const int *pos2,
               int first,
               int end,
               double *out) {
    const Chain c = chain_of(j);
    const int n = c.n_gen;
    const std::ptrdiff_t n_cell = static_cast<std::ptrdiff_t>(c.n_ind) * c.n_pos;
    const std::ptrdiff_t n_out = static_cast<std::ptrdiff_t>(c.n_ind) * n_pair;
    const int a = near_pos(pos1, pos2, first);
    double f[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN],
        cell[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    double e[GENOPROB_MAX_GEN];
    for (int i = 0; i < c.n_ind; i++) {
        for (int x = 0; x < n * n; x++) f[x] = 0.0;
        for (int g = 0; g < n; g++) f[g * n + g] = 1.0;
        const double *alpha = j->alpha + i + static_cast<std::ptrdiff_t>(c.n_ind) * a;
        int here = a;
        for (int p = first; p < end; p++) {
            const int b = far_pos(pos1, pos2, p);
            // positions at rf 0 are the same locus: nothing changes between them
            for (; here < b; here++) {
                if (c.rf[here] == 0.0) continue;
                const int next = here + 1;
                const int next_end = genoprob_chain::locus_end(c.n_pos, c.rf, next);
                const double *em = genoprob_chain::locus_row(c, next, next_end, i, e);
                carry(n, j->trans + static_cast<std::ptrdiff_t>(here) * n * n, em, f);
            }
            const double *beta = j->beta + i + static_cast<std::ptrdiff_t>(c.n_ind) * b;
            // cell in the class order of the result (pos1's state first), the total in
            // the order of the walk, so that a swapped pair is the exact transpose
            const bool swapped = pos1[p] != a;
            double total = 0.0;
            for (int h = 0; h < n; h++) {
                for (int g = 0; g < n; g++) {
                    const double v = alpha[n_cell * g] * f[g * n + h] * beta[n_cell * h];
                    cell[swapped ? h + n * g : g + n * h] = v;
                    total += v;
                }
            }
            double *o = out + i + static_cast<std::ptrdiff_t>(c.n_ind) * p;
            for (int x = 0; x < n * n; x++) o[n_out * x] = cell[x] / total;
        }
    }
}

}  // namespace

void joint_prepare(JointChain *j, double *scratch) {
    const Chain c = chain_of(j);
    const int n = c.n_gen;
    genoprob_chain::forward_pass(c, j->alpha);
    genoprob_chain::backward_store(c, j->beta, scratch);
    for (int k = 0; k + 1 < c.n_pos; k++)
        cross_transition(c.model, c.rf[k],
                         j->trans + static_cast<std::ptrdiff_t>(k) * n * n);
}

void joint_pairs(const JointChain *j,
                 int n_pair,
                 const int *pos1,
                 const int *pos2,
                 double *out,
                 void (*between)(void)) {
    for (int first = 0; first < n_pair;) {
        const int end = run_end(n_pair, pos1, pos2, first);
        joint_run(j, n_pair, pos1, pos2, first, end, out);
        if (between != nullptr) between();
        first = end;
    }
}

void joint_product(int n_ind,
                   int n_pos1,
                   int n1,
                   const double *prob1,
                   int n_pos2,
                   int n2,
                   const double *prob2,
                   int n_pair,
                   const int *pos1,
                   const int *pos2,
                   double *out,
                   void (*between)(void)) {
    // pairs per block between calls of `between`
    const int block = 1024;
    const std::ptrdiff_t n_cell1 = static_cast<std::ptrdiff_t>(n_ind) * n_pos1;
    const std::ptrdiff_t n_cell2 = static_cast<std::ptrdiff_t>(n_ind) * n_pos2;
    const std::ptrdiff_t n_out = static_cast<std::ptrdiff_t>(n_ind) * n_pair;
    for (int p = 0; p < n_pair; p++) {
        const double *a = prob1 + static_cast<std::ptrdiff_t>(n_ind) * pos1[p];
        const double *b = prob2 + static_cast<std::ptrdiff_t>(n_ind) * pos2[p];
        double *o = out + static_cast<std::ptrdiff_t>(n_ind) * p;
        for (int h = 0; h < n2; h++)
            for (int g = 0; g < n1; g++) {
                double *cell = o + n_out * (g + static_cast<std::ptrdiff_t>(n1) * h);
                const double *ag = a + n_cell1 * g;
                const double *bh = b + n_cell2 * h;
                for (int i = 0; i < n_ind; i++) cell[i] = ag[i] * bh[i];
            }
        if (between != nullptr && (p + 1) % block == 0) between();
    }
}
