// test_mstep_bin.cpp -- one Newton step of the weighted logistic fit of the point-mass
// flag: steps against hand computation, the assembled score and information matrix,
// and the singular information of a genotype without weight.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <R.h>
#include <R_ext/Linpack.h>

#include "storage.h"
#include "scan.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSentinel = 4242.0;

void fill(double *x, int n, double value) {
    for (int j = 0; j < n; j++) x[j] = value;
}

// The step's scratch laid out as the scan driver lays it, every element NaN so that
// anything read before it is written poisons the result.
BinScratch nan_scratch(int n_ind, int n_gen, int n_par) {
    BinScratch s;
    allocate_dmatrix(n_ind, n_gen, &s.gen_score);
    allocate_dmatrix(n_ind, n_gen, &s.gen_info);
    allocate_double(n_ind, &s.ind_score);
    allocate_double(n_ind, &s.ind_info);
    allocate_double(n_par, &s.score);
    allocate_double(n_par * n_par, &s.jac);
    reorg_errlod(n_par, n_par, s.jac, &s.Jac);
    allocate_double(n_par, &s.work);
    allocate_double(n_par - n_gen, &s.covar_prod);
    fill(s.covar_prod, n_par - n_gen, kNaN);
    fill(s.gen_score[0], n_ind * n_gen, kNaN);
    fill(s.gen_info[0], n_ind * n_gen, kNaN);
    fill(s.ind_score, n_ind, kNaN);
    fill(s.ind_info, n_ind, kNaN);
    fill(s.score, n_par, kNaN);
    fill(s.jac, n_par * n_par, kNaN);
    fill(s.work, n_par, kNaN);
    return s;
}

// Entry (r, c) of the information matrix.
double jac_at(const BinScratch &s, int r, int c) { return s.Jac[c][r]; }

}  // namespace

// No covariate: the information matrix is diagonal and each intercept moves by its own
// score over its own information. Individuals (w0, w1, flag): (1, 0, 1), (1/2, 1/2, 0),
// (1/4, 3/4, 1); start (0, log 3), so p = 1/2 under genotype 0 and 3/4 under genotype 1.
// Genotype 0: score 1/2 - 1/4 + 1/8 = 3/8, information 7/4 x 1/4 = 7/16, step 6/7.
// Genotype 1: score -3/8 + 3/16 = -3/16, information 5/4 x 3/16 = 15/64, step -4/5.
TEST(MstepBin, WithoutCovariatesEachInterceptStepsAlone) {
    const void *vmax = vmaxget();
    double w0[3] = {1, 0.5, 0.25}, w1[3] = {0, 0.5, 0.75};
    const double *wts[2] = {w0, w1};
    const int mass_flag[3] = {1, 0, 1};
    const double bin_par[2] = {0.0, std::log(3.0)};
    double bin_par_new[2] = {kSentinel, kSentinel};
    BinScratch s = nan_scratch(3, 2, 2);
    // No covariate column exists, so none may be read: the view is a null pointer.
    const int status =
        mstep_bin(3, 2, 0, nullptr, mass_flag, wts, bin_par, &s, bin_par_new);

    EXPECT_EQ(status, 0);
    EXPECT_NEAR(bin_par_new[0], 6.0 / 7.0, 1e-14);
    EXPECT_NEAR(bin_par_new[1], std::log(3.0) - 0.8, 1e-14);
    EXPECT_NEAR(s.score[0], 6.0 / 7.0, 1e-14);  // the solve leaves the step in score
    EXPECT_NEAR(s.score[1], -0.8, 1e-14);
    // The factor of a diagonal matrix: square roots on the diagonal and exact zeros off
    // it, in the lower triangle too, although jac held NaN before the call.
    EXPECT_NEAR(jac_at(s, 0, 0), std::sqrt(7.0 / 16.0), 1e-15);
    EXPECT_NEAR(jac_at(s, 1, 1), std::sqrt(15.0 / 64.0), 1e-15);
    EXPECT_EQ(jac_at(s, 0, 1), 0.0);
    EXPECT_EQ(jac_at(s, 1, 0), 0.0);
    vmaxset(vmax);
}

