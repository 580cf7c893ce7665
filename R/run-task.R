# What one task computes, wherever it runs: the function every back end calls on a task
# with its data (see task_data()).
#
# The fits of a task's positions are a list by model, `plain` (the model with one locus
# effect) and, with a split, `split` (the effect differing by level); each is a list by
# kind of LOD fitted ("joint", "bin", "cont"), and each kind a list of per-position
# vectors of the same names:
#   loglik, loglik_native   log10 likelihood (after the refits; NA where no fit
#                 succeeded) and that of the native fit
#   outcome, iterations, fall, edge, rise, rise_prev   how the native fit ended (see
#                 scan_native(); `edge` not for "cont")
#   refit, refit_why   whether the refit's likelihood was kept, and the rules (bits)
#                 that flagged the position
#   bin_coef0, bin_coef1, cont_coef0, cont_coef1   "joint" only: the reported terms
#   par           the native fit's coefficients, the refits' starts; dropped once they
#                 have served (see refit_positions())

# Runs one task: a scan task's fits of its positions, or a permutation task's maxima
# (see perm_maxima()). On X the positions where every genotype row is at its prior
# (see prior_positions()) are not fitted but given the fit without a locus.
run_task <- function(task) {
  switch(task$kind,
         perm = return(perm_maxima(task)),
         perm_fits = return(perm_fits(task)),
         pairs = return(run_pairs(task)),
         perm_pairs = return(perm_pair_maxima(task)))
  if (!identical(task$kind, "scan")) fail_internal("Unknown kind of task '%s'.", task$kind)
  blank <- if (identical(task$seg$region, "X")) prior_positions(task$genoprob) else FALSE
  fit <- task
  if (any(blank)) fit$genoprob <- task$genoprob[, !blank, , drop = FALSE]
  fits <- list(plain = fit_positions(fit))
  if (!is.null(fit$seg$split)) {
    split <- split_task(fit)
    fits$split <- fit_positions(split)
    fits <- refit_interaction(fits, fit, split)
  }
  if (any(blank)) fits <- no_locus_fits(fits, blank, task)
  fits
}

# The task of the split model (see split_setup()): each genotype column split by the
# level of the individual whose phenotype row it is paired with, the covariates that the
# levels span left out, the start of the split model.
split_task <- function(task) {
  s <- task$seg$split
  task$genoprob <- split_array(task$genoprob, s$level, s$classes)
  seg <- task$seg
  seg$covar <- seg$covar[, setdiff(seq_len(ncol(seg$covar)), s$drop), drop = FALSE]
  seg$start <- seg$default_start <- s$start
  seg$user_start <- FALSE
  seg$split <- NULL
  seg$term_classes <- NULL
  task$seg <- seg
  task
}

# Every kind of LOD at the task's positions: the native fits, then the refits of the
# positions where they may fall short of the maximum (see refit_positions()). A user's
# start can stop the fit on a fall of the likelihood, so the default start is fitted
# too and the higher likelihood kept.
fit_positions <- function(task) {
  s <- task$seg
  starts <- if (s$user_start) list(s$start, s$default_start) else list(s$start)
  out <- NULL
  for (start in starts) {
    fits <- list(joint = scan_native(task$genoprob, s$pheno, s$flag, s$covar, start,
                                     task$maxit, task$tol))
    if (length(task$kinds) > 1L) {
      fits <- c(fits, parts_native(task$genoprob, s$pheno, s$flag, s$covar, start,
                                   task$maxit, task$tol))
    }
    out <- if (is.null(out)) fits else better_fits(out, fits)
  }
  if (!is.null(s$term_classes)) out$joint <- class_terms(out$joint, s$term_classes)
  refit_positions(out, task)
}

# Per position and kind, the fit of `a` or of `b` with the higher likelihood; a fit
# that failed loses to one that did not. Every output of the kind's fit goes with its
# likelihood.
better_fits <- function(a, b) {
  for (kind in names(a)) {
    fa <- failed_positions(a[[kind]])
    fb <- failed_positions(b[[kind]])
    take <- !fb & (fa | b[[kind]]$loglik > a[[kind]]$loglik)
    take[is.na(take)] <- FALSE
    for (f in names(a[[kind]])) {
      if (is.matrix(a[[kind]][[f]])) a[[kind]][[f]][, take] <- b[[kind]][[f]][, take]
      else a[[kind]][[f]][take] <- b[[kind]][[f]][take]
    }
  }
  a
}

# Positions whose fit failed or whose log10 likelihood is not finite. A fit that stopped
# on a fall still has a likelihood: the refit rules judge it by its LOD.
failed_positions <- function(fit) {
  !(fit$outcome %in% c("converged", "fell")) | !is.finite(fit$loglik)
}

# The joint fit `fit` with its reported terms those of the classes `k` (two indices
# into the classes), from the coefficients each position ended with: the native scan
# returns those of its first two classes only. NA where it has none (a fit that did
# not converge); a refit that replaces such a fit brings its own.
class_terms <- function(fit, k) {
  n_bin <- (nrow(fit$par) - 1L) / 2L
  fit$bin_coef0 <- fit$par[k[1L], ]
  fit$bin_coef1 <- fit$par[k[2L], ]
  fit$cont_coef0 <- fit$par[n_bin + k[1L], ]
  fit$cont_coef1 <- fit$par[n_bin + k[2L], ]
  fit
}

