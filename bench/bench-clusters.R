# Cluster and future back ends at k workers (default 8) beside the machine's own
# baseline, in interleaved rounds. From the repository root:
#   Rscript bench/bench-clusters.R [library] [rounds] [k] [n_perm...]
#
# Each round runs, in turn: the serial run alone (t1), the same serial run in k
# processes at once (the machine baseline, mean time tk), and each back end at k
# workers: a PSOCK cluster made before the round (its workers' start is outside the
# timing, as for a user who makes the cluster once), plan(multisession) set afresh (its
# first call starts the workers and is timed as such; a later call is timed too) and
# plan(cluster) on localhost. efficiency = t1 / (k * t); baseline = t1 / tk;
# rel_eff = efficiency / baseline. The table gives the medians over rounds of the
# per-round figures, with the 1-minute load at each round's start.
# With `--alone <rds> <dir> <i> <what>` the script is one process of the baseline.
source("bench/setup.R")
source("bench/data.R")
options(width = 150)

abs_lib <- normalizePath(bench_lib, mustWork = FALSE)
scan_size <- data.frame(n_ind = 2000L, n_pos = 2000L, n_gen = 3L, n_covar = 2L,
                        mass_rate = 0.4, seed = 1L)
perm_size <- bench_sizes[1L, ]

load_now <- function() scan("/proc/loadavg", 0, 1, quiet = TRUE)

# The run `what` ("scan", or a number of permutations) of the data `d`, with the
# back-end arguments in `...`.
run_what <- function(what, d, ...) {
  if (identical(what, "scan")) {
    pmscan(d$genoprob, d$pheno, d$covar, mass_flag = d$mass_flag == 1L, progress = FALSE,
           ...)
  } else {
    pmscan_perm(d$genoprob, d$pheno, d$covar, mass_flag = d$mass_flag == 1L,
                n_perm = as.integer(what), seed = 1L, progress = FALSE, ...)
  }
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Results compared without the call that made them, which names the back end.
same_result <- function(a, b) {
  attr(a, "call") <- attr(b, "call") <- NULL
  if (is.list(a) && !is.data.frame(a)) a$call <- b$call <- NULL
  identical(a, b)
}

run_alone <- function(rds, dir, i, what) {
  d <- readRDS(rds)
  file.create(file.path(dir, paste0("ready-", i)))
  while (!file.exists(file.path(dir, "go"))) Sys.sleep(0.005)
  secs <- elapsed(run_what(what, d))
  writeLines(format(secs, digits = 17), file.path(dir, paste0("time-", i)))
}

# Mean elapsed seconds of each of k serial runs started together in k processes.
together <- function(rds, k, what) {
  dir <- tempfile("together")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (i in seq_len(k)) {
    system2(file.path(R.home("bin"), "Rscript"),
            c("bench/bench-clusters.R", shQuote(abs_lib), "--alone", rds, dir, i, what),
            wait = FALSE)
  }
  ready <- function() sum(file.exists(file.path(dir, paste0("ready-", seq_len(k)))))
  while (ready() < k) Sys.sleep(0.05)
  file.create(file.path(dir, "go"))
  times <- file.path(dir, paste0("time-", seq_len(k)))
  while (!all(file.exists(times))) Sys.sleep(0.05)
  Sys.sleep(0.1)
  mean(vapply(times, function(f) as.numeric(readLines(f)), 1))
}

with_lib <- function(cl) {
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), abs_lib)
  invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(sorvex))))
}

# One round of `what` on `d`: seconds of each run, and the load at its start.
one_round <- function(what, d, rds, k) {
  out <- c(load1 = load_now())
  out["serial"] <- elapsed(ref <- run_what(what, d))
  out["baseline"] <- together(rds, k, what)
  cl <- parallel::makePSOCKcluster(k)
  with_lib(cl)
  out["psock"] <- elapsed(res <- run_what(what, d, cl = cl))
  parallel::stopCluster(cl)
  same <- same_result(res, ref)
  future::plan(future::multisession, workers = k, rscript_libs = .libPaths())
  out["multisession_first"] <- elapsed(res <- run_what(what, d, cl = "future"))
  same <- same && same_result(res, ref)
  out["multisession_later"] <- elapsed(res <- run_what(what, d, cl = "future"))
  same <- same && same_result(res, ref)
  future::plan(future::cluster, workers = rep("localhost", k), rscript_libs = .libPaths())
  invisible(run_what(what, d, cl = "future"))  # the workers load sorvex
  out["future_cluster"] <- elapsed(res <- run_what(what, d, cl = "future"))
  same <- same && same_result(res, ref)
  future::plan(future::sequential)
  out["identical"] <- same
  out
}

clusters_main <- function(rounds, k, perms) {
  cat(sprintf("== Clusters and futures (library %s, nproc %d, k = %d, %d rounds, load %s) ==\n",
              bench_lib, parallel::detectCores(), k, rounds,
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  sets <- list(scan = bench_data(scan_size), perm = bench_data(perm_size))
  cat(sprintf("scan: %s; permutations: %s\n", bench_label(scan_size), bench_label(perm_size)))
  for (what in c(as.character(perms), "scan")) {
    d <- if (identical(what, "scan")) sets$scan else sets$perm
    rds <- tempfile(fileext = ".rds")
    saveRDS(d, rds, compress = FALSE)
    runs <- do.call(rbind, lapply(seq_len(rounds), function(r) one_round(what, d, rds, k)))
    unlink(rds)
    base <- runs[, "serial"] / runs[, "baseline"]
    backends <- c("psock", "multisession_first", "multisession_later", "future_cluster")
    tab <- do.call(rbind, lapply(backends, function(b) {
      eff <- runs[, "serial"] / (k * runs[, b])
      data.frame(run = if (identical(what, "scan")) "scan" else paste(what, "permutations"),
                 backend = b, serial_s = stats::median(runs[, "serial"]),
                 seconds = stats::median(runs[, b]), efficiency = stats::median(eff),
                 baseline = stats::median(base), rel_eff = stats::median(eff / base),
                 load1 = paste(format(runs[, "load1"], digits = 3), collapse = "/"),
                 identical = all(runs[, "identical"] == 1))
    }))
    print(tab, row.names = FALSE, digits = 3)
  }
}

if (length(bench_args) >= 6L && bench_args[[2]] == "--alone") {
  run_alone(bench_args[[3]], bench_args[[4]], bench_args[[5]], bench_args[[6]])
} else {
  rounds <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 3L
  k <- if (length(bench_args) >= 3L) as.integer(bench_args[[3]]) else 8L
  perms <- if (length(bench_args) >= 4L) as.integer(bench_args[-(1:3)]) else c(16L, 64L)
  clusters_main(rounds, k, perms)
}
