// test_mixture.cpp -- posterior genotype weights, their compact copy for the continuous
// subset and the log10 likelihood of the mixture, against closed forms done by hand, and
// the order in which the binary predictor is summed.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <R.h>
#include <R_ext/Arith.h>

#include "storage.h"
#include "scan.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -777.0;
const double kSqrt2Pi = std::sqrt(2.0 * M_PI);

// The scratch of the mixture terms as the scan driver lays it, with room for the largest
// shape of these tests (8 genotypes, 8 covariates, 32 individuals).
MixScratch mix_scratch() {
    MixScratch s;
    s.rows = reinterpret_cast<const double **>(R_alloc(8, sizeof(double *)));
    allocate_double(8, &s.covar_prod);
    s.mass_ind = reinterpret_cast<int *>(R_alloc(32, sizeof(int)));
    s.cont_ind = reinterpret_cast<int *>(R_alloc(32, sizeof(int)));
    allocate_double(32, &s.totals);
    return s;
}

}  // namespace

// Two individuals, G = (0.25, 0.75) for both, b = (0, 0) so that every e is 1.
// Individual 0 at the point mass: terms 0.25/2 and 0.75/2, total 1/2, weights exactly
// 0.25 and 0.75. Individual 1 continuous, trait 0, means (0, 1), sd 1: densities
// 1/sqrt(2 pi) and exp(-1/2)/sqrt(2 pi), terms halved, so with q = 3 exp(-1/2) the
// weights are 1/(1 + q) = 0.354661 and q/(1 + q) = 0.645339 and the total is
// (1 + q)/(8 sqrt(2 pi)) = 0.140607. log10 likelihood log10(1/2) + log10 of that total,
// -0.30103 - 0.851994 = -1.153024.
TEST(Mixture, WorkedExampleWithoutCovariates) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    double gp[4] = {0.25, 0.25, 0.75, 0.75};  // element i + 2*g, one position
    double ***Genoprob;
    reorg_genoprob(2, 1, 2, gp, &Genoprob);
    const int mass_flag[2] = {1, 0};
    const double pheno[2] = {NA_REAL, 0.0};  // never read at the point mass
    const double b[2] = {0, 0}, cont_par[3] = {0, 1, 1};
    double w0[2] = {kNaN, kNaN}, w1[2] = {kNaN, kNaN};
    double *wts[2] = {w0, w1};
    // No covariate: the covariate view is never read, so it may be a null pointer.
    estep_weights(2, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag, b, cont_par, wts, &ms);
    const double llik =
        mixture_loglik(2, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag, b, cont_par, &ms);

    const double q = 3.0 * std::exp(-0.5);
    EXPECT_DOUBLE_EQ(w0[0], 0.25);
    EXPECT_DOUBLE_EQ(w1[0], 0.75);
    EXPECT_NEAR(w0[1], 1.0 / (1.0 + q), 1e-15);
    EXPECT_NEAR(w1[1], q / (1.0 + q), 1e-15);
    EXPECT_NEAR(llik, std::log10(0.5) + std::log10((1.0 + q) / (8.0 * kSqrt2Pi)), 1e-14);
    EXPECT_NEAR(llik, -1.153024, 5e-7);

    // Column 0 of wts_cont is individual 1's pair of weights, copied unchanged; the
    // spare column stays as it was.
    double c0[2] = {kSentinel, kSentinel}, c1[2] = {kSentinel, kSentinel};
    double *wts_cont[2] = {c0, c1};
    copy_cont_weights(2, 2, 1, mass_flag, wts, wts_cont);
    EXPECT_EQ(c0[0], w0[1]);
    EXPECT_EQ(c1[0], w1[1]);
    EXPECT_EQ(c0[1], kSentinel);
    EXPECT_EQ(c1[1], kSentinel);
    vmaxset(vmax);
}

