// calc_genoprob.cpp -- the .Call entries of the genotype probabilities: the
// forward-backward pass of a chromosome, and a cross model's frequencies and
// transitions. Each checks storage types, lengths, the model and the codes, allocates
// its result and runs the cross-model code.
#include "exact_fp.h"

#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "interface.h"
#include "genoprob.h"

namespace {

// The cross model of `model`, c(kind, n_gen, backcrosses, selfings), checked.
CrossModel model_of(SEXP model) {
    // Rf_error does not return to its caller, so each check here and in the helpers below guards
    // the lines after it without an else branch. The length test comes before v[0] to v[3] are
    // read.
    if (!Rf_isInteger(model) || XLENGTH(model) != 4)
        Rf_error("model must be an integer vector of 4 elements");
    const int *v = INTEGER(model);
    const CrossModel m = {v[0], v[1], v[2], v[3]};
    if (!cross_model_valid(&m)) Rf_error("model is not a known cross model");
    return m;
}

// Storage types and lengths of the arguments of R_calc_genoprob; `sets` must be an
// integer matrix with a row per code and a column per state of the model.
void check_arguments(SEXP geno,
                     SEXP marker_col,
                     SEXP rf,
                     SEXP sets,
                     SEXP error_prob,
                     const CrossModel &m) {
    if (!Rf_isInteger(geno) || !Rf_isMatrix(geno))
        Rf_error("geno must be an integer matrix");
    if (!Rf_isInteger(marker_col) || !Rf_isReal(rf) || !Rf_isReal(error_prob) ||
        XLENGTH(error_prob) != 1) {
        Rf_error("marker_col, rf or error_prob has the wrong storage type");
    }
    if (!Rf_isInteger(sets) || !Rf_isMatrix(sets) || Rf_ncols(sets) != m.n_gen ||
        Rf_nrows(sets) < 1) {
        Rf_error("sets must be an integer matrix with one column per state");
    }
    const int n_pos = static_cast<int>(XLENGTH(marker_col));
    // One recombination fraction belongs to each gap between neighbouring positions: 5 positions
    // need 4 values, and a single position needs an empty rf. Testing n_pos < 1 first rejects a
    // chromosome without positions before the lengths are compared.
    if (n_pos < 1 || XLENGTH(rf) != n_pos - 1)
        Rf_error("rf must have n_pos - 1 elements");
}

// Every reading is NA (missing) or a code of the cross type, 1 .. max_code.
void check_codes(SEXP geno, int max_code) {
    const int *g = INTEGER(geno);
    const std::ptrdiff_t n_geno = XLENGTH(geno);
    for (std::ptrdiff_t j = 0; j < n_geno; j++) {
        // NA_INTEGER is the smallest int, so it would fail g[j] < 1; the first test lets missing
        // readings through.
        if (g[j] != NA_INTEGER && (g[j] < 1 || g[j] > max_code))
            Rf_error("genotype code %d out of range 1..%d", g[j], max_code);
    }
}

// Every position's column is 0 (no data) or one of the n_mar columns of geno.
void check_columns(const int *col, int n_pos, int n_mar) {
    for (int k = 0; k < n_pos; k++) {
        // An NA column is rejected here too, because NA_INTEGER is negative.
        if (col[k] < 0 || col[k] > n_mar) Rf_error("marker_col out of range");
    }
}

// The 1-based columns from R as 0-based ones, in fresh storage; 0 (no data) becomes -1.
const int *zero_based_columns(const int *col, int n_pos) {
    // R_alloc memory belongs to R, which releases it when the .Call ends, including by an error,
    // so nothing here frees it.
    int *col0 = reinterpret_cast<int *>(R_alloc(n_pos, sizeof(int)));
    for (int k = 0; k < n_pos; k++) col0[k] = col[k] - 1;
    return col0;
}

}  // namespace

