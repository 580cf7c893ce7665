# Where tasks run: in this process, on forked workers, on the workers of any parallel
# cluster, or through the user's future plan.

#' Parallel runs, clusters and schedulers
#'
#' [pmscan()] and [pmscan_perm()] split their work into tasks (chunks of positions,
#' and for permutations, batches of permutations against each chunk) that can run in
#' three ways besides the serial default. Positions are independent and the native
#' library keeps no state, so every way, every number of workers and every chunk size
#' gives a result bitwise identical to a serial run; permutations are drawn in the
#' calling session and travel with the tasks, so a given `seed` gives the same
#' permutations everywhere.
#'
#' @section Forked workers (`cores`):
#' `cores = 8` forks eight workers from the calling R session, once per run. Each
#' inherits the prepared data, so nothing large is copied to it, and takes the next task
#' from a shared queue as soon as it is free. This uses [parallel::mcparallel()] and is
#' not available on Windows; it suits one machine.
#'
#' @section Parallel clusters (`cl`):
#' `cl` takes any cluster made with the parallel package, such as a PSOCK cluster that
#' spans several machines. Each worker must find the installed sorvex, so point it at
#' the library where sorvex is installed:
#'
#' ```
#' cl <- parallel::makePSOCKcluster(c("node1", "node1", "node2", "node2"))
#' parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), "/path/to/lib")
#' scan <- pmscan(genoprob, pheno, covar, cl = cl)
#' parallel::stopCluster(cl)
#' ```
#'
#' The genotype probabilities of every task are sent to the worker that runs it, a few
#' tasks per worker at a time.
#'
#' @section Future plans (`cl = "future"`):
#' With `cl = "future"` the tasks run through whatever plan [future::plan()] has set:
#' `multisession` or `cluster` workers, or a batch scheduler (Slurm, SGE, PBS, LSF)
#' through the future.batchtools package. This needs the future.apply package;
#' `cores` must then be 1. Tasks are sent in rounds of a few per worker (one future per
#' worker and round), and the progress bar moves once a round. Workers load sorvex
#' themselves and must find it on their library path.
#'
#' On a Slurm cluster, a batchtools template file describes a job; a minimal
#' `slurm.tmpl` is
#'
#' ```
#' #!/bin/bash
#' #SBATCH --job-name=<%= job.name %>
#' #SBATCH --output=<%= log.file %>
#' #SBATCH --error=<%= log.file %>
#' #SBATCH --time=<%= resources$walltime %>
#' #SBATCH --ntasks=1
#' #SBATCH --cpus-per-task=1
#' #SBATCH --mem-per-cpu=<%= resources$memory %>
#' Rscript -e 'batchtools::doJobCollection("<%= uri %>")'
#' ```
#'
#' and the permutations run as Slurm jobs with
#'
#' ```
#' library(future.batchtools)
#' plan(batchtools_slurm, template = "slurm.tmpl", workers = 50,
#'      resources = list(walltime = "01:00:00", memory = "2G"))
#' perm <- pmscan_perm(genoprob, pheno, covar, n_perm = 1000, seed = 1, cl = "future")
#' summary(perm)
#' ```
#'
#' `workers` caps how many jobs are queued at once; each round sends one job per worker.
#' The result is identical to that of `pmscan_perm(genoprob, pheno, covar, n_perm =
#' 1000, seed = 1)` run serially.
#'
#' @section Identical results:
#' On one machine every way of running gives bitwise identical numbers. Across hosts
#' they are identical when every host runs the same build of sorvex against the same R
#' and maths library.
#' @seealso [pmscan()], [pmscan_perm()], [pmscan_control()] for `chunk_size` and
#'   `progress`.
#' @name sorvex-parallel
NULL

# Tasks that can run at once: `cores`, the nodes of a cluster, or the workers of the
# future plan, counted as at most `max_future_workers` (a scheduler may report no limit).
n_workers <- function(cores, cl) {
  if (is.null(cl)) return(cores)
  if (identical(cl, "future")) {
    return(as.integer(min(future::nbrOfWorkers(), max_future_workers)))
  }
  length(cl)
}

max_future_workers <- 64L

