# Tasks and where they run: in this process, on forked workers or on the workers of
# any parallel cluster. Positions are independent and the native library keeps no
# state, so every split into tasks gives bitwise the same results.

# Task records. Each names what it computes:
#   list(kind = "scan", chr, idx): the native outputs of positions `idx` of chromosome
#     `chr`;
#   list(kind = "perm", chr, idx, perm, cols): for each column of the matrix `perm` (a
#     permutation of the kept individuals; `cols` says which of the run's permutations
#     they are), the largest finite log10 likelihood over those positions and the
#     number of failed ones.
# The positions are runs of at most `chunk_size`, never crossing a chromosome; the
# positions of a chromosome are shared out evenly among its runs.
scan_tasks <- function(prep) {
  tasks <- list()
  for (c in seq_along(prep$chrs)) {
    n_pos <- dim(prep$chrs[[c]])[2L]
    n_chunk <- ceiling(n_pos / prep$chunk_size)
    ends <- round(seq_len(n_chunk) * n_pos / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (k in seq_len(n_chunk)) {
      tasks[[length(tasks) + 1L]] <- list(kind = "scan", chr = c, idx = starts[k]:ends[k])
    }
  }
  tasks
}

# The scan tasks once for each batch of permutation columns (a list of column numbers
# of `perms`).
perm_tasks <- function(prep, perms, batches) {
  chunks <- scan_tasks(prep)
  tasks <- list()
  for (b in batches) {
    for (t in chunks) {
      tasks[[length(tasks) + 1L]] <- list(kind = "perm", chr = t$chr, idx = t$idx,
                                          perm = perms[, b, drop = FALSE], cols = b)
    }
  }
  tasks
}

# What a worker needs for one task: the record, the genotype probabilities of its
# positions (kept individuals only, rescaled when asked) and the inputs shared by every
# position.
task_payload <- function(task, prep) {
  x <- prep$chrs[[task$chr]]
  x <- if (is.null(prep$keep)) x[, task$idx, , drop = FALSE]
       else x[prep$keep, task$idx, , drop = FALSE]
  if (prep$renorm[task$chr]) x <- renormalise(x)
  list(task = task, genoprob = x, pheno = prep$pheno, flag = prep$flag,
       covar = prep$covar, start = prep$start, maxit = prep$control$maxit,
       tol = prep$control$tol)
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

# Runs one task payload, on whichever worker it landed: the one function every back
# end calls.
run_task <- function(p) {
  switch(p$task$kind,
    scan = scan_native(p$genoprob, p$pheno, p$flag, p$covar, p$start, p$maxit, p$tol),
    perm = perm_maxima(p),
    fail_internal("Unknown kind of task '%s'.", p$task$kind)
  )
}

# Per permutation column of a "perm" task: the largest finite log10 likelihood over its
# positions (NA when none) and the number of failed positions.
perm_maxima <- function(p) {
  perm <- p$task$perm
  best <- rep(NA_real_, ncol(perm))
  n_failed <- integer(ncol(perm))
  for (k in seq_len(ncol(perm))) {
    o <- perm[, k]
    out <- scan_native(p$genoprob, p$pheno[o], p$flag[o], p$covar[o, , drop = FALSE],
                       p$start, p$maxit, p$tol)
    ok <- !failed_positions(out)
    n_failed[k] <- sum(!ok)
    if (any(ok)) best[k] <- max(out$loglik[ok])
  }
  list(best = best, n_failed = n_failed)
}

# Positions whose fit failed or whose log10 likelihood is not finite.
failed_positions <- function(out) out$outcome != "converged" | !is.finite(out$loglik)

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
