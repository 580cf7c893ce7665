// test_genoprob.cpp -- the forward-backward pass and the cross models: posteriors against
// a sum over every genotype path of short chromosomes, written here from the genetics
// and not from the library's tables; the 0/1 of fully informative markers; and long
// chromosomes or long runs of readings at one locus, whose unscaled products would
// underflow.
#include <climits>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "genoprob.h"

namespace {

// One chromosome of typed individuals: geno column-major n_ind x n_mar, one marker
// column per position (-1: none).
struct Chromosome {
    int n_gen;
    double error_prob;
    std::vector<int> marker_col;
    std::vector<double> rf;
    int n_mar, n_ind;
    std::vector<int> geno;
};

// Posteriors of the library, element i + n_ind * (k + n_pos * g): a backcross (two
// states, codes AA, AB) or an intercross (codes AA, AB, BB, not BB, not AA).
std::vector<double> library_posteriors(const Chromosome &c) {
    const int n_pos = static_cast<int>(c.marker_col.size());
    const CrossModel model = {c.n_gen == 2 ? CROSS_ONE_MEIOSIS : CROSS_INTERCROSS,
                              c.n_gen, 0, 0};
    // sets[(code - 1) + n_codes * g]
    const std::vector<int> bc_sets = {1, 0, 0, 1};
    const std::vector<int> f2_sets = {1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1};
    const int n_codes = c.n_gen == 2 ? 2 : 5;
    std::vector<double> emit((n_codes + 1) * c.n_gen);
    cross_emission(c.n_gen, n_codes, (c.n_gen == 2 ? bc_sets : f2_sets).data(),
                   c.error_prob, emit.data());
    std::vector<double> prob(static_cast<std::size_t>(c.n_ind) * n_pos * c.n_gen, -1.0);
    std::vector<double> scratch(2 * static_cast<std::size_t>(c.n_gen) * c.n_ind);
    forward_backward(&model, c.n_ind, n_pos, c.geno.data(), c.marker_col.data(),
                     c.rf.data(), n_codes, emit.data(), 0, prob.data(), scratch.data());
    return prob;
}

// Chance of genotype h (number of B alleles) at the next locus given g at this one,
// at recombination fraction r. A backcross individual has one meiosis from the F1,
// an intercross one two independent ones; the allele each carries switches with
// probability r. A heterozygote is either ordered pair of alleles with chance 1/2.
double transition(int n_gen, int g, int h, double r) {
    if (n_gen == 2) return g == h ? 1.0 - r : r;
    double total = 0.0;
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) {
            if (a + b != g) continue;
            const double pair = g == 1 ? 0.5 : 1.0;
            for (int a2 = 0; a2 < 2; a2++)
                for (int b2 = 0; b2 < 2; b2++) {
                    if (a2 + b2 != h) continue;
                    total += pair * (a2 == a ? 1.0 - r : r) * (b2 == b ? 1.0 - r : r);
                }
        }
    return total;
}

// Genotypes a code stands for: 1 AA, 2 AB, 3 BB, 4 not BB, 5 not AA; anything else is
// missing and stands for every genotype.
bool code_holds(int code, int g) {
    switch (code) {
        case 1:
            return g == 0;
        case 2:
            return g == 1;
        case 3:
            return g == 2;
        case 4:
            return g != 2;
        case 5:
            return g != 0;
        default:
            return true;
    }
}

// Chance of reading `code` from genotype g: 1 - e inside the code's set, e shared by the
// genotypes outside it.
double reading(int n_gen, double e, int code, int g) {
    int n_in = 0;
    for (int h = 0; h < n_gen; h++) n_in += code_holds(code, h);
    if (n_in == n_gen) return 1.0;
    return code_holds(code, g) ? 1.0 - e : e / (n_gen - n_in);
}

