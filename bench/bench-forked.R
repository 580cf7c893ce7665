# Forked workers: their efficiency on the issue's sizes beside the machine's own
# baseline, where their time goes (page faults, the kernel's share), and the forked
# scheduler's own cost apart from the scans it runs. From the repository root:
#
#   Rscript bench/bench-forked.R lib_a [lib_b ...]          the scheduler's own cost
#   Rscript bench/bench-forked.R lib --scans [workers]      scans and permutations
#
# The scheduler's cost: sorvex:::run_forked() over many tasks that do nothing (its cost
# a task) and over tasks that take a fixed 5 ms of wall time (how close it comes to
# n * 5 ms / k), on 2 and 4 workers, beside the same tasks run in turn in one process.
# Each library is timed in a fresh process, the libraries in turn within each of 5
# rounds (a, b, a, b, ...) so that a spell of load falls on all of them; the table gives
# the median of the rounds and the 1-minute load beside each round. With `--one` the
# script is one such process and prints its times as one line.
#
# `--scans`: a 2000 x 2000 x 3 scan and 16 and 64 permutations of 1000 x 500 x 3 (the
# first row of bench/data.R), each in rounds of three turns: the serial run, the
# machine's baseline (k serial runs at once, each in a process forked for it:
# efficiency = serial seconds / their mean seconds), and the run on k forked workers
# (efficiency = serial seconds / (k x seconds)); rel = efficiency / the baseline's of
# the same round. Beside them, from /proc, the minor page faults and the kernel's share
# of the CPU time of this process and the workers it reaped, for the serial and the
# forked run, and the parent's own seconds before the first task (set-up) and after
# the last (assembly). Medians of the rounds (3 for the scan and 16 permutations, 1
# for 64), with the 1-minute load.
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

# CPU seconds (user, system) and minor page faults of this process and of its reaped
# children, from /proc/self/stat.
proc_counts <- function() {
  f <- strsplit(sub(".*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
  # fields after the name: minflt 8, cminflt 9, utime 12, stime 13, cutime 14, cstime 15
  v <- as.numeric(f[c(8L, 9L, 12L, 13L, 14L, 15L)])
  tick <- as.numeric(system("getconf CLK_TCK", intern = TRUE))
  c(faults = v[1L] + v[2L], user = (v[3L] + v[5L]) / tick, sys = (v[4L] + v[6L]) / tick)
}

# One run of `fun` with the counts it made: elapsed seconds, page faults, sys share.
counted <- function(fun) {
  a <- proc_counts()
  secs <- system.time(value <- fun())[["elapsed"]]
  d <- proc_counts() - a
  list(value = value, secs = secs, faults = d[["faults"]],
       sys_share = d[["sys"]] / (d[["user"]] + d[["sys"]]))
}

# Mean elapsed seconds of k serial runs of `fun` started at once, each in a forked
# process of its own.
baseline_secs <- function(fun, k) {
  jobs <- lapply(seq_len(k), function(i) {
    parallel::mcparallel(system.time(fun())[["elapsed"]], mc.set.seed = FALSE)
  })
  mean(unlist(parallel::mccollect(jobs)))
}

scans <- function(k) {
  source("bench/data.R")
  ns <- asNamespace("sorvex")
  big <- data.frame(n_ind = 2000L, n_pos = 2000L, n_gen = 3L, n_covar = 2L,
                    mass_rate = 0.4, seed = 1L)
  cases <- list(list(label = "scan 2000 x 2000 x 3", size = big, n_perm = 0L, rounds = 3L),
                list(label = "16 perms 1000 x 500 x 3", size = bench_sizes[1L, ],
                     n_perm = 16L, rounds = 3L),
                list(label = "64 perms 1000 x 500 x 3", size = bench_sizes[1L, ],
                     n_perm = 64L, rounds = 1L))
  cat(sprintf("== Forked workers: %d workers (nproc %d, load %s) ==\n", k,
              parallel::detectCores(),
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  rows <- list()
  for (case in cases) {
    s <- case$size
    d <- sim_scan_data(s$n_ind, s$n_pos, s$n_gen, s$n_covar, seed = s$seed,
                       mass_rate = s$mass_rate)
    flag <- d$mass_flag == 1L
    run <- function(cores) {
      suppressMessages(if (case$n_perm) {
        pmscan_perm(d$genoprob, d$pheno, d$covar, mass_flag = flag, n_perm = case$n_perm,
                    seed = 1, cores = cores, progress = FALSE)
      } else {
        pmscan(d$genoprob, d$pheno, d$covar, mass_flag = flag, cores = cores,
               progress = FALSE)
      })
    }
    # the parent's own share: set-up, then what follows the last task
    first_task <- NULL
    run_tasks <- ns$run_tasks
    trace_tasks <- function(tasks, plan, label) {
      first_task <<- proc.time()[["elapsed"]]
      out <- run_tasks(tasks, plan, label)
      first_task <<- c(first_task, proc.time()[["elapsed"]])
      out
    }
    m <- NULL
    for (r in seq_len(case$rounds)) {
      one <- counted(function() run(1L))
      base <- baseline_secs(function() run(1L), k)
      utils::assignInNamespace("run_tasks", trace_tasks, "sorvex")
      t0 <- proc.time()[["elapsed"]]
      par <- counted(function() run(k))
      t1 <- proc.time()[["elapsed"]]
      utils::assignInNamespace("run_tasks", run_tasks, "sorvex")
      if (!identical(par$value, one$value)) stop("forked results differ from serial ones")
      eff <- one$secs / (k * par$secs)
      m <- rbind(m, c(serial_s = one$secs, forked_s = par$secs, base_eff = one$secs / base,
                      eff = eff, rel = eff / (one$secs / base),
                      setup_share = (first_task[1L] - t0) / par$secs,
                      after_share = (t1 - first_task[2L]) / par$secs,
                      faults_serial = one$faults, faults_forked = par$faults,
                      sys_serial = one$sys_share, sys_forked = par$sys_share,
                      load1 = scan("/proc/loadavg", 0, 1, quiet = TRUE)))
    }
    rows[[case$label]] <- apply(m, 2L, stats::median)
  }
  out <- do.call(rbind, rows)
  print(round(out, 3))
  cat("eff = serial / (k x forked); base_eff: k serial runs at once; rel = eff / base_eff;",
      "setup/after_share: the parent's seconds before the first task and after the last,",
      "over the forked run's; faults: minor page faults; sys: the kernel's share of CPU\n\n")
}

if ("--scans" %in% bench_args) {
  scans(as.integer(if (length(bench_args) >= 3L) bench_args[[3L]] else 8L))
} else if ("--one" %in% bench_args) {
  one_process()
} else {
  main(if (length(bench_args)) bench_args else ".lib")
}