// Three individuals, two genotypes, two covariates, fitted at position 1 of 2 (the
// probabilities at position 0 differ, so reading the wrong position shows). The closed
// forms: P(mass) = 1/(1 + exp(-eta)) with eta = b_g + x0 b_2 + x1 b_3; the normal
// density written out; T = G P(mass) at the point mass, T = G dens (1 - P(mass)) else.
TEST(Mixture, CovariatesEnterBothParts) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    const int n = 3;
    // element i + 3*(pos + 2*g)
    double gp[12] = {0.8, 0.8, 0.8, 0.4, 0.9, 0.3, 0.2, 0.2, 0.2, 0.6, 0.1, 0.7};
    double ***Genoprob;
    reorg_genoprob(n, 2, 2, gp, &Genoprob);
    const double x0[n] = {0.5, -1.0, 0.25}, x1[n] = {2.0, 0.25, -0.5};
    const double *Covar[2] = {x0, x1};
    const int mass_flag[n] = {1, 0, 0};
    const double pheno[n] = {NA_REAL, 1.2, 0.3};
    const double b[4] = {0.3, -0.2, 0.7, -0.4};
    const double cont_par[5] = {1.0, 2.0, 0.5, -1.5, 0.8};
    double w0[n], w1[n];
    double *wts[2] = {w0, w1};
    estep_weights(n, 2, 2, Genoprob, 1, Covar, pheno, mass_flag, b, cont_par, wts, &ms);
    const double llik =
        mixture_loglik(n, 2, 2, Genoprob, 1, Covar, pheno, mass_flag, b, cont_par, &ms);

    double expected_llik = 0.0;
    for (int i = 0; i < n; i++) {
        double term[2];
        for (int g = 0; g < 2; g++) {
            const double G = gp[i + n * (1 + 2 * g)];
            const double eta = b[g] + x0[i] * b[2] + x1[i] * b[3];
            const double p_mass = 1.0 / (1.0 + std::exp(-eta));
            if (mass_flag[i] != 0) {
                term[g] = G * p_mass;
            } else {
                const double sd = cont_par[4];
                const double z = (pheno[i] - (cont_par[g] + x0[i] * cont_par[2] +
                                              x1[i] * cont_par[3])) /
                                 sd;
                const double dens = std::exp(-0.5 * z * z) / (sd * kSqrt2Pi);
                term[g] = G * dens * (1.0 - p_mass);
            }
        }
        const double total = term[0] + term[1];
        EXPECT_NEAR(w0[i], term[0] / total, 1e-14) << i;
        EXPECT_NEAR(w1[i], term[1] / total, 1e-14) << i;
        expected_llik += std::log10(total);
    }
    EXPECT_NEAR(llik, expected_llik, 1e-13);
    vmaxset(vmax);
}

// Genotypes known (probabilities 0 and 1): each weight is T/T or 0/T, exactly 1 and 0
// whatever T is, so the continuous fit sees hard weights. Many individuals with spread
// traits and covariates, so that the terms take many unrelated values.
TEST(Mixture, KnownGenotypesGiveWeightsOfExactlyZeroAndOne) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    const int n = 32;
    double gp[2 * n], x[n], pheno[n];
    int mass_flag[n];
    for (int i = 0; i < n; i++) {
        gp[i] = i % 2;  // element i + n*g
        gp[i + n] = 1 - i % 2;
        x[i] = 0.13 * i - 1.7;
        pheno[i] = 0.41 * i - 3.3;
        mass_flag[i] = i % 5 == 4;
    }
    double ***Genoprob;
    reorg_genoprob(n, 1, 2, gp, &Genoprob);
    const double *Covar[1] = {x};
    const double b[3] = {-0.7, 0.45, 0.9}, cont_par[4] = {0.2, 1.7, 0.6, 2.3};
    double w0[n], w1[n];
    double *wts[2] = {w0, w1};
    estep_weights(n, 2, 1, Genoprob, 0, Covar, pheno, mass_flag, b, cont_par, wts, &ms);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(w0[i], gp[i]) << i;
        EXPECT_EQ(w1[i], gp[i + n]) << i;
    }
    vmaxset(vmax);
}

// Point-mass and continuous individuals interleaved irregularly: the weights of the
// whole call are bit for bit those of one-individual calls, and the log10 likelihood is
// the running sum from 0, in ascending i, of the one-individual likelihoods.
TEST(Mixture, InterleavedFlagsGiveTheOneIndividualResultsInAscendingOrder) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    const int n = 13, n_gen = 3;
    double gp[n_gen * n], x0[n], x1[n], pheno[n];
    int mass_flag[n];
    for (int i = 0; i < n; i++) {
        for (int g = 0; g < n_gen; g++) gp[i + n * g] = (1.0 + g + (i * g) % 4) / 16.0;
        x0[i] = 0.37 * i - 2.1;
        x1[i] = 1.3 - 0.29 * i;
        pheno[i] = 0.53 * i - 3.1;
        mass_flag[i] = (i * 7) % 5 < 2;
    }
    double ***Genoprob;
    reorg_genoprob(n, 1, n_gen, gp, &Genoprob);
    const double *Covar[2] = {x0, x1};
    const double b[5] = {-0.7, 0.45, 0.9, 0.3, -0.8};
    const double cont_par[6] = {0.2, 1.7, -0.6, 0.4, 0.1, 2.3};
    double w[n_gen][n];
    double *wts[n_gen] = {w[0], w[1], w[2]};
    estep_weights(n, n_gen, 2, Genoprob, 0, Covar, pheno, mass_flag, b, cont_par, wts,
                  &ms);
    const double llik = mixture_loglik(n, n_gen, 2, Genoprob, 0, Covar, pheno, mass_flag,
                                       b, cont_par, &ms);
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        double gp1[n_gen], w1[n_gen][1];
        for (int g = 0; g < n_gen; g++) gp1[g] = gp[i + n * g];
        double ***G1;
        reorg_genoprob(1, 1, n_gen, gp1, &G1);
        const double *C1[2] = {x0 + i, x1 + i};
        double *wts1[n_gen] = {w1[0], w1[1], w1[2]};
        estep_weights(1, n_gen, 2, G1, 0, C1, pheno + i, mass_flag + i, b, cont_par, wts1,
                      &ms);
        for (int g = 0; g < n_gen; g++) EXPECT_EQ(w[g][i], w1[g][0]) << i << " " << g;
        sum += mixture_loglik(1, n_gen, 2, G1, 0, C1, pheno + i, mass_flag + i, b,
                              cont_par, &ms);
    }
    EXPECT_EQ(llik, sum);
    vmaxset(vmax);
}

