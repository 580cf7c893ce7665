// test_driver.cpp -- the position loop of the scan driver, through pmscan_covar and
// pmscan_fits: a position gives the same bits alone as among others in any order, the
// warnings and trace lines that follow each position's outcome, maxit as the bound of
// the EM loop, and scratch that does not grow with positions or iterations.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <R_ext/Rdynload.h>

#include "storage.h"
#include "scan.h"

namespace {

// One data set: probabilities gp[i + n_ind * (pos + n_pos * g)], covariates column-major,
// trait, flag and the binary start (n_gen + n_covar terms).
struct Scan {
    int n_ind, n_pos, n_gen, n_covar;
    std::vector<double> gp, covar, pheno;
    std::vector<int> flag;
    std::vector<double> start;
};

// Everything a call writes, position by position; par holds 2 n_par + 1 a position.
struct Result {
    std::vector<double> loglik, bin0, bin1, cont0, cont1;
    std::vector<int> outcome, iterations;
    std::vector<double> fall, edge, rise, rise_prev, par;
};

// The same data at the positions `keep`, in that order.
Scan positions(const Scan &d, const std::vector<int> &keep) {
    Scan s = d;
    s.n_pos = static_cast<int>(keep.size());
    s.gp.assign(static_cast<std::size_t>(d.n_ind) * s.n_pos * d.n_gen, 0.0);
    for (int g = 0; g < d.n_gen; g++)
        for (int p = 0; p < s.n_pos; p++)
            for (int i = 0; i < d.n_ind; i++)
                s.gp[i + d.n_ind * (p + s.n_pos * g)] =
                    d.gp[i + d.n_ind * (keep[p] + d.n_pos * g)];
    return s;
}

// The views and the continuous subsets, laid out as the .C entry points lay them. The
// views are R_alloc'ed: the caller brackets them with vmaxget() and vmaxset().
struct Views {
    double ***Genoprob, **Covar, **CovarCont;
    int n_cont;
    std::vector<double> pheno, pheno_cont, covar, covar_cont, start;
    std::vector<int> flag;
};

void lay_views(const Scan &d, Views *v) {
    v->pheno = d.pheno;
    v->covar = d.covar;
    v->flag = d.flag;
    v->start = d.start;
    v->pheno_cont.clear();
    v->covar_cont.clear();
    for (int i = 0; i < d.n_ind; i++)
        if (d.flag[i] == 0) v->pheno_cont.push_back(d.pheno[i]);
    v->n_cont = static_cast<int>(v->pheno_cont.size());
    for (int k = 0; k < d.n_covar; k++)
        for (int i = 0; i < d.n_ind; i++)
            if (d.flag[i] == 0) v->covar_cont.push_back(d.covar[k * d.n_ind + i]);
    // as .C hands over an empty vector: a valid pointer that is never read
    v->covar.push_back(NA_REAL);
    v->covar_cont.push_back(NA_REAL);
    v->pheno_cont.push_back(NA_REAL);
    reorg_genoprob(d.n_ind, d.n_pos, d.n_gen, const_cast<double *>(d.gp.data()),
                   &v->Genoprob);
    reorg_errlod(d.n_ind, d.n_covar, v->covar.data(), &v->Covar);
    reorg_errlod(v->n_cont, d.n_covar, v->covar_cont.data(), &v->CovarCont);
}

Result sized(const Scan &d) {
    const std::size_t n = static_cast<std::size_t>(d.n_pos);
    const std::size_t n_all = 2 * static_cast<std::size_t>(d.n_gen + d.n_covar) + 1;
    const double junk = -12345.678;
    Result r;
    r.loglik = r.bin0 = r.bin1 = r.cont0 = r.cont1 = std::vector<double>(n, junk);
    r.fall = r.edge = r.rise = r.rise_prev = std::vector<double>(n, junk);
    r.outcome = r.iterations = std::vector<int>(n, -99);
    r.par.assign(n * n_all, junk);
    return r;
}

// pmscan_fits on views already laid; its scratch is left for the caller to release.
void call_fits(const Scan &d, Views *v, int maxit, double tol, Result *r) {
    pmscan_fits(d.n_ind, v->n_cont, d.n_pos, d.n_gen, v->Genoprob, v->Covar, v->CovarCont,
                d.n_covar, v->pheno.data(), v->pheno_cont.data(), v->flag.data(),
                v->start.data(), r->loglik.data(), r->bin0.data(), r->bin1.data(),
                r->cont0.data(), r->cont1.data(), r->outcome.data(), r->iterations.data(),
                r->fall.data(), r->edge.data(), r->rise.data(), r->rise_prev.data(),
                r->par.data(), maxit, tol);
}

Result run_fits(const Scan &d, int maxit, double tol) {
    const void *vmax = vmaxget();
    Views v;
    lay_views(d, &v);
    Result r = sized(d);
    call_fits(d, &v, maxit, tol, &r);
    vmaxset(vmax);
    return r;
}

// What pmscan_covar wrote, raised and printed.
struct Heard {
    Result out;
    std::vector<std::string> warnings, printed;
};

// The scan that the .Call routine below runs, so that R's handlers see its warnings and
// R's output capture its trace.
struct CovarCall {
    const Scan *data;
    int maxit;
    double tol;
    int verbose;
    Result *out;
};
CovarCall *current_call = nullptr;

SEXP run_current_call() {
    const CovarCall &c = *current_call;
    const Scan &d = *c.data;
    Views v;
    lay_views(d, &v);
    pmscan_covar(d.n_ind, v.n_cont, d.n_pos, d.n_gen, v.Genoprob, v.Covar, v.CovarCont,
                 d.n_covar, v.pheno.data(), v.pheno_cont.data(), v.flag.data(),
                 v.start.data(), c.out->loglik.data(), c.out->bin0.data(),
                 c.out->bin1.data(), c.out->cont0.data(), c.out->cont1.data(), c.maxit,
                 c.tol, c.verbose);
    return R_NilValue;
}

// Parses and evaluates one R expression in the global environment; R_NilValue on an
// error. The value is protected once, for the caller to release.
SEXP eval_r(const char *code) {
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code));
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    SEXP value = R_NilValue;
    if (status == PARSE_OK && Rf_length(exprs) == 1) {
        int error = 0;
        value = R_tryEval(VECTOR_ELT(exprs, 0), R_GlobalEnv, &error);
        if (error != 0) value = R_NilValue;
    }
    UNPROTECT(2);
    return PROTECT(value);
}

