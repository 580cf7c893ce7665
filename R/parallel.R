# Where tasks run: in this process, on forked workers or on the workers of any
# parallel cluster.

# The workers of a run, checked: list(cores, cl, workers), where `workers` is the
# number of tasks that can run at once.
check_workers <- function(cores, cl) {
  cores <- check_count(cores)
  check_cluster(cl, cores)
  list(cores = cores, cl = cl, workers = if (is.null(cl)) cores else length(cl))
}

check_cluster <- function(cl, cores) {
  if (is.null(cl)) return(invisible(NULL))
  if (!inherits(cl, "cluster")) {
    fail_arg("cl", "`cl` must be a cluster from the parallel package (e.g. `parallel::makeCluster()`), not %s.",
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

# Runs every task with the workers of `prep` and returns the results in task order,
# with a progress bar (when `prep$control$progress` asks for one, or in interactive
# sessions) that moves by `weight` as tasks finish. The back ends differ only in where they run
# run_task().
run_tasks <- function(tasks, prep, label, weight) {
  show <- prep$control$progress %||% interactive()
  bar <- NULL
  if (show) {
    bar <- cli::cli_progress_bar(label, total = sum(weight), clear = TRUE,
                                 .envir = environment())
  }
  tick <- function(done) {
    if (!is.null(bar)) cli::cli_progress_update(inc = sum(weight[done]), id = bar)
  }
  payload <- function(i) task_payload(tasks[[i]], prep)
  results <- if (!is.null(prep$cl)) {
    run_on_cluster(length(tasks), payload, prep$cl, tick)
  } else if (prep$cores > 1L && length(tasks) > 1L) {
    run_forked(length(tasks), function(i) run_task(payload(i)), prep$cores, tick)
  } else {
    run_serial(length(tasks), function(i) run_task(payload(i)), tick)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  results
}

run_serial <- function(n, fun, tick) {
  results <- vector("list", n)
  for (i in seq_len(n)) {
    results[[i]] <- fun(i)
    tick(i)
  }
  results
}

# Rounds of a few tasks per worker (load balanced within the round), so that only one
# round of payloads exists at a time. A worker's error reaches the caller without its
# class, so it is raised as a worker error with its message.
run_on_cluster <- function(n, payload, cl, tick) {
  results <- vector("list", n)
  rounds <- split(seq_len(n), ceiling(seq_len(n) / (4L * length(cl))))
  for (r in rounds) {
    results[r] <- tryCatch(
      parallel::clusterApplyLB(cl, lapply(r, payload), run_task),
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

# Runs fun(1), ..., fun(n) in at most `cores` forked processes at a time, starting the
# next as soon as one finishes, and calls tick(i) for each finished i. A worker's error
# is raised again as it was; a worker that died is a worker error.
run_forked <- function(n, fun, cores, tick) {
  results <- vector("list", n)
  running <- list()
  next_i <- 1L
  left <- n
  while (left > 0L) {
    while (length(running) < cores && next_i <= n) {
      job <- parallel::mcparallel(fun(next_i), mc.set.seed = FALSE)
      running[[as.character(job$pid)]] <- list(job = job, i = next_i)
      next_i <- next_i + 1L
    }
    done <- parallel::mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.05)
    for (pid in names(done)) {
      value <- done[[pid]]
      i <- running[[pid]]$i
      running[[pid]] <- NULL
      if ((inherits(value, "try-error") || is.null(value)) && length(running)) {
        parallel::mccollect(lapply(running, `[[`, "job"), wait = TRUE)
      }
      if (inherits(value, "try-error")) {
        stop(attr(value, "condition") %||% simpleError(as.character(value)))
      }
      if (is.null(value)) {
        raise_error("sorvex_error_worker", list(),
                    "A forked worker died before returning its task.")
      }
      results[[i]] <- value
      left <- left - 1L
      tick(i)
    }
  }
  results
}

`%||%` <- function(a, b) if (is.null(a)) b else a
