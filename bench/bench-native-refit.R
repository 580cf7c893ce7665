# Cost of one native refit of a single position (R_pmscan_refit, the joint fit) against
# one native position fit (R_pmscan_covar on that position, maxit 4000, tol 1e-4) and
# against fit_mixture(), on the positions a scan refits: those the native fit leaves NA
# or stops low on (a LOD below -tol). Crosses of 200 F2 individuals drawn from
# example_cross as in bench-refit.R, `n_mass` of them at the point mass and a sex
# covariate, where covariate separation and separated classes are common; and the same
# with 40 at the point mass, where refits are of positions that stop on a fall.
#   Rscript bench/bench-native-refit.R [lib] [n_data] [reps]
# Prints per data set the medians over its refit positions of the time per fit and of
# the ratios native refit / native position fit (target: at most 5) and fit_mixture() /
# native refit. At each position the three fits run in 3 interleaved rounds
# (bench/common.R), each round a batch of calls of each (at least `reps`, as many as
# take 50 ms or more: the clock counts milliseconds), the order turning between
# rounds; a position's time is the median over rounds, its ratio the median of the
# ratios within a round. The load is printed at the start and the end.
source("bench/setup.R")
source("bench/common.R")
n_data <- if (length(bench_args) > 1) as.integer(bench_args[[2]]) else 6L
reps <- if (length(bench_args) > 2) as.integer(bench_args[[3]]) else 20L

few_at_mass <- function(seed, n_mass, n = 200L) {
  set.seed(seed)
  idx <- sample(length(example_cross$id), n)
  cross <- example_cross
  cross$id <- cross$id[idx]
  cross$pheno <- cross$pheno[idx, ]
  cross$sex <- cross$sex[idx]
  cross$cross_direction <- cross$cross_direction[idx]
  cross$geno <- lapply(cross$geno, function(g) g[idx, , drop = FALSE])
  # the autosomes only: X is scanned with a model of its own
  auto <- !cross$is_x
  cross$geno <- cross$geno[auto]
  cross$map <- cross$map[auto]
  cross$is_x <- cross$is_x[auto]
  q <- cross$geno[["2"]][, 5]
  q[is.na(q)] <- 2L
  at_mass <- seq_len(n) %in% sample(n, n_mass, prob = stats::plogis(0.7 * (q - 2)))
  trait <- ifelse(at_mass, 0, stats::rnorm(n, 10 + 0.5 * (q - 2)))
  list(probs = calc_genoprob(cross, step = 2), trait = stats::setNames(trait, cross$id),
       covar = data.frame(sex = cross$pheno$sex, row.names = cross$id))
}

# Calls of f() in a batch of 50 ms or more (at least `reps`).
batch_size <- function(f) {
  n <- reps
  while (system.time(for (r in seq_len(n)) f())[["elapsed"]] < 0.05) n <- 2L * n
  n
}

# Seconds per call of each of the named functions `fs`, in 3 interleaved rounds of one
# batch of each.
per_call_rounds <- function(fs) {
  programs <- lapply(names(fs), function(nm) {
    f <- fs[[nm]]
    n <- batch_size(f)
    function() {
      t <- system.time(for (r in seq_len(n)) f())[["elapsed"]]
      bench_seconds(stats::setNames(t / n, nm))
    }
  })
  interleaved_rounds(stats::setNames(programs, names(fs)), 3L, quiet = TRUE)
}

# The .C arguments of R_pmscan_covar for position j of array x alone.
covar_args <- function(x, prep, j) {
  a <- sorvex:::native_data_args(x[, j, , drop = FALSE], prep$pheno, prep$flag, prep$covar,
                                 prep$start)
  c(list("R_pmscan_covar"), unname(a),
    list(double(1), double(1), double(1), double(1), double(1), 4000L, 1e-4, 0L,
         NAOK = TRUE, PACKAGE = "sorvex"))
}

# The .C arguments of R_pmscan_refit for position j of array x alone, the joint fit.
refit_args <- function(x, prep, j) {
  a <- sorvex:::native_data_args(x[, j, , drop = FALSE], prep$pheno, prep$flag,
                                 prep$covar, numeric(0))
  n_gen <- dim(x)[3]
  n_all <- 2L * (n_gen + ncol(prep$covar)) + 1L
  start <- c(prep$default_start, rep(NA_real_, n_all - length(prep$default_start)))
  c(list("R_pmscan_refit"), unname(a[1:11]),
    list(1L, 0L, 0L, start, double(1), double(n_all), integer(n_gen),
         integer(1), integer(1), integer(1), 10000L, 1e-10, NAOK = TRUE,
         PACKAGE = "sorvex"))
}

data_row <- function(seed, n_mass) {
  d <- few_at_mass(seed, n_mass)
  prep <- suppressMessages(sorvex:::scan_setup(
    sorvex:::scan_arguments(d$probs, d$trait, d$covar)))$segments[[1L]]
  times <- list()
  for (x in prep$chrs) {
    if (!is.null(prep$keep)) x <- x[prep$keep, , , drop = FALSE]
    out <- suppressWarnings(sorvex:::scan_native(x, prep$pheno, prep$flag, prep$covar,
                                                 prep$start, 4000L, 1e-4))
    low <- out$loglik - prep$null[["joint"]] < -pmscan_control()$tol
    for (j in which(is.na(out$loglik) | low)) {
      ca <- covar_args(x, prep, j)
      ra <- refit_args(x, prep, j)
      nat <- do.call(.C, ra)
      prob <- matrix(x[, j, ], dim(x)[1])
      timed <- per_call_rounds(list(
        scan = function() suppressWarnings(do.call(.C, ca)),
        refit = function() do.call(.C, ra),
        r = function() {
          sorvex:::fit_mixture(prob, prep$flag, prep$pheno, prep$covar,
                               start = list(bin = prep$default_start))
        }))
      times[[length(times) + 1L]] <- c(
        scan = median_seconds(timed, "scan"), refit = median_seconds(timed, "refit"),
        r = median_seconds(timed, "r"),
        refit_over_scan = median_ratio(timed, "refit", "scan"),
        r_over_refit = median_ratio(timed, "r", "refit"),
        iterations = nat[[20]], covar_sep = nat[[21]],
        stopped_low = !is.na(out$loglik[j]))
    }
  }
  if (!length(times)) return(NULL)
  t <- do.call(rbind, times)
  data.frame(data = seed, n_mass = n_mass, refits = nrow(t),
             covar_sep = sum(t[, "covar_sep"]), stopped_low = sum(t[, "stopped_low"]),
             scan_ms = 1000 * stats::median(t[, "scan"]),
             refit_ms = 1000 * stats::median(t[, "refit"]),
             r_ms = 1000 * stats::median(t[, "r"]),
             refit_over_scan = stats::median(t[, "refit_over_scan"]),
             r_over_refit = stats::median(t[, "r_over_refit"]),
             refit_iters = stats::median(t[, "iterations"]))
}

cat("load at start:", system("uptime", intern = TRUE), "\n")
rows <- c(lapply(seq_len(n_data), data_row, n_mass = 3L),
          lapply(seq_len(n_data), data_row, n_mass = 5L),
          lapply(seq_len(n_data), data_row, n_mass = 12L))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
cat("load at end:", system("uptime", intern = TRUE), "\n")
