# Times pmscan() and pmscan_perm() on the example cross and on a large simulated F2
# (1000 individuals x 2000 positions x 3 genotypes), with 1 and 2 forked workers.
# Each run's 1- and 2-worker calls take turns in `rounds` interleaved rounds (default 3;
# bench/common.R, the order turning between rounds): seconds are medians over rounds,
# speedup the median of 1 worker / 2 workers within a round, with the load at the
# rounds' starts and ends. Not run by the tests. From the repository root, after
# tools/setup.sh:
#   Rscript bench/bench-pmscan.R [library] [rounds]
source("bench/setup.R")
source("bench/common.R")
n_rounds <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 3L

probs <- calc_genoprob(example_cross, step = 1)
trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
n_pos_example <- sum(vapply(probs, function(a) dim(a)[2], 1L))

# A large F2: genotypes along 5 chromosomes of 400 positions 0.25 cM apart (Haldane),
# probabilities that put 0.9 on the true genotype and spread the rest, a locus acting
# on both parts of the trait, and a sex covariate.
sim_large <- function(n_ind = 1000, n_chr = 5, n_pos = 400, seed = 1) {
  set.seed(seed)
  r <- 0.5 * (1 - exp(-2 * 0.25 / 100))
  chrs <- list()
  for (c in seq_len(n_chr)) {
    a1 <- matrix(0L, n_ind, n_pos)
    a2 <- matrix(0L, n_ind, n_pos)
    a1[, 1] <- rbinom(n_ind, 1, 0.5)
    a2[, 1] <- rbinom(n_ind, 1, 0.5)
    for (p in 2:n_pos) {
      a1[, p] <- ifelse(runif(n_ind) < r, 1L - a1[, p - 1], a1[, p - 1])
      a2[, p] <- ifelse(runif(n_ind) < r, 1L - a2[, p - 1], a2[, p - 1])
    }
    g <- a1 + a2
    prob <- array(0.05, c(n_ind, n_pos, 3))
    for (k in 0:2) prob[, , k + 1][g == k] <- 0.9
    chrs[[as.character(c)]] <- prob
    if (c == 1) q <- g[, n_pos / 2]
  }
  sex <- rbinom(n_ind, 1, 0.5)
  at_mass <- runif(n_ind) < plogis(-0.2 - 0.6 * q + 0.3 * sex)
  list(genoprob = chrs, pheno = ifelse(at_mass, 0, rnorm(n_ind, 10 + 0.8 * q + 0.5 * sex)),
       covar = cbind(sex = sex))
}
large <- sim_large()

# One row per worker count of `run`, from interleaved rounds of `call(cores)`.
workers_rows <- function(run, n_ind, n_pos, call) {
  x <- interleaved_rounds(list(one = function() call(1L), two = function() call(2L)),
                          n_rounds, quiet = TRUE)
  data.frame(run = run, n_ind = n_ind, n_pos = n_pos, cores = 1:2,
             seconds = c(median_seconds(x, "one"), median_seconds(x, "two")),
             speedup = c(1, median_ratio(x, "one", "two")),
             load = sprintf("%.1f-%.1f", min(x$load), max(x$load)))
}
rows <- list(
  workers_rows("pmscan, example cross", 300, n_pos_example, function(k) {
    pmscan(probs, trait, covar, cores = k)
  }),
  workers_rows("pmscan, simulated F2", 1000, 2000, function(k) {
    pmscan(large$genoprob, large$pheno, large$covar, cores = k)
  }),
  workers_rows("100 permutations, example cross", 300, n_pos_example, function(k) {
    pmscan_perm(probs, trait, covar, n_perm = 100, seed = 1, cores = k)
  })
)
print(do.call(rbind, rows), row.names = FALSE)
