# Native scan against the mandated-call loop and a vectorised pure-R EM, at the sizes of
# bench_sizes. From the repository root: Rscript bench/bench-em.R [library]
#
# Columns: native = best of 3 bare .C scans, each followed by one run of floor; floor =
# the loop of only the transcendental calls the native operations must make, at the same
# per-position iteration counts (bench/floor.R, bench/iterations.R); r_em = bench/r-em.R.
# Their ratios; mean EM iterations per position; the share of positions not converged at
# the default maxit; and how far the R EM's log10 likelihoods are from the native ones
# where both converge.
source("bench/setup.R")
source("bench/data.R")
options(width = 150)
source("bench/r-em.R")

have_floor <- file.exists("bench/floor.R")
have_iters <- file.exists("bench/iterations.R")
if (have_floor) source("bench/floor.R")
if (have_iters) source("bench/iterations.R")

# Best of `reps` runs, or of one when the first is long (the R EM at the largest size).
best_timed <- function(reps, fun) {
  first <- system.time(value <- fun())[["elapsed"]]
  times <- c(first, if (first < 5) vapply(seq_len(reps - 1L), function(i) {
    system.time(fun())[["elapsed"]]
  }, 1))
  list(seconds = min(times), value = value)
}

native_outputs <- function(args) {
  res <- setNames(suppressWarnings(call_entry(args)), names(args))
  res$loglik
}

em_row <- function(s) {
  d <- bench_data(s)
  args <- bench_entry_args(d)
  rem <- best_timed(2L, function() r_em(d, args$maxit, args$tol))
  counts <- if (have_iters) iteration_counts(args)
            else list(iters = rem$value$iters,
                      not_converged_share = mean(rem$value$iters >= args$maxit))
  # native and floor in turn, so that a spell of load on the machine falls on both
  native <- list(seconds = Inf, value = native_outputs(args))
  floor <- if (have_floor) Inf else NA_real_
  for (r in 1:3) {
    native$seconds <- min(native$seconds, system.time(native_outputs(args))[["elapsed"]])
    if (have_floor) floor <- min(floor, floor_seconds(args, counts$iters, reps = 1))
  }
  not_conv <- counts[[grep("^not_converged_share", names(counts))[1L]]]
  both <- !is.na(native$value) & !is.na(rem$value$loglik)
  data.frame(size = bench_label(s), n_covar = s$n_covar, mass_rate = s$mass_rate,
             at_mass = round(mean(d$mass_flag), 3), seed = s$seed,
             native_s = native$seconds, floor_s = floor, r_em_s = rem$seconds,
             native_floor = native$seconds / floor,
             r_em_native = rem$seconds / native$seconds,
             iters = mean(counts$iters), not_conv = not_conv,
             iters_differ = sum(counts$iters != rem$value$iters),
             max_diff = if (any(both)) max(abs(native$value[both] - rem$value$loglik[both]))
                        else NA_real_)
}

cat(sprintf("== Native scan vs mandated-call loop vs R EM (library %s, load %s) ==\n",
            bench_lib, paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat("maxit 4000, tol 1e-4; mass_rate is the simulated point-mass rate, at_mass the share",
    "of the data set at the point mass\n")
if (!have_floor) cat("bench/floor.R is missing: no floor column\n")
if (!have_iters) cat("bench/iterations.R is missing: iteration counts from the R EM\n")
rows <- lapply(seq_len(nrow(bench_sizes)), function(r) em_row(bench_sizes[r, ]))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
cat("native_floor = native / floor; r_em_native = R EM / native; iters = mean EM",
    "iterations a position; not_conv = share not converged at maxit; iters_differ =",
    "positions where the R EM ran another number of iterations; max_diff = largest",
    "|native - R EM| log10 likelihood where both converged\n\n")
