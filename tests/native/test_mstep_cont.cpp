// test_mstep_cont.cpp -- the weighted least-squares fit of the continuous part: worked
// fits against hand arithmetic and R's lm.wfit, the cross-products it assembles, and
// the singular cases with their contract on sing_flag and the standard deviation slot.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Linpack.h>
#include <R_ext/Parse.h>

#include "scan.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSentinel = 12345.0;

// Entry (r, c) of a column-major n x n matrix.
double at(const double *m, int n, int r, int c) { return m[r + c * n]; }

// Appends "name <- c(x[0], ..., x[n-1]);" with every digit of each double.
void append_r_vector(std::string *code, const char *name, int n, const double *x) {
    *code += name;
    *code += " <- c(";
    char buf[32];
    for (int i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%s%.17g", i > 0 ? ", " : "", x[i]);
        *code += buf;
    }
    *code += ");\n";
}

// Evaluates one R expression in the embedded session; true when it ran and gave n
// doubles, which are copied into out.
bool eval_r_doubles(const std::string &code, int n, double *out) {
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code.c_str()));
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    bool ok = status == PARSE_OK && Rf_length(exprs) == 1;
    if (ok) {
        int error = 0;
        SEXP value = PROTECT(R_tryEval(VECTOR_ELT(exprs, 0), R_GlobalEnv, &error));
        ok = error == 0 && TYPEOF(value) == REALSXP && Rf_length(value) == n;
        if (ok)
            for (int j = 0; j < n; j++) out[j] = REAL(value)[j];
        UNPROTECT(1);
    }
    UNPROTECT(2);
    return ok;
}

}  // namespace

// Four individuals as (genotype of weight 1, covariate, trait): (0, 0, 1), (0, 1, 2),
// (1, 0, 3), (1, 1, 5). Common slope from the within-genotype deviations:
// ((-.5)(-.5) + (.5)(.5) + (-.5)(-1) + (.5)(1)) / (4 x .25) = 1.5; intercepts
// 1.5 - 1.5 x .5 = 0.75 and 4 - 0.75 = 3.25; residuals +-0.25, sd = sqrt(4 x 0.0625 / 4).
TEST(MstepCont, HardWeightsWorkedExample) {
    double x[4] = {0, 1, 0, 1}, y[4] = {1, 2, 3, 5};
    double w0[4] = {1, 1, 0, 0}, w1[4] = {0, 0, 1, 1};
    double *covar_cont[1] = {x}, *wts_cont[2] = {w0, w1};
    double cont_par[4] = {kNaN, kNaN, kNaN, kNaN};
    double xtx[9], xty[3] = {kNaN, kNaN, kNaN};
    for (double &e : xtx) e = kNaN;  // nothing left in the scratch may reach the fit
    int sing_flag = 7;
    mstep_cont(4, 2, covar_cont, 1, y, wts_cont, cont_par, xtx, xty, &sing_flag);

    EXPECT_EQ(sing_flag, 0);
    EXPECT_NEAR(cont_par[0], 0.75, 1e-13);
    EXPECT_NEAR(cont_par[1], 3.25, 1e-13);
    EXPECT_NEAR(cont_par[2], 1.5, 1e-13);
    EXPECT_NEAR(cont_par[3], 0.25, 1e-13);  // divisor n_cont 4, not n_cont - n_par 1
    // X'y = (1 + 2, 3 + 5, 2 + 5): sums of small integers.
    EXPECT_DOUBLE_EQ(xty[0], 3.0);
    EXPECT_DOUBLE_EQ(xty[1], 8.0);
    EXPECT_DOUBLE_EQ(xty[2], 7.0);

    // xtx now holds the Cholesky factor R of X'X = [2 0 1; 0 2 1; 1 1 2] in its upper
    // triangle. The lower triangle was cleared and is never written afterwards, and a
    // zero between two genotypes gives a zero in the factor.
    EXPECT_EQ(at(xtx, 3, 1, 0), 0.0);
    EXPECT_EQ(at(xtx, 3, 2, 0), 0.0);
    EXPECT_EQ(at(xtx, 3, 2, 1), 0.0);
    EXPECT_EQ(at(xtx, 3, 0, 1), 0.0);
    const double expected_xtx[3][3] = {{2, 0, 1}, {0, 2, 1}, {1, 1, 2}};
    for (int r = 0; r < 3; r++) {
        for (int c = r; c < 3; c++) {  // (R'R)(r, c) = sum over m <= r of R(m, r) R(m, c)
            double rtr = 0.0;
            for (int m = 0; m <= r; m++) rtr += at(xtx, 3, m, r) * at(xtx, 3, m, c);
            EXPECT_NEAR(rtr, expected_xtx[r][c], 1e-14) << "entry " << r << ", " << c;
        }
    }
}

