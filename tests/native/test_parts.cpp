// test_parts.cpp -- the per-part scan through its .C entry point: closed forms for known
// genotypes, one EM iteration on soft probabilities done by hand, the statuses,
// iterations and falls of the ways a fit can end, and a call without positions.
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
const int kMaxInd = 32;

// What one call returns: two positions' worth of room, so that a write past n_pos shows.
struct PartsOut {
    double loglik_bin[3], loglik_cont[3];
    int status_bin[3], status_cont[3];
    int iter_bin[3], iter_cont[3];
    double fall_bin[3], fall_cont[3], edge_bin[3];
    double rise_bin[3], rise_prev_bin[3], rise_cont[3], rise_prev_cont[3];
    double par_bin[3 * 8];  // n_par a position, n_par at most 8
};

// Runs R_pmscan_parts on one data set without covariates, from `start` (n_gen terms)
// or else from 0. gp is laid out individual fastest, then position, then genotype; the
// continuous subset of the trait is formed here from the flag, as the R layer forms it.
PartsOut run_parts(int n_ind,
                   int n_pos,
                   int n_gen,
                   double *gp,
                   double *pheno,
                   int *flag,
                   int maxit,
                   double tol,
                   const double *from = nullptr) {
    double pheno_cont[kMaxInd], start[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (from != nullptr)
        for (int g = 0; g < n_gen; g++) start[g] = from[g];
    int n_cont = 0;
    for (int i = 0; i < n_ind; i++)
        if (flag[i] == 0) pheno_cont[n_cont++] = pheno[i];
    PartsOut out;
    for (int p = 0; p < 3; p++) {
        out.loglik_bin[p] = out.loglik_cont[p] = kSentinel;
        out.fall_bin[p] = out.fall_cont[p] = out.edge_bin[p] = kSentinel;
        out.rise_bin[p] = out.rise_prev_bin[p] = kSentinel;
        out.rise_cont[p] = out.rise_prev_cont[p] = kSentinel;
        for (int k = 0; k < 8; k++) out.par_bin[p * 8 + k] = kSentinel;
        out.status_bin[p] = out.status_cont[p] = kIntSentinel;
        out.iter_bin[p] = out.iter_cont[p] = kIntSentinel;
    }
    int n_covar = 0;
    double no_covar[1] = {kNaN};
    R_pmscan_parts(&n_ind, &n_cont, &n_pos, &n_gen, gp, no_covar, no_covar, &n_covar,
                   pheno, pheno_cont, flag, start, out.loglik_bin, out.loglik_cont,
                   out.status_bin, out.status_cont, out.iter_bin, out.iter_cont,
                   out.fall_bin, out.fall_cont, out.edge_bin, out.rise_bin,
                   out.rise_prev_bin, out.rise_cont, out.rise_prev_cont, out.par_bin,
                   &maxit, &tol);
    return out;
}

double normal_density(double y, double mu, double sd) {
    const double z = (y - mu) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2.0 * M_PI));
}

// The genotype means and ML sd of a weighted fit without covariates: w[g][j] over the
// n continuous individuals, whose weights sum to 1 over g.
void weighted_means(
    int n, int n_gen, const double w[][8], const double *y, double *mu, double *sd) {
    double rss = 0.0;
    for (int g = 0; g < n_gen; g++) {
        double sw = 0.0, swy = 0.0;
        for (int j = 0; j < n; j++) {
            sw += w[g][j];
            swy += w[g][j] * y[j];
        }
        mu[g] = swy / sw;
        for (int j = 0; j < n; j++) rss += w[g][j] * (y[j] - mu[g]) * (y[j] - mu[g]);
    }
    *sd = std::sqrt(rss / n);
}

}  // namespace

