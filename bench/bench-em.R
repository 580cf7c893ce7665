# Native scan against the mandated-call loop and a vectorised pure-R EM, at the sizes of
# bench_sizes. From the repository root: Rscript bench/bench-em.R [library] [rounds]
#
# Columns: native = the bare .C scan; floor = the loop of only the transcendental calls
# the native operations must make, at the same per-position iteration counts
# (bench/floor.R, bench/iterations.R); r_em = bench/r-em.R. The three run once per
# round in interleaved rounds (default 3; bench/common.R), the order turning between
# rounds: each time is the median over rounds, each ratio the median of the ratios
# within a round, and the 1-minute load is given at the rounds' starts and ends. Also
# the mean EM iterations per position; the share of positions not converged at the
# default maxit; and how far the R EM's log10 likelihoods are from the native ones
# where both converge.
source("bench/setup.R")
source("bench/data.R")
source("bench/common.R")
options(width = 150)
source("bench/r-em.R")
n_rounds <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 3L

have_floor <- file.exists("bench/floor.R")
have_iters <- file.exists("bench/iterations.R")
if (have_floor) source("bench/floor.R")
if (have_iters) source("bench/iterations.R")

native_outputs <- function(args) {
  res <- setNames(suppressWarnings(call_entry(args)), names(args))
  res$loglik
}

em_row <- function(s) {
  d <- bench_data(s)
  args <- bench_entry_args(d)
  # the R EM is slow at the large size: its values are kept from its timed runs
  rem <- NULL
  native <- native_outputs(args)
  counts <- if (have_iters) iteration_counts(args)
  programs <- list(native = function() native_outputs(args),
                   r_em = function() rem <<- r_em(d, args$maxit, args$tol))
  if (is.null(counts)) {
    rem <- r_em(d, args$maxit, args$tol)  # the floor needs its iteration counts first
    counts <- list(iters = rem$iters, not_converged_share = mean(rem$iters >= args$maxit))
  }
  if (have_floor) {
    programs$floor <- function() {
      bench_seconds(floor = floor_seconds(args, counts$iters, reps = 1))
    }
  }
  x <- interleaved_rounds(programs, n_rounds, quiet = TRUE)
  floor <- if (have_floor) per_round(x, "floor") else NA_real_
  not_conv <- counts[[grep("^not_converged_share", names(counts))[1L]]]
  both <- !is.na(native) & !is.na(rem$loglik)
  data.frame(size = bench_label(s), n_covar = s$n_covar, mass_rate = s$mass_rate,
             at_mass = round(mean(d$mass_flag), 3), seed = s$seed,
             native_s = median_seconds(x, "native"),
             floor_s = if (have_floor) median_seconds(x, "floor") else NA_real_,
             r_em_s = median_seconds(x, "r_em"),
             native_floor = median_ratio(x, "native", floor),
             r_em_native = median_ratio(x, "r_em", "native"),
             iters = mean(counts$iters), not_conv = not_conv,
             iters_differ = sum(counts$iters != rem$iters),
             max_diff = if (any(both)) max(abs(native[both] - rem$loglik[both]))
                        else NA_real_,
             load_start = sprintf("%.1f-%.1f", min(x$load[, 1]), max(x$load[, 1])),
             load_end = sprintf("%.1f-%.1f", min(x$load[, 2]), max(x$load[, 2])))
}

cat(sprintf("== Native scan vs mandated-call loop vs R EM (library %s, load %s) ==\n",
            bench_lib, paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat("maxit 4000, tol 1e-4; mass_rate is the simulated point-mass rate, at_mass the share",
    "of the data set at the point mass\n")
if (!have_floor) cat("bench/floor.R is missing: no floor column\n")
if (!have_iters) cat("bench/iterations.R is missing: iteration counts from the R EM\n")
rows <- lapply(seq_len(nrow(bench_sizes)), function(r) em_row(bench_sizes[r, ]))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
cat(sprintf("%d interleaved rounds: times are medians over rounds, ratios medians of the ratios within a round\n", n_rounds))
cat("native_floor = native / floor; r_em_native = R EM / native; iters = mean EM",
    "iterations a position; not_conv = share not converged at maxit; iters_differ =",
    "positions where the R EM ran another number of iterations; max_diff = largest",
    "|native - R EM| log10 likelihood where both converged; load_start, load_end =",
    "1-minute load at the rounds' starts and ends\n\n")
