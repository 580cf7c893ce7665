// genoprob.h -- genotype probabilities of an experimental cross by the hidden Markov
// model along a chromosome, over plain arrays only: no R object reaches it. Called from
// the .Call entries, interface/calc_genoprob.cpp.
#ifndef SORVEX_GENOPROB_H
#define SORVEX_GENOPROB_H

// Largest number of states of any cross model: room for crosses of many founders; the
// passes keep per-individual state vectors of this size on the stack.
#define GENOPROB_MAX_GEN 36

// How the genotype at one position of a chromosome follows from the one before: the
// kinds of cross models.
//   CROSS_ONE_MEIOSIS  two states, one meiosis of an F1: kept with 1 - r (backcross,
//                      doubled haploids, haploids, and the X chain of one meiosis)
//   CROSS_INTERCROSS   AA, AB, BB: the sum of two independent meioses (F2)
//   CROSS_RIL_SELF     two inbred states, recombinant with R = 2r / (1 + 2r)
//   CROSS_RIL_SIB      two inbred states, recombinant with R = 4r / (1 + 6r)
//   CROSS_RIL_SIB_X    the X of lines by sib mating: the first state (the founding
//                      mother's strain) has frequency 2/3; from it the next position
//                      switches with 2r / (1 + 4r), from the other with 4r / (1 + 4r)
//   CROSS_GENERATIONS  `backcrosses` generations of backcrossing the F1 to strain A, then
//                      `selfings` of selfing: AA, AB (and BB after a selfing), with the
//                      exact two-position genotype frequencies of the generation
//   CROSS_FOURWAY      AC, AD, BC, BD of (A x B) x (C x D): two independent meioses
enum {
    CROSS_ONE_MEIOSIS = 1,
    CROSS_INTERCROSS = 2,
    CROSS_RIL_SELF = 3,
    CROSS_RIL_SIB = 4,
    CROSS_RIL_SIB_X = 5,
    CROSS_GENERATIONS = 6,
    CROSS_FOURWAY = 7
};

extern "C" {

// A cross model: its kind, number of states, and the generations of CROSS_GENERATIONS
// (0 for the other kinds).
struct CrossModel {
    int kind;
    int n_gen;
    int backcrosses;
    int selfings;
};

// Whether the model is one these functions know: a kind above with its number of
// states (2, 3 or 4, and for CROSS_GENERATIONS 2 without a selfing, else 3; at least
// one generation; backcrosses and selfings each at most 1000).
int cross_model_valid(const CrossModel *m);

// Genotype frequencies at any position, m->n_gen elements.
void cross_prior(const CrossModel *m, double *prior);

// trans[g * n_gen + h] = probability of state h at the next position given g at this
// one, for recombination fraction r between them. Each row sums to 1.
void cross_transition(const CrossModel *m, double r, double *trans);

// joint[g * n_gen + h] = frequency of state g at one position and h at another at
// recombination fraction r: for CROSS_GENERATIONS found by following the two positions'
// haplotypes through the generations of the mating; for the others prior times
// transition.
void cross_two_locus(const CrossModel *m, double r, double *joint);

// emit[code * n_gen + g] = probability of reading `code` (1 .. n_codes) when the true
// state is g; code 0 (missing) reads from every state with probability 1. sets[(code -
// 1) + n_codes * g] is nonzero when the code stands for state g: inside the set it is
// read with 1 - error_prob, outside with error_prob shared equally by the states
// outside. emit has (n_codes + 1) * n_gen elements.
void cross_emission(
    int n_gen, int n_codes, const int *sets, double error_prob, double *emit);

// Posterior state probabilities of n_ind individuals at n_pos ordered positions.
// geno: codes, column-major n_ind x (number of markers); a value outside 1..n_codes
// (NA) counts as missing. marker_col[k]: column of geno typed at position k, or -1 for a
// position without data. rf[k]: recombination fraction between positions k and k+1
// (n_pos - 1 elements). emit: tables from cross_emission, one per marker column
// `emit_stride` elements apart (0: one table for every marker, as when all markers
// share their alleles' meaning). prob: output, element i + n_ind * (k + n_pos * g).
// scratch: 2 * n_gen * n_ind doubles. The forward and backward quantities are rescaled
// to sum 1 at every position, so nothing underflows; neighbours at rf 0 are one locus,
// their readings multiplied in logs, so that many disagreeing readings at one position
// cannot underflow either.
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
                      double *scratch);

// One chromosome's readings for the joint posteriors of pairs of positions, and the
// quantities joint_prepare computes from them: alpha and beta, the scaled forward and
// backward probabilities at every position (n_ind * n_pos * n_gen each, element
// i + n_ind * (k + n_pos * g)), and trans, the transition matrices between neighbours
// ((n_pos - 1) * n_gen * n_gen, matrix k at k * n_gen * n_gen, row g to column h).
// The other fields are those of forward_backward.
struct JointChain {
    const CrossModel *model;
    int n_ind, n_pos;
    const int *geno;
    const int *marker_col;
    const double *rf;
    int n_codes;
    const double *emit;
    int emit_stride;
    double *alpha, *beta, *trans;
};

// Fills alpha, beta and trans of j. scratch: 2 * n_gen * n_ind doubles.
void joint_prepare(JointChain *j, double *scratch);

// P(state g1 at pos1[p], g2 at pos2[p] | all readings of the individual) for each of
// n_pair pairs of 0-based positions (in any order, equal allowed), from the quantities
// of joint_prepare: out[i + n_ind * (p + n_pair * (g1 + n_gen * g2))]. Pairs that keep
// their nearer position and go on away from it share one walk along the chromosome:
// each step between neighbours costs n_gen^3 per individual whatever the number of
// pairs it serves. `between` (may be null) is called after each such run of pairs.
void joint_pairs(const JointChain *j,
                 int n_pair,
                 const int *pos1,
                 const int *pos2,
                 double *out,
                 void (*between)(void));

// Joint probabilities of pairs of positions on two chromosomes, independent given the
// markers: out[i + n_ind * (p + n_pair * (g1 + n1 * g2))] = prob1[i, pos1[p], g1] *
// prob2[i, pos2[p], g2], for arrays prob1 (n_ind x n_pos1 x n1) and prob2 (n_ind x
// n_pos2 x n2) laid out as forward_backward's, 0-based positions. `between` (may be
// null) is called after every block of pairs.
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
                   void (*between)(void));

}  // extern "C"

#endif