// Genotypes known: each part is an ordinary fit by class. Class 0 (individuals 0-3) has
// one of four at the point mass, class 1 (4-7) two of four, so the logistic fit reaches
// p = 1/4 and 1/2. The continuous individuals 1, 2, 3 (trait 1, 2, 3) and 6, 7 (5, 7)
// have class means 2 and 6, residual sum of squares 4 and ML variance 4/5.
TEST(Parts, KnownGenotypesGiveTheFitsByClass) {
    const void *vmax = vmaxget();
    double gp[16] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    double pheno[8] = {NA_REAL, 1, 2, 3, NA_REAL, NA_REAL, 5, 7};
    int flag[8] = {1, 0, 0, 0, 1, 1, 0, 0};
    const PartsOut out = run_parts(8, 1, 2, gp, pheno, flag, 200, 1e-13);

    const double bin = std::log10(0.25) + 3.0 * std::log10(0.75) + 4.0 * std::log10(0.5);
    const double var = 4.0 / 5.0;
    const double cont =
        -2.5 * std::log10(2.0 * M_PI * var) - (4.0 / (2.0 * var)) / std::log(10.0);
    EXPECT_EQ(out.status_bin[0], 0);
    EXPECT_EQ(out.status_cont[0], 0);
    EXPECT_NEAR(out.loglik_bin[0], bin, 1e-10);
    EXPECT_NEAR(out.loglik_cont[0], cont, 1e-12);
    EXPECT_EQ(out.loglik_bin[1], kSentinel);
    EXPECT_EQ(out.loglik_cont[1], kSentinel);
    EXPECT_EQ(out.status_bin[1], kIntSentinel);
    EXPECT_EQ(out.status_cont[1], kIntSentinel);
    EXPECT_EQ(out.iter_bin[1], kIntSentinel);
    EXPECT_EQ(out.edge_bin[1], kSentinel);
    EXPECT_EQ(out.rise_prev_cont[1], kSentinel);
    // the binary part's coefficients of the converged fit: logit 1/4 and 1/2, then the
    // second position's untouched
    EXPECT_NEAR(out.par_bin[0], std::log(1.0 / 3.0), 1e-6);
    EXPECT_NEAR(out.par_bin[1], 0.0, 1e-6);
    EXPECT_EQ(out.par_bin[2], kSentinel);
    // converged on a rise below tol after a larger one, EM never falling
    EXPECT_GE(out.rise_bin[0], 0.0);
    EXPECT_LT(out.rise_bin[0], 1e-13);
    EXPECT_GE(out.rise_cont[0], 0.0);
    EXPECT_LT(out.rise_cont[0], 1e-13);
    if (out.iter_bin[0] >= 2) {
        EXPECT_GE(out.rise_prev_bin[0], 1e-13);
    } else {
        EXPECT_TRUE(ISNA(out.rise_prev_bin[0]));
    }
    vmaxset(vmax);
}

// The data above from logits of 5: the first Newton step of each class, from p = 1/(1 +
// e^-5) to b = 5 + (ybar - p) / (p (1 - p)), overshoots to about -107 and -69, and the
// likelihood falls. The fit stops there with status 1; its fall is the drop worked out
// here, and its edge the larger |b|.
TEST(Parts, AFallFromAPoorStartIsRecorded) {
    const void *vmax = vmaxget();
    double gp[16] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    double pheno[8] = {NA_REAL, 1, 2, 3, NA_REAL, NA_REAL, 5, 7};
    int flag[8] = {1, 0, 0, 0, 1, 1, 0, 0};
    const double from[2] = {5, 5};
    const PartsOut out = run_parts(8, 1, 2, gp, pheno, flag, 200, 1e-6, from);

    const double at_mass[2] = {1, 2};  // of four in each class
    double before = 0.0, after = 0.0, edge = 0.0;
    for (int g = 0; g < 2; g++) {
        const double p = 1.0 / (1.0 + std::exp(-5.0));
        const double b = 5.0 + (at_mass[g] / 4.0 - p) / (p * (1.0 - p));
        const double q = 1.0 / (1.0 + std::exp(-b));
        before += at_mass[g] * std::log10(p) + (4.0 - at_mass[g]) * std::log10(1.0 - p);
        after += at_mass[g] * std::log10(q) + (4.0 - at_mass[g]) * std::log10(1.0 - q);
        edge = std::fmax(edge, std::fabs(b));
    }
    EXPECT_EQ(out.status_bin[0], 1);
    EXPECT_EQ(out.iter_bin[0], 1);
    EXPECT_EQ(out.rise_bin[0], -out.fall_bin[0]);
    EXPECT_TRUE(ISNA(out.rise_prev_bin[0]));
    // a fall is no fit: no coefficients to start from
    EXPECT_TRUE(ISNA(out.par_bin[0]) && ISNA(out.par_bin[1]));
    EXPECT_NEAR(out.fall_bin[0], before - after, 1e-9 * (before - after));
    // measured down to the lower value, the one reported
    EXPECT_NEAR(out.fall_bin[0], before - out.loglik_bin[0], 1e-12 * out.fall_bin[0]);
    EXPECT_NEAR(out.edge_bin[0], edge, 1e-9 * edge);
    // the continuous part does not read the start
    EXPECT_EQ(out.status_cont[0], 0);
    EXPECT_EQ(out.fall_cont[0], 0.0);
    vmaxset(vmax);
}

