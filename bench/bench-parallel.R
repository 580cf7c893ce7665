# Parallel efficiency of pmscan() and pmscan_perm() on every back end, beside the
# machine's own baseline measured in the same rounds. From the repository root:
#
#   Rscript bench/bench-parallel.R [library] [--k=1,2,4,8] [--sizes=scan,perm]
#       [--backends=fork,psock,multisession,cluster] [--perms=16] [--rounds=3]
#       [--task-seconds=S]
#
# (each option also from the environment: SORVEX_BENCH_K, SORVEX_BENCH_SIZES,
# SORVEX_BENCH_BACKENDS, SORVEX_BENCH_PERMS, SORVEX_BENCH_ROUNDS,
# SORVEX_BENCH_TASK_SECONDS; worker counts above nproc or SORVEX_BENCH_MAX_WORKERS are
# left out). `--k=8 --rounds=2` is a short run at 8 workers.
#
# Sizes: `scan`, pmscan() of 2000 x 2000 x 3; `perm`, pmscan_perm() of 1000 x 500 x 3
# with each of `--perms` permutations (seed 1). Back ends at k workers: `fork`, cores =
# k; `psock`, cl = a PSOCK cluster of k made once, sorvex loaded in it before any
# timing; `multisession`, cl = "future" under plan(multisession, workers = k), its
# first call (the plan freshly set, its workers started but not timed) and a later call
# on the same plan; `cluster`, the same under plan(cluster, workers = k) on localhost.
#
# How the figures are made (bench/common.R): every program of a size (the serial run,
# the baseline at 1 and at each k, each back end at each k) runs once per round, in an
# order that rotates and reverses between rounds; efficiency = serial / (k x parallel),
# the median over rounds of that ratio within each round; the baseline at k = the time
# of the serial job alone / the mean time of each of k copies of it started together as
# k processes, in the same round; rel_eff = the median over rounds of efficiency /
# baseline. The 1-minute load is read at the start and end of each round. Every result
# is checked identical() to the serial one (all but the `call` attribute, which names
# the back end).
source("bench/setup.R")
source("bench/data.R")
source("bench/common.R")
options(width = 150)

# --- Options --------------------------------------------------------------------------
option <- function(name, default) {
  flag <- paste0("--", name, "=")
  given <- bench_args[startsWith(bench_args, flag)]
  if (length(given)) return(substring(given[[length(given)]], nchar(flag) + 1L))
  env <- Sys.getenv(paste0("SORVEX_BENCH_", toupper(gsub("-", "_", name))), "")
  if (nzchar(env)) env else default
}
split_option <- function(name, default) strsplit(option(name, default), ",")[[1]]

max_workers <- min(as.integer(Sys.getenv("SORVEX_BENCH_MAX_WORKERS",
                                         parallel::detectCores())),
                   parallel::detectCores())
workers <- as.integer(split_option("k", "1,2,4,8"))
workers <- sort(unique(workers[workers >= 1L & workers <= max_workers]))
sizes <- match.arg(split_option("sizes", "scan,perm"), c("scan", "perm"), several.ok = TRUE)
backends <- match.arg(split_option("backends", "fork,psock,multisession,cluster"),
                      c("fork", "psock", "multisession", "cluster"), several.ok = TRUE)
perm_counts <- as.integer(split_option("perms", "16"))
n_rounds <- as.integer(option("rounds", "3"))
task_seconds <- option("task-seconds", "")

scan_size <- data.frame(n_ind = 2000L, n_pos = 2000L, n_gen = 3L, n_covar = 2L,
                        mass_rate = 0.4, seed = 1L)
perm_size <- bench_sizes[1L, ]

# The run's control: task_seconds only where this build of sorvex knows it.
control <- pmscan_control(progress = FALSE)
if (nzchar(task_seconds)) {
  if ("task_seconds" %in% names(formals(pmscan_control))) {
    control <- pmscan_control(progress = FALSE, task_seconds = as.numeric(task_seconds))
  } else {
    cat("this build's pmscan_control() has no task_seconds: --task-seconds ignored\n")
    task_seconds <- ""
  }
}