check_future <- function(cores) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    fail_arg("cl", "`cl = \"future\"` runs the tasks through the future framework, which needs the package future.apply; install it, or leave `cl` NULL.")
  }
  if (cores != 1L) {
    fail_arg("cl", "Give either `cores` or `cl`, not both: with `cl = \"future\"` the plan set by `future::plan()` decides the workers.")
  }
  invisible("future")
}

check_cluster <- function(cl, cores) {
  if (is.null(cl)) return(invisible(NULL))
  if (!inherits(cl, "cluster")) {
    fail_arg("cl", "`cl` must be a cluster from the parallel package (e.g. `parallel::makeCluster()`) or \"future\", not %s.",
             describe(cl))
  }
  if (cores != 1L) fail_arg("cl", "Give either `cores` or `cl`, not both.")
  # a list that merely carries the class would fail deep inside the parallel package
  is_node <- function(node) {
    any(vapply(class(node), function(k) {
      !is.null(utils::getS3method("sendData", k, optional = TRUE,
                                  envir = asNamespace("parallel")))
    }, NA))
  }
  if (length(cl) == 0L || !all(vapply(cl, is_node, NA))) {
    fail_arg("cl", "`cl` must be a cluster of at least one worker from the parallel package (e.g. `parallel::makeCluster()`), not %s.",
             if (length(cl) == 0L) "an empty cluster"
             else "a list of non-nodes with the class \"cluster\"")
  }
  invisible(cl)
}

# Runs the plan's tasks where its run settings say and returns their results in task
# order, with a progress bar (when `control$progress` asks for one, or in interactive
# sessions) that moves by each task's weight as tasks finish. Every back end runs
# run_task() on each task with its data (task_data()); they differ only in where.
run_tasks <- function(tasks, plan, label) {
  run <- plan$run
  weight <- vapply(tasks, `[[`, 1, "weight")
  bar <- NULL
  if (run$control$progress %||% interactive()) {
    bar <- cli::cli_progress_bar(label, total = sum(weight), clear = TRUE,
                                 .envir = environment())
  }
  tick <- function(done) {
    if (!is.null(bar)) cli::cli_progress_update(inc = sum(weight[done]), id = bar)
  }
  task_at <- function(i) task_data(tasks[[i]], plan)
  if (identical(run$cl, "future")) {
    results <- run_on_future(length(tasks), task_at, tick)
  } else if (!is.null(run$cl)) {
    results <- run_on_cluster(length(tasks), task_at, run$cl, tick)
  } else if (run$cores > 1L && length(tasks) > 1L) {
    results <- run_forked(length(tasks), function(i) run_task(task_at(i)), run$cores,
                          tick, task_costs(tasks))
  } else {
    results <- vector("list", length(tasks))
    for (i in seq_along(tasks)) {
      results[[i]] <- run_task(task_data(tasks[[i]], plan))
      tick(i)
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  results
}

# Rounds of a few tasks per worker (load balanced within the round), so that only one
# round of task data exists at a time. A worker's error reaches the caller without its
# class, so it is raised as a worker error with its message.
run_on_cluster <- function(n, task_at, cl, tick) {
  results <- vector("list", n)
  rounds <- split(seq_len(n), ceiling(seq_len(n) / (4L * length(cl))))
  for (r in rounds) {
    results[r] <- tryCatch(
      parallel::clusterApplyLB(cl, lapply(r, task_at), run_task),
      error = function(e) {
        raise_error("sorvex_error_worker", list(),
                    "A cluster worker failed before returning its task: %s",
                    conditionMessage(e))
      }
    )
    tick(r)
  }
  results
}

# Rounds of a few tasks per worker of the future plan (one future per worker and round,
# its tasks run in turn), so that only one round of task data exists at a time, as on a
# cluster. Tasks draw no random numbers: permutations travel in their task data. An error
# in a future is raised as a worker error with its message, as on a cluster.
run_on_future <- function(n, task_at, tick) {
  results <- vector("list", n)
  workers <- n_workers(1L, "future")
  rounds <- split(seq_len(n), ceiling(seq_len(n) / (4L * workers)))
  for (r in rounds) {
    results[r] <- tryCatch(
      future.apply::future_lapply(lapply(r, task_at), run_task, future.seed = FALSE,
                                  future.packages = "sorvex", future.scheduling = 1),
      error = function(e) {
        raise_error("sorvex_error_worker", list(),
                    "A future failed before returning its task: %s", conditionMessage(e))
      }
    )
    tick(r)
  }
  results
}
