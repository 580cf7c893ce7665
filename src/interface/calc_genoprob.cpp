// calc_genoprob.cpp -- the .Call entry of the genotype probabilities: checks storage
// types, lengths and codes, allocates the result and runs the forward-backward pass.
#include "exact_fp.h"

#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "interface.h"
#include "genoprob.h"

namespace {

// Storage types and lengths of the five arguments; returns the number of genotypes.
int check_arguments(SEXP geno, SEXP marker_col, SEXP rf, SEXP n_gen, SEXP error_prob) {
    if (!Rf_isInteger(geno) || !Rf_isMatrix(geno))
        Rf_error("geno must be an integer matrix");
    if (!Rf_isInteger(marker_col) || !Rf_isReal(rf) || !Rf_isInteger(n_gen) ||
        !Rf_isReal(error_prob) || XLENGTH(n_gen) != 1 || XLENGTH(error_prob) != 1) {
        Rf_error("marker_col, rf, n_gen or error_prob has the wrong storage type");
    }
    const int n_pos = static_cast<int>(XLENGTH(marker_col));
    const int gen = INTEGER(n_gen)[0];
    if (gen != 2 && gen != 3) Rf_error("n_gen must be 2 or 3");
    if (n_pos < 1 || XLENGTH(rf) != n_pos - 1)
        Rf_error("rf must have n_pos - 1 elements");
    return gen;
}

// Every reading is NA (missing) or a code of the cross type, 1 .. max_code.
void check_codes(SEXP geno, int max_code) {
    const int *g = INTEGER(geno);
    const std::ptrdiff_t n_geno = XLENGTH(geno);
    for (std::ptrdiff_t j = 0; j < n_geno; j++) {
        if (g[j] != NA_INTEGER && (g[j] < 1 || g[j] > max_code))
            Rf_error("genotype code %d out of range 1..%d", g[j], max_code);
    }
}

// Every position's column is 0 (no data) or one of the n_mar columns of geno.
void check_columns(const int *col, int n_pos, int n_mar) {
    for (int k = 0; k < n_pos; k++) {
        if (col[k] < 0 || col[k] > n_mar) Rf_error("marker_col out of range");
    }
}

// The 1-based columns from R as 0-based ones, in fresh storage; 0 (no data) becomes -1.
const int *zero_based_columns(const int *col, int n_pos) {
    int *col0 = reinterpret_cast<int *>(R_alloc(n_pos, sizeof(int)));
    for (int k = 0; k < n_pos; k++) col0[k] = col[k] - 1;
    return col0;
}

}  // namespace

SEXP R_calc_genoprob(SEXP geno, SEXP marker_col, SEXP rf, SEXP n_gen, SEXP error_prob) {
    const int gen = check_arguments(geno, marker_col, rf, n_gen, error_prob);
    const int n_ind = Rf_nrows(geno), n_mar = Rf_ncols(geno);
    const int n_pos = static_cast<int>(XLENGTH(marker_col));
    check_codes(geno, gen == 2 ? 2 : GENOPROB_N_CODES - 1);
    check_columns(INTEGER(marker_col), n_pos, n_mar);

    const int *col0 = zero_based_columns(INTEGER(marker_col), n_pos);
    double emit[GENOPROB_N_CODES * GENOPROB_MAX_GEN];
    genoprob_emission(gen, REAL(error_prob)[0], emit);
    const std::ptrdiff_t n_state = static_cast<std::ptrdiff_t>(n_ind) * gen;
    double *scratch = reinterpret_cast<double *>(R_alloc(2 * n_state, sizeof(double)));

    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = n_ind;
    INTEGER(dim)[1] = n_pos;
    INTEGER(dim)[2] = gen;
    SEXP prob = PROTECT(Rf_allocVector(REALSXP, n_state * n_pos));
    Rf_setAttrib(prob, R_DimSymbol, dim);
    if (n_ind > 0) {
        forward_backward(n_ind, n_pos, gen, INTEGER(geno), col0, REAL(rf), emit,
                         REAL(prob), scratch);
    }
    UNPROTECT(2);
    return prob;
}
