# The native scan against the mandated-call loop (bench/floor.c) at the benchmark sizes
# of bench/data.R: best of 3 runs each, native and loop interleaved in one process, the
# loop at the scan's own iteration counts (bench/iterations.R); a small size is timed over
# repeated runs. Not run by the tests.
# From the repository root:
#   Rscript bench/bench-native.R [library]
source("bench/setup.R")
source(file.path("bench", "data.R"))
source(file.path("bench", "floor.R"))
source(file.path("bench", "iterations.R"))

reps <- 3
min_seconds <- 0.25  # a timing of a small size repeats the scan to last at least this

# One row of the table: the size, both times and their ratio, the iterations.
native_row <- function(s) {
  args <- bench_entry_args(bench_data(s))
  it <- iteration_counts(args)
  scan <- function() suppressWarnings(call_entry(args))
  times <- max(1, ceiling(min_seconds / max(system.time(scan())[["elapsed"]], 1e-3)))
  native <- loop <- Inf
  for (r in seq_len(reps)) {
    t_nat <- system.time(for (t in seq_len(times)) scan())[["elapsed"]] / times
    native <- min(native, t_nat)
    loop <- min(loop, floor_seconds(args, it$iters, reps = 1, times = times))
  }
  data.frame(size = bench_label(s), native_s = native, floor_s = loop,
             ratio = native / loop, iter_per_pos = mean(it$iters),
             not_conv_default_maxit = it$not_converged_share_at_default_maxit)
}

table <- do.call(rbind, lapply(seq_len(nrow(bench_sizes)), function(r) {
  native_row(bench_sizes[r, ])
}))
cat(sprintf(paste0("native scan vs mandated-call loop, best of %d interleaved runs ",
                   "(R %s; n_covar %s, point-mass fraction %s, seed %s; maxit %d)\n"),
            reps, getRversion(), paste(unique(bench_sizes$n_covar), collapse = ","),
            paste(unique(bench_sizes$mass_rate), collapse = ","),
            paste(unique(bench_sizes$seed), collapse = ","),
            bench_entry_args(bench_data(bench_sizes[3, ]))$maxit))
cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
print(table, row.names = FALSE, digits = 3)
