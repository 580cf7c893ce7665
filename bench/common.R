# Shared by the benchmark scripts that report a ratio (source after bench/setup.R):
# interleaved rounds, medians of per-round ratios, the load, and the machine baseline.
#
# The machine is shared, and its load comes and goes within a run. A ratio of two
# times taken minutes apart measures the load as much as the programs; so every
# compared program runs once per round, the programs taking turns (the order rotates
# and reverses from round to round, so that none always follows the same one), and a
# ratio is the median over rounds of the ratio within each round, whose two times met
# about the same load. The 1-minute load average is read at the start and end of each
# round.
#
# With `Rscript bench/common.R <library> --alone <rds> <dir> <i>` this file is one
# process of the machine baseline (see together_program()).

load_1min <- function() as.numeric(scan("/proc/loadavg", "", 1L, quiet = TRUE))

# What a program returns when it times its own parts (several figures from one run, or
# a time that leaves out a set-up it must do first): named seconds.
bench_seconds <- function(...) structure(c(...), class = "bench_seconds")

# The order of programs 1..n in round r of `rounds`: rotated by an even share of n each
# round, and reversed every other round.
round_order <- function(n, r, rounds) {
  shift <- floor((r - 1L) * n / max(rounds, 1L)) %% n
  o <- c(seq_len(n)[seq_len(n) > shift], seq_len(shift))
  if (r %% 2L == 0L) rev(o) else o
}

# Runs `programs` (a named list of functions of no argument) in `rounds` interleaved
# rounds. A program's time is the elapsed time of its call, unless it returns
# bench_seconds(), whose names become its figures. `check(name, value)` (optional) sees
# each program's value, as for an identical() check against a reference. Returns a
# "bench_rounds" object: `seconds` (rounds x figures), `load` (rounds x start/end) and
# `order` (the programs' order in each round).
interleaved_rounds <- function(programs, rounds = 3L, check = NULL, quiet = FALSE) {
  stopifnot(is.list(programs), length(programs) > 0L, !is.null(names(programs)))
  secs <- list()
  load <- matrix(NA_real_, rounds, 2L, dimnames = list(NULL, c("start", "end")))
  orders <- vector("list", rounds)
  for (r in seq_len(rounds)) {
    load[r, "start"] <- load_1min()
    o <- round_order(length(programs), r, rounds)
    orders[[r]] <- names(programs)[o]
    for (j in o) {
      nm <- names(programs)[[j]]
      value <- NULL
      elapsed <- system.time(value <- programs[[j]]())[["elapsed"]]
      got <- if (inherits(value, "bench_seconds")) unclass(value) else c(elapsed)
      if (!inherits(value, "bench_seconds")) names(got) <- nm
      if (!is.null(check)) check(nm, value)
      for (f in names(got)) {
        if (is.null(secs[[f]])) secs[[f]] <- rep(NA_real_, rounds)
        secs[[f]][r] <- got[[f]]
      }
    }
    load[r, "end"] <- load_1min()
    if (!quiet) {
      cat(sprintf("  round %d of %d: load %.2f to %.2f\n", r, rounds, load[r, "start"],
                  load[r, "end"]))
    }
  }
  structure(list(seconds = do.call(cbind, secs), load = load, order = orders),
            class = "bench_rounds")
}

# The seconds of figure `name` in each round.
per_round <- function(x, name) {
  if (!name %in% colnames(x$seconds)) stop("no figure ", name, " in these rounds")
  x$seconds[, name]
}

# Median seconds of figure `name` over the rounds.
median_seconds <- function(x, name) stats::median(per_round(x, name))

# Median over rounds of num / den, each a figure name or per-round values.
median_ratio <- function(x, num, den) {
  value <- function(v) if (is.character(v)) per_round(x, v) else v
  stats::median(value(num) / value(den))
}

# The load of the rounds, in words: the range of the 1-minute load at their starts and
# at their ends.
load_note <- function(x) {
  sprintf("load (1 min) %.2f to %.2f at the rounds' starts, %.2f to %.2f at their ends",
          min(x$load[, "start"]), max(x$load[, "start"]), min(x$load[, "end"]),
          max(x$load[, "end"]))
}

# A table of every figure: median, fastest and slowest round.
rounds_table <- function(x) {
  s <- x$seconds
  data.frame(figure = colnames(s), median_s = apply(s, 2L, stats::median),
             min_s = apply(s, 2L, min), max_s = apply(s, 2L, max), row.names = NULL)
}

# --- The machine baseline ---------------------------------------------------------------
# k independent serial processes started together, each running the same job on the
# same data: its efficiency at k = the time of the job alone (k = 1) / the mean time of
# each of the k, what the machine allows when nothing is shared but memory bandwidth,
# caches, turbo and the others' load. Each process loads the library and the data
# first, says it is ready, and waits for the start signal, so start-up is not timed.

bench_abs_lib <- function() normalizePath(bench_lib, mustWork = FALSE)

# Saves `job` (a function of the data) and `data` for the baseline's processes; returns
# the file, to be given to together_program(). The job travels with its environment
# (up to the global one), so it should be made at top level or in a small frame.
baseline_job <- function(job, data) {
  rds <- tempfile("baseline-", fileext = ".rds")
  saveRDS(list(job = job, data = data), rds, compress = FALSE)
  rds
}

# A program for interleaved_rounds(): runs the job of `rds` in k processes started
# together and returns bench_seconds() named `name`, their mean time.
together_program <- function(rds, k, name = sprintf("baseline_%d", k)) {
  force(rds)
  force(k)
  force(name)
  function() {
    dir <- tempfile("together")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    for (i in seq_len(k)) {
      system2(file.path(R.home("bin"), "Rscript"),
              c("bench/common.R", shQuote(bench_abs_lib()), "--alone", shQuote(rds),
                shQuote(dir), i), wait = FALSE)
    }
    files <- function(what) file.path(dir, paste0(what, "-", seq_len(k)))
    while (!all(file.exists(files("ready")))) Sys.sleep(0.02)
    file.create(file.path(dir, "go"))
    while (!all(file.exists(files("done")))) Sys.sleep(0.02)
    secs <- vapply(files("time"), function(f) as.numeric(readLines(f)), 1)
    bench_seconds(stats::setNames(mean(secs), name))
  }
}

# One process of the baseline: writes its time, then marks it done (so that the time
# file is whole when it is read).
run_alone <- function(rds, dir, i) {
  baseline_run <- readRDS(rds)
  file.create(file.path(dir, paste0("ready-", i)))
  while (!file.exists(file.path(dir, "go"))) Sys.sleep(0.002)
  secs <- system.time(baseline_run$job(baseline_run$data))[["elapsed"]]
  writeLines(format(secs, digits = 17), file.path(dir, paste0("time-", i)))
  file.create(file.path(dir, paste0("done-", i)))
}

# Per-round efficiency of the baseline at k, from figures baseline_1 and baseline_k.
baseline_efficiency <- function(x, k) {
  per_round(x, "baseline_1") / per_round(x, sprintf("baseline_%d", k))
}

if (any(commandArgs() == "--file=bench/common.R")) {
  args <- commandArgs(trailingOnly = TRUE)
  stopifnot(length(args) == 5L, args[[2]] == "--alone")
  source("bench/setup.R")
  invisible(run_alone(args[[3]], args[[4]], args[[5]]))
}
