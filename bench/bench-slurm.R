# Permutations of the example cross as Slurm jobs through future.batchtools, against
# the same permutations run serially (and, for comparison, on a local multisession
# plan). Needs a Slurm cluster that `sinfo` shows with a node up, such as the one-node
# cluster that tools/slurm-local.sh sets up on this machine; from the repository root:
#
#   Rscript bench/bench-slurm.R [library] [n_perm] [workers]
#
# Defaults: .lib, 1000 permutations (as in the README), as many workers as this
# machine's CPUs. Environment:
#   SORVEX_BENCH_ROUNDS        interleaved rounds (default 1; 0: the start-up probes alone)
#   SORVEX_BENCH_TASK_SECONDS  comma-separated `task_seconds` to run ("default": the
#                              package's own choice, the default)
#   SORVEX_BENCH_LATENCY       batchtools' pause after each submission, s (default 0)
#   SORVEX_BENCH_COMPRESS      how batchtools writes a job's data ("none", the default,
#                              or "gzip", batchtools' own)
#   SORVEX_BENCH_STARTUP=0     no start-up probes; SORVEX_BENCH_LOCAL=0: no multisession
#
# Reported: for each Slurm run, the number of jobs; their median and longest time in
# batchtools' job table (started to done: the future's evaluation, its package loading
# included) beside their mean share of the serial time; where a job's start-up goes
# (submission to the job script, R's start, batchtools' loading and reading the job);
# the whole run against serial and against serial / workers + one job start-up (the
# round trip of an empty job that loads sorvex), the aim being at most 1.2 times that;
# identical() to serial; the load at each run; the machine baseline (a tenth of the
# permutations alone, before and after, against `workers` copies started together), and the run against
# serial / (workers x baseline) + one start-up beside the plain target; when the first
# job started and how long after the last one ended the run returned. The runs take
# turns within each round, in reverse order every other round.
source("bench/setup.R")
source("bench/common.R")
suppressPackageStartupMessages(library(future.batchtools))
options(width = 150)

args <- commandArgs(trailingOnly = TRUE)
n_perm <- if (length(args) >= 2L) as.integer(args[[2]]) else 1000L
workers <- if (length(args) >= 3L) as.integer(args[[3]]) else parallel::detectCores()
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (!nzchar(v)) return(default)
  v <- strsplit(v, ",")[[1]]
  suppressWarnings(ifelse(v == "default", NA_real_, as.numeric(v)))
}
rounds <- as.integer(env_num("SORVEX_BENCH_ROUNDS", 1))
latency <- env_num("SORVEX_BENCH_LATENCY", 0)
task_seconds <- env_num("SORVEX_BENCH_TASK_SECONDS", NA)
probe_startup <- env_num("SORVEX_BENCH_STARTUP", 1) != 0
run_local <- env_num("SORVEX_BENCH_LOCAL", 1) != 0
compress <- Sys.getenv("SORVEX_BENCH_COMPRESS", "none")
has_task_seconds <- "task_seconds" %in% names(formals(pmscan_control))
if (!has_task_seconds) task_seconds <- NA

states <- suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = FALSE))
if (!any(grepl("^(idle|mix|alloc)", states))) {
  stop("no Slurm node is up (`sinfo`); `bash tools/slurm-local.sh` sets one up here")
}

# batchtools lists a user's Slurm jobs by $USER; unset (as under some job runners), it
# finds none and takes every running job for one that died
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])

load_now <- function() scan("/proc/loadavg", 0, 1, quiet = TRUE)
# the jobs' R sessions find sorvex through the environment sbatch passes on
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))

probs <- calc_genoprob(example_cross, step = 2)
trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
perm_run <- function(cl = NULL, ts = NA) {
  control <- if (is.na(ts)) pmscan_control(progress = FALSE)
             else pmscan_control(progress = FALSE, task_seconds = ts)
  suppressMessages(pmscan_perm(probs, trait, covar, n_perm = n_perm, seed = 1, cl = cl,
                               control = control))
}

# batchtools keeps its registries under this directory, which the jobs must see; they
# are kept until read here (future.delete), and no finalizer races that.
work <- normalizePath(tempfile("sorvex-bench-slurm-", tmpdir = getwd()), mustWork = FALSE)
dir.create(work)
# removed when R quits, after an error too (on.exit() does nothing at top level)
cleanup <- new.env()
invisible(reg.finalizer(cleanup, function(e) unlink(work, recursive = TRUE), onexit = TRUE))
options(future.delete = FALSE, future.finalize = FALSE)

# The job script stamps its own start and R's, so that a job's start-up splits into
# Slurm's part (submission to the script), R's start and batchtools' (loading it and
# reading the job).
write_template <- function(rscript) {
  path <- file.path(work, sprintf("slurm-%s.tmpl", gsub("[^a-z]", "", rscript)))
  writeLines(c(
    "#!/bin/bash",
    "#SBATCH --job-name=<%= job.name %>",
    "#SBATCH --output=<%= log.file %>",
    "#SBATCH --error=<%= log.file %>",
    "#SBATCH --time=<%= resources$walltime %>",
    "#SBATCH --ntasks=1",
    "#SBATCH --cpus-per-task=1",
    "echo \"sorvex-bench script $(date +%s.%N)\"",
    sprintf("%s -e '%s; batchtools::doJobCollection(\"<%%= uri %%>\")'", rscript,
            "cat(\"sorvex-bench R\", sprintf(\"%.6f\", as.numeric(Sys.time())), \"\\n\")")
  ), path)
  path
}
template <- write_template("Rscript")