// Checks run from the outside in: the model first, since its n_gen fixes the expected columns of
// sets, then types and lengths, and only then the values of geno and marker_col, whose scans rely
// on those types. Memory is taken after all of them have passed.
SEXP R_calc_genoprob(
    SEXP geno, SEXP marker_col, SEXP rf, SEXP model, SEXP sets, SEXP error_prob) {
    const CrossModel m = model_of(model);
    check_arguments(geno, marker_col, rf, sets, error_prob, m);
    const int gen = m.n_gen;
    const int n_ind = Rf_nrows(geno), n_mar = Rf_ncols(geno);
    const int n_pos = static_cast<int>(XLENGTH(marker_col));
    // The rows of sets define which codes are legal: with 5 rows, a reading of 6 stops the call.
    const int n_codes = Rf_nrows(sets);
    check_codes(geno, n_codes);
    check_columns(INTEGER(marker_col), n_pos, n_mar);

    const int *col0 = zero_based_columns(INTEGER(marker_col), n_pos);
    // one allocation for the emission table and the two backward vectors
    const std::ptrdiff_t n_emit = static_cast<std::ptrdiff_t>(n_codes + 1) * gen;
    // The cast widens the product before it is multiplied, and n_state * n_pos below stays wide
    // too: 10000 individuals, 100000 positions and 4 states give 4e9 elements, more than an int
    // holds.
    const std::ptrdiff_t n_state = static_cast<std::ptrdiff_t>(n_ind) * gen;
    // The emission table comes first and scratch starts right behind it. With 5 codes, 3 states
    // and 100 individuals that is 18 doubles, then 2 * 300 for the backward vectors, 618 in all.
    double *emit =
        reinterpret_cast<double *>(R_alloc(n_emit + 2 * n_state, sizeof(double)));
    double *scratch = emit + n_emit;
    cross_emission(gen, n_codes, INTEGER(sets), REAL(error_prob)[0], emit);

    // dim is protected because allocating prob can trigger a garbage collection.
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = n_ind;
    INTEGER(dim)[1] = n_pos;
    INTEGER(dim)[2] = gen;
    SEXP prob = PROTECT(Rf_allocVector(REALSXP, n_state * n_pos));
    Rf_setAttrib(prob, R_DimSymbol, dim);
    // Without individuals the pass is skipped and the result is an empty array that still carries
    // its three dimensions.
    if (n_ind > 0) {
        forward_backward(&m, n_ind, n_pos, INTEGER(geno), col0, REAL(rf), n_codes, emit,
                         0, REAL(prob), scratch);
    }
    UNPROTECT(2);
    return prob;
}

namespace {

// Handed as a callback to joint_pairs and joint_product. On a user interrupt R_CheckUserInterrupt
// jumps out and does not come back; the entries here hold only R_alloc memory and protected
// objects, which R reclaims itself.
void check_interrupt(void) { R_CheckUserInterrupt(); }

}  // namespace

