# Chunks of positions and where they run: in this process, on forked workers
# (mclapply) or on the workers of any parallel cluster. Positions are independent and
# the native library keeps no state, so every chunking gives bitwise the same results.

# Tasks: runs of at most `chunk_size` positions, never crossing a chromosome; the
# positions of a chromosome are shared out evenly among its runs.
make_tasks <- function(prep, chunk_size) {
  tasks <- list()
  for (c in seq_along(prep$chrs)) {
    n_pos <- dim(prep$chrs[[c]])[2L]
    n_chunk <- ceiling(n_pos / chunk_size)
    ends <- round(seq_len(n_chunk) * n_pos / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (k in seq_len(n_chunk)) {
      tasks[[length(tasks) + 1L]] <- list(chr = c, idx = starts[k]:ends[k])
    }
  }
  tasks
}

# What a worker needs for one task: the genotype probabilities of its positions (kept
# individuals only, rescaled when asked) and the inputs shared by every position.
task_payload <- function(task, prep, perms) {
  x <- prep$chrs[[task$chr]]
  x <- if (is.null(prep$keep)) x[, task$idx, , drop = FALSE]
       else x[prep$keep, task$idx, , drop = FALSE]
  if (prep$renorm[task$chr]) x <- renormalise(x)
  list(genoprob = x, pheno = prep$pheno, flag = prep$flag, covar = prep$covar,
       start = prep$start, maxit = prep$maxit, tol = prep$tol, perms = perms)
}

# Divides each individual's probabilities at a position by their sum, where the sum is
# off 1 by more than rounding.
renormalise <- function(x) {
  d <- dim(x)
  m <- matrix(x, ncol = d[3L])
  s <- rowSums(m)
  off <- abs(s - 1) > renorm_threshold
  m[off, ] <- m[off, , drop = FALSE] / s[off]
  array(m, d, dimnames(x))
}

# The warnings the native scan raises for each failed position. They are counted from
# the results instead (warnings raised in worker processes never reach the caller).
native_warnings <- c("Jacobian matrix is singular.", "X'X matrix is singular.",
                     "Didn't converge or singular matrix.")

quiet_scan <- function(genoprob, pheno, flag, covar, start, maxit, tol) {
  withCallingHandlers(
    scan_native(genoprob, pheno, flag, covar, start, maxit, tol),
    warning = function(w) {
      # R drops the trailing newline of a native warning; compare without end blanks
      msg <- sub("[[:space:]]+$", "", conditionMessage(w))
      if (msg %in% native_warnings) invokeRestart("muffleWarning")
    }
  )
}

# Runs one task. Without permutations: the five native outputs of its positions. With a
# matrix of permutations (one column each): per permutation, the largest finite log10
# likelihood over the positions (NA when none) and the number of failed positions.
scan_task <- function(p) {
  if (is.null(p$perms)) {
    return(quiet_scan(p$genoprob, p$pheno, p$flag, p$covar, p$start, p$maxit, p$tol))
  }
  n_perm <- ncol(p$perms)
  best <- rep(NA_real_, n_perm)
  n_failed <- integer(n_perm)
  for (k in seq_len(n_perm)) {
    o <- p$perms[, k]
    ll <- quiet_scan(p$genoprob, p$pheno[o], p$flag[o], p$covar[o, , drop = FALSE], p$start,
                     p$maxit, p$tol)$loglik
    ok <- is.finite(ll)
    n_failed[k] <- sum(!ok)
    if (any(ok)) best[k] <- max(ll[ok])
  }
  list(best = best, n_failed = n_failed)
}

# Runs every task (of `prep`, with permutations `perms` or none) on the chosen
# workers and returns the task results in task order. Forked workers take the next task
# as soon as one finishes; a cluster gets rounds of a few tasks per worker (load
# balanced within the round), so that only one round of payloads exists at a time. The
# progress bar moves as tasks finish.
run_tasks <- function(tasks, prep, perms, progress, label, weight = NULL) {
  cl <- prep$cl
  cores <- prep$cores
  if (is.null(weight)) weight <- vapply(tasks, function(t) length(t$idx), 1L)
  show <- if (is.null(progress)) interactive() else progress
  bar <- NULL
  if (show) {
    bar <- cli::cli_progress_bar(label, total = sum(weight), clear = TRUE,
                                 .envir = environment())
  }
  tick <- function(done) {
    if (!is.null(bar)) cli::cli_progress_update(inc = sum(weight[done]), id = bar)
  }
  run_one <- function(i) {
    task <- tasks[[i]]$task %||% tasks[[i]]
    scan_task(task_payload(task, prep, if (is.null(perms)) NULL else perms[[i]]))
  }
  results <- vector("list", length(tasks))
  if (!is.null(cl)) {
    rounds <- split(seq_along(tasks), ceiling(seq_along(tasks) / (4L * length(cl))))
    for (r in rounds) {
      payloads <- lapply(r, function(i) {
        task_payload(tasks[[i]]$task %||% tasks[[i]], prep,
                     if (is.null(perms)) NULL else perms[[i]])
      })
      results[r] <- parallel::clusterApplyLB(cl, payloads, scan_task)
      tick(r)
    }
  } else if (cores > 1L && length(tasks) > 1L) {
    results <- run_forked(length(tasks), run_one, cores, tick)
  } else {
    for (i in seq_along(tasks)) {
      results[[i]] <- run_one(i)
      tick(i)
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  if (is.null(perms)) {
    return(lapply(stats::setNames(nm = c("loglik", "bin_coef0", "bin_coef1", "cont_coef0",
                                         "cont_coef1")),
                  function(name) unlist(lapply(results, `[[`, name), use.names = FALSE)))
  }
  results
}

# Runs fun(1), ..., fun(n) in at most `cores` forked processes at a time, starting the
# next as soon as one finishes, and calls tick(i) for each finished i.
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
      i <- running[[pid]]$i
      value <- done[[pid]]
      if (inherits(value, "try-error")) {
        parallel::mccollect(lapply(running, `[[`, "job"), wait = TRUE)
        stop(attr(value, "condition") %||% simpleError(as.character(value)))
      }
      if (is.null(value)) stop("A forked worker died before returning its chunk.", call. = FALSE)
      results[[i]] <- value
      running[[pid]] <- NULL
      left <- left - 1L
      tick(i)
    }
  }
  results
}

`%||%` <- function(a, b) if (is.null(a)) b else a
