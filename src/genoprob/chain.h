// chain.h -- the pieces of the forward-backward pass that the joint probabilities of two
// positions share with it (genoprob/forward_backward.cpp, genoprob/joint.cpp): one
// chromosome's readings as the passes see them, its loci of positions at recombination
// fraction 0, and their emissions. Internal to the genotype-probability kernels.
#ifndef SORVEX_CHAIN_H
#define SORVEX_CHAIN_H

#include <cstddef>

#include "genoprob.h"

namespace genoprob_chain {

// One chromosome as forward_backward received it.
struct Chain {
    const CrossModel *model;
    int n_ind, n_pos, n_gen;
    const int *geno;
    const int *marker_col;
    const double *rf;
    int n_codes;
    const double *emit;
    std::ptrdiff_t emit_stride;
};

// Divides x[0 .. n-1] by its sum.
void rescale(int n, double *x);

// One past the last position of the locus (positions at recombination fraction 0 from
// each other) that starts at k.
int locus_end(int n_pos, const double *rf, int k);

// Chance of individual i's readings at the locus [k, end) given each genotype, up to a
// common factor: a pointer into the emission table, or e filled with their product.
const double *locus_row(const Chain &c, int k, int end, int i, double *e);

// Scaled forward probabilities of every individual at every position, element
// i + n_ind * (k + n_pos * g) of alpha; every position of a locus gets the locus's.
void forward_pass(const Chain &c, double *alpha);

// Scaled backward probabilities (the readings after the position's locus given its
// genotype) at every position into beta, laid out as alpha. scratch: 2 n_gen n_ind.
void backward_store(const Chain &c, double *beta, double *scratch);

}  // namespace genoprob_chain

#endif
