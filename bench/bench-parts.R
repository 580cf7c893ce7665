# The per-part scan (R_pmscan_parts: the logistic and the normal part each fitted alone)
# against the joint scan (R_pmscan_covar) at the benchmark sizes of bench/data.R, both
# through the bare .C call on the same laid-out arguments, maxit 4000 and tol 1e-4.
# The two run once per round in `rounds` interleaved rounds (default 3; bench/common.R),
# their order turning between rounds: each time is the median over rounds, parts_joint
# the median of the ratios within a round, and the 1-minute load is given at the
# rounds' starts and ends. Not run by the tests. From the repository root:
#   Rscript bench/bench-parts.R [library] [rounds]
source("bench/setup.R")
source(file.path("bench", "data.R"))
source("bench/common.R")

reps <- if (length(bench_args) >= 2) as.integer(bench_args[[2]]) else 3L

# The twenty-eight arguments of R_pmscan_parts from the twenty of R_pmscan_covar: the
# same data arguments, then its own outputs, maxit and tol.
parts_entry_args <- function(args) {
  n_pos <- args$n_pos
  c(args[1:12], list(loglik_bin = double(n_pos), loglik_cont = double(n_pos),
                     status_bin = integer(n_pos), status_cont = integer(n_pos),
                     iter_bin = integer(n_pos), iter_cont = integer(n_pos),
                     fall_bin = double(n_pos), fall_cont = double(n_pos),
                     edge_bin = double(n_pos), rise_bin = double(n_pos),
                     rise_prev_bin = double(n_pos), rise_cont = double(n_pos),
                     rise_prev_cont = double(n_pos),
                     par_bin = double(n_pos * (args$n_gen + args$n_covar)),
                     maxit = args$maxit, tol = args$tol))
}

call_parts <- function(args) {
  do.call(.C, c(list("R_pmscan_parts"), args, list(NAOK = TRUE, PACKAGE = "sorvex")))
}

parts_row <- function(s) {
  joint_args <- bench_entry_args(bench_data(s))
  parts_args <- parts_entry_args(joint_args)
  x <- interleaved_rounds(list(
    joint = function() suppressWarnings(call_entry(joint_args)),
    parts = function() call_parts(parts_args)), reps, quiet = TRUE)
  res <- call_parts(parts_args)
  data.frame(size = bench_label(s), joint_s = median_seconds(x, "joint"),
             parts_s = median_seconds(x, "parts"),
             parts_joint = median_ratio(x, "parts", "joint"),
             load = sprintf("%.1f-%.1f", min(x$load), max(x$load)),
             not_conv_bin = mean(res$status_bin > 1L),
             not_conv_cont = mean(res$status_cont > 1L))
}

load_start <- paste(readLines("/proc/loadavg"), collapse = " ")
table <- do.call(rbind, lapply(seq_len(nrow(bench_sizes)), function(r) {
  parts_row(bench_sizes[r, ])
}))
cat(sprintf(paste0("per-part scan vs joint scan, bare .C, medians of %d interleaved rounds ",
                   "(R %s; n_covar %s, point-mass fraction %s, seed %s; maxit 4000, ",
                   "tol 1e-4)\n"),
            reps, getRversion(), paste(unique(bench_sizes$n_covar), collapse = ","),
            paste(unique(bench_sizes$mass_rate), collapse = ","),
            paste(unique(bench_sizes$seed), collapse = ",")))
cat(sprintf("load at the start: %s\nload at the end:   %s\n", load_start,
            paste(readLines("/proc/loadavg"), collapse = " ")))
print(table, row.names = FALSE, digits = 3)
