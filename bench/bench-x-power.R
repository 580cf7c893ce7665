# Power on X for a locus acting in males only, and for one acting alike in both sexes:
# simulated intercrosses of 300 (as in bench-x-null.R, with the sex effect), a locus at
# 36 cM where the maternal B allele (BY against AY in males; the second class against
# the first in females when they share it) shifts the logit of being at the point mass
# and the mean off it. Each cross is scanned on X with the additive X model, the full X
# model, and the males alone (their two classes, no covariate); a scan finds the locus
# when its X maximum exceeds the genome-wide 5% X threshold, the 1 - alpha_X quantile of
# X permutation maxima with alpha_X = 1 - 0.95^(L_X / L) for a genome of 1400 cM of
# which X is 80. To afford enough permutations, each group of `group` crosses shares
# the thresholds of its first cross (permutations of that cross's own data, within sex
# and direction on X, within the males for the males-only scan). Not run by the tests.
# From the repository root, after tools/setup.sh:
#   Rscript bench/bench-x-power.R [library] [n_cross] [n_perm_x] [cores] [group]
source("bench/setup.R")
source("bench/x-sim.R")
n_cross <- as.integer(x_bench_arg(2L, 200L))
n_perm_x <- as.integer(x_bench_arg(3L, 2000L))
cores <- x_bench_cores(4L)
group <- as.integer(x_bench_arg(5L, 5L))
genome <- c(L = 1400, L_X = 80)
alpha_x <- 1 - 0.95^(genome[["L_X"]] / genome[["L"]])
effect <- c(bin = 1.5, cont = 0.9)
settings <- c(`male only` = 0, `both sexes` = 1)  # the females' share of the effect
map <- list(X = x_grid)

sim_cross <- function(female_share) {
  sim_x_cross(n = 300, sex_bin = 1.5, sex_cont = 1, locus = 36, locus_bin = effect[["bin"]],
              locus_cont = effect[["cont"]], female_share = female_share)
}

males_trait <- function(d, males) d$pheno[dimnames(males$X)[[1L]]]

# The X thresholds of the three scans from permutations of cross `d`.
thresholds <- function(d, seed) {
  thr <- c(additive = NA, full = NA, males = NA)
  for (model in c("additive", "full")) {
    perm <- pmscan_perm(d$probs, d$pheno, x_model = model, n_perm = 1, n_perm_x = n_perm_x,
                        seed = seed)
    thr[[model]] <- perm_threshold(perm$X$maxima[, "lod"], alpha_x)
  }
  males <- x_males_only(d)
  perm <- pmscan_perm(males, males_trait(d, males), map = map, n_perm = n_perm_x, seed = seed)
  thr[["males"]] <- perm_threshold(perm$A$maxima[, "lod"], alpha_x)
  thr
}

# Per cross: the X maximum of each scan against its threshold, and the interaction LOD
# of the full model at its peak.
scan_cross <- function(d, thr) {
  add <- pmscan(d$probs, d$pheno)
  full <- pmscan(d$probs, d$pheno, x_model = "full")
  males <- x_males_only(d)
  alone <- pmscan(males, males_trait(d, males), map = map)
  peak <- which.max(full$lod)
  c(additive = max(add$lod, na.rm = TRUE), full = max(full$lod, na.rm = TRUE),
    males = max(alone$lod, na.rm = TRUE), thr_additive = thr[["additive"]],
    thr_full = thr[["full"]], thr_males = thr[["males"]], lod_int_peak = full$lod_int[peak])
}

# One group of crosses of a setting, all with the thresholds of the first.
one_group <- function(g, female_share) {
  crosses <- lapply(seq_len(group), function(k) sim_cross(female_share))
  thr <- thresholds(crosses[[1L]], g)
  do.call(rbind, lapply(crosses, scan_cross, thr = thr))
}

cat(sprintf(paste0("bench-x-power: %d F2 crosses of 300 per setting (X of 80 cM, markers ",
                   "every 10 cM, 5%% missing, probabilities every 2 cM), sex effect 1.5 / 1 sd, ",
                   "locus at 36 cM shifting the logit by %.2f and the mean by %.2f sd; ",
                   "alpha_X = %.5f (genome %g cM, X %g cM), %d X permutations per group of ",
                   "%d crosses; %d cores\n"),
            n_cross, effect[["bin"]], effect[["cont"]], alpha_x, genome[["L"]], genome[["L_X"]],
            n_perm_x, group, cores))
cat("start:", uptime_text(), "\n")
started <- proc.time()[["elapsed"]]
n_group <- ceiling(n_cross / group)
rows <- list()
for (s in seq_along(settings)) {
  res <- over_crosses(n_group, cores, 20261225L + 1000L * s,
                      function(g) one_group(g, settings[[s]]))[seq_len(n_cross), , drop = FALSE]
  for (model in c("additive", "full", "males")) {
    hit <- res[, model] > res[, paste0("thr_", model)]
    rows[[length(rows) + 1L]] <- data.frame(
      locus = names(settings)[s],
      scan = c(additive = "X additive (default)", full = "X full",
               males = "males alone")[[model]],
      mean_max_lod = sprintf("%.2f", mean(res[, model])),
      mean_threshold = sprintf("%.2f", mean(res[, paste0("thr_", model)])),
      power = share_text(hit),
      mean_lod_int_at_peak = if (model == "full") sprintf("%.2f", mean(res[, "lod_int_peak"]))
                             else "",
      stringsAsFactors = FALSE)
  }
}
elapsed <- proc.time()[["elapsed"]] - started
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("run time %.0f s; end: %s\n", elapsed, uptime_text()))
