// test_joint.cpp -- joint posteriors of pairs of positions against a sum over every
// genotype path of short chromosomes (transitions written here from the genetics), and
// on a long chromosome of disagreeing readings, whose unscaled products would
// underflow, against the one-position posteriors.
#include <climits>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "genoprob.h"

namespace {

// Chance of genotype h (number of B alleles) at the next locus given g: one meiosis of
// the F1 for two states, two independent ones for three.
double step_chance(int n_gen, int g, int h, double r) {
    if (n_gen == 2) return g == h ? 1.0 - r : r;
    // the two meioses as ordered allele pairs; a heterozygote is either with 1/2
    double total = 0.0;
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) {
            if (a + b != g) continue;
            for (int a2 = 0; a2 < 2; a2++)
                for (int b2 = 0; b2 < 2; b2++) {
                    if (a2 + b2 != h) continue;
                    total += (g == 1 ? 0.5 : 1.0) * (a2 == a ? 1.0 - r : r) *
                             (b2 == b ? 1.0 - r : r);
                }
        }
    return total;
}

// Codes 1 AA, 2 AB, 3 BB, 4 not BB, 5 not AA; anything else missing.
bool holds(int code, int g) {
    if (code == 1) return g == 0;
    if (code == 2) return g == 1;
    if (code == 3) return g == 2;
    if (code == 4) return g != 2;
    if (code == 5) return g != 0;
    return true;
}

double reading(int n_gen, double e, int code, int g) {
    int n_in = 0;
    for (int h = 0; h < n_gen; h++) n_in += holds(code, h);
    if (n_in == n_gen) return 1.0;
    return holds(code, g) ? 1.0 - e : e / (n_gen - n_in);
}

struct JointCase {
    CrossModel model;
    int n_ind, n_pos, n_codes;
    std::vector<int> geno, marker_col;
    std::vector<double> rf, emit, alpha, beta, trans, scratch;
    JointChain chain;
};

// The library's quantities for geno (column-major n_ind x markers) at the positions.
void prepare(JointCase *s, int n_gen, double error_prob) {
    s->model = {n_gen == 2 ? CROSS_ONE_MEIOSIS : CROSS_INTERCROSS, n_gen, 0, 0};
    const std::vector<int> bc_sets = {1, 0, 0, 1};
    const std::vector<int> f2_sets = {1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1};
    s->n_codes = n_gen == 2 ? 2 : 5;
    s->emit.assign((s->n_codes + 1) * n_gen, 0.0);
    cross_emission(n_gen, s->n_codes, (n_gen == 2 ? bc_sets : f2_sets).data(), error_prob,
                   s->emit.data());
    const std::size_t n_cell = static_cast<std::size_t>(s->n_ind) * s->n_pos * n_gen;
    s->alpha.assign(n_cell, -1.0);
    s->beta.assign(n_cell, -1.0);
    s->trans.assign(static_cast<std::size_t>(s->n_pos) * n_gen * n_gen, 0.0);
    s->scratch.assign(2 * static_cast<std::size_t>(n_gen) * s->n_ind, 0.0);
    s->chain = {&s->model,
                s->n_ind,
                s->n_pos,
                s->geno.data(),
                s->marker_col.data(),
                s->rf.data(),
                s->n_codes,
                s->emit.data(),
                0,
                s->alpha.data(),
                s->beta.data(),
                s->trans.data()};
    joint_prepare(&s->chain, s->scratch.data());
}

}  // namespace

