// cross_model.cpp -- the parts of the hidden Markov model that depend on the cross:
// genotype frequencies, transitions between positions and reading errors.
#include "exact_fp.h"

#include "genoprob.h"

namespace {

// Two positions' alleles on one chromosome: bit 0 is B at the first, bit 1 B at the
// second; an individual is an ordered pair of them (mother's, father's), index 4 a + b.
const int N_HAP = 4;
const int N_PAIR = 16;

// Chance of each haplotype among the gametes of the individual (a, b): either parental
// haplotype with (1 - r) / 2, either recombinant with r / 2.
void gametes(int a, int b, double r, double *gam) {
    for (int h = 0; h < N_HAP; h++) gam[h] = 0.0;
    const double keep = (1.0 - r) / 2.0, swap = r / 2.0;
    gam[a] += keep;
    gam[b] += keep;
    gam[(a & 1) | (b & 2)] += swap;
    gam[(b & 1) | (a & 2)] += swap;
}

// Ordered haplotype pairs of the next generation from those of this one, p[16]: by
// selfing (two gametes of one individual), or by backcrossing to strain A (a gamete and
// the A haplotype, 0).
void next_generation(const double *p, double r, int selfing, double *next) {
    for (int s = 0; s < N_PAIR; s++) next[s] = 0.0;
    double gam[N_HAP];
    for (int s = 0; s < N_PAIR; s++) {
        if (p[s] == 0.0) continue;
        gametes(s / N_HAP, s % N_HAP, r, gam);
        for (int g = 0; g < N_HAP; g++) {
            if (!selfing) {
                next[g * N_HAP] += p[s] * gam[g];
                continue;
            }
            for (int h = 0; h < N_HAP; h++) next[g * N_HAP + h] += p[s] * gam[g] * gam[h];
        }
    }
}

// Two-position genotype frequencies of backcross and selfing generations: the F1's pair
// (A haplotype from the mother, B from the father) followed through the generations,
// then each pair counted by its number of B alleles at either position.
void generations_two_locus(const CrossModel *m, double r, double *joint) {
    double p[N_PAIR], next[N_PAIR];
    for (int s = 0; s < N_PAIR; s++) p[s] = 0.0;
    p[0 * N_HAP + 3] = 1.0;
    const int n_step = m->backcrosses + m->selfings;
    for (int t = 0; t < n_step; t++) {
        next_generation(p, r, t >= m->backcrosses, next);
        for (int s = 0; s < N_PAIR; s++) p[s] = next[s];
    }
    const int n = m->n_gen;
    for (int j = 0; j < n * n; j++) joint[j] = 0.0;
    for (int s = 0; s < N_PAIR; s++) {
        // without a selfing every father's haplotype is A's: pairs with a B from the
        // father never occur, and their counts (up to 2) would lie outside a
        // two-state table
        if (p[s] == 0.0) continue;
        const int a = s / N_HAP, b = s % N_HAP;
        const int first = (a & 1) + (b & 1);
        const int second = ((a >> 1) & 1) + ((b >> 1) & 1);
        joint[first * n + second] += p[s];
    }
}

// Two inbred states, the second reached with `away` from the first and `back` from it.
void two_states(double away, double back, double *trans) {
    trans[0] = 1.0 - away;
    trans[1] = away;
    trans[2] = back;
    trans[3] = 1.0 - back;
}

}  // namespace

int cross_model_valid(const CrossModel *m) {
    switch (m->kind) {
        case CROSS_ONE_MEIOSIS:
        case CROSS_RIL_SELF:
        case CROSS_RIL_SIB:
        case CROSS_RIL_SIB_X:
            return m->n_gen == 2;
        case CROSS_INTERCROSS:
            return m->n_gen == 3;
        case CROSS_FOURWAY:
            return m->n_gen == 4;
        case CROSS_GENERATIONS:
            return m->backcrosses >= 0 && m->selfings >= 0 && m->backcrosses <= 1000 &&
                   m->selfings <= 1000 && m->backcrosses + m->selfings >= 1 &&
                   m->n_gen == (m->selfings > 0 ? 3 : 2);
        default:
            return 0;
    }
}

