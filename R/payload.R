# What one task computes, wherever it runs: its payload (the genotype probabilities
# of its positions and the shared inputs) and the function every back end calls on it.

# What a worker needs for one task: the record, the genotype probabilities of its
# positions (rescaled when asked) and the inputs shared by every position. A scan task
# gets the kept individuals' rows; a permutation task gets every individual's, since a
# permutation pairs any genotype row with any phenotype row (`keep` then says which
# phenotype rows exist). A task of a whole chromosome (its positions are a run, so all
# of them) that needs every row gets the array itself: a subset would copy it all.
task_payload <- function(task, prep) {
  x <- prep$chrs[[task$chr]]
  whole <- length(task$idx) == dim(x)[2L]
  rows <- if (task$kind == "perm") NULL else prep$keep
  if (!is.null(rows)) x <- x[rows, task$idx, , drop = FALSE]
  else if (!whole) x <- x[, task$idx, , drop = FALSE]
  if (prep$renorm[task$chr]) x <- renormalise(x)
  list(task = task, genoprob = x, pheno = prep$pheno, flag = prep$flag,
       covar = prep$covar, start = prep$start, default_start = prep$default_start,
       user_start = prep$user_start, kinds = prep$kinds, null = prep_nulls(prep),
       maxit = prep$control$maxit, tol = prep$control$tol, split = prep$split,
       term_classes = prep$term_classes, prior_only = identical(prep$region, "X"),
       keep = if (task$kind == "perm") prep$keep, pool = if (task$kind == "perm") prep$pool)
}

# The no-locus log10 likelihood of each kind of LOD.
prep_nulls <- function(prep) {
  c(joint = prep$null_loglik, bin = prep$null_loglik_bin, cont = prep$null_loglik_cont)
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
    scan = segment_fits(p, p$pheno, p$flag, p$covar, p$split$level),
    perm = perm_maxima(p),
    fail_internal("Unknown kind of task '%s'.", p$task$kind)
  )
}

# Every kind of LOD at the task's positions for one arrangement of the phenotype side:
# the native fits, then the refits of the positions where they may fall short of the
# maximum (see refit_positions()). A flat list of per-position vectors (see
# kind_field() for the names of each kind's).
position_fits <- function(p, pheno, flag, covar) {
  fit <- function(start) native_fits(p, pheno, flag, covar, start)
  out <- fit(p$start)
  # a user's start can stop the fit on a fall of the likelihood: the default start
  # must not be beaten by it unseen
  if (p$user_start) out <- better_fits(out, fit(p$default_start), p$kinds)
  if (!is.null(p$term_classes)) out <- class_terms(out, p$term_classes)
  refit_positions(out, p, pheno, flag, covar)
}

# The joint fit's reported terms as those of the classes `k` (two indices into the
# classes), from the coefficients each position ended with: the native scan returns
# those of its first two classes only. NA where it has none (a fit that did not
# converge); a refit that replaces such a fit brings its own.
class_terms <- function(out, k) {
  n_bin <- (nrow(out$par) - 1L) / 2L
  out$bin_coef0 <- out$par[k[1L], ]
  out$bin_coef1 <- out$par[k[2L], ]
  out$cont_coef0 <- out$par[n_bin + k[1L], ]
  out$cont_coef1 <- out$par[n_bin + k[2L], ]
  out
}