// One covariate and a start away from 0. Start (0, -L, L) with L = log 3, so that
// exp(eta) is a power of 3. Individuals (w0, w1, x, flag) and p under genotypes 0, 1:
//   (1, 0, 0, 1)        p 1/2, -
//   (1/2, 1/2, 1, 0)    p 3/4, 1/2
//   (0, 1, 2, 1)        -, 3/4
//   (1/4, 3/4, -1, 0)   p 1/4, 1/10
// Score (1/16, -3/40, 1/80); information, upper triangle:
//   [25/64  0      3/64     ]
//   [       19/50  173/400  ]
//   [              1733/1600]
// whose solution is the step (1678/11861, -13276/35583, 5494/35583).
TEST(MstepBin, OneNewtonStepWithACovariate) {
    const void *vmax = vmaxget();
    double w0[4] = {1, 0.5, 0, 0.25}, w1[4] = {0, 0.5, 1, 0.75};
    double x[4] = {0, 1, 2, -1};
    const double *wts[2] = {w0, w1}, *Covar[1] = {x};
    const int mass_flag[4] = {1, 0, 1, 0};
    const double L = std::log(3.0);
    const double bin_par[3] = {0.0, -L, L};
    double bin_par_new[3];
    BinScratch s = nan_scratch(4, 2, 3);
    const int status =
        mstep_bin(4, 2, 1, Covar, mass_flag, wts, bin_par, &s, bin_par_new);

    EXPECT_EQ(status, 0);
    EXPECT_NEAR(bin_par_new[0], 1678.0 / 11861.0, 1e-14);
    EXPECT_NEAR(bin_par_new[1], -L - 13276.0 / 35583.0, 1e-14);
    EXPECT_NEAR(bin_par_new[2], L + 5494.0 / 35583.0, 1e-14);
    for (int r = 1; r < 3; r++)  // below the diagonal: cleared, never written
        for (int c = 0; c < r; c++) EXPECT_EQ(jac_at(s, r, c), 0.0) << r << ", " << c;
    EXPECT_EQ(jac_at(s, 0, 1), 0.0);  // zero between genotypes stays zero in the factor
    vmaxset(vmax);
}

// Genotype 0 has no weight, so jac(0, 0) is 0: the factorisation gives up at its first
// column before writing anything, and jac and score show exactly what was assembled.
// Three genotypes, two covariates, start 0 so that every p is 1/2 and p (1 - p) = 1/4.
// Individuals (w1, w2, x0, x1, flag): (1, 0, 1, 2, 1), (1/2, 1/2, -1, 0, 0),
// (1/4, 3/4, 2, -3, 1). Each individual's weights sum to 1.
TEST(MstepBin, AssemblesScoreAndUpperTriangleOverGarbage) {
    const void *vmax = vmaxget();
    double w0[3] = {0, 0, 0}, w1[3] = {1, 0.5, 0.25}, w2[3] = {0, 0.5, 0.75};
    double x0[3] = {1, -1, 2}, x1[3] = {2, 0, -3};
    const double *wts[3] = {w0, w1, w2}, *Covar[2] = {x0, x1};
    const int mass_flag[3] = {1, 0, 1};
    const double bin_par[5] = {0, 0, 0, 0, 0};
    double bin_par_new[5];
    fill(bin_par_new, 5, kSentinel);
    BinScratch s = nan_scratch(3, 3, 5);
    const int status =
        mstep_bin(3, 3, 2, Covar, mass_flag, wts, bin_par, &s, bin_par_new);

    EXPECT_EQ(status, 1);
    for (int j = 0; j < 5; j++) EXPECT_EQ(bin_par_new[j], kSentinel) << j;
    // jac(g, g) = sum of w_g / 4: 7/16, 5/16. jac(g, 3 + k) = sum of x_k w_g / 4:
    // (1 - 1/2 + 1/2)/4, (-1/2 + 3/2)/4, (2 - 3/4)/4, (-9/4)/4. Covariate block
    // sum of x_k x_l / 4: 6/4, -4/4, 13/4. Everything else 0.
    const double expected_jac[5][5] = {{0, 0, 0, 0, 0},
                                       {0, 7.0 / 16, 0, 0.25, 5.0 / 16},
                                       {0, 0, 5.0 / 16, 0.25, -9.0 / 16},
                                       {0, 0, 0, 1.5, -1},
                                       {0, 0, 0, 0, 3.25}};
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++)
            EXPECT_DOUBLE_EQ(jac_at(s, r, c), expected_jac[r][c]) << r << ", " << c;
    // score(g) = sum of w_g (y - 1/2): 0, 1/2 - 1/4 + 1/8, -1/4 + 3/8;
    // score(3 + k) = sum of x_k (y - 1/2): 1/2 + 1/2 + 1, 1 - 3/2.
    const double expected_score[5] = {0, 0.375, 0.125, 2, -0.5};
    for (int j = 0; j < 5; j++) EXPECT_DOUBLE_EQ(s.score[j], expected_score[j]) << j;
    vmaxset(vmax);
}

