// genoprob.h -- genotype probabilities of a backcross or intercross by the hidden Markov
// model along a chromosome, over plain arrays only: no R object reaches it. Called from
// the .Call entry, interface/calc_genoprob.cpp.
#ifndef SORVEX_GENOPROB_H
#define SORVEX_GENOPROB_H

// Largest number of genotypes of any cross type (an intercross: AA, AB, BB).
#define GENOPROB_MAX_GEN 3
// Observed genotype codes: 0 missing, 1 AA, 2 AB, 3 BB, 4 not BB, 5 not AA.
#define GENOPROB_N_CODES 6

extern "C" {

// Genotype frequencies at any position: 1/2, 1/2 (backcross, n_gen 2) or 1/4, 1/2, 1/4
// (intercross, n_gen 3). prior has n_gen elements.
void genoprob_prior(int n_gen, double *prior);

// trans[g * n_gen + h] = probability of genotype h at the next position given g at this
// one, for recombination fraction r between them (two states for a backcross, three
// for an intercross, whose genotype is the sum of two independent meioses).
void genoprob_transition(int n_gen, double r, double *trans);

// emit[code * n_gen + g] = probability of reading `code` when the true genotype is g.
// Code 0 (missing) reads from every genotype with probability 1. Every other code
// stands for a set of genotypes: inside it 1 - error_prob, outside it error_prob shared
// equally by the genotypes outside. emit has GENOPROB_N_CODES * n_gen elements; for a
// backcross only codes 0 to 2 are filled.
void genoprob_emission(int n_gen, double error_prob, double *emit);

// Posterior genotype probabilities of n_ind individuals at n_pos ordered positions.
// geno: codes, column-major n_ind x (number of markers); a value outside 1..5 (NA)
// counts as missing. marker_col[k]: column of geno typed at position k, or -1 for a
// position without data. rf[k]: recombination fraction between positions k and k+1
// (n_pos - 1 elements). emit: table from genoprob_emission. prob: output, element
// i + n_ind * (k + n_pos * g). scratch: 2 * n_gen * n_ind doubles. The forward and
// backward quantities are rescaled to sum 1 at every position, so nothing underflows;
// neighbours at rf 0 are one locus, their readings multiplied in logs, so that many
// disagreeing readings at one position cannot underflow either.
void forward_backward(int n_ind,
                      int n_pos,
                      int n_gen,
                      const int *geno,
                      const int *marker_col,
                      const double *rf,
                      const double *emit,
                      double *prob,
                      double *scratch);

}  // extern "C"

#endif
