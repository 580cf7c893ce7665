// cross_model.cpp -- the parts of the hidden Markov model that depend on the cross
// type: genotype frequencies, transitions between positions and reading errors.
#include "exact_fp.h"

#include "genoprob.h"

namespace {

// Whether genotype g (0 AA, 1 AB, 2 BB) is one that observed code 1..5 stands for.
int in_set(int code, int g) {
    if (code == 4) return g != 2;  // not BB
    if (code == 5) return g != 0;  // not AA
    return g == code - 1;
}

}  // namespace

void genoprob_prior(int n_gen, double *prior) {
    if (n_gen == 2) {
        prior[0] = 0.5;
        prior[1] = 0.5;
    } else {
        prior[0] = 0.25;
        prior[1] = 0.5;
        prior[2] = 0.25;
    }
}

void genoprob_transition(int n_gen, double r, double *trans) {
    const double s = 1.0 - r;
    if (n_gen == 2) {
        trans[0] = s;
        trans[1] = r;
        trans[2] = r;
        trans[3] = s;
        return;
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

void genoprob_emission(int n_gen, double error_prob, double *emit) {
    const int n_codes = n_gen == 2 ? 3 : GENOPROB_N_CODES;
    for (int g = 0; g < n_gen; g++) emit[g] = 1.0;
    for (int code = 1; code < n_codes; code++) {
        int n_out = 0;
        for (int g = 0; g < n_gen; g++) n_out += !in_set(code, g);
        const double wrong = error_prob / n_out;
        for (int g = 0; g < n_gen; g++) {
            emit[code * n_gen + g] = in_set(code, g) ? 1.0 - error_prob : wrong;
        }
    }
}