// Whichever genotype lacks weight, the information matrix is singular: status 1 and
// bin_par_new as it was. For the last genotype the factorisation gets further first.
TEST(MstepBin, GenotypeWithoutWeightIsSingular) {
    const void *vmax = vmaxget();
    double x[4] = {0.5, -1, 2, 1};
    double ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
    const double *Covar[1] = {x};
    const int mass_flag[4] = {1, 0, 0, 1};
    const double bin_par[3] = {0.2, -0.1, 0.3};
    for (int empty = 0; empty < 2; empty++) {
        const double *wts[2] = {empty == 0 ? zeros : ones, empty == 0 ? ones : zeros};
        double bin_par_new[3] = {kSentinel, kSentinel, kSentinel};
        BinScratch s = nan_scratch(4, 2, 3);
        EXPECT_EQ(mstep_bin(4, 2, 1, Covar, mass_flag, wts, bin_par, &s, bin_par_new), 1)
            << "genotype " << empty;
        for (int j = 0; j < 3; j++) EXPECT_EQ(bin_par_new[j], kSentinel) << empty;
    }
    vmaxset(vmax);
}

// The flag enters the score with its own value: flag 2 with w = 1 and p = 1/2 gives
// score 2 - 1/2 = 3/2 over information 1/4, a step of 6 (flag 1 would give 2).
TEST(MstepBin, FlagEntersTheScoreWithItsValue) {
    const void *vmax = vmaxget();
    double w0[1] = {1};
    const double *wts[1] = {w0};
    const int mass_flag[1] = {2};
    const double bin_par[1] = {0};
    double bin_par_new[1];
    BinScratch s = nan_scratch(1, 1, 1);
    EXPECT_EQ(mstep_bin(1, 1, 0, nullptr, mass_flag, wts, bin_par, &s, bin_par_new), 0);
    EXPECT_NEAR(bin_par_new[0], 6.0, 1e-14);
    vmaxset(vmax);
}

// One genotype and a covariate (1, 1, 1, 1 + d) at p = 1/2: the information is
// [4, 4 + d; 4 + d, 4 + 2d + d^2] / 4, whose Schur complement 3 d^2 / 16 is about
// 1.7e-13 for d = 2^-20. The factorisation succeeds, the condition estimate is below
// 1e-12, and the step is singular; with d = 2^-10 it is taken.
TEST(MstepBin, ConditionEstimateDecidesNearlyCollinearSteps) {
    const void *vmax = vmaxget();
    const double d20 = std::ldexp(1.0, -20), d10 = std::ldexp(1.0, -10);
    double a[4] = {1, 0, (4 + d20) / 4, (4 + 2 * d20 + d20 * d20) / 4};
    double rcond, work[2];
    int n = 2, info;
    F77_CALL(dpoco)(a, &n, &n, &rcond, work, &info);
    EXPECT_EQ(info, 0);
    EXPECT_LT(rcond, 1e-12);

    double w0[4] = {1, 1, 1, 1};
    const double *wts[1] = {w0};
    const int mass_flag[4] = {1, 0, 0, 1};
    const double bin_par[2] = {0, 0};
    const double deltas[2] = {d20, d10};
    const int expected_status[2] = {1, 0};
    for (int c = 0; c < 2; c++) {
        double x[4] = {1, 1, 1, 1 + deltas[c]};
        const double *Covar[1] = {x};
        double bin_par_new[2] = {kSentinel, kSentinel};
        BinScratch s = nan_scratch(4, 1, 2);
        EXPECT_EQ(mstep_bin(4, 1, 1, Covar, mass_flag, wts, bin_par, &s, bin_par_new),
                  expected_status[c])
            << "d " << deltas[c];
    }
    vmaxset(vmax);
}