// A flag other than 0 counts as the point mass, and the trait of an individual at the
// point mass is never read: both give bit for bit the results of flag 1 with trait 0.
TEST(Mixture, PointMassIsAnyNonzeroFlagAndIgnoresItsTrait) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    const int n = 4;
    double gp[8] = {0.1, 0.5, 0.7, 0.2, 0.9, 0.5, 0.3, 0.8};
    double ***Genoprob;
    reorg_genoprob(n, 1, 2, gp, &Genoprob);
    const double x[n] = {1.0, -0.5, 2.0, 0.0};
    const double *Covar[1] = {x};
    const double b[3] = {-0.3, 0.6, 0.4}, cont_par[4] = {0.5, 1.5, -0.25, 1.1};
    const int plain_flags[n] = {1, 0, 1, 0}, odd_flags[n] = {2, 0, -1, 0};
    const double plain_pheno[n] = {0.0, 0.7, 0.0, 1.9};
    const double odd_pheno[n] = {NA_REAL, 0.7, 1e300, 1.9};

    double pw0[n], pw1[n], ow0[n], ow1[n];
    double *plain_wts[2] = {pw0, pw1}, *odd_wts[2] = {ow0, ow1};
    estep_weights(n, 2, 1, Genoprob, 0, Covar, plain_pheno, plain_flags, b, cont_par,
                  plain_wts, &ms);
    estep_weights(n, 2, 1, Genoprob, 0, Covar, odd_pheno, odd_flags, b, cont_par, odd_wts,
                  &ms);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(ow0[i], pw0[i]) << i;
        EXPECT_EQ(ow1[i], pw1[i]) << i;
    }
    EXPECT_EQ(mixture_loglik(n, 2, 1, Genoprob, 0, Covar, odd_pheno, odd_flags, b,
                             cont_par, &ms),
              mixture_loglik(n, 2, 1, Genoprob, 0, Covar, plain_pheno, plain_flags, b,
                             cont_par, &ms));
    vmaxset(vmax);
}