void cross_prior(const CrossModel *m, double *prior) {
    const int n = m->n_gen;
    if (m->kind == CROSS_GENERATIONS) {
        // at recombination fraction 0 both positions are one locus
        double joint[9];
        generations_two_locus(m, 0.0, joint);
        for (int g = 0; g < n; g++) prior[g] = joint[g * n + g];
        return;
    }
    if (m->kind == CROSS_INTERCROSS) {
        prior[0] = 0.25;
        prior[1] = 0.5;
        prior[2] = 0.25;
        return;
    }
    if (m->kind == CROSS_RIL_SIB_X) {
        prior[0] = 2.0 / 3.0;
        prior[1] = 1.0 / 3.0;
        return;
    }
    for (int g = 0; g < n; g++) prior[g] = 1.0 / n;
}

void cross_transition(const CrossModel *m, double r, double *trans) {
    const double s = 1.0 - r;
    switch (m->kind) {
        case CROSS_ONE_MEIOSIS:
            two_states(r, r, trans);
            return;
        case CROSS_RIL_SELF: {
            const double rec = 2.0 * r / (1.0 + 2.0 * r);
            two_states(rec, rec, trans);
            return;
        }
        case CROSS_RIL_SIB: {
            const double rec = 4.0 * r / (1.0 + 6.0 * r);
            two_states(rec, rec, trans);
            return;
        }
        case CROSS_RIL_SIB_X:
            two_states(2.0 * r / (1.0 + 4.0 * r), 4.0 * r / (1.0 + 4.0 * r), trans);
            return;
        case CROSS_FOURWAY:
            // the mother's allele (A/B) and the father's (C/D) each switch with r
            for (int g = 0; g < 4; g++)
                for (int h = 0; h < 4; h++) {
                    const double mother = (g >> 1) == (h >> 1) ? s : r;
                    const double father = (g & 1) == (h & 1) ? s : r;
                    trans[g * 4 + h] = mother * father;
                }
            return;
        case CROSS_GENERATIONS: {
            const int n = m->n_gen;
            generations_two_locus(m, r, trans);
            for (int g = 0; g < n; g++) {
                double row = 0.0;
                for (int h = 0; h < n; h++) row += trans[g * n + h];
                for (int h = 0; h < n; h++) trans[g * n + h] /= row;
            }
            return;
        }
        default:
            break;
    }
    const double stay = s * s;  // neither meiosis recombines
    const double both = r * r;  // both recombine
    const double one = r * s;   // a given one of the two recombines
    trans[0] = stay;            // AA -> AA
    trans[1] = 2.0 * one;       // AA -> AB
    trans[2] = both;            // AA -> BB
    trans[3] = one;             // AB -> AA
    trans[4] = stay + both;     // AB -> AB
    trans[5] = one;             // AB -> BB
    trans[6] = both;            // BB -> AA
    trans[7] = 2.0 * one;       // BB -> AB
    trans[8] = stay;            // BB -> BB
}

void cross_two_locus(const CrossModel *m, double r, double *joint) {
    if (m->kind == CROSS_GENERATIONS) {
        generations_two_locus(m, r, joint);
        return;
    }
    const int n = m->n_gen;
    double prior[GENOPROB_MAX_GEN];
    cross_prior(m, prior);
    cross_transition(m, r, joint);
    for (int g = 0; g < n; g++)
        for (int h = 0; h < n; h++) joint[g * n + h] = prior[g] * joint[g * n + h];
}

void cross_emission(
    int n_gen, int n_codes, const int *sets, double error_prob, double *emit) {
    for (int g = 0; g < n_gen; g++) emit[g] = 1.0;
    for (int code = 1; code <= n_codes; code++) {
        const int *in = sets + (code - 1);
        int n_out = 0;
        for (int g = 0; g < n_gen; g++) n_out += in[n_codes * g] == 0;
        // a code standing for every state has no state outside to share the error
        const double wrong = n_out > 0 ? error_prob / n_out : 0.0;
        for (int g = 0; g < n_gen; g++) {
            emit[code * n_gen + g] = in[n_codes * g] != 0 ? 1.0 - error_prob : wrong;
        }
    }
}