// Posteriors by summing over every path of genotypes along the chromosome.
std::vector<double> enumerated_posteriors(const Chromosome &c) {
    const int n_pos = static_cast<int>(c.marker_col.size());
    const int n_gen = c.n_gen;
    std::vector<double> prob(static_cast<std::size_t>(c.n_ind) * n_pos * n_gen, 0.0);
    int n_path = 1;
    for (int k = 0; k < n_pos; k++) n_path *= n_gen;
    std::vector<int> path(n_pos);
    for (int i = 0; i < c.n_ind; i++) {
        std::vector<double> marginal(static_cast<std::size_t>(n_pos) * n_gen, 0.0);
        double total = 0.0;
        for (int p = 0; p < n_path; p++) {
            for (int k = 0, rest = p; k < n_pos; k++, rest /= n_gen)
                path[k] = rest % n_gen;
            double w = n_gen == 2 ? 0.5 : (path[0] == 1 ? 0.5 : 0.25);
            for (int k = 0; k < n_pos; k++) {
                if (k > 0) w *= transition(n_gen, path[k - 1], path[k], c.rf[k - 1]);
                const int col = c.marker_col[k];
                const int code = col < 0 ? 0 : c.geno[i + c.n_ind * col];
                w *= reading(n_gen, c.error_prob, code, path[k]);
            }
            total += w;
            for (int k = 0; k < n_pos; k++) marginal[k * n_gen + path[k]] += w;
        }
        for (int k = 0; k < n_pos; k++)
            for (int g = 0; g < n_gen; g++)
                prob[i + c.n_ind * (k + n_pos * g)] = marginal[k * n_gen + g] / total;
    }
    return prob;
}

// Every individual one combination of the codes in `codes` at the n_mar markers.
void every_combination(Chromosome *c, const std::vector<int> &codes) {
    const int n_codes = static_cast<int>(codes.size());
    c->n_ind = 1;
    for (int m = 0; m < c->n_mar; m++) c->n_ind *= n_codes;
    c->geno.assign(static_cast<std::size_t>(c->n_ind) * c->n_mar, 0);
    for (int i = 0; i < c->n_ind; i++)
        for (int m = 0, rest = i; m < c->n_mar; m++, rest /= n_codes)
            c->geno[i + c->n_ind * m] = codes[rest % n_codes];
}

}  // namespace

// Each individual of each chromosome is one combination of codes at its markers,
// missing (0, NA or a code outside 1..5) included, so the table covers every reading of
// both cross types. The layouts put a position without data between markers, and two
// markers at one locus (rf 0); the two-state chain is also the X chromosome's, whose
// calls reach it recoded to 1, 2 or NA.
TEST(Genoprob, PosteriorsAgreeWithEveryGenotypePath) {
    struct Case {
        const char *name;
        int n_gen;
        double error_prob;
        std::vector<int> marker_col;
        std::vector<double> rf;
        int n_mar;
        std::vector<int> codes;
    };
    const std::vector<int> bc = {0, 1, 2, INT_MIN};
    const std::vector<int> f2 = {0, 1, 2, 3, 4, 5, 7};
    const Case cases[] = {
        {"two states, pseudo-marker", 2, 0.01, {0, -1, 1, 2}, {0.1, 0.05, 0.2}, 3, bc},
        {"two states, one locus", 2, 0.2, {0, 1, 2}, {0.0, 0.3}, 3, bc},
        {"intercross, pseudo-marker", 3, 0.01, {0, -1, 1, 2}, {0.1, 0.05, 0.2}, 3, f2},
        {"intercross, one locus", 3, 0.2, {0, 1, 2}, {0.25, 0.0}, 3, f2},
        {"intercross, loose", 3, 1e-4, {0, 1}, {0.5}, 2, f2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Chromosome c = {k.n_gen, k.error_prob, k.marker_col, k.rf, k.n_mar, 0, {}};
        every_combination(&c, k.codes);
        const std::vector<double> got = library_posteriors(c);
        const std::vector<double> want = enumerated_posteriors(c);
        const int n_pos = static_cast<int>(c.marker_col.size());
        for (int i = 0; i < c.n_ind; i++)
            for (int p = 0; p < n_pos; p++) {
                double sum = 0.0;
                for (int g = 0; g < c.n_gen; g++) {
                    const std::size_t j = i + c.n_ind * (p + n_pos * g);
                    EXPECT_NEAR(got[j], want[j], 1e-12)
                        << "individual " << i << " position " << p << " genotype " << g;
                    sum += got[j];
                }
                EXPECT_NEAR(sum, 1.0, 1e-14) << "individual " << i << " position " << p;
            }
    }
}

// With no reading errors a typed marker fixes the genotype at its position: exactly 1
// and 0, whatever the consistent readings nearby. Across rf 1/2 nothing carries over,
// so the position after it is at the prior, exactly (every factor is a power of 2).
TEST(Genoprob, AnInformativeMarkerGivesZeroAndOne) {
    // intercross: codes AA, AB, BB at marker 0; marker 1 agrees or is missing
    Chromosome f2 = {3, 0.0, {0, 1, -1}, {0.1, 0.5}, 2, 5, {}};
    f2.geno = {1, 2, 3, 1, 3, 4, 0, 2, 0, 5};
    const std::vector<double> p = library_posteriors(f2);
    const int n = 5, n_pos = 3;
    const double prior[3] = {0.25, 0.5, 0.25};
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const int truth = f2.geno[i] - 1;
        for (int g = 0; g < 3; g++) {
            EXPECT_EQ(p[i + n * (0 + n_pos * g)], g == truth ? 1.0 : 0.0);
            EXPECT_EQ(p[i + n * (2 + n_pos * g)], prior[g]);
        }
    }
    // backcross, the informative marker last: the first position, at rf 1/2, is 1/2, 1/2
    Chromosome bc = {2, 0.0, {-1, 0}, {0.5}, 1, 2, {1, 2}};
    const std::vector<double> q = library_posteriors(bc);
    for (int i = 0; i < 2; i++)
        for (int g = 0; g < 2; g++) {
            EXPECT_EQ(q[i + 2 * (1 + 2 * g)], g == i ? 1.0 : 0.0);
            EXPECT_EQ(q[i + 2 * (0 + 2 * g)], 0.5);
        }
}

