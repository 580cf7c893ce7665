# Data sets of the speed benchmarks, the same for every script that sources this file
# (from the repository root, after bench/setup.R). A size is n_ind x n_pos x n_gen with
# n_covar covariates. Genotype probabilities are soft: each individual's probabilities
# favour its genotype (drawn afresh at every position) but leave weight on the others,
# as in a multi-parent cross or between markers. The trait follows the genotype at
# position 1 and the covariates; a fraction `mass_rate` of it lies at the point mass 0.
source(file.path("tests", "testthat", "helper-conditions.R"))
source(file.path("tests", "testthat", "helper-data.R"))
source(file.path("tests", "testthat", "helper-scan.R"))

bench_sizes <- data.frame(
  n_ind = c(1000L, 5000L, 200L, 1000L),
  n_pos = c(500L, 2000L, 100L, 200L),
  n_gen = c(3L, 3L, 2L, 8L),
  n_covar = 2L,
  mass_rate = 0.4,
  seed = 1L
)

bench_label <- function(s) sprintf("%d x %d x %d", s$n_ind, s$n_pos, s$n_gen)

# The data of one row of bench_sizes, as ordinary R objects (see sim_scan_data()), with
# the trait centred over the individuals off the point mass and the start of every
# position the no-locus logistic fit, as pmscan() passes them to the native scan.
bench_data <- function(s) {
  d <- sim_scan_data(s$n_ind, s$n_pos, s$n_gen, s$n_covar, seed = s$seed,
                     mass_rate = s$mass_rate)
  cont <- d$mass_flag == 0L
  d$pheno[cont] <- d$pheno[cont] - mean(d$pheno[cont])
  fit <- stats::glm.fit(cbind(1, d$covar), d$mass_flag, family = stats::binomial())
  d$start <- c(rep(fit$coefficients[[1]], s$n_gen), fit$coefficients[-1])
  d
}

# The twenty .C arguments of a benchmark scan (outputs sized exactly n_pos).
bench_entry_args <- function(d, maxit = 4000L, tol = 1e-4) {
  entry_args(d, start = d$start, maxit = maxit, tol = tol, extra = 0L)
}