// Weights (1, 0), (0, 1), (.5, .5) on traits 1, 3, 2: X'X = diag(1.5, 1.5), X'y = (2, 4),
// means 4/3 and 8/3, RSS = 14 - (2 x 4/3 + 4 x 8/3) = 2/3, sd = sqrt(2/9).
TEST(MstepCont, FractionalWeightsWithoutCovariates) {
    double y[3] = {1, 3, 2};
    double w0[3] = {1, 0, 0.5}, w1[3] = {0, 1, 0.5};
    double *wts_cont[2] = {w0, w1};
    double cont_par[3], xtx[4] = {kNaN, kNaN, kNaN, kNaN}, xty[2];
    int sing_flag = 7;
    // No covariate column exists, so none may be read: the view is a null pointer.
    mstep_cont(3, 2, nullptr, 0, y, wts_cont, cont_par, xtx, xty, &sing_flag);

    EXPECT_EQ(sing_flag, 0);
    EXPECT_NEAR(cont_par[0], 4.0 / 3.0, 1e-14);
    EXPECT_NEAR(cont_par[1], 8.0 / 3.0, 1e-14);
    EXPECT_NEAR(cont_par[2], std::sqrt(2.0 / 9.0), 1e-14);
    EXPECT_DOUBLE_EQ(xty[0], 2.0);
    EXPECT_DOUBLE_EQ(xty[1], 4.0);
    EXPECT_NEAR(xtx[0], std::sqrt(1.5), 1e-15);  // the factor of a diagonal matrix
    EXPECT_NEAR(xtx[3], std::sqrt(1.5), 1e-15);
    EXPECT_EQ(xtx[1], 0.0);
    EXPECT_EQ(xtx[2], 0.0);
}

// Three genotypes and two covariates with fractional weights that sum to 1 for each
// individual, so the unweighted covariate sums equal their weighted expanded-data forms.
// lm.wfit fits the expanded data (one row per individual and genotype) by QR; the sd is
// the ML one, sqrt(weighted RSS / n_cont).
TEST(MstepCont, AgreesWithLmWfitOnTheExpandedData) {
    const int n = 7;
    double y[n] = {1.3, -0.4, 2.2, 0.9, 3.1, -1.7, 0.5};
    double x0[n] = {0.5, 1.5, -1.0, 2.0, 0.0, -0.5, 1.0};
    double x1[n] = {3.0, -2.0, 1.0, 0.5, -1.5, 2.5, 0.0};
    double w0[n] = {1, 0.5, 0.25, 0, 0.125, 0.75, 0.5};
    double w1[n] = {0, 0.25, 0.5, 1, 0.25, 0.125, 0.5};
    double w2[n];
    for (int i = 0; i < n; i++) w2[i] = 1.0 - w0[i] - w1[i];  // dyadic: exact
    double *covar_cont[2] = {x0, x1}, *wts_cont[3] = {w0, w1, w2};
    double cont_par[6], xtx[25], xty[5];
    int sing_flag = 7;
    mstep_cont(n, 3, covar_cont, 2, y, wts_cont, cont_par, xtx, xty, &sing_flag);
    ASSERT_EQ(sing_flag, 0);

    std::string code = "local({\n";
    append_r_vector(&code, "y", n, y);
    append_r_vector(&code, "x0", n, x0);
    append_r_vector(&code, "x1", n, x1);
    append_r_vector(&code, "w0", n, w0);
    append_r_vector(&code, "w1", n, w1);
    append_r_vector(&code, "w2", n, w2);
    code +=
        "X <- rbind(cbind(1, 0, 0, x0, x1), cbind(0, 1, 0, x0, x1), "
        "cbind(0, 0, 1, x0, x1))\n"
        "w <- c(w0, w1, w2)\n"
        "fit <- stats::lm.wfit(X, rep(y, 3), w)\n"
        "unname(c(fit$coefficients, sqrt(sum(w * fit$residuals^2) / length(y))))\n"
        "})";
    double expected[6];
    ASSERT_TRUE(eval_r_doubles(code, 6, expected)) << code;
    for (int j = 0; j < 6; j++) EXPECT_NEAR(cont_par[j], expected[j], 1e-12) << j;
}

