# Coverage of the Wald intervals of fit_locus(): on simulated F2 crosses with a known
# locus acting on both parts of the trait, the share of 95% intervals of each part's
# additive effect that contain the truth, fitted at the true position. Not run by the
# tests. From the repository root, after tools/setup.sh:
#   Rscript bench/coverage.R [library] [n_sets]
source("bench/setup.R")
n_sets <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 1000L

source("bench/sim-coverage.R")
n_ind <- 200
truth_additive <- c(bin = (truth_bin[3] - truth_bin[1]) / 2,
                    cont = (truth_cont[3] - truth_cont[1]) / 2)

# One data set of n_ind individuals from its own seed.
sim_set <- function(seed) {
  set.seed(seed)
  sim_f2_set(n_ind)
}

# Per data set: each part's additive estimate and SE, the share at the point mass.
one_set <- function(seed) {
  d <- sim_set(seed)
  time <- system.time(fit <- fit_locus(d$prob, d$trait, d$covar, chr = 1,
                                       pos = locus_at))[["elapsed"]]
  ct <- fit$contrasts[fit$contrasts$effect == "additive", ]
  c(est_bin = ct$estimate[ct$part == "bin"], se_bin = ct$se[ct$part == "bin"],
    est_cont = ct$estimate[ct$part == "cont"], se_cont = ct$se[ct$part == "cont"],
    mass = fit$n_mass / fit$n, refit = any(fit$limit != 0L | fit$no_mean), time = time)
}

cat(sprintf("load at start: %s\n", trimws(system("uptime", intern = TRUE))))
elapsed <- system.time(res <- t(vapply(seq_len(n_sets), one_set, numeric(7))))[["elapsed"]]
z <- qnorm(0.975)
covered <- function(part) {
  est <- res[, paste0("est_", part)]
  se <- res[, paste0("se_", part)]
  ok <- is.finite(est) & is.finite(se)
  c(sets = sum(ok), coverage = mean(abs(est[ok] - truth_additive[[part]]) <= z * se[ok]),
    mean_est = mean(est[ok]), sd_est = sd(est[ok]), mean_se = mean(se[ok]))
}
tab <- rbind(bin = covered("bin"), cont = covered("cont"))
cat(sprintf("%d F2 sets of %d individuals, locus at %g cM between markers %s cM\n",
            n_sets, n_ind, locus_at, paste(markers, collapse = ", ")))
cat(sprintf("share at the point mass: mean %.3f, range %.3f .. %.3f; sets with a class at a limit: %d\n",
            mean(res[, "mass"]), min(res[, "mass"]), max(res[, "mass"]), sum(res[, "refit"])))
print(cbind(truth = truth_additive, round(tab, 4)))
cat(sprintf("Monte Carlo SE of a 95%% coverage over %d sets: %.4f\n", n_sets,
            sqrt(0.95 * 0.05 / n_sets)))
cat(sprintf("time: %.1f s in all, of which fit_locus() %.1f s (%.1f ms a call)\n", elapsed,
            sum(res[, "time"]), 1000 * mean(res[, "time"])))
cat(sprintf("load at end: %s\n", trimws(system("uptime", intern = TRUE))))
