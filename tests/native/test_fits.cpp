// test_fits.cpp -- the scan that records how each position ended, through its .C entry
// point: the outcome code, iterations, fall and edge of crafted positions, each way a
// fit can end, and the records left alone past n_pos.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <R.h>
#include <R_ext/Arith.h>

#include "interface.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -777.0;
const int kIntSentinel = -77;
const int kMaxInd = 12;

// One position of data without covariates: gp[i + n*g], the trait and the flag.
struct Data {
    int n, n_gen;
    double gp[3 * kMaxInd];
    double pheno[kMaxInd];
    int flag[kMaxInd];
};

// What one call returns, with one element of room past the single position.
struct FitsOut {
    double loglik[2], bin0[2], bin1[2], cont0[2], cont1[2];
    int outcome[2], iterations[2];
    double fall[2], edge[2], rise[2], rise_prev[2];
    double par[2 * 7];  // 2 n_par + 1 a position, n_par at most 3
};

FitsOut run_fits(Data d, const double *start, int maxit, double tol) {
    double pheno_cont[kMaxInd], no_covar[1] = {kNaN}, b[3];
    int n_cont = 0, n_pos = 1, n_covar = 0;
    for (int i = 0; i < d.n; i++)
        if (d.flag[i] == 0) pheno_cont[n_cont++] = d.pheno[i];
    for (int g = 0; g < d.n_gen; g++) b[g] = start[g];
    FitsOut out;
    for (int p = 0; p < 2; p++) {
        out.loglik[p] = out.bin0[p] = out.bin1[p] = out.cont0[p] = out.cont1[p] =
            kSentinel;
        out.fall[p] = out.edge[p] = out.rise[p] = out.rise_prev[p] = kSentinel;
        for (int k = 0; k < 7; k++) out.par[p * 7 + k] = kSentinel;
        out.outcome[p] = out.iterations[p] = kIntSentinel;
    }
    R_pmscan_fits(&d.n, &n_cont, &n_pos, &d.n_gen, d.gp, no_covar, no_covar, &n_covar,
                  d.pheno, pheno_cont, d.flag, b, out.loglik, out.bin0, out.bin1,
                  out.cont0, out.cont1, out.outcome, out.iterations, out.fall, out.edge,
                  out.rise, out.rise_prev, out.par, &maxit, &tol);
    return out;
}

// Eight individuals of known genotype: class 0 (individuals 0-3) has one of four at the
// point mass, class 1 (4-7) two of four. The continuous ones (traits 1, 2, 3 and 5, 7)
// keep weight 1 on their own class, so the continuous fit is the same at every step and
// the likelihood moves with the binary part alone.
Data known_genotypes() {
    Data d = {8, 2, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, {}, {}};
    const double pheno[8] = {NA_REAL, 1, 2, 3, NA_REAL, NA_REAL, 5, 7};
    const int flag[8] = {1, 0, 0, 0, 1, 1, 0, 0};
    for (int i = 0; i < 8; i++) {
        d.pheno[i] = pheno[i];
        d.flag[i] = flag[i];
    }
    return d;
}

// Twelve individuals, three genotypes: 0-3 (trait -1) are genotype 0, 4-7 (+1) genotype
// 2; 8 (-1) and 9 (+1) hold 1e-3 of genotype 1 and the rest on the genotype that fits
// them exactly; 10 and 11 are at the point mass, equally likely any genotype. The
// first continuous fit puts genotype 1's mean between 8 and 9 with a tiny sd, and the
// E-step then leaves it no weight: the refit's cross-product matrix is singular.
Data vanishing_genotype() {
    Data d = {12, 3, {}, {}, {}};
    const int n = 12;
    for (int i = 0; i < n; i++) {
        d.pheno[i] = i < 4 || i == 8 ? -1.0 : 1.0;
        d.flag[i] = i >= 10 ? 1 : 0;
        for (int g = 0; g < 3; g++) d.gp[g * n + i] = 0.0;
        if (i < 8) d.gp[(i < 4 ? 0 : 2) * n + i] = 1.0;
    }
    d.gp[8] = d.gp[2 * n + 9] = 1.0 - 1e-3;
    d.gp[n + 8] = d.gp[n + 9] = 1e-3;
    for (int i = 10; i < 12; i++) d.gp[i] = d.gp[n + i] = d.gp[2 * n + i] = 1.0 / 3.0;
    return d;
}

