# Coverage of the Wald intervals of fit_locus(): on simulated F2 crosses with a known
# locus acting on both parts of the trait, the share of 95% intervals of each part's
# additive effect that contain the truth, fitted at the true position. Not run by the
# tests. From the repository root, after tools/setup.sh:
#   Rscript bench/coverage.R [library] [n_sets]
source("bench/setup.R")
n_sets <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 1000L

# One chromosome with typed markers every 10 cM over 40 cM and the locus at 15 cM,
# midway between two markers, so that its genotype is known only through them.
markers <- c(0, 10, 20, 30, 40)
locus_at <- 15
n_ind <- 200
# The truth, at the covariate means: logit of being at the point mass and mean of the
# others, per genotype AA, AB, BB; both additive (dominance 0). About 40% of the
# individuals are at the point mass.
truth_bin <- c(-0.9, -0.4, 0.1)
truth_cont <- c(10, 10.35, 10.7)
truth_additive <- c(bin = (truth_bin[3] - truth_bin[1]) / 2,
                    cont = (truth_cont[3] - truth_cont[1]) / 2)
sex_effect <- c(bin = 0.4, cont = 0.5)

haldane <- function(d) 0.5 * (1 - exp(-2 * d / 100))

# F2 transition matrix between genotypes 1..3 at recombination fraction r.
f2_step <- function(r) {
  s <- 1 - r
  matrix(c(s^2, r * s, r^2, 2 * r * s, s^2 + r^2, 2 * r * s, r^2, r * s, s^2), 3L)
}

# One data set: genotypes along the chromosome, 0/1 probabilities at the markers and
# those of the flanking markers at the locus, sex, and the trait.
sim_set <- function(seed) {
  set.seed(seed)
  map <- sort(c(markers, locus_at))
  geno <- matrix(0L, n_ind, length(map))
  geno[, 1] <- sample.int(3L, n_ind, replace = TRUE, prob = c(0.25, 0.5, 0.25))
  for (p in 2:length(map)) {
    tm <- f2_step(haldane(map[p] - map[p - 1]))
    geno[, p] <- vapply(geno[, p - 1], function(g) sample.int(3L, 1L, prob = tm[g, ]), 1L)
  }
  at <- match(locus_at, map)
  prob <- array(0, c(n_ind, length(map), 3L),
                dimnames = list(sprintf("i%03d", seq_len(n_ind)),
                                paste0("p", map), c("AA", "AB", "BB")))
  for (k in 1:3) prob[, , k] <- geno == k
  left <- f2_step(haldane(map[at] - map[at - 1]))[geno[, at - 1], , drop = FALSE]
  right <- t(f2_step(haldane(map[at + 1] - map[at]))[, geno[, at + 1], drop = FALSE])
  w <- left * right
  prob[, at, ] <- w / rowSums(w)
  attr(prob, "map") <- setNames(map, dimnames(prob)[[2]])
  sex <- rbinom(n_ind, 1L, 0.5)
  q <- geno[, at]
  male <- sex - mean(sex)
  at_mass <- runif(n_ind) < plogis(truth_bin[q] + sex_effect[["bin"]] * male)
  trait <- ifelse(at_mass, 0, rnorm(n_ind, truth_cont[q] + sex_effect[["cont"]] * male))
  names(trait) <- dimnames(prob)[[1]]
  list(prob = prob, trait = trait, covar = data.frame(sex = sex, row.names = names(trait)))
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