// When genotype 0 has no weight, X'X(0, 0) is 0 and the factorisation stops at its first
// column before writing anything, so xtx shows exactly what was assembled. The weights
// of individual 1 sum to 3/4, not 1: the covariate block must still be unweighted.
// Individuals (w1, w2, x0, x1, y): (1, 0, 1, 2, 1), (1/2, 1/4, -1, 0, 2),
// (1/4, 3/4, 2, -3, -1).
TEST(MstepCont, AssemblesTheUpperTriangleOfTheCrossProducts) {
    double y[3] = {1, 2, -1}, x0[3] = {1, -1, 2}, x1[3] = {2, 0, -3};
    double w0[3] = {0, 0, 0}, w1[3] = {1, 0.5, 0.25}, w2[3] = {0, 0.25, 0.75};
    double *covar_cont[2] = {x0, x1}, *wts_cont[3] = {w0, w1, w2};
    double cont_par[6], xtx[25], xty[5];
    for (double &e : xtx) e = kNaN;
    cont_par[5] = kSentinel;
    int sing_flag = 7;
    mstep_cont(3, 3, covar_cont, 2, y, wts_cont, cont_par, xtx, xty, &sing_flag);
    EXPECT_EQ(sing_flag, 1);
    EXPECT_EQ(cont_par[5], kSentinel);

    // Upper triangle: (g, g) = sum of w_g; (g, h) = 0; (g, 2+k) = sum of w_g x_k;
    // covariate block sum of x_k x_l without weights: 6, -4, 13.
    // (1, 3) = 1 - 1/2 + 1/2; (2, 3) = -1/4 + 3/2; (1, 4) = 2 - 3/4; (2, 4) = -9/4.
    const double expected[5][5] = {{0, 0, 0, 0, 0},
                                   {0, 1.75, 0, 1, 1.25},
                                   {0, 0, 1, 1.25, -2.25},
                                   {0, 0, 0, 6, -4},
                                   {0, 0, 0, 0, 13}};
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++)
            EXPECT_DOUBLE_EQ(at(xtx, 5, r, c), expected[r][c]) << r << ", " << c;
    // X'y: genotype rows weighted (1 + 1 - 1/4, 1/2 - 3/4), covariate rows not (-3, 5).
    const double expected_xty[5] = {0, 1.75, -0.25, -3, 5};
    for (int j = 0; j < 5; j++) EXPECT_DOUBLE_EQ(xty[j], expected_xty[j]) << j;
}

// Each case must report sing_flag 1 and leave the standard deviation slot as it was.
// Base data: two genotypes, one covariate, four individuals.
TEST(MstepCont, SingularCrossProductsLeaveTheSdSlot) {
    double y[4] = {1, 2, 3, 5};
    double hard0[4] = {1, 1, 0, 0}, hard1[4] = {0, 0, 1, 1};
    double ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
    double x[4] = {0, 1, 0, 1}, constant[4] = {2, 2, 2, 2};
    // Nearly constant: x'x less its projection on the genotype columns is d^2 / 2 with
    // d = 2^-20, about 4.5e-13 against entries of order 4, so the factorisation succeeds
    // but the condition estimate falls below 1e-12.
    double nearly[4] = {1, 1, 1, 1 + std::ldexp(1.0, -20)};
    struct Case {
        const char *what;
        int n_cont;
        double *covar, *w0, *w1;
    } cases[] = {
        {"no continuous individual", 0, x, hard0, hard1},
        {"genotype 1 without weight", 4, x, ones, zeros},
        {"genotype 0 without weight", 4, x, zeros, ones},
        {"covariate constant over the subset", 4, constant, hard0, hard1},
        {"covariate nearly constant (condition estimate)", 4, nearly, hard0, hard1},
    };
    for (const Case &c : cases) {
        double *covar_cont[1] = {c.covar}, *wts_cont[2] = {c.w0, c.w1};
        double cont_par[4] = {0, 0, 0, kSentinel}, xtx[9], xty[3];
        int sing_flag = 7;
        mstep_cont(c.n_cont, 2, covar_cont, 1, y, wts_cont, cont_par, xtx, xty,
                   &sing_flag);
        EXPECT_EQ(sing_flag, 1) << c.what;
        EXPECT_EQ(cont_par[3], kSentinel) << c.what;
    }
}

// The nearly constant covariate above must reach the condition test, not fail the
// factorisation; and with d = 2^-10 (x'x residual about 4.8e-7) the fit is not singular.
TEST(MstepCont, ConditionEstimateDecidesNearlyCollinearFits) {
    double y[4] = {1, 2, 3, 5}, w0[4] = {1, 1, 0, 0}, w1[4] = {0, 0, 1, 1};
    double *wts_cont[2] = {w0, w1};
    const double d20 = std::ldexp(1.0, -20), d10 = std::ldexp(1.0, -10);
    // X'X of genotype columns and covariate (1, 1, 1, 1 + d) under the hard weights.
    double a[9] = {2, 0, 0, 0, 2, 0, 2, 2 + d20, 4 + 2 * d20 + d20 * d20};
    double rcond, work[3];
    int n = 3, info;
    F77_CALL(dpoco)(a, &n, &n, &rcond, work, &info);
    EXPECT_EQ(info, 0);
    EXPECT_LT(rcond, 1e-12);

    double x[4] = {1, 1, 1, 1 + d10};
    double *covar_cont[1] = {x};
    double cont_par[4], xtx[9], xty[3];
    int sing_flag = 7;
    mstep_cont(4, 2, covar_cont, 1, y, wts_cont, cont_par, xtx, xty, &sing_flag);
    EXPECT_EQ(sing_flag, 0);
}
