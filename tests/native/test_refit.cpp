// test_refit.cpp -- the refits of single positions through their .C entry point: a class
// that nobody at the point mass favours runs off to probability 0 and is fixed there,
// and the likelihood never falls from one iteration to the next.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <R.h>
#include <R_ext/Arith.h>

#include "interface.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// One data set: priors genoprob (individual fastest, then position, then class),
// trait, flag and covariates (column-major, n_covar columns, may be 0).
struct Data {
    int n_ind, n_pos, n_gen, n_covar;
    std::vector<double> genoprob, pheno, covar;
    std::vector<int> flag;
};

struct Fit {
    double loglik;
    std::vector<double> par;
    std::vector<int> limit;
    int status, iterations, covar_sep;
};

// Fits position pos of d, part `part`, from binary terms and slopes `bin` with the
// continuous part fitted to the priors.
Fit run_refit(const Data &d,
              int pos,
              int part,
              const std::vector<double> &bin,
              int maxit,
              double tol) {
    Data x = d;
    int n_cont = 0;
    std::vector<double> pheno_cont, covar_cont;
    for (int i = 0; i < x.n_ind; i++)
        if (x.flag[i] == 0) {
            pheno_cont.push_back(x.pheno[i]);
            n_cont++;
        }
    for (int k = 0; k < x.n_covar; k++)
        for (int i = 0; i < x.n_ind; i++)
            if (x.flag[i] == 0) covar_cont.push_back(x.covar[k * x.n_ind + i]);
    // .C hands an empty vector over as a valid pointer; so do these.
    x.covar.push_back(NA_REAL);
    covar_cont.push_back(NA_REAL);
    pheno_cont.push_back(NA_REAL);
    const int n_all = 2 * (x.n_gen + x.n_covar) + 1;
    std::vector<double> start(bin);
    start.resize(n_all, NA_REAL);
    Fit f;
    f.par.assign(n_all, -777.0);
    f.limit.assign(x.n_gen, -77);
    int n_fit = 1;
    R_pmscan_refit(&x.n_ind, &n_cont, &x.n_pos, &x.n_gen, x.genoprob.data(),
                   x.covar.data(), covar_cont.data(), &x.n_covar, x.pheno.data(),
                   pheno_cont.data(), x.flag.data(), &n_fit, &pos, &part, start.data(),
                   &f.loglik, f.par.data(), f.limit.data(), &f.status, &f.iterations,
                   &f.covar_sep, &maxit, &tol);
    return f;
}

double normal_density(double y, double mu, double sd) {
    const double z = (y - mu) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2.0 * M_PI));
}

// The joint log10 likelihood without covariates at par, written out: a term of -Inf is
// probability 0 of the point mass.
double joint_loglik(const Data &d, int pos, const std::vector<double> &par) {
    const int G = d.n_gen;
    double ll = 0.0;
    for (int i = 0; i < d.n_ind; i++) {
        double s = 0.0;
        for (int g = 0; g < G; g++) {
            const double prior = d.genoprob[(g * d.n_pos + pos) * d.n_ind + i];
            const double p = 1.0 / (1.0 + std::exp(-par[g]));
            s += d.flag[i] == 1 ? prior * p
                                : prior * (1.0 - p) *
                                      normal_density(d.pheno[i], par[G + g], par[2 * G]);
        }
        ll += std::log10(s);
    }
    return ll;
}

// Twenty individuals, two classes, no covariates. Those at the point mass (every fifth)
// all favour class 0; class 1 holds a tenth of their prior and most of the others':
// the likelihood rises without bound as class 1's probability of the point mass goes to
// 0. Position 0 has flat priors, position 1 these.
Data drifting_class() {
    Data d;
    d.n_ind = 20;
    d.n_pos = 2;
    d.n_gen = 2;
    d.n_covar = 0;
    d.genoprob.assign(d.n_ind * d.n_pos * d.n_gen, 0.5);
    for (int i = 0; i < d.n_ind; i++) {
        const bool at_mass = i % 5 == 0;
        const double p0 = at_mass ? 0.9 : (i % 2 == 0 ? 0.6 : 0.2);
        d.flag.push_back(at_mass ? 1 : 0);
        d.pheno.push_back(at_mass ? 0.0 : 1.0 + 0.25 * (i % 7) + (p0 < 0.5 ? 1.0 : 0.0));
        d.genoprob[(0 * d.n_pos + 1) * d.n_ind + i] = p0;
        d.genoprob[(1 * d.n_pos + 1) * d.n_ind + i] = 1.0 - p0;
    }
    return d;
}

}  // namespace

TEST(Refit, AClassNeverAtThePointMassEndsAtMinusInfinity) {
    const void *vmax = vmaxget();
    const Data d = drifting_class();
    for (int part = 0; part < 2; part++) {
        const Fit f = run_refit(d, 1, part, {-1.0, -1.0}, 1000, 1e-10);
        EXPECT_EQ(f.status, 0) << "part " << part;
        EXPECT_EQ(f.limit[0], 0);
        EXPECT_EQ(f.limit[1], -1);
        EXPECT_EQ(f.par[1], -kInf);
        EXPECT_TRUE(std::isfinite(f.par[0]));
        EXPECT_EQ(f.covar_sep, 0);
        // Everyone at the point mass is then of class 0, whose probability is the
        // prior-weighted share there.
        EXPECT_GT(f.par[0], -10.0);
        if (part == 0) {
            EXPECT_NEAR(f.loglik, joint_loglik(d, 1, f.par), 1e-10);
            EXPECT_FALSE(ISNAN(f.par[3]));  // class 1 keeps its mean
        } else {
            EXPECT_TRUE(ISNA(f.par[2]) && ISNA(f.par[4]));  // no continuous part
        }
    }
    vmaxset(vmax);
}

// The value reached after k iterations (maxit k, nothing converges at tol -Inf) never
// falls as k grows, through the EM phase, the Newton steps and the fixing of the
// drifting class; with a covariate as well.
TEST(Refit, TheLikelihoodNeverFallsBetweenIterations) {
    const void *vmax = vmaxget();
    Data plain = drifting_class();
    Data with_covar = plain;
    with_covar.n_covar = 1;
    for (int i = 0; i < plain.n_ind; i++)
        with_covar.covar.push_back(std::cos(1.7 * i) + (plain.flag[i] ? 0.3 : 0.0));
    const Data *sets[2] = {&plain, &with_covar};
    for (const Data *d : sets) {
        for (int part = 0; part < 3; part++) {
            std::vector<double> bin(d->n_gen + d->n_covar, -1.0);
            double last = -kInf;
            for (int k = 1; k <= 40; k++) {
                const Fit f = run_refit(*d, 1, part, bin, k, -kInf);
                ASSERT_EQ(f.status, 2) << "part " << part << ", " << k << " iterations";
                EXPECT_EQ(f.iterations, k);
                EXPECT_GE(f.loglik, last)
                    << "part " << part << ", " << k << " iterations";
                last = f.loglik;
            }
        }
    }
    vmaxset(vmax);
}
