# Shared by the benchmark scripts (run from the repository root): loads sorvex from the
# library given as the first argument (default .lib, where tools/setup.sh installs it;
# an argument starting with "--" is a script's option, not a library) and defines
# best_of().
bench_args <- commandArgs(trailingOnly = TRUE)
bench_lib <- if (length(bench_args) && !startsWith(bench_args[[1]], "--")) bench_args[[1]] else ".lib"
if (dir.exists(bench_lib)) .libPaths(c(bench_lib, .libPaths()))
suppressPackageStartupMessages(library(sorvex))

# Best of a few runs: the machine is shared, and the fastest run is the least disturbed.
best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 1))
}
