# The forked scheduler's own cost, apart from the scans it runs: sorvex:::run_forked()
# over many tasks that do nothing (its cost a task) and over tasks that take a fixed
# 5 ms of wall time (how close it comes to n * 5 ms / k), on 2 and 4 workers, beside the
# same tasks run in turn in one process. From the repository root:
#
#   Rscript bench/bench-forked.R lib_a [lib_b ...]
#
# Each library is timed in a fresh process, the libraries in turn within each of 5
# rounds (a, b, a, b, ...) so that a spell of load falls on all of them; the table gives
# the median of the rounds and the 1-minute load beside each round. With `--one` the
# script is one such process and prints its times as one line.
source("bench/setup.R")

n_empty <- 4000L
n_busy <- 400L
busy_seconds <- 0.005
workers <- c(2L, 4L)
rounds <- 5L

# A task of a fixed wall time that uses the CPU all along, so that a worker that waits
# on the scheduler shows as lost time.
busy <- function(i) {
  t0 <- proc.time()[["elapsed"]]
  while (proc.time()[["elapsed"]] - t0 < busy_seconds) NULL
  i
}

one_process <- function() {
  run_forked <- utils::getFromNamespace("run_forked", "sorvex")
  none <- function(i) NULL
  secs <- function(expr) system.time(expr)[["elapsed"]]
  out <- c(serial_empty = secs(for (i in seq_len(n_empty)) none(i)),
           serial_busy = secs(for (i in seq_len(n_busy)) busy(i)))
  for (k in workers) {
    out[[sprintf("empty_%d", k)]] <- secs(run_forked(n_empty, function(i) i, k, none))
    out[[sprintf("busy_%d", k)]] <- secs(run_forked(n_busy, busy, k, none))
  }
  out[["load1"]] <- scan("/proc/loadavg", 0, 1, quiet = TRUE)
  cat(paste(names(out), format(out, digits = 6), sep = "=", collapse = " "), "\n")
}

# Runs one process on `lib` and reads back its line of times.
time_lib <- function(lib) {
  line <- system2(file.path(R.home("bin"), "Rscript"),
                  c("bench/bench-forked.R", shQuote(lib), "--one"), stdout = TRUE)
  pairs <- strsplit(strsplit(trimws(line[length(line)]), " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(pairs, `[`, "", 2L)), vapply(pairs, `[`, "", 1L))
}

main <- function(libs) {
  cat(sprintf("== Forked scheduler (nproc %d, load %s) ==\n", parallel::detectCores(),
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  cat(sprintf(paste("%d empty tasks; %d tasks of %g ms each (ideal %.2f s serial);",
                    "median of %d interleaved rounds\n"),
              n_empty, n_busy, busy_seconds * 1000, n_busy * busy_seconds, rounds))
  times <- lapply(libs, function(lib) list())
  for (r in seq_len(rounds)) {
    for (j in seq_along(libs)) times[[j]][[r]] <- time_lib(libs[[j]])
  }
  rows <- lapply(seq_along(libs), function(j) {
    m <- do.call(rbind, times[[j]])
    med <- apply(m, 2L, stats::median)
    ideal <- n_busy * busy_seconds / workers
    data.frame(lib = libs[[j]],
               serial_empty_us = 1e6 * med[["serial_empty"]] / n_empty,
               us_task_2 = 1e6 * med[["empty_2"]] / n_empty,
               us_task_4 = 1e6 * med[["empty_4"]] / n_empty,
               serial_busy_s = med[["serial_busy"]],
               busy_2_s = med[["busy_2"]], eff_2 = ideal[1L] / med[["busy_2"]],
               busy_4_s = med[["busy_4"]], eff_4 = ideal[2L] / med[["busy_4"]],
               load1 = paste(format(m[, "load1"], nsmall = 2), collapse = " "))
  })
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
  cat("us_task_k: wall time a task of k workers over empty tasks;",
      "eff_k = ideal time / time of the 5 ms tasks on k workers\n\n")
}

if ("--one" %in% bench_args) one_process() else main(if (length(bench_args)) bench_args else ".lib")