# model_fits() at the task's positions; on X those where every genotype row is at its
# prior (see prior_positions()) are not fitted but given the fit without a locus.
segment_fits <- function(p, pheno, flag, covar, level) {
  blank <- if (isTRUE(p$prior_only)) prior_positions(p$genoprob)
  if (!any(blank)) return(model_fits(p, pheno, flag, covar, level))
  q <- p
  q$genoprob <- p$genoprob[, !blank, , drop = FALSE]
  fitted <- model_fits(q, pheno, flag, covar, level)
  no_locus_fits(fitted, blank, p, pheno, flag, covar)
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

# The outputs `fitted` of the positions not `blank`, with those of the positions
# `blank` added in position order: the likelihood without a locus for every kind (so
# every LOD is 0), the terms of the fit without a locus, no refit, no outcome (they
# count under none) and NA for what only a fit has.
no_locus_fits <- function(fitted, blank, p, pheno, flag, covar) {
  n_pos <- length(blank)
  cont <- null_cont_start(pheno, flag, covar, 1L)[1L]
  terms <- c(bin_coef0 = p$default_start[1L], bin_coef1 = p$default_start[1L],
             cont_coef0 = cont, cont_coef1 = cont)
  out <- list()
  for (f in names(fitted)) {
    v <- fitted[[f]]
    all_pos <- rep(v[NA_integer_], n_pos)
    all_pos[!blank] <- v
    base <- sub("^full_", "", f)
    kind <- sub("^loglik(_native)?_?", "", base)
    all_pos[blank] <- if (grepl("^loglik(_native)?(_bin|_cont)?$", base)) {
      p$null[[if (nzchar(kind)) kind else "joint"]]
    } else if (grepl("^refit(_bin|_cont)?$", base)) {
      FALSE
    } else if (startsWith(base, "refit_why") || startsWith(base, "iterations")) {
      0L
    } else if (base %in% names(terms)) {
      terms[[base]]
    } else {
      v[NA_integer_]
    }
    out[[f]] <- all_pos
  }
  out
}

# position_fits() of the task's model, and with a split (see split_setup()) also of the
# split model, its fields prefixed "full_". `level` gives the level of each phenotype
# row, which splits the genotype row paired with it.
model_fits <- function(p, pheno, flag, covar, level) {
  out <- position_fits(p, pheno, flag, covar)
  if (is.null(p$split)) return(out)
  s <- p$split
  q <- p
  q$genoprob <- split_array(p$genoprob, level, s$classes)
  q$start <- q$default_start <- s$start
  q$user_start <- FALSE
  q$split <- NULL
  q$term_classes <- NULL
  cols <- setdiff(seq_len(ncol(covar)), s$drop)
  full <- position_fits(q, pheno, flag, covar[, cols, drop = FALSE])
  both <- refit_interaction(full, out, q, p, pheno, flag, covar, level)
  full <- both$full
  names(full) <- paste0("full_", names(full))
  c(both$add, full)
}

# Per-position LODs of every LOD column of a segment from its fits `out`: each fitted
# kind against the no-locus model, and with a split the interaction LOD, the split
# model against the one with one effect at every level. NA where a fit failed.
segment_lods <- function(out, p) {
  nulls <- p$null %||% prep_nulls(p)
  top <- if (is.null(p$split)) "" else "full_"
  lods <- list()
  for (kind in p$kinds) {
    ll <- out[[paste0(top, kind_field("loglik", kind))]]
    lods[[lod_kinds[[kind]]]] <- ifelse(is.finite(ll), ll - nulls[[kind]], NA_real_)
  }
  if (!is.null(p$split)) {
    for (kind in p$kinds) {
      ll <- out[[paste0(top, kind_field("loglik", kind))]]
      add <- out[[kind_field("loglik", kind)]]
      lods[[int_kinds[[kind]]]] <- ifelse(is.finite(ll) & is.finite(add), ll - add,
                                          NA_real_)
    }
  }
  lods
}

# The native outputs of every kind of LOD in `p$kinds`, from binary-part start `start`.
native_fits <- function(p, pheno, flag, covar, start) {
  out <- scan_native(p$genoprob, pheno, flag, covar, start, p$maxit, p$tol)
  if (length(p$kinds) > 1L) {
    parts <- parts_native(p$genoprob, pheno, flag, covar, start, p$maxit, p$tol)
    out[names(parts)] <- parts
  }
  out
}

# The name of a kind's per-position output: `prefix` for the joint fit, else
# `<prefix>_<kind>` (loglik_bin, outcome_cont, refit_bin, ...).
kind_field <- function(prefix, kind) {
  if (kind == "joint") prefix else paste0(prefix, "_", kind)
}

# Per position and kind, the fit of `a` or of `b` with the higher likelihood; a fit
# that failed loses to one that did not. Every output of the kind's fit goes with its
# likelihood, and the joint fit's terms with the joint one.
better_fits <- function(a, b, kinds) {
  for (kind in kinds) {
    ll <- kind_field("loglik", kind)
    oc <- kind_field("outcome", kind)
    fa <- failed_positions(list(loglik = a[[ll]], outcome = a[[oc]]))
    fb <- failed_positions(list(loglik = b[[ll]], outcome = b[[oc]]))
    take <- !fb & (fa | b[[ll]] > a[[ll]])
    take[is.na(take)] <- FALSE
    fields <- c(kind_field(fit_fields, kind), if (kind == "joint") joint_terms)
    for (f in intersect(fields, names(a))) {
      if (is.matrix(a[[f]])) a[[f]][, take] <- b[[f]][, take]
      else a[[f]][take] <- b[[f]][take]
    }
  }
  a
}

# The per-position outputs of one kind's native fit, as prefixes of kind_field().
fit_fields <- c("loglik", "outcome", "iterations", "fall", "edge", "rise", "rise_prev",
                "par")

# The joint fit's reported terms among the native outputs.
joint_terms <- c("bin_coef0", "bin_coef1", "cont_coef0", "cont_coef1")

# Per permutation column of a "perm" task: for each LOD column, the largest LOD over
# its positions (NA when none is finite), and over all columns the number of positions
# of each fitted kind refit and still failed.
perm_maxima <- function(p) {
  perm <- p$task$perm
  kinds <- p$kinds
  cols <- segment_columns(p)
  best <- matrix(NA_real_, ncol(perm), length(cols), dimnames = list(NULL, cols))
  n_failed <- n_refit <- stats::setNames(numeric(length(kinds)), kinds)
  top <- if (is.null(p$split)) "" else "full_"
  rules <- outcomes <- NULL
  for (k in seq_len(ncol(perm))) {
    pair <- perm_pairs(perm[, k], p$keep, p$pool)
    pk <- p
    if (!is.null(pair$geno)) pk$genoprob <- p$genoprob[pair$geno, , , drop = FALSE]
    o <- pair$pheno
    out <- segment_fits(pk, p$pheno[o], p$flag[o], p$covar[o, , drop = FALSE],
                        p$split$level[o])
    for (kind in kinds) {
      ok <- is.finite(out[[paste0(top, kind_field("loglik", kind))]])
      n_failed[kind] <- n_failed[kind] + sum(!ok)
      n_refit[kind] <- n_refit[kind] + sum(out[[paste0(top, kind_field("refit", kind))]])
    }
    counts <- fit_counts(out, p)
    rules <- if (is.null(rules)) counts$rules else rules + counts$rules
    outcomes <- if (is.null(outcomes)) counts$outcomes else outcomes + counts$outcomes
    # the null is one number, so the largest LOD is the largest likelihood's
    lods <- segment_lods(out, p)
    for (col in cols) {
      l <- lods[[col]]
      if (any(!is.na(l))) best[k, col] <- max(l, na.rm = TRUE)
    }
  }
  list(best = best, n_failed = n_failed, n_refit = n_refit, refit_rules = rules,
       outcomes = outcomes)
}

# The LOD columns of a segment's scan, in their order.
segment_columns <- function(p) {
  c(unname(lod_kinds[p$kinds]), if (!is.null(p$split)) unname(int_kinds[p$kinds]))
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

# Positions whose fit failed or whose log10 likelihood is not finite. A fit that stopped
# on a fall still has a likelihood: the refit rules judge it by its LOD.
failed_positions <- function(out) {
  !(out$outcome %in% c("converged", "fell")) | !is.finite(out$loglik)
}