// 3001 disagreeing markers (AA, BB, AA, ...) at rf 0.2: unscaled, the forward
// probabilities would fall far below the smallest double. Far from both ends a
// position's posterior does not depend on the length (the chain forgets a marker
// a hundred away to 1e-20 or so), so the middle of the long chromosome must equal the
// middle of a short one.
TEST(Genoprob, LongChromosomesDoNotUnderflow) {
    auto alternating = [](int n_mar) {
        Chromosome c = {3, 0.05, {}, std::vector<double>(n_mar - 1, 0.2), n_mar, 1, {}};
        for (int m = 0; m < n_mar; m++) {
            c.marker_col.push_back(m);
            c.geno.push_back(m % 2 == 0 ? 1 : 3);
        }
        return c;
    };
    const int n_long = 3001, n_short = 201;
    const std::vector<double> lp = library_posteriors(alternating(n_long));
    const std::vector<double> sp = library_posteriors(alternating(n_short));
    for (int k = 0; k < n_long; k++) {
        double sum = 0.0;
        for (int g = 0; g < 3; g++) {
            ASSERT_TRUE(std::isfinite(lp[k + n_long * g])) << "position " << k;
            sum += lp[k + n_long * g];
        }
        EXPECT_NEAR(sum, 1.0, 1e-14) << "position " << k;
    }
    for (int g = 0; g < 3; g++)
        EXPECT_NEAR(lp[n_long / 2 + n_long * g], sp[n_short / 2 + n_short * g], 1e-12);
}

// 2001 markers at one locus (rf 0), 1001 reading AA and 1000 BB in a backcross: their
// product, 0.95^1001 0.05^1000, is far below the smallest double, but only the
// balance counts, one reading's worth, so the posterior of AA is 1 - e.
TEST(Genoprob, ManyReadingsAtOneLocusDoNotUnderflow) {
    const int n_mar = 2001;
    Chromosome c = {2, 0.05, {}, std::vector<double>(n_mar, 0.0), n_mar, 1, {}};
    c.rf.back() = 0.1;  // and a position without data after the locus
    for (int m = 0; m < n_mar; m++) {
        c.marker_col.push_back(m);
        c.geno.push_back(m % 2 == 0 ? 1 : 2);
    }
    c.marker_col.push_back(-1);
    const int n_pos = n_mar + 1;
    const std::vector<double> p = library_posteriors(c);
    for (int k = 0; k < n_mar; k++) {
        ASSERT_NEAR(p[k], 0.95, 1e-9) << "position " << k;
        ASSERT_NEAR(p[k + n_pos], 0.05, 1e-9) << "position " << k;
    }
    // one locus on: 0.95 (1 - r) + 0.05 r
    EXPECT_NEAR(p[n_mar], 0.95 * 0.9 + 0.05 * 0.1, 1e-9);
}

