# EM iterations the native scan runs at each position, found through the library alone.
# Source from the repository root after bench/setup.R and bench/data.R.
#
# Method: the scan's outputs at a position (log10 likelihood and the four coefficients)
# after a run with iteration limit m are those of a run with no limit as soon as m
# reaches the position's iteration count c, and differ from them for m < c: below c the
# position is cut off unconverged, with NA likelihood and the coefficients of iteration
# m. So c is the smallest m whose outputs equal, bit for bit, those at the full limit M
# (args$maxit). Positions still unconverged at M count M; a singular first fit counts 0.
# The search doubles m (0, 1, 2, 4, ...) until every position matches, then bisects each
# position's interval; every run scans only the positions still open, grouped by the
# limit they need, so a round costs at most about one scan. (A singular information
# matrix in iteration c leaves the outputs of iteration c - 1, so such a position counts
# c - 1: its last iteration stops before its continuous fit and likelihood.)

# The .C arguments of `args` cut to positions `keep`, with iteration limit `maxit`.
args_at <- function(args, keep, maxit) {
  gp <- array(args$genoprob, c(args$n_ind, args$n_pos, args$n_gen))
  out <- rep(-1234.5, length(keep))
  args$genoprob <- as.double(gp[, keep, , drop = FALSE])
  args$n_pos <- length(keep)
  args[c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1")] <-
    list(out, out, out, out, out)
  args$maxit <- as.integer(maxit)
  args$verbose <- 0L
  args
}

# Outputs at positions `keep` with limit `maxit`: an n x 5 matrix, and the warnings.
outputs_at <- function(args, keep, maxit) {
  warnings <- character(0)
  res <- withCallingHandlers(
    call_entry(args_at(args, keep, maxit)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  names(res) <- names(args)
  out <- sapply(c("loglik", "bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1"),
                function(o) res[[o]][seq_along(keep)])
  list(out = matrix(out, nrow = length(keep)), warnings = warnings)
}

# Row-wise bitwise equality of two output matrices (NA equals NA).
same_rows <- function(a, b) {
  eq <- (a == b & !is.na(a) & !is.na(b)) | (is.na(a) & is.na(b))
  rowSums(!eq) == 0
}

# Whether each NA position of a full run failed without a singular matrix: every failure
# warns "Didn't converge", a singular one after its own warning.
unconverged_flags <- function(loglik, warnings) {
  na_pos <- which(is.na(loglik))
  flags <- logical(length(na_pos))
  w <- 1L
  for (j in seq_along(na_pos)) {
    singular <- w <= length(warnings) && grepl("singular\\.", warnings[[w]]) &&
      !startsWith(warnings[[w]], "Didn't")
    flags[j] <- !singular
    w <- w + if (singular) 2L else 1L
  }
  out <- logical(length(loglik))
  out[na_pos] <- flags
  out
}

# Iterations per position of the scan of `args` (bench_entry_args()), the share of
# positions that converged within args$maxit and the share that did not (no singular
# matrix, just the limit).
iteration_counts <- function(args) {
  n_pos <- args$n_pos
  big <- args$maxit
  full <- outputs_at(args, seq_len(n_pos), big)
  lo <- rep(-1L, n_pos)              # largest limit known to differ
  hi <- rep(big, n_pos)              # smallest limit known to match
  check <- function(open, m) {
    # Runs the open positions at their limits m, narrowing lo and hi.
    for (mv in unique(m)) {
      keep <- open[m == mv]
      match <- same_rows(outputs_at(args, keep, mv)$out, full$out[keep, , drop = FALSE])
      hi[keep[match]] <<- pmin(hi[keep[match]], mv)
      lo[keep[!match]] <<- pmax(lo[keep[!match]], mv)
    }
  }
  check(seq_len(n_pos), rep(0L, n_pos))
  # A singular first fit warns only that the position failed, as the limit does; it
  # matches at limit 0.
  unconverged <- unconverged_flags(full$out[, 1], full$warnings) & hi > 0L
  lo[unconverged] <- big - 1L
  m <- 1L
  while (m < big) {
    open <- which(lo < m & hi > m)   # not yet matched at any smaller limit
    if (!length(open)) break
    check(open, rep(m, length(open)))
    m <- 2L * m
  }
  repeat {
    open <- which(hi - lo > 1L)
    if (!length(open)) break
    check(open, (lo[open] + hi[open]) %/% 2L)
  }
  list(iters = as.integer(hi), converged_share = mean(!is.na(full$out[, 1])),
       not_converged_share_at_default_maxit = mean(unconverged))
}
