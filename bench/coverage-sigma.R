# Coverage of the intervals of the residual sd from fit_locus(): on simulated F2 crosses
# with a known locus acting on both parts of the trait, fitted at the true position,
# the share of 95% intervals that hold the true sd, for the Wald interval (what
# confint() gives by default), the Wald interval on log sd, and the profile-likelihood
# interval (confint(method = "profile")). Not run by the tests. From the repository
# root, after tools/setup.sh:
#   Rscript bench/coverage-sigma.R [library] [n_sets] [cores] [sizes]
# (sizes a comma-separated list of crosses' sizes; default 150,200,400).
source("bench/setup.R")
n_sets <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 5000L
cores <- if (length(bench_args) >= 3L) as.integer(bench_args[[3]]) else 4L
cores <- min(cores, 4L, parallel::detectCores())  # the machine may be shared
sizes <- if (length(bench_args) >= 4L) {
  as.integer(strsplit(bench_args[[4]], ",")[[1]])
} else c(150L, 200L, 400L)

# The design of coverage.R.
source("bench/sim-coverage.R")
sim_set <- sim_f2_set

# Per data set: the sd's estimate, its Wald standard error and the three intervals.
one_set <- function(n) {
  d <- sim_set(n)
  fit <- fit_locus(d$prob, d$trait, d$covar, chr = 1, pos = locus_at)
  s <- fit$coefficients[["sigma"]]
  se <- sqrt(fit$vcov[["sigma", "sigma"]])
  z <- stats::qnorm(0.975)
  t0 <- proc.time()[["elapsed"]]
  prof <- confint(fit, method = "profile")
  t1 <- proc.time()[["elapsed"]]
  adj <- confint(fit, method = "adjusted")
  c(sigma = s, n_cont = fit$n_cont, wald_lo = s - z * se, wald_hi = s + z * se,
    log_lo = s * exp(-z * se / s), log_hi = s * exp(z * se / s), prof_lo = prof[1],
    prof_hi = prof[2], adj_lo = adj[1], adj_hi = adj[2], prof_time = t1 - t0,
    adj_time = proc.time()[["elapsed"]] - t1)
}

cat(sprintf("coverage-sigma: %d sets per size, %d cores; %s\n", n_sets, cores,
            trimws(system("uptime", intern = TRUE))))
started <- proc.time()[["elapsed"]]
RNGkind("L'Ecuyer-CMRG")
rows <- list()
for (n in sizes) {
  set.seed(20261226 + n)
  res <- parallel::mclapply(seq_len(n_sets), function(i) one_set(n), mc.cores = cores,
                            mc.set.seed = TRUE)
  failed <- vapply(res, inherits, TRUE, "try-error")
  if (any(failed)) stop("a data set failed: ", res[failed][[1]], call. = FALSE)
  res <- do.call(rbind, res)
  for (kind in c("wald", "log", "prof", "adj")) {
    lo <- res[, paste0(kind, "_lo")]
    hi <- res[, paste0(kind, "_hi")]
    ok <- is.finite(lo) & is.finite(hi)
    cov <- lo[ok] <= truth_sigma & truth_sigma <= hi[ok]
    p <- mean(cov)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, mean_n_cont = round(mean(res[, "n_cont"]), 1),
      mean_sigma_hat = round(mean(res[, "sigma"]), 4),
      interval = c(wald = "Wald", log = "Wald on log sd", prof = "profile",
                   adj = "adjusted profile")[[kind]],
      sets = sum(ok), coverage = sprintf("%.3f +- %.3f", p, sqrt(p * (1 - p) / sum(ok))),
      below = round(mean(hi[ok] < truth_sigma), 3),
      above = round(mean(lo[ok] > truth_sigma), 3),
      mean_width = round(mean(hi[ok] - lo[ok]), 4),
      median_ms = switch(kind, prof = round(1000 * stats::median(res[, "prof_time"]), 1),
                         adj = round(1000 * stats::median(res[, "adj_time"]), 1), NA_real_),
      stringsAsFactors = FALSE)
  }
}
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE)
cat("below/above: the share of intervals wholly below/above the true sd (1).\n")
cat(sprintf("run time %.0f s; %s\n", proc.time()[["elapsed"]] - started,
            trimws(system("uptime", intern = TRUE))))
