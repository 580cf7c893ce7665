# Parallel speed-ups of pmscan() and pmscan_perm() at 1, 2, 4 and 8 workers, beside the
# machine's own baseline: k independent single-threaded scans run at once as k
# processes. From the repository root: Rscript bench/bench-parallel.R [library]
#
# speedup = time on 1 worker / time on k; efficiency = speedup / k; the baseline's
# efficiency = time of one scan alone / mean time of each of k run together, what the
# machine itself allows (memory bandwidth, shared caches, turbo, the others' load);
# rel_eff = efficiency / the baseline's at that k. Worker counts above nproc are left
# out, and so are those above SORVEX_BENCH_MAX_WORKERS when it is set (a shared machine).
# With `--alone <rds> <dir> <i>` the script is one process of the baseline.
source("bench/setup.R")
source("bench/data.R")
options(width = 150)

scan_size <- data.frame(n_ind = 2000L, n_pos = 2000L, n_gen = 3L, n_covar = 2L,
                        mass_rate = 0.4, seed = 1L)
perm_size <- bench_sizes[1L, ]
n_perm <- 16L
max_workers <- as.integer(Sys.getenv("SORVEX_BENCH_MAX_WORKERS", parallel::detectCores()))
workers <- intersect(c(1L, 2L, 4L, 8L), seq_len(min(max_workers, parallel::detectCores())))
abs_lib <- normalizePath(bench_lib, mustWork = FALSE)

load_now <- function() scan("/proc/loadavg", 0, 1, quiet = TRUE)

serial_scan <- function(d) {
  pmscan(d$genoprob, d$pheno, d$covar, mass_flag = d$mass_flag == 1L, progress = FALSE)
}

# One process of the baseline: loads the data, says it is ready, waits for the start
# signal, and writes the elapsed seconds of one serial scan.
run_alone <- function(rds, dir, i) {
  d <- readRDS(rds)
  file.create(file.path(dir, paste0("ready-", i)))
  while (!file.exists(file.path(dir, "go"))) Sys.sleep(0.005)
  secs <- system.time(serial_scan(d))[["elapsed"]]
  writeLines(format(secs, digits = 17), file.path(dir, paste0("time-", i)))
}

# Mean elapsed seconds of each of k serial scans started together in k processes.
together <- function(rds, k) {
  dir <- tempfile("together")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (i in seq_len(k)) {
    system2(file.path(R.home("bin"), "Rscript"),
            c("bench/bench-parallel.R", shQuote(abs_lib), "--alone", rds, dir, i),
            wait = FALSE)
  }
  ready <- function() sum(file.exists(file.path(dir, paste0("ready-", seq_len(k)))))
  while (ready() < k) Sys.sleep(0.05)
  file.create(file.path(dir, "go"))
  times <- file.path(dir, paste0("time-", seq_len(k)))
  while (!all(file.exists(times))) Sys.sleep(0.05)
  Sys.sleep(0.1)  # each file is written whole before the next check
  mean(vapply(times, function(f) as.numeric(readLines(f)), 1))
}

baseline_table <- function(d) {
  rds <- tempfile(fileext = ".rds")
  saveRDS(d, rds, compress = FALSE)
  on.exit(unlink(rds))
  ks <- workers
  timed <- vapply(ks, function(k) {
    c(min(together(rds, k), together(rds, k)), load_now())
  }, numeric(2))
  secs <- timed[1L, ]
  data.frame(run = "k independent serial scans", k = ks, seconds = secs,
             efficiency = secs[1L] / secs, load1 = timed[2L, ])
}

# Best of 3 times at each worker count, the counts taken in turn within each round so
# that a spell of load falls on all of them; with the mean 1-minute load of the rounds.
speedup_table <- function(run, ks, time_of) {
  secs <- rep(Inf, length(ks))
  load <- 0
  for (r in 1:3) {
    for (j in seq_along(ks)) {
      secs[j] <- min(secs[j], system.time(time_of(ks[j]))[["elapsed"]])
    }
    load <- load + load_now() / 3
  }
  data.frame(run = run, k = ks, seconds = secs, speedup = secs[1L] / secs,
             efficiency = secs[1L] / secs / ks, load1 = load)
}

# A PSOCK cluster of k workers that find the library being measured.
psock_seconds <- function(d, k) {
  cl <- parallel::makePSOCKcluster(k)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), abs_lib)
  run <- function() {
    pmscan(d$genoprob, d$pheno, d$covar, mass_flag = d$mass_flag == 1L, cl = cl,
           progress = FALSE)
  }
  invisible(run())  # the workers load sorvex on their first task
  best_of(2, run())
}

parallel_main <- function() {
  cat(sprintf("== Parallel runs (library %s, nproc %d, load %s) ==\n", bench_lib,
              parallel::detectCores(),
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  if (max(workers) < 8L) cat("worker counts up to", max(workers), "\n")
  ds <- bench_data(scan_size)
  dp <- bench_data(perm_size)
  cat(sprintf("scan: %s, n_covar %d, mass_rate %.2f (at the mass %.3f), seed %d\n",
              bench_label(scan_size), scan_size$n_covar, scan_size$mass_rate,
              mean(ds$mass_flag), scan_size$seed))
  cat(sprintf(paste("permutations: %d on %s, n_covar %d, mass_rate %.2f (at the mass %.3f),",
                    "seed %d, permutation seed 1\n"),
              n_perm, bench_label(perm_size), perm_size$n_covar, perm_size$mass_rate,
              mean(dp$mass_flag), perm_size$seed))
  base <- baseline_table(ds)
  scan <- speedup_table("pmscan, cores = k", workers, function(k) {
    pmscan(ds$genoprob, ds$pheno, ds$covar, mass_flag = ds$mass_flag == 1L, cores = k,
           progress = FALSE)
  })
  perm <- speedup_table(sprintf("pmscan_perm, %d permutations, cores = k", n_perm),
                        workers, function(k) {
    pmscan_perm(dp$genoprob, dp$pheno, dp$covar, mass_flag = dp$mass_flag == 1L,
                n_perm = n_perm, seed = 1L, cores = k, progress = FALSE)
  })
  eff <- base$efficiency
  scan$rel_eff <- scan$efficiency / eff
  perm$rel_eff <- perm$efficiency / eff
  cat("baseline: the same serial scan in k processes at once\n")
  print(base, row.names = FALSE, digits = 3)
  print(scan, row.names = FALSE, digits = 3)
  print(perm, row.names = FALSE, digits = 3)
  ks <- setdiff(workers, 1L)
  psock <- vapply(ks, function(k) c(psock_seconds(ds, k), load_now()), numeric(2))
  print(data.frame(run = "pmscan, cl = makePSOCKcluster(k)", k = ks, seconds = psock[1L, ],
                   speedup = scan$seconds[1L] / psock[1L, ],
                   efficiency = scan$seconds[1L] / psock[1L, ] / ks, load1 = psock[2L, ]),
        row.names = FALSE, digits = 3)
  cat("speedup against pmscan on 1 worker;",
      "rel_eff = efficiency / baseline efficiency at k\n\n")
}

if (length(bench_args) >= 5L && bench_args[[2]] == "--alone") {
  run_alone(bench_args[[3]], bench_args[[4]], bench_args[[5]])
} else {
  parallel_main()
}
