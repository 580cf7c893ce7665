# Makes tests/testthat/fixtures/battery.rds: the native scan's outputs, warnings and
# printed trace over a table of varied shapes, plus pmscan() and pmscan_perm() results,
# recorded from one build so that a later build can be compared with it bit for bit.
# The native record is that of one reference build and is kept as such: remade from
# the build under test, it would compare that build with itself. The pmscan() and
# pmscan_perm() record follows the shape of the results; remake it (with --pmscan,
# which keeps the native record and the permutations of the kept individuals of the
# first record) only after showing that the values it holds are unchanged, and say so
# in the commit.
#
#   Rscript tools/make-battery.R LIB OUT
#   Rscript tools/make-battery.R --pmscan LIB OUT
#
# LIB: the library holding the sorvex to record; OUT: the .rds to write (with
# --pmscan, also the record it keeps from).
args <- commandArgs(trailingOnly = TRUE)
pmscan_only <- identical(args[1], "--pmscan")
if (pmscan_only) args <- args[-1L]
stopifnot(length(args) == 2L)
library(sorvex, lib.loc = args[[1]])
# every message at every call, as in the tests that compare with the record
options(sorvex.messages = "always")
for (f in c("helper-conditions.R", "helper-data.R", "helper-scan.R")) {
  source(file.path("tests", "testthat", f))
}
source(file.path("tests", "testthat", "helper-battery.R"))

# A native case: the data of sim_scan_data() changed by `edit`, then the .C arguments.
native_case <- function(n_ind, n_pos, n_gen, n_covar, seed, hard = FALSE, maxit = 50L,
                        tol = 1e-6, verbose = 0L, start = NULL, edit = identity,
                        mass_rate = 0.4) {
  data <- edit(sim_scan_data(n_ind, n_pos, n_gen, n_covar, seed, hard = hard,
                             mass_rate = mass_rate))
  if (is.null(start)) {
    start <- with_test_seed(seed + 1000L, stats::rnorm(n_gen + n_covar, sd = 0.3))
  }
  entry_args(data, start = start, maxit = maxit, tol = tol, verbose = verbose,
             extra = 0L)
}

zero_genotype <- function(g, positions) {
  function(data) {
    gp <- data$genoprob
    gp[, positions, g] <- 0
    n_gen <- dim(gp)[3]
    sums <- rowSums(matrix(gp, ncol = n_gen))
    gp <- array(matrix(gp, ncol = n_gen) / sums, dim(gp))
    data$genoprob <- gp
    data
  }
}

native <- list(
  g2_c0 = native_case(80, 5, 2, 0, 1),
  g1_c1 = native_case(90, 4, 1, 1, 2),
  g1_c3 = native_case(90, 4, 1, 3, 3),
  g2_c2_hard = native_case(100, 5, 2, 2, 4, hard = TRUE),
  g3_c0 = native_case(120, 5, 3, 0, 5),
  g3_c2 = native_case(120, 6, 3, 2, 6),
  g3_c6 = native_case(150, 4, 3, 6, 7),
  g4_c1_hard = native_case(100, 4, 4, 1, 8, hard = TRUE),
  g5_c3 = native_case(120, 4, 5, 3, 9),
  g4_c5 = native_case(130, 4, 4, 5, 33, maxit = 500L),
  g6_c0 = native_case(120, 4, 6, 0, 10),
  g7_c2 = native_case(140, 3, 7, 2, 11),
  g8_c0 = native_case(150, 3, 8, 0, 12),
  g8_c4 = native_case(160, 3, 8, 4, 13),
  g8_c6_hard = native_case(200, 3, 8, 6, 14, hard = TRUE),
  g6_c2_long = native_case(150, 3, 6, 2, 31, maxit = 2000L, start = rep(0, 8)),
  g8_c1_long = native_case(200, 3, 8, 1, 32, maxit = 2000L, start = rep(-0.4, 9)),
  long_g3_c2 = native_case(1500, 3, 3, 2, 15),
  maxit_neg = native_case(60, 3, 3, 2, 16, maxit = -1L),
  maxit_0 = native_case(60, 3, 3, 2, 16, maxit = 0L),
  maxit_1 = native_case(60, 3, 3, 2, 16, maxit = 1L),
  maxit_2 = native_case(60, 3, 3, 2, 16, maxit = 2L, verbose = 2L),
  maxit_3_tight = native_case(60, 3, 3, 2, 16, maxit = 3L, tol = 1e-14),
  tol_nan = native_case(60, 3, 2, 1, 17, maxit = 7L, tol = NaN),
  tol_large = native_case(60, 3, 3, 1, 18, tol = 10),
  tol_negative = native_case(60, 3, 3, 1, 18, maxit = 5L, tol = -1),
  n_cont_0 = native_case(50, 4, 3, 1, 19, verbose = 2L, mass_rate = 1,
                         edit = function(d) {
                           d$mass_flag[] <- 1L
                           d
                         }),
  na_trait_at_mass = native_case(80, 4, 3, 2, 20, edit = function(d) {
    d$pheno[d$mass_flag == 1L] <- NA_real_
    d
  }),
  eta_overflow = native_case(80, 3, 3, 1, 21, start = c(800, 0, 0, 0)),
  eta_overflow_covar = native_case(80, 3, 2, 2, 22, start = c(0, 0, 400, 400),
                                   edit = function(d) {
                                     d$covar[1:5, ] <- 2
                                     d
                                   }),
  genotype_all_zero = native_case(90, 4, 3, 2, 23, verbose = 2L,
                                  edit = zero_genotype(2, c(2, 4))),
  individual_all_zero = native_case(90, 3, 3, 1, 24, edit = function(d) {
    d$genoprob[7, 2, ] <- 0
    d
  }),
  xtx_singular = {
    case <- xtx_singular_case()
    entry_args(case$data, start = case$start, maxit = 50L, tol = 1e-6, verbose = 2L,
               extra = 0L)
  },
  jacobian_singular = native_case(80, 3, 3, 1, 25, start = c(50, 50, 50, 0)),
  const_covar_cont = native_case(80, 3, 3, 1, 26, verbose = 2L, edit = function(d) {
    d$covar[d$mass_flag == 0L, 1] <- 1
    d
  }),
  flag_value_2 = native_case(70, 3, 3, 1, 27, edit = function(d) {
    d$mass_flag[d$mass_flag == 1L][1:3] <- 2L
    d
  }),
  n_pos_0 = native_case(40, 0, 3, 1, 28, verbose = 2L)
)

battery <- if (pmscan_only) {
  kept <- readRDS(args[[2]])
  list(native = kept$native, pmscan = lapply(pmscan_battery_cases(), function(run) run()),
       kept_only = kept$kept_only)
} else {
  list(native = lapply(native, function(a) list(args = a, result = run_battery_entry(a))),
       pmscan = lapply(pmscan_battery_cases(), function(run) run()))
}
saveRDS(battery, args[[2]], compress = "xz")
cat(sprintf("%d native cases and %d pmscan cases written to %s (%.0f kB)\n",
            length(battery$native), length(battery$pmscan), args[[2]],
            file.size(args[[2]]) / 1024))
