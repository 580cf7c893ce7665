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
#' A run whose tasks reuse the genotype probabilities (permutations in several
#' batches, two-dimensional scans, profiles) sends the data of the run to every node
#' once, before any task: the genotype probabilities, each chromosome's array once
#' however many traits or segments use it, and each trait's prepared phenotypes and
#' covariates. A node keeps them under a key of the call until the call returns or
#' fails, then drops them. After that only small task records travel: which
#' chromosome, which positions (or pairs of positions) and which permutations; the node
#' cuts the task's data from its own copy. Where the tasks' slices of the
#' probabilities hold fewer values together than a copy for every node (a scan, whose
#' positions each serve one task, or permutations in fewer batches than there are
#' nodes), each task's slice goes with it instead. Tasks hold about `task_seconds` of work
#' each ([pmscan_control()], 1 s by default), with at least three tasks a node where
#' that keeps them above a tenth of it; they go heaviest first, each to the next free
#' node, so the nodes stay busy to the end (a progress bar, when shown, moves after
#' each of up to ten parts of the run). A node thus holds at most one copy of the
#' genotype probabilities while the call runs, and the slice of the task it is
#' running. A two-dimensional scan sends its data twice: once for the one-locus fits
#' and once for the pairs.
#'
#' @section Future plans (`cl = "future"`):
#' With `cl = "future"` the tasks run through whatever plan [future::plan()] has set:
#' `multisession` or `cluster` workers, or a batch scheduler (Slurm, SGE, PBS, LSF)
#' through the future.batchtools package. This needs the future package; `cores`
#' must then be 1. Workers load sorvex themselves and must find it on their
#' library path.
#'
#' On a plan that runs on this machine or on cluster nodes (`sequential`,
#' `multisession`, `multicore`, `cluster`), a call makes one future per worker. Each
#' gets the run's data once (as a cluster node gets them; for a scan, the slices of
#' its own tasks only). A `multisession` plan's workers read them from one file in the
#' session's temporary directory, written once, instead of each being sent its copy
#' in turn. Futures that can see the session's temporary directory (those on this
#' machine) take the tasks one at a time, the heaviest first, whichever is next, until
#' none is left, so a worker that starts late or runs slow takes fewer; futures that
#' cannot (on other machines) run a share of the tasks fixed beforehand by their
#' estimated work. The progress bar moves as futures finish. A `multisession` plan
#' starts its workers on its first use, so the first call after `plan(multisession)`
#' also pays for their start.
#'
#' On any other plan, a scheduler's, a future is a job, and a job takes seconds to
#' start: tasks are then grouped into futures of at least `task_seconds` of work each
#' ([pmscan_control()]; 30 s by default, against 1 s for forked workers and local
#' plans), at most one per worker of the plan (`workers`, which caps how many jobs are
#' queued at once), each future carrying the data once. Each job holds one copy of the
#' genotype probabilities. Jobs that run on this machine take the tasks one at a time
#' too; jobs elsewhere run their shares.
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
#' The result is identical to that of `pmscan_perm(genoprob, pheno, covar, n_perm =
#' 1000, seed = 1)` run serially.
#'
#' @section Identical results:
#' On one machine every way of running gives bitwise identical numbers. Across hosts
#' they are identical when every host runs the same build of sorvex against the same R
#' and maths library.
#' @seealso [pmscan()], [pmscan_perm()], [pmscan_control()] for `chunk_size`,
#'   `task_seconds` and `progress`.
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
  if (!requireNamespace("future", quietly = TRUE)) {
    fail_arg("cl", "`cl = \"future\"` runs the tasks through the future framework, which needs the package future; install it, or leave `cl` NULL.")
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
    results <- run_on_future(tasks, plan, tick)
  } else if (!is.null(run$cl)) {
    results <- run_on_cluster(tasks, plan, run$cl, tick, !is.null(bar))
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

# The plan and the task records go to every node once (see ship_plan()), then the
# task numbers, heaviest first, each to the next free node (clusterApplyLB); they are dropped
# from the nodes on the way out, whatever the way. Where the tasks' slices of the
# genotype probabilities are fewer values than the plan to every node (a scan, whose
# positions each serve one task; see slices_cheaper()), the tasks go with their data
# instead, in rounds of about one copy of the probabilities, so that no more exists
# at a time. A worker's error reaches the caller without its class, so it is raised
# as a worker error with its message.
run_on_cluster <- function(tasks, plan, cl, tick, moving = FALSE) {
  n <- length(tasks)
  results <- vector("list", n)
  if (!n) return(results)
  failed <- function(e) {
    raise_error("sorvex_error_worker", list(),
                "A cluster worker failed before returning its task: %s",
                conditionMessage(e))
  }
  by_work <- task_order(tasks)
  packed <- pack_plan(plan)
  slices <- slice_values(tasks, plan)
  if (slices_cheaper(tasks, plan, packed, length(cl))) {
    # rounds of about one copy of the genotype probabilities each
    copies <- ceiling(slices / sum(as.numeric(lengths(packed$pool))))
    rm(packed)
    for (r in cluster_rounds(n, length(cl), moving, copies)) {
      at <- by_work[r]
      data <- lapply(at, function(i) task_data(tasks[[i]], plan))
      results[at] <- tryCatch(parallel::clusterApplyLB(cl, data, run_with_data),
                              error = failed)
      tick(at)
    }
    return(results)
  }
  key <- worker_key()
  on.exit(tryCatch(parallel::clusterCall(cl, drop_plan, key), error = function(e) NULL),
          add = TRUE)
  shipped <- ship_plan(pack_call(packed, tasks))
  rm(packed)
  tryCatch(parallel::clusterCall(cl, load_plan, key, shipped), error = failed)
  rm(shipped)
  for (r in cluster_rounds(n, length(cl), moving)) {
    at <- by_work[r]
    results[at] <- tryCatch(parallel::clusterApplyLB(cl, at, run_number, key = key),
                            error = failed)
    tick(at)
  }
  results
}

# Whether sending each task's slice of the genotype probabilities with it costs fewer
# values than the plan's arrays (`packed`, from pack_plan()) sent to each of `workers`:
# so for a scan, each position in one task, but not for permutations in more batches
# than there are workers. Pair and profile tasks take whole chromosomes, or more
# values than these hold, so they always get the plan.
slices_cheaper <- function(tasks, plan, packed, workers) {
  slice_values(tasks, plan) < workers * sum(as.numeric(lengths(packed$pool)))
}

# The values of genotype probabilities that the tasks' data hold together (Inf for
# pair and profile tasks).
slice_values <- function(tasks, plan) {
  kinds <- vapply(tasks, `[[`, "", "kind")
  if (!all(kinds %in% c("scan", "perm", "perm_fits"))) return(Inf)
  sum(vapply(tasks, function(t) {
    seg <- plan$segments[[t$segment]]
    d <- dim(seg$chrs[[t$chr]])
    rows <- if (identical(t$kind, "scan") && !is.null(seg$keep)) length(seg$keep) else d[1L]
    as.numeric(rows) * length(t$idx) * d[3L]
  }, 1))
}

# The task numbers (into the tasks ordered heaviest first) of each clusterApplyLB call:
# `least` calls, or one, which keeps every node busy to the end; when a progress bar
# is to move, up to 10 calls of at least 4 tasks a node each, the bar moving after each.
cluster_rounds <- function(n, nodes, moving, least = 1) {
  n_round <- if (moving) max(1L, min(10L, n %/% (4L * nodes))) else 1L
  n_round <- min(n, max(n_round, least))
  unname(split(seq_len(n), ceiling(seq_len(n) * n_round / n)))
}

# One future per worker of the future plan (fewer when there are fewer tasks); a
# scheduler's plan instead gets futures of about the target seconds each
# (future_shares()), since a job there costs seconds to start. Each future has a
# share of the tasks, heaviest first, each task to the least loaded future; where the
# futures run on this machine they instead take the tasks one at a time, whichever is
# next, as long as any is left (see worker_share()), so that none waits on a slow one.
# What a future is sent is one object, since each of its globals is a message and the
# future package waits for each (see the note on message sizes in R/workers.R):
# - on a multisession plan, whose workers are on this machine, the name of a file to
#   which the plan and all the task records were written once (write_call()); the
#   future package would otherwise send every worker its copy of the plan in turn,
#   about 30 ms each for 12 MB;
# - where the tasks' slices of the genotype probabilities hold one copy of them at
#   most, as for a scan, its own tasks with their data;
# - otherwise the packed plan and all the task records.
# The progress bar moves as futures resolve. Tasks draw no random numbers:
# permutations travel in their records. An error in a future is raised as a worker
# error with its message, as on a cluster.
run_on_future <- function(tasks, plan, tick) {
  n <- length(tasks)
  results <- vector("list", n)
  if (!n) return(results)
  failed <- function(e) {
    raise_error("sorvex_error_worker", list(),
                "A future failed before returning its task: %s", conditionMessage(e))
  }
  local <- future_workers_local()
  shares <- future_shares(tasks, plan$run,
                          if (local) future_start_seconds_local else future_start_seconds)
  # asking a scheduler whether a job is done runs its queue commands (tens of ms each,
  # on the nodes that do the work), so it is asked less often
  scheduler <- identical(plan$run$backend, "scheduler")
  pause <- if (scheduler) 0.25 else 0.02
  packed <- pack_plan(plan)
  # every future's data exist at once: with their slices, no more than one copy
  slices <- slice_values(tasks, plan) <= min(1, length(shares) - 1) *
    sum(as.numeric(lengths(packed$pool)))
  call <- claims <- NULL
  if (!slices) {
    call <- pack_call(packed, tasks)
    claims <- tempfile("sorvex-claims-")
    if (dir.create(claims)) {
      on.exit(unlink(claims, recursive = TRUE), add = TRUE)
    } else claims <- NULL
    path <- if (local) write_call(call)
    if (!is.null(path)) {
      on.exit(unlink(path), add = TRUE)
      call <- path
    }
  }
  rm(packed)
  # the genotype probabilities of the whole call are sent on purpose
  old <- options(future.globals.maxSize = Inf)
  on.exit(options(old), add = TRUE)
  job <- function(at) {
    if (slices) {
      list(expr = quote(list(numbers = numbers,
                             results = asNamespace("sorvex")$worker_tasks(tasks))),
           globals = list(numbers = at, tasks = lapply(tasks[at], task_data, plan = plan)))
    } else {
      list(expr = quote(asNamespace("sorvex")$worker_share(call, numbers, claims)),
           globals = list(call = call, numbers = at, claims = claims))
    }
  }
  futures <- vector("list", length(shares))
  done <- logical(length(shares))
  got <- logical(n)
  collect <- function(k) {
    out <- tryCatch(future::value(futures[[k]]), error = failed)
    results[out$numbers] <<- out$results
    futures[k] <<- list(NULL)
    done[k] <<- TRUE
    tick(out$numbers[!got[out$numbers]])
    got[out$numbers] <<- TRUE
  }
  # none is asked whether it is done until all are out: with a future per worker that
  # is soon, and each question to a running future waits 10 ms for its answer
  for (k in seq_along(shares)) {
    this <- job(shares[[k]])
    futures[[k]] <- tryCatch(
      future::future(this$expr, substitute = FALSE, envir = globalenv(),
                     globals = this$globals, packages = "sorvex", seed = FALSE,
                     label = sprintf("sorvex-%d", k)),
      error = failed)
  }
  rm(call, this)
  # Each question costs (10 ms from a running local future, two queue commands on a
  # scheduler), and futures that take their tasks one at a time end together: so the
  # futures are asked in order up to the first that is not done, and all of them only
  # every tenth time, which still finds a failed one within seconds.
  for (cycle in seq_len(.Machine$integer.max)) {
    ask <- which(!done)
    if (!length(ask)) break
    for (k in ask) {
      if (future::resolved(futures[[k]])) collect(k) else if (cycle %% 10L) break
    }
    if (!all(done)) Sys.sleep(pause)
  }
  if (!all(got)) fail_internal("The futures returned %d of %d tasks.", sum(got), n)
  results
}

# Whether the future plan's workers share this machine's files: a multisession plan's
# are processes here; a cluster plan may reach other machines, and a scheduler's
# jobs others again.
future_workers_local <- function() inherits(future::plan(), "multisession")

# The task numbers of each future, heaviest first: as many futures as the plan has
# workers (at most one per task); on a scheduler, where a job costs seconds to start,
# fewer where the work would leave a future less than the target seconds
# (target_task_seconds()), but one at least. Each task goes to the future with the
# least work so far. On a local plan futures start one after another, each
# `start_seconds` or so after the last (the future package's own work and the data
# it sends), so the later ones get a little less to do.
future_shares <- function(tasks, run, start_seconds = future_start_seconds) {
  n <- length(tasks)
  work <- task_costs(tasks)
  n_fut <- min(n, run$workers)
  if (identical(run$backend, "scheduler")) {
    n_fut <- min(n_fut, max(1L, floor(sum(work) / target_task_seconds(run))))
  }
  load <- if (identical(run$backend, "future")) start_seconds * (seq_len(n_fut) - 1)
          else numeric(n_fut)
  shares <- vector("list", n_fut)
  for (i in task_order(tasks)) {
    k <- which.min(load)
    shares[[k]] <- c(shares[[k]], i)
    load[k] <- load[k] + work[i]
  }
  shares[lengths(shares) > 0L]
}

# Between the starts of two futures: with the plan in a file, about 8 ms were measured
# here; sending each future its copy of a 12 MB plan, about 0.1 s.
future_start_seconds <- 0.1
future_start_seconds_local <- 0.01