namespace {

// The transitions of a model at recombination fraction r, trans[g * n_gen + h].
std::vector<double> model_transition(const CrossModel &m, double r) {
    std::vector<double> t(static_cast<std::size_t>(m.n_gen) * m.n_gen);
    cross_transition(&m, r, t.data());
    return t;
}

}  // namespace

// The generation model follows haplotypes through the matings; where a design also has
// a closed form it must agree with it: one selfing of the F1 is the F2, one backcross
// the backcross, and after many selfings the lines are inbred, recombinant with
// 2r / (1 + 2r). The four-way cross is two independent meioses.
TEST(CrossModel, GenerationsAgreeWithClosedForms) {
    const double rs[] = {0.0, 0.01, 0.1, 0.3, 0.5};
    const CrossModel f2 = {CROSS_INTERCROSS, 3, 0, 0};
    const CrossModel f2_gen = {CROSS_GENERATIONS, 3, 0, 1};
    const CrossModel bc = {CROSS_ONE_MEIOSIS, 2, 0, 0};
    const CrossModel bc_gen = {CROSS_GENERATIONS, 2, 1, 0};
    const CrossModel ril = {CROSS_RIL_SELF, 2, 0, 0};
    const CrossModel f60 = {CROSS_GENERATIONS, 3, 0, 60};
    const CrossModel four = {CROSS_FOURWAY, 4, 0, 0};
    for (double r : rs) {
        SCOPED_TRACE(r);
        const std::vector<double> a = model_transition(f2, r),
                                  b = model_transition(f2_gen, r);
        for (int j = 0; j < 9; j++) EXPECT_NEAR(a[j], b[j], 1e-15);
        const std::vector<double> c = model_transition(bc, r),
                                  d = model_transition(bc_gen, r);
        for (int j = 0; j < 4; j++) EXPECT_NEAR(c[j], d[j], 1e-15);
        // the inbred lines' AA -> BB, and AA -> AA, of the F61
        const std::vector<double> e = model_transition(ril, r),
                                  f = model_transition(f60, r);
        EXPECT_NEAR(f[0 * 3 + 2], e[1], 1e-12);
        EXPECT_NEAR(f[0 * 3 + 0], e[0], 1e-12);
        const std::vector<double> w = model_transition(four, r);
        for (int g = 0; g < 4; g++)
            for (int h = 0; h < 4; h++)
                EXPECT_EQ(w[g * 4 + h],
                          c[(g >> 1) * 2 + (h >> 1)] * c[(g & 1) * 2 + (h & 1)]);
    }
    double prior[3];
    cross_prior(&f60, prior);
    EXPECT_NEAR(prior[1], std::ldexp(1.0, -60), 1e-30);
}

// Every model's rows sum to 1, its two-position frequencies to its prior on either side
// (the order of two positions does not matter), and at r = 1/2 they are independent.
TEST(CrossModel, TwoPositionFrequenciesAreConsistent) {
    const CrossModel models[] = {
        {CROSS_ONE_MEIOSIS, 2, 0, 0}, {CROSS_INTERCROSS, 3, 0, 0},
        {CROSS_RIL_SELF, 2, 0, 0},    {CROSS_RIL_SIB, 2, 0, 0},
        {CROSS_RIL_SIB_X, 2, 0, 0},   {CROSS_GENERATIONS, 3, 0, 3},
        {CROSS_GENERATIONS, 2, 3, 0}, {CROSS_GENERATIONS, 3, 2, 2},
        {CROSS_FOURWAY, 4, 0, 0}};
    for (const CrossModel &m : models) {
        SCOPED_TRACE(m.kind * 100 + m.backcrosses * 10 + m.selfings);
        ASSERT_TRUE(cross_model_valid(&m));
        const int n = m.n_gen;
        std::vector<double> prior(n), joint(n * n);
        cross_prior(&m, prior.data());
        for (double r : {0.05, 0.2, 0.5}) {
            const std::vector<double> t = model_transition(m, r);
            cross_two_locus(&m, r, joint.data());
            for (int g = 0; g < n; g++) {
                double row = 0.0, first = 0.0, second = 0.0;
                for (int h = 0; h < n; h++) {
                    row += t[g * n + h];
                    first += joint[g * n + h];
                    second += joint[h * n + g];
                    EXPECT_NEAR(joint[g * n + h], joint[h * n + g], 1e-15);
                    if (r == 0.5) {
                        EXPECT_NEAR(joint[g * n + h], prior[g] * prior[h], 1e-15);
                    }
                }
                EXPECT_NEAR(row, 1.0, 1e-15);
                EXPECT_NEAR(first, prior[g], 1e-15);
                EXPECT_NEAR(second, prior[g], 1e-15);
            }
        }
    }
    const CrossModel bad[] = {{CROSS_INTERCROSS, 2, 0, 0},
                              {CROSS_GENERATIONS, 3, 2, 0},
                              {CROSS_GENERATIONS, 2, 0, 0},
                              {99, 2, 0, 0}};
    for (const CrossModel &m : bad) EXPECT_FALSE(cross_model_valid(&m));
}