std::vector<std::string> strings(SEXP x) {
    std::vector<std::string> s;
    for (R_xlen_t j = 0; j < XLENGTH(x); j++) s.emplace_back(CHAR(STRING_ELT(x, j)));
    return s;
}

Heard run_covar(const Scan &d, int maxit, double tol, int verbose) {
    static bool registered = false;
    if (!registered) {
        static const R_CallMethodDef routines[] = {
            {"sorvex_test_covar_scan", reinterpret_cast<DL_FUNC>(&run_current_call), 0},
            {nullptr, nullptr, 0}};
        R_registerRoutines(R_getEmbeddingDllInfo(), nullptr, routines, nullptr, nullptr);
        registered = true;
    }
    Heard h;
    h.out = sized(d);
    CovarCall c = {&d, maxit, tol, verbose, &h.out};
    current_call = &c;
    SEXP value = eval_r(
        "local({ w <- character(0); out <- utils::capture.output(withCallingHandlers("
        "invisible(.Call('sorvex_test_covar_scan', PACKAGE = '(embedding)')), warning = "
        "function(c) {"
        " w <<- c(w, conditionMessage(c)); invokeRestart('muffleWarning') }));"
        " list(w, out) })");
    current_call = nullptr;
    EXPECT_EQ(TYPEOF(value), VECSXP) << "the scan failed in R";
    if (TYPEOF(value) == VECSXP) {
        h.warnings = strings(VECTOR_ELT(value, 0));
        h.printed = strings(VECTOR_ELT(value, 1));
    }
    UNPROTECT(1);
    return h;
}

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The five outputs of both scans at position pa of a and position pb of b, bit for bit.
void expect_same_outputs(const Result &a, int pa, const Result &b, int pb) {
    const std::vector<double> Result::*outputs[] = {
        &Result::loglik, &Result::bin0, &Result::bin1, &Result::cont0, &Result::cont1};
    const char *names[] = {"loglik", "bin0", "bin1", "cont0", "cont1"};
    for (int f = 0; f < 5; f++)
        EXPECT_EQ(bits((a.*outputs[f])[pa]), bits((b.*outputs[f])[pb])) << names[f];
}