# Positions of the array `x` where every row is at its prior, 1/2 on each of the two
# classes of its one-meiosis X chain: no individual carries information there. The
# priors of the pooled classes still differ between the sexes and directions, so the
# locus model would fit sex-by-direction differences, and the mixture the shape of the
# trait within them, which the model without a locus lacks: a LOD with nothing of the
# locus in it.
prior_positions <- function(x) {
  d <- dim(x)
  vapply(seq_len(d[2L]), function(j) {
    v <- x[, j, , drop = FALSE]
    all(v == 0 | v == 0.5)
  }, TRUE)
}

# The fits `fits` of the positions not `blank`, with those of the positions `blank`
# added in position order: the likelihood without a locus for every kind (so every LOD
# is 0), the terms of the fit without a locus, no refit, no outcome (they count under
# none) and NA for what only a fit has.
no_locus_fits <- function(fits, blank, task) {
  s <- task$seg
  cont <- null_cont_start(s$pheno, s$flag, s$covar, 1L)[1L]
  at_blank <- list(loglik = NULL, loglik_native = NULL, refit = FALSE, refit_why = 0L,
                   iterations = 0L, bin_coef0 = s$default_start[1L],
                   bin_coef1 = s$default_start[1L], cont_coef0 = cont, cont_coef1 = cont)
  for (m in names(fits)) {
    for (kind in names(fits[[m]])) {
      fit <- fits[[m]][[kind]]
      for (f in names(fit)) {
        v <- fit[[f]]
        all_pos <- rep(v[NA_integer_], length(blank))
        all_pos[!blank] <- v
        all_pos[blank] <- if (f %in% c("loglik", "loglik_native")) s$null[[kind]]
                          else if (f %in% names(at_blank)) at_blank[[f]]
                          else v[NA_integer_]
        fit[[f]] <- all_pos
      }
      fits[[m]][[kind]] <- fit
    }
  }
  fits
}

# Per permutation column of a "perm" task: for each LOD column, the largest LOD over
# its positions (NA when none is finite), and over all columns the number of positions
# of each fitted kind refit and still failed, and the counts of fit_counts().
perm_maxima <- function(task) {
  perm <- task$perm
  seg <- task$seg
  kinds <- task$kinds
  cols <- segment_columns(seg, kinds)
  best <- matrix(NA_real_, ncol(perm), length(cols), dimnames = list(NULL, cols))
  n_failed <- n_refit <- stats::setNames(numeric(length(kinds)), kinds)
  rules <- outcomes <- NULL
  for (k in seq_len(ncol(perm))) {
    fits <- run_task(permuted_task(task, perm[, k]))
    shown <- fits$split %||% fits$plain
    for (kind in kinds) {
      n_failed[kind] <- n_failed[kind] + sum(!is.finite(shown[[kind]]$loglik))
      n_refit[kind] <- n_refit[kind] + sum(shown[[kind]]$refit)
    }
    counts <- fit_counts(fits, kinds)
    rules <- if (is.null(rules)) counts$rules else rules + counts$rules
    outcomes <- if (is.null(outcomes)) counts$outcomes else outcomes + counts$outcomes
    # the null is one number, so the largest LOD is the largest likelihood's
    lods <- segment_lods(fits, seg, kinds)
    for (col in cols) {
      l <- lods[[col]]
      if (any(!is.na(l))) best[k, col] <- max(l, na.rm = TRUE)
    }
  }
  list(best = best, n_failed = n_failed, n_refit = n_refit, refit_rules = rules,
       outcomes = outcomes)
}

# The scan task of the positions of the permutation task `task` under its permutation
# `o` (see perm_pairs()): the genotype rows paired with the permuted phenotype side.
permuted_task <- function(task, o) {
  seg <- task$seg
  pair <- perm_pairs(o, seg$keep, seg$pool)
  one <- task
  one$kind <- "scan"
  if (!is.null(pair$geno)) one$genoprob <- task$genoprob[pair$geno, , , drop = FALSE]
  p <- pair$pheno
  one$seg$pheno <- seg$pheno[p]
  one$seg$flag <- seg$flag[p]
  one$seg$covar <- seg$covar[p, , drop = FALSE]
  if (!is.null(seg$split)) one$seg$split$level <- seg$split$level[p]
  one
}

# Per kind fitted, the log10 likelihoods of a "perm_fits" task: a matrix of its
# positions (rows) by its permutation columns, NA where no fit succeeded.
perm_fits <- function(task) {
  perm <- task$perm
  ll <- lapply(stats::setNames(nm = task$kinds), function(k) {
    matrix(NA_real_, length(task$idx), ncol(perm))
  })
  for (k in seq_len(ncol(perm))) {
    fits <- run_task(permuted_task(task, perm[, k]))
    shown <- fits$split %||% fits$plain
    for (kind in task$kinds) ll[[kind]][, k] <- shown[[kind]]$loglik
  }
  ll
}

# A permutation `o` of the individuals that `pheno` names (`pool`, indices into the
# individuals of `genoprob`; NULL for all of them) pairs genotype row pool[j] with
# phenotype row pool[o[j]]. Only the pairs whose phenotype row is among the kept
# individuals `keep` are fitted: `geno`, the genotype rows used (NULL for all of them,
# when nobody was dropped), and `pheno`, the kept individual (an index into `keep`)
# paired with each.
perm_pairs <- function(o, keep, pool = NULL) {
  if (is.null(keep)) return(list(geno = NULL, pheno = o))
  rows <- pool %||% seq_along(o)
  at <- match(rows[o], keep)
  used <- !is.na(at)
  list(geno = rows[used], pheno = at[used])
}