# Workers started by PSOCK and future find the library measured here.
Sys.setenv(R_LIBS = paste(c(bench_abs_lib(), .libPaths()), collapse = .Platform$path.sep))

# --- The programs -------------------------------------------------------------------------
# A job is what one run computes, from its data and the back end's arguments (cores, cl).
scan_job <- function(d, cores = 1L, cl = NULL, control = pmscan_control(progress = FALSE)) {
  # the data carry no map; the note that says so would fill the output
  suppressMessages(pmscan(d$genoprob, d$pheno, d$covar, mass_flag = d$mass_flag == 1L,
                          cores = cores, cl = cl, control = control))
}
perm_job <- function(n_perm) {
  force(n_perm)
  function(d, cores = 1L, cl = NULL, control = pmscan_control(progress = FALSE)) {
    suppressMessages(pmscan_perm(d$genoprob, d$pheno, d$covar,
                                 mass_flag = d$mass_flag == 1L, n_perm = n_perm,
                                 seed = 1L, cores = cores, cl = cl, control = control))
  }
}

# A result without what names the back end: the call, wherever it is kept.
without_call <- function(x) {
  attr(x, "call") <- NULL
  if (is.list(x) && !is.data.frame(x)) x[] <- lapply(x, without_call)
  x
}

# Runs one size: its programs in interleaved rounds; returns the table of figures.
measure_size <- function(label, job, d) {
  cat(sprintf("\n== %s ==\n", label))
  reference <- without_call(job(d, control = control))
  checks <- new.env()
  record <- function(name, result) {
    same <- identical(without_call(result), reference)
    checks[[name]] <- c(checks[[name]], same)
  }
  alone <- function(d) job(d, control = control)
  environment(alone) <- list2env(list(job = job, control = control), parent = globalenv())
  rds <- baseline_job(alone, d)
  on.exit(unlink(rds), add = TRUE)

  # A back end that fails leaves NA times and identical FALSE, and the run goes on.
  guard <- function(figures, f) {
    force(f)
    function() {
      tryCatch(f(), error = function(e) {
        cat(sprintf("  %s failed: %s\n", figures[[1]], conditionMessage(e)))
        for (nm in figures) checks[[nm]] <- c(checks[[nm]], FALSE)
        bench_seconds(stats::setNames(rep(NA_real_, length(figures)), figures))
      })
    }
  }
  programs <- list(serial = function() record("serial", job(d, control = control)),
                   baseline_1 = together_program(rds, 1L))
  clusters <- list()
  on.exit(for (cl in clusters) parallel::stopCluster(cl), add = TRUE)
  future_program <- function(name, strategy, k) {
    force(name)
    force(k)
    guard(paste0(name, c("_first", "_later")), function() {
      old <- future::plan(strategy, workers = k)
      on.exit(future::plan(old))
      first <- system.time(r1 <- job(d, cl = "future", control = control))[["elapsed"]]
      later <- system.time(r2 <- job(d, cl = "future", control = control))[["elapsed"]]
      record(paste0(name, "_first"), r1)
      record(paste0(name, "_later"), r2)
      bench_seconds(stats::setNames(c(first, later),
                                    paste0(name, c("_first", "_later"))))
    })
  }
  for (k in workers) {
    if (k > 1L) programs[[sprintf("baseline_%d", k)]] <- together_program(rds, k)
    if ("fork" %in% backends && k > 1L) {
      programs[[sprintf("fork_%d", k)]] <- local({
        k <- k
        nm <- sprintf("fork_%d", k)
        guard(nm, function() record(nm, job(d, cores = k, control = control)))
      })
    }
    if ("psock" %in% backends) {
      cl <- parallel::makePSOCKcluster(k)
      clusters[[length(clusters) + 1L]] <- cl
      parallel::clusterCall(cl, function(lib) {
        .libPaths(c(lib, .libPaths()))
        suppressPackageStartupMessages(library(sorvex))
        NULL
      }, bench_abs_lib())
      programs[[sprintf("psock_%d", k)]] <- local({
        cl <- cl
        nm <- sprintf("psock_%d", k)
        guard(nm, function() record(nm, job(d, cl = cl, control = control)))
      })
    }
    if ("multisession" %in% backends) {
      nm <- sprintf("multisession_%d", k)
      programs[[nm]] <- future_program(nm, future::multisession, k)
    }
    if ("cluster" %in% backends) {
      nm <- sprintf("cluster_%d", k)
      programs[[nm]] <- future_program(nm, future::cluster, k)
    }
  }
  x <- interleaved_rounds(programs, n_rounds)
  serial <- per_round(x, "serial")
  rows <- list()
  for (k in workers) {
    base <- baseline_efficiency(x, k)
    names_k <- grep(sprintf("^(fork|psock|multisession|cluster)_%d(_first|_later)?$", k),
                    colnames(x$seconds), value = TRUE)
    rows[[length(rows) + 1L]] <- data.frame(
      back_end = "baseline", k = k,
      median_s = median_seconds(x, sprintf("baseline_%d", k)),
      efficiency = NA_real_, baseline = stats::median(base), rel_eff = NA_real_,
      identical = NA)
    for (nm in names_k) {
      eff <- serial / (k * per_round(x, nm))
      rows[[length(rows) + 1L]] <- data.frame(
        back_end = sub(sprintf("_%d", k), "", nm), k = k,
        median_s = stats::median(per_round(x, nm)),
        efficiency = stats::median(eff), baseline = stats::median(base),
        rel_eff = stats::median(eff / base), identical = all(checks[[nm]]))
    }
  }
  table <- do.call(rbind, rows)
  cat(sprintf("serial: median %.3f s over %d rounds; identical to the reference run: %s\n",
              median_seconds(x, "serial"), n_rounds, all(checks[["serial"]])))
  print(table, row.names = FALSE, digits = 3)
  cat(load_note(x), "\n")
  cat("order of the first round:", paste(x$order[[1]], collapse = " "), "\n")
  table$size <- label
  table
}