// The same for every record of the recording scan.
void expect_same_position(const Result &a, int pa, const Result &b, int pb, int n_all) {
    expect_same_outputs(a, pa, b, pb);
    const std::vector<double> Result::*records[] = {&Result::fall, &Result::edge,
                                                    &Result::rise, &Result::rise_prev};
    const char *names[] = {"fall", "edge", "rise", "rise_prev"};
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(bits((a.*records[f])[pa]), bits((b.*records[f])[pb])) << names[f];
    EXPECT_EQ(a.outcome[pa], b.outcome[pb]);
    EXPECT_EQ(a.iterations[pa], b.iterations[pb]);
    for (int k = 0; k < n_all; k++)
        EXPECT_EQ(bits(a.par[pa * n_all + k]), bits(b.par[pb * n_all + k]))
            << "par " << k;
}

// Uniform draws in (0, 1), the same on every platform.
struct Draws {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
};

// Thirty individuals, three genotypes, one covariate, seven positions of probabilities
// drawn at random, sharpened so that the fits have something to find. Ten are at the
// point mass. At position 3 no one off the point mass can be genotype 1: the first fit
// of the continuous part is singular there.
Scan drawn_scan() {
    Draws r = {20240611};
    Scan d = {30, 7, 3, 1, {}, {}, {}, {}, {0.0, 0.0, 0.0, 0.0}};
    for (int i = 0; i < d.n_ind; i++) {
        d.flag.push_back(i % 3 == 1 ? 1 : 0);
        d.covar.push_back(r.next() - 0.5);
    }
    d.gp.assign(static_cast<std::size_t>(d.n_ind) * d.n_pos * d.n_gen, 0.0);
    for (int p = 0; p < d.n_pos; p++)
        for (int i = 0; i < d.n_ind; i++) {
            double u[3], total = 0.0;
            for (int g = 0; g < 3; g++) {
                const double x = r.next();
                u[g] = x * x * x;
                if (p == 3 && g == 1 && d.flag[i] == 0) u[g] = 0.0;
                total += u[g];
            }
            for (int g = 0; g < 3; g++)
                d.gp[i + d.n_ind * (p + d.n_pos * g)] = u[g] / total;
        }
    for (int i = 0; i < d.n_ind; i++) {
        // the trait rises with the genotype most likely at position 1
        double shift = 0.0;
        for (int g = 0; g < 3; g++) shift += g * d.gp[i + d.n_ind * (1 + d.n_pos * g)];
        d.pheno.push_back(d.flag[i] == 1 ? NA_REAL : 2.0 * shift + r.next() + r.next());
    }
    return d;
}