SEXP R_joint_genoprob(SEXP geno,
                      SEXP marker_col,
                      SEXP rf,
                      SEXP model,
                      SEXP sets,
                      SEXP error_prob,
                      SEXP pos1,
                      SEXP pos2) {
    const CrossModel m = model_of(model);
    check_arguments(geno, marker_col, rf, sets, error_prob, m);
    if (!Rf_isInteger(pos1) || !Rf_isInteger(pos2) || XLENGTH(pos1) != XLENGTH(pos2))
        Rf_error("pos1 and pos2 must be integer vectors of one length");
    const int gen = m.n_gen;
    const int n_ind = Rf_nrows(geno), n_mar = Rf_ncols(geno);
    const int n_pos = static_cast<int>(XLENGTH(marker_col));
    const int n_codes = Rf_nrows(sets);
    const int n_pair = static_cast<int>(XLENGTH(pos1));
    check_codes(geno, n_codes);
    check_columns(INTEGER(marker_col), n_pos, n_mar);
    // one allocation of integers (columns and positions 0-based) and one of doubles
    int *ints = reinterpret_cast<int *>(
        R_alloc(n_pos + 2 * static_cast<std::size_t>(n_pair), sizeof(int)));
    // ints holds the n_pos columns, then the first and the second position of each pair. With 4
    // positions and 3 pairs, p1 starts at element 4 and p2 at 7, of 10.
    int *p1 = ints + n_pos, *p2 = p1 + n_pair;
    for (int k = 0; k < n_pos; k++) ints[k] = INTEGER(marker_col)[k] - 1;
    for (int p = 0; p < n_pair; p++) {
        // Both members of a pair are checked before being shifted to 0-based. Either order is
        // accepted, and so is a pair of equal positions.
        const int a = INTEGER(pos1)[p], b = INTEGER(pos2)[p];
        if (a == NA_INTEGER || b == NA_INTEGER || a < 1 || a > n_pos || b < 1 ||
            b > n_pos)
            Rf_error("pos1 and pos2 must lie in 1..%d", n_pos);
        p1[p] = a - 1;
        p2[p] = b - 1;
    }
    const std::ptrdiff_t n_emit = static_cast<std::ptrdiff_t>(n_codes + 1) * gen;
    const std::ptrdiff_t n_state = static_cast<std::ptrdiff_t>(n_ind) * gen;
    // One gen x gen matrix per gap between positions, hence none for a single position.
    const std::ptrdiff_t n_trans = static_cast<std::ptrdiff_t>(n_pos - 1) * gen * gen;
    // The block is laid out as emit, alpha, beta, trans, scratch. For 10 individuals, 4 positions,
    // 3 states and 5 codes the parts take 18, 120, 120, 27 and 60 doubles, 345 together; a change
    // to one size must also reach the offsets below.
    double *emit = reinterpret_cast<double *>(
        R_alloc(n_emit + 2 * n_state * n_pos + n_trans + 2 * n_state, sizeof(double)));
    cross_emission(gen, n_codes, INTEGER(sets), REAL(error_prob)[0], emit);
    // beta and trans start as null because their addresses follow from alpha; they must be set
    // before joint_prepare receives j.
    JointChain j = {&m,      n_ind, n_pos, INTEGER(geno), ints,    REAL(rf),
                    n_codes, emit,  0,     emit + n_emit, nullptr, nullptr};
    j.beta = j.alpha + n_state * n_pos;
    j.trans = j.beta + n_state * n_pos;
    double *scratch = j.trans + n_trans;

    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = n_ind;
    INTEGER(dim)[1] = n_pair;
    INTEGER(dim)[2] = gen * gen;
    SEXP prob = PROTECT(
        Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_ind) * n_pair * gen * gen));
    Rf_setAttrib(prob, R_DimSymbol, dim);
    if (n_ind > 0 && n_pair > 0) {
        // joint_prepare has to come first: joint_pairs works from the same j and gets no scratch
        // of its own.
        joint_prepare(&j, scratch);
        joint_pairs(&j, n_pair, p1, p2, REAL(prob), check_interrupt);
    }
    UNPROTECT(2);
    return prob;
}