// Source rows hold 10 g + i + 1, so each copied value names its genotype and individual.
TEST(CopyContWeights, GathersTheContinuousIndividualsInOrder) {
    const double s0[4] = {1, 2, 3, 4}, s1[4] = {11, 12, 13, 14};
    const double *src[2] = {s0, s1};
    const int flag_sets[2][4] = {{1, 0, 1, 0}, {2, 0, -1, 0}};
    for (const int *flags : flag_sets) {
        double c0[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        double c1[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        double *wts_cont[2] = {c0, c1};
        copy_cont_weights(4, 2, 2, flags, src, wts_cont);
        const double expected0[4] = {2, 4, kSentinel, kSentinel};
        const double expected1[4] = {12, 14, kSentinel, kSentinel};
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(c0[j], expected0[j]) << "flags " << flags[0] << ", column " << j;
            EXPECT_EQ(c1[j], expected1[j]) << "flags " << flags[0] << ", column " << j;
        }
    }
}

// More individuals with flag 0 than n_cont columns (a caller error): columns up to
// n_cont - 1 are filled, nothing beyond. With no individual nothing is written at all.
TEST(CopyContWeights, NeverWritesPastTheLastColumn) {
    const double s0[4] = {1, 2, 3, 4}, s1[4] = {11, 12, 13, 14};
    const double *src[2] = {s0, s1};
    const int flags[4] = {0, 1, 0, 0};
    double c0[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    double c1[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    double *wts_cont[2] = {c0, c1};
    copy_cont_weights(4, 2, 2, flags, src, wts_cont);
    const double expected0[4] = {1, 3, kSentinel, kSentinel};
    const double expected1[4] = {11, 13, kSentinel, kSentinel};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(c0[j], expected0[j]) << j;
        EXPECT_EQ(c1[j], expected1[j]) << j;
    }

    copy_cont_weights(0, 2, 2, flags, src, wts_cont);
    copy_cont_weights(4, 2, 0, flags, src, wts_cont);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(c0[j], expected0[j]) << j;
        EXPECT_EQ(c1[j], expected1[j]) << j;
    }
}

// Degenerate inputs pass through the arithmetic without any test: an empty sample,
// no genotype, a total of 0 and a predictor beyond the range of exp.
TEST(Mixture, DegenerateInputsGiveTheirIeeeResults) {
    const void *vmax = vmaxget();
    const MixScratch ms = mix_scratch();
    const int mass_flag[2] = {1, 0};
    const double pheno[2] = {0.0, 0.0};
    const double cont_par[3] = {0, 1, 1};
    double w0[2] = {kSentinel, kSentinel}, w1[2] = {kSentinel, kSentinel};
    double *wts[2] = {w0, w1};
    double gp[4] = {0.25, 0.25, 0.75, 0.75};
    double ***Genoprob;
    reorg_genoprob(2, 1, 2, gp, &Genoprob);
    const double b0[2] = {0, 0};

    // No individual: log10 of an empty product, and no weight written.
    estep_weights(0, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag, b0, cont_par, wts,
                  &ms);
    EXPECT_EQ(mixture_loglik(0, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag, b0,
                             cont_par, &ms),
              0.0);
    // No genotype: every total is 0, and there is nothing to divide.
    estep_weights(2, 0, 0, Genoprob, 0, nullptr, pheno, mass_flag, b0, cont_par, wts,
                  &ms);
    EXPECT_EQ(mixture_loglik(2, 0, 0, Genoprob, 0, nullptr, pheno, mass_flag, b0,
                             cont_par, &ms),
              -kInf);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(w0[i], kSentinel);
        EXPECT_EQ(w1[i], kSentinel);
    }

    // Individual 0 with probability 0 for both genotypes: 0/0 weights and log10(0);
    // individual 1 keeps the weights of the worked example.
    double zero_gp[4] = {0.0, 0.25, 0.0, 0.75};
    double ***ZeroGenoprob;
    reorg_genoprob(2, 1, 2, zero_gp, &ZeroGenoprob);
    estep_weights(2, 2, 0, ZeroGenoprob, 0, nullptr, pheno, mass_flag, b0, cont_par, wts,
                  &ms);
    EXPECT_TRUE(std::isnan(w0[0]));
    EXPECT_TRUE(std::isnan(w1[0]));
    const double q = 3.0 * std::exp(-0.5);
    EXPECT_NEAR(w0[1], 1.0 / (1.0 + q), 1e-15);
    EXPECT_EQ(mixture_loglik(2, 2, 0, ZeroGenoprob, 0, nullptr, pheno, mass_flag, b0,
                             cont_par, &ms),
              -kInf);

    // eta = 800 overflows exp: inf/inf at the point mass makes everything NaN, while the
    // continuous individual's term under that genotype is dens x G / inf = 0.
    const double b_big[2] = {800, 0};
    estep_weights(2, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag, b_big, cont_par, wts,
                  &ms);
    EXPECT_TRUE(std::isnan(w0[0]));
    EXPECT_EQ(w0[1], 0.0);
    EXPECT_EQ(w1[1], 1.0);
    EXPECT_TRUE(std::isnan(mixture_loglik(2, 2, 0, Genoprob, 0, nullptr, pheno, mass_flag,
                                          b_big, cont_par, &ms)));
    vmaxset(vmax);
}

// The predictor starts from the genotype term and adds each covariate product in turn,
// the products formed once per individual:
// 1 + 1e-16 rounds back to 1, twice, where adding the covariate sum 2e-16 first would
// give the next double above 1. Individual 1 and genotype 1 check the indexing; without
// covariates the predictor is the genotype term itself and Covar is never read.
TEST(BinaryPredictor, AddsEachCovariateTermToTheGenotypeTermInTurn) {
    const double x0[2] = {kNaN, 1e-16}, x1[2] = {kNaN, 0.5};
    const double *Covar[2] = {x0, x1};
    const double b[4] = {kNaN, 1.0, 1.0, 2e-16};
    double prod[2] = {kNaN, kNaN};
    covar_products(1, 2, 2, Covar, b, prod);
    EXPECT_EQ(prod[0], 1e-16);
    EXPECT_EQ(prod[1], 1e-16);
    EXPECT_EQ(binary_predictor(1, 2, prod, b), 1.0);
    EXPECT_LT(1.0, 1.0 + (x0[1] * b[2] + x1[1] * b[3]));
    covar_products(1, 2, 0, nullptr, b, nullptr);
    EXPECT_EQ(binary_predictor(1, 0, nullptr, b), 1.0);
}