n_cache <- 0L
slurm_plan <- function(template, latency, cache_dir = work) {
  n_cache <<- n_cache + 1L
  cache <- file.path(cache_dir, sprintf("reg-%03d", n_cache))
  options(future.cache.path = cache)
  plan(batchtools_slurm, template = template, workers = workers,
       resources = list(walltime = "00:30:00"), scheduler.latency = latency,
       registry = list(compress = if (compress == "none") FALSE else compress))
  cache
}

# One row per job of the registries under `cache`: submitted, script start, R start,
# batchtools' start and done (seconds since the epoch).
job_times <- function(cache) {
  regs <- dirname(list.files(cache, "^registry\\.rds$", recursive = TRUE, full.names = TRUE))
  rows <- lapply(regs, function(r) {
    reg <- suppressMessages(batchtools::loadRegistry(r, writeable = FALSE))
    jt <- batchtools::getJobTable(reg = reg)
    log <- readLines(list.files(file.path(r, "logs"), full.names = TRUE)[[1]])
    stamp <- function(what) {
      line <- grep(paste0("^sorvex-bench ", what, " "), log, value = TRUE)
      if (length(line)) as.numeric(sub(".* ", "", trimws(line[[1]]))) else NA_real_
    }
    data.frame(submitted = as.numeric(jt$submitted), script = stamp("script"),
               r = stamp("R"), started = as.numeric(jt$started), done = as.numeric(jt$done))
  })
  do.call(rbind, rows)
}

# Seconds from asking for an empty future that loads sorvex to having its value, polled
# as run_on_future() polls: one job's start-up on this plan. Several at once show how
# submissions queue up.
startup <- function(template, latency, n = 1L, cache_dir = work) {
  cache <- slurm_plan(template, latency, cache_dir)
  on.exit(unlink(cache, recursive = TRUE))
  t0 <- proc.time()[["elapsed"]]
  fs <- lapply(seq_len(n), function(i) future(NULL, packages = "sorvex"))
  submitted <- proc.time()[["elapsed"]]
  while (!all(vapply(fs, resolved, NA))) Sys.sleep(0.02)
  for (f in fs) value(f)
  jt <- job_times(cache)
  c(total = proc.time()[["elapsed"]] - t0, submit = submitted - t0,
    slurm = stats::median(jt$script - jt$submitted),
    r_start = stats::median(jt$r - jt$script),
    batchtools = stats::median(jt$started - jt$r),
    job = stats::median(jt$done - jt$started))
}

med <- function(x) stats::median(x, na.rm = TRUE)
old_plan <- plan()
cat(sprintf("%d permutations of the example cross (X: as many more as pmscan_perm() chooses), %d workers, %d round(s), %d CPUs; batchtools latency %g s, compression %s; load %.2f\n",
            n_perm, workers, rounds, parallel::detectCores(), latency, compress, load_now()))

if (probe_startup) {
  cat("\nJob start-up (seconds; submit: the futures' creation here; slurm: submission to the job script; r_start: the script to R's first expression; batchtools: R to batchtools' start of the job; job: its start to done):\n")
  probes <- list(
    "1 job, latency 1 (batchtools' default)" = function() startup(template, 1),
    "1 job, latency 0" = function() startup(template, 0),
    "1 job, latency 0, Rscript --vanilla" =
      function() startup(write_template("Rscript --vanilla"), 0),
    "1 job, latency 0, registry on /dev/shm" = function() {
      shm <- tempfile("sorvex-bench-", tmpdir = "/dev/shm")
      dir.create(shm)
      on.exit(unlink(shm, recursive = TRUE))
      startup(template, 0, cache_dir = shm)
    },
    "8 jobs at once, latency 1" = function() startup(template, 1, 8L),
    "8 jobs at once, latency 0" = function() startup(template, 0, 8L))
  tab <- do.call(rbind, lapply(names(probes), function(nm) {
    p <- replicate(3L, probes[[nm]]())
    data.frame(probe = nm, t(apply(p, 1L, stats::median)), load = load_now())
  }))
  print(format(tab, digits = 3), row.names = FALSE)
}
if (rounds < 1L) quit(status = 0L)
one_startup <- startup(template, latency)[["total"]]
cat(sprintf("\nOne job's start-up on the measured plan: %.2f s\n", one_startup))

# The machine baseline (bench/common.R) on a tenth of the permutations: the mean of the
# job alone before and after `workers` copies of it started together, in every round.
baseline_rds <- baseline_job(function(d) {
  suppressMessages(pmscan_perm(d$probs, d$trait, d$covar, n_perm = d$n, seed = 1,
                               control = pmscan_control(progress = FALSE)))
}, list(probs = probs, trait = trait, covar = covar, n = max(10L, n_perm %/% 10L)))
together <- list(alone = together_program(baseline_rds, 1L),
                 all = together_program(baseline_rds, workers))