// A four-state chain through the one forward-backward pass: the posteriors of every
// combination of the four-way codes (full calls, one parent's allele, the pairs a call
// leaves open) at three markers and a pseudo-marker, against the sum over every path of
// states with the model's own transitions.
TEST(CrossModel, FourWayPosteriorsAgreeWithEveryStatePath) {
    const CrossModel m = {CROSS_FOURWAY, 4, 0, 0};
    const int n_codes = 10;
    // states AC, AD, BC, BD; codes AC, AD, BC, BD, A, B, C, D, AC/BD, AD/BC
    const int member[10][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1},
                               {1, 1, 0, 0}, {0, 0, 1, 1}, {1, 0, 1, 0}, {0, 1, 0, 1},
                               {1, 0, 0, 1}, {0, 1, 1, 0}};
    std::vector<int> sets(n_codes * 4);
    for (int c = 0; c < n_codes; c++)
        for (int g = 0; g < 4; g++) sets[c + n_codes * g] = member[c][g];
    const double e = 0.02;
    std::vector<double> emit((n_codes + 1) * 4);
    cross_emission(4, n_codes, sets.data(), e, emit.data());
    const std::vector<int> marker_col = {0, -1, 1, 2};
    const std::vector<double> rf = {0.1, 0.05, 0.0};
    const int n_pos = 4, n_mar = 3;
    std::vector<int> codes = {0};
    for (int c = 1; c <= n_codes; c++) codes.push_back(c);
    const int n_ind = 11 * 11 * 11;
    std::vector<int> geno(static_cast<std::size_t>(n_ind) * n_mar);
    for (int i = 0; i < n_ind; i++)
        for (int k = 0, rest = i; k < n_mar; k++, rest /= 11)
            geno[i + n_ind * k] = codes[rest % 11];
    std::vector<double> prob(static_cast<std::size_t>(n_ind) * n_pos * 4);
    std::vector<double> scratch(2 * 4 * static_cast<std::size_t>(n_ind));
    forward_backward(&m, n_ind, n_pos, geno.data(), marker_col.data(), rf.data(), n_codes,
                     emit.data(), 0, prob.data(), scratch.data());
    std::vector<std::vector<double>> trans;
    for (double r : rf) trans.push_back(model_transition(m, r));
    for (int i = 0; i < n_ind; i++) {
        double marginal[4][4] = {}, total = 0.0;
        for (int p = 0; p < 256; p++) {
            int path[4];
            for (int k = 0, rest = p; k < n_pos; k++, rest /= 4) path[k] = rest % 4;
            double w = 0.25;
            for (int k = 0; k < n_pos; k++) {
                if (k > 0) w *= trans[k - 1][path[k - 1] * 4 + path[k]];
                const int col = marker_col[k];
                const int code = col < 0 ? 0 : geno[i + n_ind * col];
                if (code == 0) continue;
                int n_out = 0;
                for (int g = 0; g < 4; g++) n_out += !member[code - 1][g];
                w *= member[code - 1][path[k]] ? 1.0 - e : e / n_out;
            }
            total += w;
            for (int k = 0; k < n_pos; k++) marginal[k][path[k]] += w;
        }
        for (int k = 0; k < n_pos; k++)
            for (int g = 0; g < 4; g++)
                ASSERT_NEAR(prob[i + n_ind * (k + n_pos * g)], marginal[k][g] / total,
                            1e-12)
                    << "individual " << i << " position " << k << " state " << g;
    }
}