// Every individual one combination of codes at three markers; the positions put a
// pseudo-marker between markers and two markers at one locus. Every ordered pair of
// positions in one call, so walks restart, go on, and come swapped.
TEST(Joint, PairsAgreeWithEveryGenotypePath) {
    struct Case {
        const char *name;
        int n_gen;
        double error_prob;
        std::vector<int> marker_col;
        std::vector<double> rf;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"two states", 2, 0.05, {0, -1, 1, 2}, {0.1, 0.0, 0.2}, {0, 1, 2}},
        {"intercross",
         3,
         0.02,
         {0, -1, 1, 2},
         {0.1, 0.05, 0.0},
         {0, 1, 2, 3, 4, 5, INT_MIN}},
        {"intercross, loose", 3, 1e-4, {0, 1, -1, 2}, {0.5, 0.3, 0.01}, {1, 3, 4}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int n_codes = static_cast<int>(k.codes.size());
        JointCase s;
        s.n_pos = static_cast<int>(k.marker_col.size());
        s.n_ind = n_codes * n_codes * n_codes;
        s.marker_col = k.marker_col;
        s.rf = k.rf;
        s.geno.assign(static_cast<std::size_t>(s.n_ind) * 3, 0);
        for (int i = 0; i < s.n_ind; i++)
            for (int m = 0, rest = i; m < 3; m++, rest /= n_codes)
                s.geno[i + s.n_ind * m] = k.codes[rest % n_codes];
        prepare(&s, k.n_gen, k.error_prob);
        std::vector<int> pos1, pos2;
        for (int a = 0; a < s.n_pos; a++)
            for (int b = 0; b < s.n_pos; b++) {
                pos1.push_back(a);
                pos2.push_back(b);
            }
        const int n_pair = static_cast<int>(pos1.size());
        const int n = k.n_gen;
        std::vector<double> out(static_cast<std::size_t>(s.n_ind) * n_pair * n * n, -1.0);
        joint_pairs(&s.chain, n_pair, pos1.data(), pos2.data(), out.data(), nullptr);

        int n_path = 1;
        for (int p = 0; p < s.n_pos; p++) n_path *= n;
        std::vector<int> path(s.n_pos);
        for (int i = 0; i < s.n_ind; i++) {
            std::vector<double> want(static_cast<std::size_t>(n_pair) * n * n, 0.0);
            double total = 0.0;
            for (int q = 0; q < n_path; q++) {
                for (int p = 0, rest = q; p < s.n_pos; p++, rest /= n) path[p] = rest % n;
                double w = n == 2 ? 0.5 : (path[0] == 1 ? 0.5 : 0.25);
                for (int p = 0; p < s.n_pos; p++) {
                    if (p > 0) w *= step_chance(n, path[p - 1], path[p], s.rf[p - 1]);
                    const int col = s.marker_col[p];
                    w *= reading(n, k.error_prob, col < 0 ? 0 : s.geno[i + s.n_ind * col],
                                 path[p]);
                }
                total += w;
                for (int pr = 0; pr < n_pair; pr++)
                    want[pr * n * n + path[pos1[pr]] + n * path[pos2[pr]]] += w;
            }
            for (int pr = 0; pr < n_pair; pr++)
                for (int c = 0; c < n * n; c++) {
                    const double got = out[i + s.n_ind * (pr + n_pair * c)];
                    EXPECT_NEAR(got, want[pr * n * n + c] / total, 1e-12)
                        << "individual " << i << " pair " << pos1[pr] << "," << pos2[pr]
                        << " class " << c;
                }
        }
    }
}

// Thousands of markers whose readings disagree with their neighbours: the walk from the
// first position to the last stays finite, and its margins are the posteriors of the
// forward-backward pass.
TEST(Joint, LongDisagreeingChromosomeDoesNotUnderflow) {
    JointCase s;
    s.n_ind = 2;
    s.n_pos = 3000;
    s.marker_col.resize(s.n_pos);
    s.rf.assign(s.n_pos - 1, 0.001);
    s.geno.resize(static_cast<std::size_t>(s.n_ind) * s.n_pos);
    for (int p = 0; p < s.n_pos; p++) {
        s.marker_col[p] = p;
        s.geno[0 + s.n_ind * p] = p % 2 == 0 ? 1 : 3;
        s.geno[1 + s.n_ind * p] = p % 3 == 0 ? 2 : 4;
    }
    prepare(&s, 3, 1e-3);
    std::vector<double> post(static_cast<std::size_t>(s.n_ind) * s.n_pos * 3);
    std::vector<double> scratch(2 * 3 * s.n_ind);
    forward_backward(&s.model, s.n_ind, s.n_pos, s.geno.data(), s.marker_col.data(),
                     s.rf.data(), s.n_codes, s.emit.data(), 0, post.data(),
                     scratch.data());
    const int pos1[] = {0, 0, 1500};
    const int pos2[] = {1, s.n_pos - 1, 2999};
    std::vector<double> out(static_cast<std::size_t>(s.n_ind) * 3 * 9);
    joint_pairs(&s.chain, 3, pos1, pos2, out.data(), nullptr);
    for (int i = 0; i < s.n_ind; i++)
        for (int pr = 0; pr < 3; pr++) {
            SCOPED_TRACE(i * 10 + pr);
            for (int g = 0; g < 3; g++) {
                double m1 = 0.0, m2 = 0.0;
                for (int h = 0; h < 3; h++) {
                    const double a = out[i + s.n_ind * (pr + 3 * (g + 3 * h))];
                    const double b = out[i + s.n_ind * (pr + 3 * (h + 3 * g))];
                    ASSERT_TRUE(std::isfinite(a));
                    m1 += a;
                    m2 += b;
                }
                EXPECT_NEAR(m1, post[i + s.n_ind * (pos1[pr] + s.n_pos * g)], 1e-12);
                EXPECT_NEAR(m2, post[i + s.n_ind * (pos2[pr] + s.n_pos * g)], 1e-12);
            }
        }
}
