# Calibration of the X scan under the null: simulated intercrosses (or backcrosses)
# with a strong sex effect in both parts and no locus, each scanned on X and given its
# own X threshold at the within-X 5% level from permutations within sex and direction.
# The share of crosses whose X maximum exceeds it should be 0.05 within the binomial
# band. Beside it, X read as an autosome (classes pooled, no sex, permutations over
# all individuals), which sex alone makes "significant". Not run by the tests.
# From the repository root, after tools/setup.sh:
#   Rscript bench/bench-x-null.R [library] [n_cross] [n_perm_x] [cores] [type]
source("bench/setup.R")
source("bench/x-sim.R")
n_cross <- as.integer(x_bench_arg(2L, 400L))
n_perm_x <- as.integer(x_bench_arg(3L, 200L))
cores <- x_bench_cores(4L)
type <- x_bench_arg(5L, "f2")
alpha <- 0.05

# One cross: per model its X maximum and its 5% threshold from its own permutations.
one_cross <- function(i) {
  d <- sim_x_cross(n = 300, type = type, sex_bin = 1.5, sex_cont = 1)
  row <- c(at_mass = mean(d$pheno == 0))
  for (model in c("additive", "full")) {
    scan <- pmscan(d$probs, d$pheno, x_model = model)
    perm <- pmscan_perm(d$probs, d$pheno, x_model = model, n_perm = 1, n_perm_x = n_perm_x,
                        seed = i)
    xm <- perm$X$maxima
    for (col in colnames(xm)) {
      key <- paste(model, col)
      row[paste(key, c("max", "thr"))] <- c(max(scan[[col]], na.rm = TRUE),
                                            perm_threshold(xm[, col], alpha))
    }
  }
  naive <- x_as_autosome(d)
  map <- list(X = x_grid)
  scan <- pmscan(naive, d$pheno, map = map)
  perm <- pmscan_perm(naive, d$pheno, map = map, n_perm = n_perm_x, seed = i)
  row[c("naive lod max", "naive lod thr")] <- c(max(scan$lod, na.rm = TRUE),
                                                perm_threshold(perm$A$maxima[, "lod"], alpha))
  row
}

cat(sprintf(paste0("bench-x-null: %d %s crosses of 300 (X of 80 cM, markers every 10 cM, ",
                   "5%% missing, probabilities every 2 cM), sex effect 1.5 on the logit and ",
                   "1 sd on the mean, no locus; %d X permutations per cross and model; ",
                   "%d cores\n"), n_cross, type, n_perm_x, cores))
cat("start:", uptime_text(), "\n")
started <- proc.time()[["elapsed"]]
res <- over_crosses(n_cross, cores, 20261224L, one_cross)
elapsed <- proc.time()[["elapsed"]] - started

band <- 1.96 * sqrt(alpha * (1 - alpha) / n_cross)
keys <- sub(" max$", "", grep(" max$", colnames(res), value = TRUE))
what <- c(`additive lod` = "X model, additive (default): lod",
          `full lod` = "X model, full: lod",
          `full lod_int` = "X model, full: lod_int",
          `naive lod` = "X as an autosome: lod")
tab <- data.frame(
  scan = what[keys],
  mean_max = sprintf("%.2f", colMeans(res[, paste(keys, "max"), drop = FALSE])),
  mean_threshold = sprintf("%.2f", colMeans(res[, paste(keys, "thr"), drop = FALSE])),
  exceed = vapply(keys, function(k) {
    share_text(res[, paste(k, "max")] > res[, paste(k, "thr")])
  }, ""),
  stringsAsFactors = FALSE)
options(width = 200)
print(tab, row.names = FALSE)
cat(sprintf(paste0("share at the point mass: %.2f on average; ",
                   "binomial 95%% band for %d crosses: %.3f to %.3f\n"),
            mean(res[, "at_mass"]), n_cross, max(0, alpha - band), alpha + band))
cat(sprintf("run time %.0f s; end: %s\n", elapsed, uptime_text()))
