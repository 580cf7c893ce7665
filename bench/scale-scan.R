# Scale benchmark: a scan of many individuals x many positions x 3 genotypes, with the
# genotype probabilities simulated and scanned chunk by chunk, so that only the
# per-individual inputs and one chunk of positions are ever in memory.
#
# Run from the package root, after tools/setup.sh, under GNU time for the peak memory:
#
#   /usr/bin/time -v Rscript bench/scale-scan.R [n_ind] [n_pos] [chunk] [maxit]
#
# Defaults: 20000 individuals, 10000 positions, 50 positions a chunk, maxit 100 and
# tol 1e-4. The full size takes hours on one core; a scaled-down run (say 20000 x 500)
# gives the time per position, and the peak memory does not grow with n_pos (compare
# two runs that differ only in n_pos). The script prints the time, the time per
# position, and the peak resident set size of this process (VmHWM, the same number as
# GNU time's "Maximum resident set size").
#
# Simulation: an F2-like cross. Each individual's genotype (0, 1, 2) follows a Markov
# chain along the positions with 1% recombination between neighbours; the observed
# probabilities put 0.9 on the true genotype and 0.05 on each other one. The trait
# depends on the genotype at the first position and on one covariate; 30% of it sits
# at the point mass 0.
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_ind <- if (length(args) >= 1) args[1] else 20000L
n_pos <- if (length(args) >= 2) args[2] else 10000L
chunk <- if (length(args) >= 3) args[3] else 50L
maxit <- if (length(args) >= 4) args[4] else 100L
lib <- file.path(getwd(), ".lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
library(sorvex)

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

set.seed(2024)
n_gen <- 3L
geno <- sample(0:2, n_ind, replace = TRUE, prob = c(0.25, 0.5, 0.25))
sex <- rbinom(n_ind, 1, 0.5)
at_mass <- rbinom(n_ind, 1, plogis(-1 + 0.4 * geno))
pheno <- ifelse(at_mass == 1, 0, rnorm(n_ind, 10 + 0.5 * geno + sex))
covar <- cbind(sex = sex)
start <- rep(0, n_gen + 1L)

# Genotypes of the next n positions, continuing the chain from `geno`.
next_chunk <- function(n) {
  probs <- array(0.05, c(n_ind, n, n_gen))
  for (p in seq_len(n)) {
    flip <- runif(n_ind) < 0.01
    geno[flip] <<- sample(0:2, sum(flip), replace = TRUE)
    probs[cbind(seq_len(n_ind), p, geno + 1L)] <- 0.9
  }
  probs
}

cat(sprintf("scan: %d individuals x %d positions x %d genotypes, chunks of %d, maxit %d\n",
            n_ind, n_pos, n_gen, chunk, maxit))
cat(sprintf("one chunk of probabilities: %.1f MB\n", n_ind * chunk * n_gen * 8 / 2^20))
loglik <- numeric(n_pos)
n_failed <- 0L
scan_time <- 0
t0 <- proc.time()[["elapsed"]]
for (first in seq(1L, n_pos, by = chunk)) {
  idx <- first:min(n_pos, first + chunk - 1L)
  probs <- next_chunk(length(idx))
  t1 <- proc.time()[["elapsed"]]
  res <- sorvex:::scan_native(probs, pheno, at_mass, covar, start, maxit = maxit, tol = 1e-4)
  n_failed <- n_failed + sum(is.na(res$loglik))
  scan_time <- scan_time + proc.time()[["elapsed"]] - t1
  loglik[idx] <- res$loglik
  rm(probs, res)
}
total <- proc.time()[["elapsed"]] - t0
cat(sprintf("elapsed %.1f s (native scan %.1f s, simulation %.1f s)\n",
            total, scan_time, total - scan_time))
cat(sprintf("%.1f ms a position in the scan; the full %d positions would take %.1f h\n",
            1000 * scan_time / n_pos, 10000L, scan_time / n_pos * 10000 / 3600))
cat(sprintf("positions with NA: %d; failed fits: %d; max log10 lik %.2f\n",
            sum(is.na(loglik)), n_failed, max(loglik, na.rm = TRUE)))
cat(sprintf("peak resident memory (VmHWM): %.0f MB\n", peak_rss_mb()))
