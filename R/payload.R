# What one task computes, wherever it runs: its payload (the genotype probabilities
# of its positions and the shared inputs) and the function every back end calls on it.

# What a worker needs for one task: the record, the genotype probabilities of its
# positions (kept individuals only, rescaled when asked) and the inputs shared by every
# position. A task of a whole chromosome (its positions are a run, so all of them) with
# every individual kept gets the array itself: a subset would copy it all.
task_payload <- function(task, prep) {
  x <- prep$chrs[[task$chr]]
  whole <- length(task$idx) == dim(x)[2L]
  if (!is.null(prep$keep)) x <- x[prep$keep, task$idx, , drop = FALSE]
  else if (!whole) x <- x[, task$idx, , drop = FALSE]
  if (prep$renorm[task$chr]) x <- renormalise(x)
  list(task = task, genoprob = x, pheno = prep$pheno, flag = prep$flag,
       covar = prep$covar, start = prep$start, maxit = prep$control$maxit,
       tol = prep$control$tol)
}

# Divides each individual's probabilities at a position by their sum, where the sum is
# off 1 by more than rounding. Reshaped in place, so that a subset made for the task is
# not copied again.
renormalise <- function(x) {
  d <- dim(x)
  dn <- dimnames(x)
  n <- as.double(d[1L]) * d[2L]
  s <- .rowSums(x, n, d[3L])
  off <- abs(s - 1) > renorm_threshold
  dim(x) <- c(n, d[3L])
  x[off, ] <- x[off, , drop = FALSE] / s[off]
  dim(x) <- d
  dimnames(x) <- dn
  x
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