# --- Main ---------------------------------------------------------------------------------
cat(sprintf("== Parallel efficiency (library %s, nproc %d, load %s) ==\n", bench_lib,
            parallel::detectCores(),
            paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat(sprintf("k %s; back ends %s; %d rounds%s\n", paste(workers, collapse = ","),
            paste(backends, collapse = ","), n_rounds,
            if (nzchar(task_seconds)) paste0("; task_seconds ", task_seconds) else ""))
tables <- list()
if ("scan" %in% sizes) {
  ds <- bench_data(scan_size)
  tables$scan <- measure_size(
    sprintf("pmscan, %s, n_covar %d, mass_rate %.2f (at the mass %.3f), seed %d",
            bench_label(scan_size), scan_size$n_covar, scan_size$mass_rate,
            mean(ds$mass_flag), scan_size$seed), scan_job, ds)
  rm(ds)
}
if ("perm" %in% sizes) {
  dp <- bench_data(perm_size)
  for (n_perm in perm_counts) {
    tables[[paste0("perm", n_perm)]] <- measure_size(
      sprintf(paste("pmscan_perm, %d permutations of %s, n_covar %d, mass_rate %.2f",
                    "(at the mass %.3f), seed %d, permutation seed 1"),
              n_perm, bench_label(perm_size), perm_size$n_covar, perm_size$mass_rate,
              mean(dp$mass_flag), perm_size$seed), perm_job(n_perm), dp)
  }
}
cat("\nefficiency = serial / (k x parallel); baseline = alone / mean of k together;",
    "rel_eff = efficiency / baseline: each the median over rounds of the ratio within a",
    "round\n")
cat(sprintf("== done, load %s ==\n",
            paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