// Eight individuals of known genotype, two genotypes, no covariate: class 0 (0-3) has one
// of four at the point mass, class 1 (4-7) two of four. It converges from 0, falls on
// its first step from logits of 5, and from a logit of 50 its class 0 has an
// information of exactly 0.
Scan known_genotypes(double b0, double b1) {
    Scan d = {8,
              1,
              2,
              0,
              {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
              {},
              {NA_REAL, 1, 2, 3, NA_REAL, NA_REAL, 5, 7},
              {1, 0, 0, 0, 1, 1, 0, 0},
              {b0, b1}};
    return d;
}

// Twelve individuals, three genotypes: genotype 1 holds 1e-3 of two of them and nothing
// else, so the first continuous fit is fine but the E-step then leaves genotype 1 no
// weight off the point mass and the refit's cross-product matrix is singular.
Scan vanishing_genotype() {
    Scan d = {12, 1, 3, 0, std::vector<double>(36, 0.0), {}, {}, {}, {0, 0, 0}};
    const int n = 12;
    for (int i = 0; i < n; i++) {
        d.pheno.push_back(i < 4 || i == 8 ? -1.0 : 1.0);
        d.flag.push_back(i >= 10 ? 1 : 0);
        if (i < 8) d.gp[(i < 4 ? 0 : 2) * n + i] = 1.0;
    }
    d.gp[8] = d.gp[2 * n + 9] = 1.0 - 1e-3;
    d.gp[n + 8] = d.gp[n + 9] = 1e-3;
    for (int i = 10; i < 12; i++) d.gp[i] = d.gp[n + i] = d.gp[2 * n + i] = 1.0 / 3.0;
    return d;
}

const char kFailed[] = "Didn't converge or singular matrix. ";

// The warnings of a position that ended with `outcome`, as the warning scan raises them.
std::vector<std::string> warnings_of(int outcome) {
    if (outcome <= 1) return {};
    if (outcome == 3) return {"Jacobian matrix is singular.", kFailed};
    if (outcome == 4) return {"X'X matrix is singular.", kFailed};
    return {kFailed};
}

}  // namespace

// Scratch is set up again at every position, so a position's records cannot depend on
// the positions scanned before it: the same bits alone, among the others and in reverse
// order, for a long maxit (positions converge) and a short one (positions run out), each
// with the singular position among them.
TEST(Driver, APositionAloneGivesWhatItGivesAmongOthers) {
    const Scan d = drawn_scan();
    const int n_all = 2 * (d.n_gen + d.n_covar) + 1;
    struct Setting {
        int maxit;
        double tol;
        int expected_outcome;  // besides the singular position's
    };
    const Setting settings[] = {{200, 1e-9, 0}, {3, 1e-9, 5}};
    std::vector<int> reversed;
    for (int p = d.n_pos - 1; p >= 0; p--) reversed.push_back(p);
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.maxit);
        const Result all = run_fits(d, s.maxit, s.tol);
        const Result back = run_fits(positions(d, reversed), s.maxit, s.tol);
        EXPECT_EQ(all.outcome[3], 2);
        int n_expected = 0;
        for (int p = 0; p < d.n_pos; p++)
            n_expected += all.outcome[p] == s.expected_outcome;
        EXPECT_GE(n_expected, 4);
        for (int p = 0; p < d.n_pos; p++) {
            SCOPED_TRACE(p);
            const Result alone = run_fits(positions(d, {p}), s.maxit, s.tol);
            expect_same_position(all, p, alone, 0, n_all);
            expect_same_position(all, p, back, d.n_pos - 1 - p, n_all);
        }
    }
}

