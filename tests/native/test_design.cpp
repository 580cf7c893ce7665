// test_design.cpp -- the two M-steps over class-to-column designs against hand
// computation: the logistic Newton direction (with a held coefficient, and a column no
// weight reaches), and the weighted least squares of an additive two-locus design.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <R.h>

#include "scan.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Two classes, design columns (1, 1) and (0, 1): a common term and the second class's
// effect; one covariate. Start at 0, so p = 1/2 everywhere. Rows (class, flag, z):
// (1, 1, 1), (1, 0, -1), (2, 1, 1), (2, 1, -1), hard weights.
// Score: common 1/2 - 1/2 + 1/2 + 1/2 = 1, second class 1, slope 1/2 + 1/2 + 1/2 - 1/2
// = 1. Information (v = 1/4 per row): [1 1/2 0; 1/2 1/2 0; 0 0 1], whose inverse applied
// to (1, 1, 1) is (0, 2, 1); decrement 3. With the second column held: (1, 0, 1), 2.
TEST(DesignBinStep, NewtonDirectionOverTheDesign) {
    const void *vmax = vmaxget();
    double z0[4] = {1, -1, 1, -1};
    double w0[4] = {1, 1, 0, 0}, w1[4] = {0, 0, 1, 1};
    double p0[4] = {0.5, 0.5, 0.5, 0.5}, p1[4] = {0.5, 0.5, 0.5, 0.5};
    const double *z[1] = {z0}, *w[2] = {w0, w1}, *p[2] = {p0, p1};
    int mass[4] = {1, 0, 1, 1};
    const double design[4] = {1, 1, 0, 1};  // column-major, 2 classes x 2 columns
    DesignScratch s;
    allocate_design_scratch(4, 2, 1, 3, &s);
    double dir[3] = {kNaN, kNaN, kNaN}, dec = kNaN;

    const int all_free[3] = {1, 1, 1};
    ASSERT_EQ(design_bin_step(4, 2, 1, z, mass, w, p, 2, design, all_free, &s, dir, &dec),
              0);
    EXPECT_NEAR(dir[0], 0.0, 1e-14);
    EXPECT_NEAR(dir[1], 2.0, 1e-14);
    EXPECT_NEAR(dir[2], 1.0, 1e-14);
    EXPECT_NEAR(dec, 3.0, 1e-14);

    const int held[3] = {1, 0, 1};
    ASSERT_EQ(design_bin_step(4, 2, 1, z, mass, w, p, 2, design, held, &s, dir, &dec), 0);
    EXPECT_NEAR(dir[0], 1.0, 1e-14);
    EXPECT_EQ(dir[1], 0.0);
    EXPECT_NEAR(dir[2], 1.0, 1e-14);
    EXPECT_NEAR(dec, 2.0, 1e-14);

    // a free column that no weight reaches has no information: singular
    const double unreached[4] = {1, 1, 0, 0};
    EXPECT_EQ(
        design_bin_step(4, 2, 1, z, mass, w, p, 2, unreached, all_free, &s, dir, &dec),
        1);
    EXPECT_EQ(dir[0], 0.0);
    vmaxset(vmax);
}

// Two loci of two classes, the joint classes 1:1, 2:1, 1:2, 2:2 (the first locus
// fastest), one individual in each with traits 1, 2, 3, 5 and the additive design
// L1=1, L1=2, L2=2. Fitted values are row mean + column mean - grand mean:
// 0.75, 2.25, 3.25, 4.75, so the coefficients are 0.75, 2.25 and 2.5; residuals +-0.25
// and the ML sd 0.25.
TEST(DesignContStep, AdditiveTwoLocusLeastSquares) {
    const void *vmax = vmaxget();
    double y[4] = {1, 2, 3, 5};
    double w0[4] = {1, 0, 0, 0}, w1[4] = {0, 1, 0, 0}, w2[4] = {0, 0, 1, 0},
           w3[4] = {0, 0, 0, 1};
    const double *w[4] = {w0, w1, w2, w3};
    const double design[12] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1};
    const int free_par[3] = {1, 1, 1};
    DesignScratch s;
    allocate_design_scratch(4, 4, 0, 3, &s);
    double par[4] = {kNaN, kNaN, kNaN, kNaN};
    ASSERT_EQ(design_cont_step(4, 4, 0, nullptr, y, w, 3, design, free_par, &s, par), 0);
    EXPECT_NEAR(par[0], 0.75, 1e-14);
    EXPECT_NEAR(par[1], 2.25, 1e-14);
    EXPECT_NEAR(par[2], 2.5, 1e-14);
    EXPECT_NEAR(par[3], 0.25, 1e-14);

    // two columns alike, as where both loci are one: X'WX is singular, nothing written
    const double twice[12] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1};
    double kept[4] = {9, 9, 9, 9};
    EXPECT_EQ(design_cont_step(4, 4, 0, nullptr, y, w, 3, twice, free_par, &s, kept), 1);
    for (double k : kept) EXPECT_EQ(k, 9.0);
    vmaxset(vmax);
}
