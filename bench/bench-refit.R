# Refits: how many positions of realistic scans the native fit leaves NA (or short of
# the maximum), how many the refits raise, and what they cost in a scan and in
# permutations, against the run as a whole. Crosses of 200 F2 individuals drawn from
# example_cross's autosomes, with a locus on chromosome 2 acting on both parts and
# only `n_mass` individuals at the point mass, where separated genotype classes and a
# sex covariate that separates the point mass are common.
#   Rscript bench/bench-refit.R [lib] [n_data] [n_perm] [n_mass]
source("bench/setup.R")
n_data <- if (length(bench_args) > 1) as.integer(bench_args[[2]]) else 10L
n_perm <- if (length(bench_args) > 2) as.integer(bench_args[[3]]) else 20L
n_mass <- if (length(bench_args) > 3) as.integer(bench_args[[4]]) else 5L

few_at_mass <- function(seed, n = 200L) {
  set.seed(seed)
  idx <- sample(length(example_cross$id), n)
  cross <- example_cross
  cross$id <- cross$id[idx]
  cross$pheno <- cross$pheno[idx, ]
  auto <- setdiff(names(cross$geno), "X")
  cross$geno <- lapply(cross$geno[auto], function(g) g[idx, , drop = FALSE])
  cross$map <- cross$map[auto]
  cross$is_x <- cross$is_x[auto]
  cross$sex <- cross$sex[idx]
  cross$cross_direction <- cross$cross_direction[idx]
  q <- cross$geno[["2"]][, 5]
  q[is.na(q)] <- 2L
  at_mass <- seq_len(n) %in% sample(n, n_mass, prob = stats::plogis(0.7 * (q - 2)))
  trait <- ifelse(at_mass, 0, stats::rnorm(n, 10 + 0.5 * (q - 2)))
  list(probs = calc_genoprob(cross, step = 2), trait = stats::setNames(trait, cross$id),
       covar = data.frame(sex = cross$sex, row.names = cross$id))
}

# Times every call of the safeguarded fit (refit_native(), the refits) while `expr`
# runs, serially.
timed_refits <- function(expr) {
  ns <- asNamespace("sorvex")
  real <- get("refit_native", ns)
  spent <- 0
  swap <- function(f) {
    unlockBinding("refit_native", ns)
    assign("refit_native", f, envir = ns)
    lockBinding("refit_native", ns)
  }
  swap(function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(spent <<- spent + proc.time()[["elapsed"]] - t0)
    real(...)
  })
  on.exit(swap(real))
  total <- system.time(value <- expr)[["elapsed"]]
  list(value = value, total = total, refit = spent)
}

native_na <- function(d) {
  prep <- suppressMessages(sorvex:::scan_setup(
    sorvex:::scan_arguments(d$probs, d$trait, d$covar)))$segments[[1L]]
  sum(vapply(prep$chrs, function(x) {
    x <- if (is.null(prep$keep)) x else x[prep$keep, , , drop = FALSE]
    out <- sorvex:::scan_native(x, prep$pheno, prep$flag, prep$covar, prep$start, 4000L,
                                1e-4)
    sum(is.na(out$loglik))
  }, 1))
}

rows <- lapply(seq_len(n_data), function(s) {
  d <- few_at_mass(s)
  scan <- timed_refits(suppressWarnings(pmscan(d$probs, d$trait, d$covar, parts = TRUE)))
  perm <- timed_refits(suppressWarnings(
    pmscan_perm(d$probs, d$trait, d$covar, parts = TRUE, n_perm = n_perm, seed = s)))
  n_pos <- nrow(scan$value)
  data.frame(data = s, positions = n_pos, native_na = native_na(d),
             refit = paste(attr(scan$value, "n_refit"), collapse = "/"),
             still_na = paste(attr(scan$value, "n_failed"), collapse = "/"),
             scan_s = round(scan$total, 2), scan_refit_s = round(scan$refit, 2),
             perm_refit_share = round(sum(perm$value$A$n_refit) /
                                        (3 * n_perm * n_pos), 4),
             perm_s = round(perm$total, 1), perm_refit_s = round(perm$refit, 1),
             perm_still_na = sum(perm$value$A$n_failed))
})
cat(sprintf("%d data sets, %d individuals at the point mass, %d permutations each; load %s\n",
            n_data, n_mass, n_perm, paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat("refit and still_na: lod/lod_bin/lod_cont; perm_refit_share: refit position scans",
    "of all (3 kinds x n_perm x positions)\n")
print(do.call(rbind, rows), row.names = FALSE)