// With tol +Inf every fit converges after its first EM iteration, whose result is worked
// out here from the formulas. Binary, from start 0: every p is 1/2, so the E-step returns
// the priors and the Newton step from 0 is b_g = 4 (ybar_g - 1/2), ybar_g the
// prior-weighted share at the point mass. Continuous: the first fit is weighted by the
// priors, the E-step reweights by the normal densities, and the second fit gives the
// likelihood reported. Position 1 holds the probabilities, position 0 others, so that
// reading the wrong position shows.
TEST(Parts, OneIterationOnSoftProbabilitiesMatchesTheFormulas) {
    const void *vmax = vmaxget();
    const int n = 5;
    const double g0[5] = {0.9, 0.6, 0.3, 0.8, 0.2};
    double gp[20];
    for (int i = 0; i < n; i++) {
        gp[i] = 0.5;                // genotype 0, position 0
        gp[n + i] = g0[i];          // genotype 0, position 1
        gp[2 * n + i] = 0.5;        // genotype 1, position 0
        gp[3 * n + i] = 1 - g0[i];  // genotype 1, position 1
    }
    double pheno[5] = {NA_REAL, 1.0, 2.5, NA_REAL, 3.0};
    int flag[5] = {1, 0, 0, 1, 0};
    const PartsOut out = run_parts(n, 2, 2, gp, pheno, flag, 10, kInf);

    double bin = 0.0, b[2];
    for (int g = 0; g < 2; g++) {
        double sw = 0.0, swy = 0.0;
        for (int i = 0; i < n; i++) {
            const double w = g == 0 ? g0[i] : 1 - g0[i];
            sw += w;
            swy += w * flag[i];
        }
        b[g] = 4.0 * (swy / sw - 0.5);
    }
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int g = 0; g < 2; g++) {
            const double p = 1.0 / (1.0 + std::exp(-b[g]));
            s += (g == 0 ? g0[i] : 1 - g0[i]) * (flag[i] == 1 ? p : 1 - p);
        }
        bin += std::log10(s);
    }

    const int cont[3] = {1, 2, 4};
    double y[3], prior[2][8], w[2][8], mu[2], sd;
    for (int j = 0; j < 3; j++) {
        y[j] = pheno[cont[j]];
        prior[0][j] = g0[cont[j]];
        prior[1][j] = 1 - g0[cont[j]];
    }
    weighted_means(3, 2, prior, y, mu, &sd);
    for (int j = 0; j < 3; j++) {
        const double t0 = prior[0][j] * normal_density(y[j], mu[0], sd);
        const double t1 = prior[1][j] * normal_density(y[j], mu[1], sd);
        w[0][j] = t0 / (t0 + t1);
        w[1][j] = t1 / (t0 + t1);
    }
    weighted_means(3, 2, w, y, mu, &sd);
    double cont_ll = 0.0;
    for (int j = 0; j < 3; j++)
        cont_ll += std::log10(prior[0][j] * normal_density(y[j], mu[0], sd) +
                              prior[1][j] * normal_density(y[j], mu[1], sd));

    EXPECT_EQ(out.status_bin[1], 0);
    EXPECT_EQ(out.status_cont[1], 0);
    EXPECT_EQ(out.iter_bin[1], 1);
    EXPECT_EQ(out.iter_cont[1], 1);
    EXPECT_NEAR(out.edge_bin[1], std::fmax(std::fabs(b[0]), std::fabs(b[1])), 1e-12);
    EXPECT_NEAR(out.loglik_bin[1], bin, 1e-12);
    EXPECT_NEAR(out.loglik_cont[1], cont_ll, 1e-12);
    // Position 0's priors are flat: both genotypes step to b = 4 (2/5 - 1/2) = -2/5.
    const double p_flat = 1.0 / (1.0 + std::exp(0.4));
    EXPECT_NEAR(out.loglik_bin[0],
                2.0 * std::log10(p_flat) + 3.0 * std::log10(1.0 - p_flat), 1e-12);
    vmaxset(vmax);
}