# Each round: serial, then each parallel run, the order reversed in every other round.
runs <- c(list(serial = list(kind = "serial"), baseline = list(kind = "baseline")),
          stats::setNames(lapply(task_seconds, function(ts) list(kind = "slurm", ts = ts)),
                          sprintf("slurm%s", ifelse(is.na(task_seconds), "",
                                                    sprintf(" task_seconds=%g", task_seconds)))))
if (run_local) runs[["multisession"]] <- list(kind = "multisession")
serial <- NULL
rows <- list()
for (r in seq_len(rounds)) {
  order <- if (r %% 2L) seq_along(runs) else rev(seq_along(runs))
  # the first round starts with the serial run, the reference of every other
  for (j in order) {
    nm <- names(runs)[[j]]
    run <- runs[[j]]
    load0 <- load_now()
    jobs <- NULL
    base <- NA
    t_start <- as.numeric(Sys.time())
    if (run$kind == "baseline") {
      # alone before and after, since this machine's speed drifts within a minute
      alone <- unclass(together$alone())[[1]]
      secs <- unclass(together$all())[[1]]
      alone <- (alone + unclass(together$alone())[[1]]) / 2
      base <- alone / secs
      res <- serial
    } else if (run$kind == "serial") {
      secs <- system.time(res <- perm_run())[["elapsed"]]
      if (is.null(serial)) serial <- res
    } else if (run$kind == "slurm") {
      cache <- slurm_plan(template, latency)
      secs <- system.time(res <- perm_run("future", run$ts))[["elapsed"]]
      t_end <- as.numeric(Sys.time())
      jobs <- job_times(cache)
      unlink(cache, recursive = TRUE)
    } else {
      plan(multisession, workers = workers)
      invisible(value(future(NULL, packages = "sorvex")))  # workers up before timing
      secs <- system.time(res <- perm_run("future"))[["elapsed"]]
    }
    plan(old_plan)
    has_jobs <- !is.null(jobs)
    rows[[length(rows) + 1L]] <- data.frame(
      round = r, run = nm, seconds = secs, load = (load0 + load_now()) / 2,
      jobs = if (has_jobs) nrow(jobs) else NA,
      job_median = if (has_jobs) med(jobs$done - jobs$started) else NA,
      job_max = if (has_jobs) max(jobs$done - jobs$started) else NA,
      slurm_start = if (has_jobs) med(jobs$script - jobs$submitted) else NA,
      r_start = if (has_jobs) med(jobs$r - jobs$script) else NA,
      batchtools = if (has_jobs) med(jobs$started - jobs$r) else NA,
      submit_spread = if (has_jobs) diff(range(jobs$submitted)) else NA,
      first_start = if (has_jobs) min(jobs$started) - t_start else NA,
      after_last = if (has_jobs) t_end - max(jobs$done) else NA,
      baseline = base,
      identical = identical(res, serial))
  }
}
tab <- do.call(rbind, rows)
serial_s <- tab$seconds[tab$run == "serial"]
base_r <- tab$baseline[tab$run == "baseline"]
tab$vs_serial <- ifelse(tab$run == "baseline", NA, tab$seconds / serial_s[tab$round])
tab$job_share <- ifelse(is.na(tab$jobs), NA, serial_s[tab$round] / tab$jobs)
ideal <- serial_s[tab$round] / workers + one_startup
parallel_run <- !tab$run %in% c("serial", "baseline")
tab$vs_target <- ifelse(parallel_run, tab$seconds / ideal, NA)
# the same with the work of each worker taking what the machine allows k at once
tab$vs_target_base <- ifelse(parallel_run, tab$seconds /
                               (serial_s[tab$round] / (workers * base_r[tab$round]) +
                                  one_startup), NA)
tab$baseline[tab$run == "baseline"] <- base_r
cat("\nRuns (seconds; job_median, job_max: batchtools' start to done, job_share: serial / jobs; first_start: the run's start to the first job's; after_last: the last job's end to the run's; baseline: the machine's, a tenth of the permutations alone (the mean of before and after) / each of", workers, "copies started together, its seconds those of the copies; vs_target: run / (serial / workers + one start-up), target <= 1.2; vs_target_base: run / (serial / (workers x baseline) + one start-up)):\n")
print(format(tab, digits = 3), row.names = FALSE)
cat("\nMedians over rounds:\n")
summ <- do.call(rbind, lapply(split(tab, factor(tab$run, names(runs))), function(x) {
  data.frame(run = x$run[[1]], seconds = med(x$seconds), vs_serial = med(x$vs_serial),
             vs_target = med(x$vs_target), jobs = med(x$jobs),
             job_median = med(x$job_median), job_max = med(x$job_max),
             job_share = med(x$job_share), after_last = med(x$after_last),
             baseline = med(x$baseline), vs_target_base = med(x$vs_target_base),
             identical = all(x$identical), load = med(x$load))
}))
print(format(summ, digits = 3), row.names = FALSE)
if (!all(tab$identical)) quit(status = 1L)