// log10 likelihood of the binary part of known_genotypes() at class logits b.
double known_binary_loglik(const double *b) {
    const double at_mass[2] = {1, 2};  // of four in each class
    double ll = 0.0;
    for (int g = 0; g < 2; g++) {
        const double p = 1.0 / (1.0 + std::exp(-b[g]));
        ll += at_mass[g] * std::log10(p) + (4.0 - at_mass[g]) * std::log10(1.0 - p);
    }
    return ll;
}

}  // namespace

// Every outcome code, with the iterations run and the NA that goes with a failure.
// -1: not pinned (the count of a fit that runs until it converges).
TEST(Fits, EveryOutcomeHasItsCodeAndIterations) {
    const void *vmax = vmaxget();
    Data all_at_mass = known_genotypes();
    for (int i = 0; i < all_at_mass.n; i++) all_at_mass.flag[i] = 1;
    const double zero[3] = {0, 0, 0}, far[2] = {5, 5}, logit50[2] = {50, 0};
    struct Case {
        const char *name;
        Data data;
        const double *start;
        int maxit;
        double tol;
        int outcome, iterations;
    };
    const Case cases[] = {
        {"converged", known_genotypes(), zero, 200, 1e-4, 0, -1},
        {"fell", known_genotypes(), far, 200, 1e-6, 1, 1},
        {"first fit singular", all_at_mass, zero, 200, 1e-6, 2, 0},
        // p rounds to 1 in class 0: its information is exactly 0
        {"Jacobian singular", known_genotypes(), logit50, 200, 1e-6, 3, 1},
        {"X'X singular", vanishing_genotype(), zero, 200, 1e-6, 4, 1},
        {"maxit 0", known_genotypes(), zero, 0, 1e-6, 5, 0},
        {"maxit negative", known_genotypes(), zero, -2, 1e-6, 5, 0},
        {"tol -Inf", known_genotypes(), zero, 3, -kInf, 5, 3},
        {"tol NaN", known_genotypes(), zero, 4, kNaN, 5, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FitsOut out = run_fits(c.data, c.start, c.maxit, c.tol);
        EXPECT_EQ(out.outcome[0], c.outcome);
        if (c.iterations >= 0) {
            EXPECT_EQ(out.iterations[0], c.iterations);
        } else {
            EXPECT_GT(out.iterations[0], 1);
            EXPECT_LT(out.iterations[0], c.maxit);
        }
        EXPECT_EQ(ISNA(out.loglik[0]), c.outcome >= 2);
        EXPECT_EQ(out.fall[0] > 0.0, c.outcome == 1);
        // the rises are those of a fit that stopped on one; the one before the last
        // needs two iterations
        EXPECT_EQ(ISNA(out.rise[0]), c.outcome >= 2);
        EXPECT_EQ(ISNA(out.rise_prev[0]), c.outcome >= 2 || out.iterations[0] < 2);
        if (c.outcome == 0) {
            EXPECT_GE(out.rise[0], 0.0);
            EXPECT_LT(out.rise[0], c.tol);
            EXPECT_GE(out.rise_prev[0], c.tol);
        }
        if (c.outcome == 1) {
            EXPECT_EQ(out.rise[0], -out.fall[0]);
        }
        // the coefficients of a converged fit only, and nothing past the position's
        const int n_all = 2 * c.data.n_gen + 1;
        for (int k = 0; k < n_all; k++) EXPECT_EQ(ISNA(out.par[k]), c.outcome != 0);
        EXPECT_EQ(out.par[n_all], kSentinel);
        if (c.outcome != 1) {
            EXPECT_EQ(out.fall[0], 0.0);
        }
        // where no step was taken, the edge is the start's
        if (c.outcome == 2 || c.outcome == 3 || c.maxit <= 0) {
            EXPECT_EQ(out.edge[0],
                      std::fmax(std::fabs(c.start[0]), std::fabs(c.start[1])));
        }
        EXPECT_EQ(out.outcome[1], kIntSentinel);
        EXPECT_EQ(out.iterations[1], kIntSentinel);
        EXPECT_EQ(out.fall[1], kSentinel);
        EXPECT_EQ(out.edge[1], kSentinel);
        EXPECT_EQ(out.rise[1], kSentinel);
        EXPECT_EQ(out.rise_prev[1], kSentinel);
        EXPECT_EQ(out.loglik[1], kSentinel);
    }
    vmaxset(vmax);
}

// From logits of 5 the first Newton step of each class, b = 5 + (ybar - p) / (p (1 - p))
// with p = 1 / (1 + e^-5), overshoots to about -107 and -69. The continuous part is
// the same before and after, so the fall is the binary part's drop, worked out here;
// loglik holds the lower value, and the edge is the larger |b|, both genotypes' terms
// being the reported coefficients.
TEST(Fits, AFallRecordsItsDropAndLeavesTheLowerValue) {
    const void *vmax = vmaxget();
    const double start[2] = {5, 5};
    const FitsOut out = run_fits(known_genotypes(), start, 200, 1e-6);
    double b[2];
    const double p = 1.0 / (1.0 + std::exp(-5.0));
    b[0] = 5.0 + (0.25 - p) / (p * (1.0 - p));
    b[1] = 5.0 + (0.5 - p) / (p * (1.0 - p));
    const double drop = known_binary_loglik(start) - known_binary_loglik(b);
    ASSERT_EQ(out.outcome[0], 1);
    EXPECT_NEAR(out.fall[0], drop, 1e-9 * drop);
    EXPECT_NEAR(out.bin0[0], b[0], 1e-9 * std::fabs(b[0]));
    EXPECT_NEAR(out.bin1[0], b[1], 1e-9 * std::fabs(b[1]));
    EXPECT_EQ(out.edge[0], std::fmax(std::fabs(out.bin0[0]), std::fabs(out.bin1[0])));
    // A tol of minus the drop lets the fit go on past the fall, the test being strict; a
    // tol just above it stops it at the same value.
    const FitsOut on = run_fits(known_genotypes(), start, 200, -out.fall[0]);
    EXPECT_GT(on.iterations[0], 1);
    const FitsOut stop = run_fits(known_genotypes(), start, 200, -out.fall[0] * 0.999);
    EXPECT_EQ(stop.outcome[0], 1);
    EXPECT_EQ(stop.loglik[0], out.loglik[0]);
    EXPECT_EQ(stop.fall[0], out.fall[0]);
    vmaxset(vmax);
}

// With known genotypes the converged fit is the fit by class: p = 1/4 and 1/2 for the
// binary part, class means 2 and 6 with ML variance 4/5 for the continuous part.
TEST(Fits, AConvergedFitReportsTheFitByClass) {
    const void *vmax = vmaxget();
    const double zero[2] = {0, 0};
    const FitsOut out = run_fits(known_genotypes(), zero, 200, 1e-12);
    const double var = 4.0 / 5.0;
    const double cont =
        -2.5 * std::log10(2.0 * M_PI * var) - (4.0 / (2.0 * var)) / std::log(10.0);
    const double b[2] = {std::log(1.0 / 3.0), 0.0};
    // so tight a tol may end on a rounding-sized fall at the maximum
    EXPECT_TRUE(out.outcome[0] == 0 || out.outcome[0] == 1);
    EXPECT_LT(out.fall[0], 1e-12);
    EXPECT_NEAR(out.loglik[0], known_binary_loglik(b) + cont, 1e-10);
    EXPECT_NEAR(out.edge[0], std::log(3.0), 1e-8);
    EXPECT_NEAR(out.cont0[0], 2.0, 1e-12);
    EXPECT_NEAR(out.cont1[0], 6.0, 1e-12);
    if (out.outcome[0] == 0) {
        // both parts' coefficients, then the ML sd
        const double par[5] = {out.bin0[0], out.bin1[0], out.cont0[0], out.cont1[0],
                               std::sqrt(var)};
        for (int k = 0; k < 4; k++) EXPECT_EQ(out.par[k], par[k]);
        EXPECT_NEAR(out.par[4], par[4], 1e-12);
    }
    vmaxset(vmax);
}