// Each way a position can end, scanned alone: the warnings it raises at every verbose
// level, the trace line that only verbose above 1 prints (marked NA after a singular
// continuous fit), and the five outputs of the recording scan, bit for bit.
TEST(Driver, WarningsAndTraceFollowEachOutcome) {
    Scan all_at_mass = known_genotypes(0, 0);
    for (int &f : all_at_mass.flag) f = 1;
    struct Case {
        const char *name;
        Scan data;
        int maxit;
        int outcome;
        bool trace_na;
    };
    const Case cases[] = {
        {"converged", known_genotypes(0, 0), 200, 0, false},
        {"fell", known_genotypes(5, 5), 200, 1, false},
        {"first fit singular", all_at_mass, 200, 2, true},
        {"Jacobian singular", known_genotypes(50, 0), 200, 3, false},
        {"X'X singular", vanishing_genotype(), 200, 4, true},
        {"maxit 0", known_genotypes(0, 0), 0, 5, false},
        {"maxit reached", known_genotypes(0, 0), 1, 5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result fits = run_fits(c.data, c.maxit, 1e-6);
        ASSERT_EQ(fits.outcome[0], c.outcome);
        const std::vector<std::string> trace =
            c.trace_na ? std::vector<std::string>{"      1 NA", ""}
                       : std::vector<std::string>{"", ""};
        for (int verbose = 0; verbose <= 2; verbose++) {
            SCOPED_TRACE(verbose);
            const Heard h = run_covar(c.data, c.maxit, 1e-6, verbose);
            EXPECT_EQ(h.warnings, warnings_of(c.outcome));
            EXPECT_EQ(h.printed, verbose > 1 ? trace : std::vector<std::string>{});
            expect_same_outputs(h.out, 0, fits, 0);
        }
    }
}

// Over several positions the warnings come position by position in order, the trace has
// one entry per position, and the five outputs are the recorder's.
TEST(Driver, WarningsComePositionByPosition) {
    const Scan d = drawn_scan();
    for (int maxit : {200, 3}) {
        SCOPED_TRACE(maxit);
        const Result fits = run_fits(d, maxit, 1e-9);
        const Heard h = run_covar(d, maxit, 1e-9, 2);
        std::vector<std::string> warnings, trace;
        for (int p = 0; p < d.n_pos; p++) {
            for (const std::string &w : warnings_of(fits.outcome[p]))
                warnings.push_back(w);
            trace.push_back(
                fits.outcome[p] == 2 ? "      " + std::to_string(p + 1) + " NA" : "");
            trace.push_back("");
        }
        EXPECT_EQ(h.warnings, warnings);
        EXPECT_EQ(h.printed, trace);
        for (int p = 0; p < d.n_pos; p++) {
            SCOPED_TRACE(p);
            expect_same_outputs(h.out, p, fits, p);
        }
    }
}

// maxit bounds the EM iterations and nothing else: a fit that converges at iteration k
// gives the same bits with maxit k as with any larger maxit, and with maxit k - 1 it
// has run out, after k - 1 iterations.
TEST(Driver, MaxitBoundsTheIterations) {
    const Scan d = positions(drawn_scan(), {1});
    const int n_all = 2 * (d.n_gen + d.n_covar) + 1;
    const Result free = run_fits(d, 500, 1e-9);
    ASSERT_EQ(free.outcome[0], 0);
    const int k = free.iterations[0];
    ASSERT_GT(k, 2);
    const Result exact = run_fits(d, k, 1e-9);
    expect_same_position(exact, 0, free, 0, n_all);
    const Result short_of = run_fits(d, k - 1, 1e-9);
    EXPECT_EQ(short_of.outcome[0], 5);
    EXPECT_EQ(short_of.iterations[0], k - 1);
    EXPECT_TRUE(ISNA(short_of.loglik[0]));
}

// All scratch is taken once per call: what a call leaves allocated until its caller
// releases it is the same for one position as for seven, and for one iteration as for
// many. Measured as R's vector cells in use, R_alloc's storage being R vectors.
TEST(Driver, ScratchDoesNotGrowWithPositionsOrIterations) {
    const Scan all = drawn_scan();
    const Scan one = positions(all, {0});
    auto taken = [](const Scan &d, int maxit) {
        const void *vmax = vmaxget();
        Views v;
        lay_views(d, &v);
        Result r = sized(d);
        SEXP before = eval_r("gc(FALSE)[2L, 1L]");
        const double used_before = Rf_asReal(before);
        call_fits(d, &v, maxit, 1e-9, &r);
        SEXP after = eval_r("gc(FALSE)[2L, 1L]");
        const double used_after = Rf_asReal(after);
        UNPROTECT(2);
        vmaxset(vmax);
        return used_after - used_before;
    };
    taken(one, 1);  // the first evaluation of gc() allocates for itself
    const double base = taken(one, 1);
    EXPECT_EQ(taken(one, 200), base);
    EXPECT_EQ(taken(all, 1), base);
    EXPECT_EQ(taken(all, 200), base);
}