SEXP R_joint_product(SEXP prob1, SEXP pos1, SEXP prob2, SEXP pos2) {
    // The dim vectors need no PROTECT, as they stay reachable through the arguments that carry
    // them.
    SEXP d1 = Rf_getAttrib(prob1, R_DimSymbol), d2 = Rf_getAttrib(prob2, R_DimSymbol);
    if (!Rf_isReal(prob1) || !Rf_isReal(prob2) || XLENGTH(d1) != 3 || XLENGTH(d2) != 3)
        Rf_error("prob1 and prob2 must be double arrays of three dimensions");
    const int n_ind = INTEGER(d1)[0];
    if (INTEGER(d2)[0] != n_ind)
        Rf_error("prob1 and prob2 must have the same individuals");
    if (!Rf_isInteger(pos1) || !Rf_isInteger(pos2) || XLENGTH(pos1) != XLENGTH(pos2))
        Rf_error("pos1 and pos2 must be integer vectors of one length");
    const int n_pos1 = INTEGER(d1)[1], n1 = INTEGER(d1)[2];
    const int n_pos2 = INTEGER(d2)[1], n2 = INTEGER(d2)[2];
    const int n_pair = static_cast<int>(XLENGTH(pos1));
    int *p0 = reinterpret_cast<int *>(
        R_alloc(2 * static_cast<std::size_t>(n_pair), sizeof(int)));
    for (int p = 0; p < n_pair; p++) {
        const int a = INTEGER(pos1)[p], b = INTEGER(pos2)[p];
        // Each position is held against the extent of its own array, since the two chromosomes may
        // differ in their number of positions.
        if (a == NA_INTEGER || b == NA_INTEGER || a < 1 || a > n_pos1 || b < 1 ||
            b > n_pos2)
            Rf_error("pos1 or pos2 out of range");
        p0[p] = a - 1;
        p0[n_pair + p] = b - 1;
    }
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = n_ind;
    INTEGER(dim)[1] = n_pair;
    INTEGER(dim)[2] = n1 * n2;
    SEXP out =
        PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_ind) * n_pair * n1 * n2));
    Rf_setAttrib(out, R_DimSymbol, dim);
    joint_product(n_ind, n_pos1, n1, REAL(prob1), n_pos2, n2, REAL(prob2), n_pair, p0,
                  p0 + n_pair, REAL(out), check_interrupt);
    UNPROTECT(2);
    return out;
}

SEXP R_cross_model(SEXP model, SEXP rf) {
    const CrossModel m = model_of(model);
    if (!Rf_isReal(rf)) Rf_error("rf must be a double vector");
    const int n = m.n_gen;
    const R_xlen_t n_rf = XLENGTH(rf);
    for (R_xlen_t k = 0; k < n_rf; k++) {
        const double r = REAL(rf)[k];
        // Written as a negated range so that NaN and NA, for which every comparison is false, are
        // rejected as well.
        if (!(r >= 0.0 && r <= 0.5)) Rf_error("rf must lie in [0, 0.5]");
    }
    SEXP prior = PROTECT(Rf_allocVector(REALSXP, n));
    cross_prior(&m, REAL(prior));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = n;
    INTEGER(dim)[1] = n;
    INTEGER(dim)[2] = static_cast<int>(n_rf);
    SEXP trans = PROTECT(Rf_allocVector(REALSXP, n * n * n_rf));
    SEXP joint = PROTECT(Rf_allocVector(REALSXP, n * n * n_rf));
    Rf_setAttrib(trans, R_DimSymbol, dim);
    Rf_setAttrib(joint, R_DimSymbol, dim);
    // Row-major work matrices, refilled for each rf; just the first n * n elements are used.
    double t[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN], j[GENOPROB_MAX_GEN * GENOPROB_MAX_GEN];
    for (R_xlen_t k = 0; k < n_rf; k++) {
        const double r = REAL(rf)[k];
        cross_transition(&m, r, t);
        cross_two_locus(&m, r, j);
        // R's matrices are column-major: element [g, h] is from g to h
        for (int g = 0; g < n; g++)
            for (int h = 0; h < n; h++) {
                // With n = 3, the move from state 0 to state 2 is t[2] and lands at offset 6 of
                // its slice; for the second rf (k = 1) the slice starts at 9, giving element 15.
                REAL(trans)[g + n * h + n * n * k] = t[g * n + h];
                REAL(joint)[g + n * h + n * n * k] = j[g * n + h];
            }
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, prior);
    SET_VECTOR_ELT(out, 1, trans);
    SET_VECTOR_ELT(out, 2, joint);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("prior"));
    SET_STRING_ELT(names, 1, Rf_mkChar("trans"));
    SET_STRING_ELT(names, 2, Rf_mkChar("joint"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    // The six are prior, dim, trans, joint, out and names.
    UNPROTECT(6);
    return out;
}
