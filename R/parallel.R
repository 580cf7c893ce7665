# Chunks of positions and where they run: in this process, on forked workers
# (mclapply) or on the workers of any parallel cluster. Positions are independent and
# the native library keeps no state, so every chunking gives bitwise the same results.

# Tasks: runs of at most `chunk_size` positions, never crossing a chromosome.
make_tasks <- function(prep, chunk_size) {
  tasks <- list()
  for (c in seq_along(prep$chrs)) {
    n_pos <- dim(prep$chrs[[c]])[2L]
    starts <- seq(1L, n_pos, by = chunk_size)
    for (s in starts) {
      tasks[[length(tasks) + 1L]] <- list(chr = c, idx = s:min(n_pos, s + chunk_size - 1L))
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
# workers, in rounds of one task per worker so that the progress bar moves as rounds
# finish and only one round of payloads exists at a time. Returns the task results in
# task order.
run_tasks <- function(tasks, prep, perms, progress, label, weight = NULL) {
  cl <- prep$cl
  cores <- prep$cores
  workers <- if (is.null(cl)) cores else length(cl)
  if (is.null(weight)) weight <- vapply(tasks, function(t) length(t$idx), 1L)
  show <- if (is.null(progress)) interactive() else progress
  bar <- NULL
  if (show) {
    bar <- cli::cli_progress_bar(label, total = sum(weight), clear = TRUE,
                                 .envir = environment())
  }
  rounds <- split(seq_along(tasks), ceiling(seq_along(tasks) / workers))
  results <- vector("list", length(tasks))
  for (r in rounds) {
    perms_of <- function(i) if (is.null(perms)) NULL else perms[[i]]
    task_of <- function(i) tasks[[i]]$task %||% tasks[[i]]
    if (!is.null(cl)) {
      payloads <- lapply(r, function(i) task_payload(task_of(i), prep, perms_of(i)))
      out <- parallel::clusterApply(cl, payloads, scan_task)
    } else if (cores > 1L && length(r) > 1L) {
      out <- parallel::mclapply(r, function(i) scan_task(task_payload(task_of(i), prep,
                                                                      perms_of(i))),
                                mc.cores = cores, mc.preschedule = TRUE)
      err <- vapply(out, inherits, TRUE, what = "try-error")
      if (any(err)) stop(attr(out[[which(err)[1L]]], "condition"))
    } else {
      out <- lapply(r, function(i) scan_task(task_payload(task_of(i), prep, perms_of(i))))
    }
    results[r] <- out
    if (!is.null(bar)) cli::cli_progress_update(inc = sum(weight[r]), id = bar)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  if (is.null(perms)) {
    return(lapply(stats::setNames(nm = c("loglik", "bin_coef0", "bin_coef1", "cont_coef0",
                                         "cont_coef1")),
                  function(name) unlist(lapply(results, `[[`, name), use.names = FALSE)))
  }
  results
}

`%||%` <- function(a, b) if (is.null(a)) b else a