// Each way a fit can end, with its status, iterations and the NA that goes with every
// failure. Statuses: 0 converged, 1 fell, 2 first continuous fit singular, 3 Jacobian
// singular, 4 X'X singular, 5 not converged; -1 means the case does not look at that
// part (status or iterations).
TEST(Parts, EveryOutcomeHasItsStatusAndFailuresGiveNA) {
    const void *vmax = vmaxget();
    // Twelve individuals, three genotypes. Individuals 0-3 (trait -1) are genotype 0,
    // 4-7 (trait +1) genotype 2; 10 and 11 are at the point mass. What individuals 8
    // (trait -1) and 9 (trait +1) are, and the priors of 10 and 11, make the cases:
    // kPlain: 8 and 9 are genotype 1, 10 and 11 equally likely to be any genotype (so
    // the binary EM is slow: it needs a few hundred iterations);
    // kEmpty: genotype 1 has no prior weight at all, so both parts meet a zero column;
    // kVanishing: genotype 1 holds 1e-3 of 8 and of 9 and the rest are their
    // neighbours' genotypes, which fit them exactly; its mean falls between them, the
    // shared sd is small, and the E-step leaves it no weight: the refit is singular.
    enum Data { kPlain, kEmpty, kVanishing };
    struct Case {
        const char *name;
        Data data;
        int maxit;
        double tol;
        int status_bin, status_cont;
        int iter_bin, iter_cont;
    };
    const Case cases[] = {
        {"plain", kPlain, 1000, 1e-6, 0, 0, -1, -1},
        {"empty genotype", kEmpty, 50, 1e-6, 3, 2, 1, 0},
        {"vanishing genotype", kVanishing, 50, 1e-6, -1, 4, -1, 1},
        {"maxit 0", kPlain, 0, 1e-6, 5, 5, 0, 0},
        {"maxit negative", kPlain, -4, 1e-6, 5, 5, 0, 0},
        {"tol NaN", kPlain, 20, kNaN, 5, 5, 20, 20},
        {"tol -Inf", kPlain, 20, -kInf, 5, 5, 20, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = 12;
        double gp[36] = {0};  // element i + n*g, one position
        double pheno[12];
        int flag[12];
        for (int i = 0; i < n; i++) {
            pheno[i] = i < 4 || i == 8 ? -1.0 : 1.0;
            flag[i] = i >= 10 ? 1 : 0;
            if (i < 8) gp[(i < 4 ? 0 : 2) * n + i] = 1.0;
        }
        const double eps = c.data == kVanishing ? 1e-3 : 0.0;
        const double own = c.data == kPlain ? 0.0 : 1.0 - eps;
        for (int i = 8; i < 10; i++) {
            gp[(i == 8 ? 0 : 2) * n + i] = own;
            gp[n + i] = c.data == kPlain ? 1.0 : eps;
        }
        for (int i = 10; i < 12; i++) {
            const double share = c.data == kEmpty ? 0.5 : 1.0 / 3.0;
            gp[i] = gp[2 * n + i] = share;
            gp[n + i] = c.data == kEmpty ? 0.0 : share;
        }
        const PartsOut out = run_parts(n, 1, 3, gp, pheno, flag, c.maxit, c.tol);
        if (c.status_bin >= 0) {
            EXPECT_EQ(out.status_bin[0], c.status_bin);
            EXPECT_EQ(ISNA(out.loglik_bin[0]), c.status_bin != 0);
        }
        EXPECT_EQ(out.status_cont[0], c.status_cont);
        EXPECT_EQ(ISNA(out.loglik_cont[0]), c.status_cont != 0);
        if (c.iter_bin >= 0) {
            EXPECT_EQ(out.iter_bin[0], c.iter_bin);
        }
        if (c.iter_cont >= 0) {
            EXPECT_EQ(out.iter_cont[0], c.iter_cont);
        }
        // only a fall has a size
        EXPECT_EQ(out.fall_bin[0], 0.0);
        EXPECT_EQ(out.fall_cont[0], 0.0);
        EXPECT_EQ(out.status_cont[1], kIntSentinel);
    }
    vmaxset(vmax);
}

// No positions: nothing is written, whatever the other counts.
TEST(Parts, NoPositionsWritesNothing) {
    const void *vmax = vmaxget();
    double gp[1] = {kNaN}, pheno[3] = {1, 2, NA_REAL};
    int flag[3] = {0, 0, 1};
    const PartsOut out = run_parts(3, 0, 2, gp, pheno, flag, 10, 1e-6);
    EXPECT_EQ(out.loglik_bin[0], kSentinel);
    EXPECT_EQ(out.loglik_cont[0], kSentinel);
    EXPECT_EQ(out.status_bin[0], kIntSentinel);
    EXPECT_EQ(out.status_cont[0], kIntSentinel);
    EXPECT_EQ(out.iter_cont[0], kIntSentinel);
    EXPECT_EQ(out.fall_bin[0], kSentinel);
    EXPECT_EQ(out.edge_bin[0], kSentinel);
    vmaxset(vmax);
}
