# What a pair task computes: the joint probabilities of its pairs, the full and the
# additive two-locus models of every kind, with their refits; and the scan assembled
# from the tasks' outputs.

# The fits of a "pairs" task: per kind, the log10 likelihoods of the full and the
# additive model at each pair (`full`, `add`) and whether a refit gave them
# (`refit_full`, `refit_add`).
run_pairs <- function(task) {
  prob <- pair_probs(task)
  rows <- task$seg$keep
  if (!is.null(rows)) prob <- prob[rows, , , drop = FALSE]
  pair_fits(task, prob, task$seg, task$singles)
}

# The joint probabilities of the task's pairs over the classes that someone can have,
# every individual of `genoprob`; rescaled where a chromosome's marginals are (sums off
# by rounding, as in files written to a few decimals).
pair_probs <- function(task) {
  p <- task$pair
  n <- length(p$col1)
  prob <- joint_genoprob(task$genoprob, rep(p$chr1, n), p$col1, rep(p$chr2, n), p$col2)
  if (length(p$cls) < dim(prob)[3L]) prob <- prob[, , p$cls, drop = FALSE]
  if (isTRUE(p$renorm)) prob <- renormalise(prob)
  prob
}

# The fits of both two-locus models at the pairs of `prob` (individuals x pairs x
# joint classes) with the data of `seg` (aligned with the rows of `prob`); `singles`
# the one-locus log10 likelihoods at each pair's two positions (`s1`, `s2`, by kind).
pair_fits <- function(task, prob, seg, singles) {
  one <- list(seg = seg, genoprob = prob, kinds = task$kinds, maxit = task$maxit,
              tol = task$tol)
  # The full model is exactly the one-locus scan with the joint classes as the
  # genotypes (one term per class in each part, the same covariates), so the native
  # scan and its refits fit it unchanged.
  full <- fit_positions(one)
  design <- task$pair$design
  out <- list()
  for (kind in task$kinds) {
    best <- pmax(singles$s1[[kind]], singles$s2[[kind]], na.rm = TRUE)
    add <- additive_fit(one, kind, design, best)
    full <- refit_full(full, kind, one, add, design, best)
    out[[kind]] <- list(full = full[[kind]]$loglik, add = add$loglik,
                        refit_full = full[[kind]]$refit, refit_add = add$refit)
  }
  out
}

# The additive model of `kind` at every pair of the task `one`: the native fit over
# the design, then the safeguarded R fit of the pairs where it may fall short, by the
# rules of the one-locus refits (failed, a fall, slow convergence, a LOD below 0) and
# one of its own: it contains each one-locus model at its positions, so below the
# better of them (`best`) by more than rounding it fell short.
additive_fit <- function(one, kind, design, best) {
  s <- one$seg
  f <- design_native(one$genoprob, s$pheno, s$flag, s$covar, NULL, design, design,
                     part = kind, maxit = one$maxit, tol = one$tol)
  ll <- f$loglik
  failed <- !(f$outcome %in% c("converged", "fell")) | !is.finite(ll)
  ll[failed] <- NA_real_
  short <- failed | f$outcome == "fell" |
    (f$outcome == "converged" & slow_convergence(f$rise, f$rise_prev)) |
    (!failed & ll - s$null[[kind]] < -one$tol) |
    (!failed & is.finite(best) & ll < best - refit_nested)
  refit <- logical(length(ll))
  par <- f$par
  d <- dim(one$genoprob)
  for (j in which(short)) {
    r <- fit_mixture(matrix(one$genoprob[, j, ], d[1L], d[3L]), s$flag, s$pheno, s$covar,
                     kind, refit_tol, refit_maxit, NULL, list(bin = design, cont = design))
    if (is.finite(r$loglik) && (is.na(ll[j]) || r$loglik > ll[j])) {
      ll[j] <- r$loglik
      refit[j] <- TRUE
      par[, j] <- design_par(r, ncol(design), ncol(s$covar))
    }
  }
  list(loglik = ll, refit = refit, par = par)
}

# The coefficients of an R fit over a design in the layout of design_native()'s:
# binary, continuous, sd, NA for a part not fitted.
design_par <- function(r, m, n_covar) {
  pad <- function(v, n) if (length(v) == n) v else rep(NA_real_, n)
  c(pad(r$bin, m + n_covar), pad(r$cont, m + n_covar), pad(r$sigma, 1L))
}

# The full model of `kind` refit where it is below a model it contains, the additive
# one or a one-locus one (`best`), by more than rounding: the safeguarded fit from the
# additive fit carried over to the joint classes (class c's terms its design row times
# the additive coefficients), whose likelihood is the additive one's, so that the climb
# cannot end below it.
refit_full <- function(full, kind, one, add, design, best) {
  r <- full[[kind]]
  lower <- pmax(add$loglik, best, na.rm = TRUE)
  short <- which(is.finite(lower) & (!is.finite(r$loglik) | r$loglik < lower - refit_nested))
  if (!length(short)) return(full)
  s <- one$seg
  starts <- vapply(short, function(j) {
    classes_start(add$par[, j], design, ncol(s$covar), s$default_start)
  }, numeric(2L * length(s$default_start) + 1L))
  full <- refit_kind(full, kind, short, one, matrix(starts, ncol = length(short)),
                     rule = "nested")
  # Classes with almost no weight (two positions a fraction of a cM apart) can leave
  # the native refit singular where the R fit, which fixes such classes at their
  # limits, still reaches the maximum: it has the last word.
  r <- full[[kind]]
  left <- which(is.finite(lower) & (!is.finite(r$loglik) | r$loglik < lower - refit_nested))
  d <- dim(one$genoprob)
  for (j in left) {
    f <- fit_mixture(matrix(one$genoprob[, j, ], d[1L], d[3L]), s$flag, s$pheno, s$covar,
                     kind, refit_tol, refit_maxit)
    if (is.finite(f$loglik) && (!is.finite(r$loglik[j]) || f$loglik > r$loglik[j])) {
      r$loglik[j] <- f$loglik
      r$refit[j] <- TRUE
    }
  }
  full[[kind]] <- r
  full
}

# The additive coefficients `par` (layout of design_native()) as a start of the full
# model (see refit_start()); a part without coefficients starts as the scan does.
classes_start <- function(par, design, n_covar, default) {
  m <- ncol(design)
  a <- par[seq_len(m + n_covar)]
  mu <- par[m + n_covar + seq_len(m + n_covar)]
  sd <- par[2L * (m + n_covar) + 1L]
  slopes <- seq_len(n_covar) + m
  bin <- if (anyNA(a)) default else finite_terms(c(drop(design %*% a[seq_len(m)]), a[slopes]))
  cont <- if (anyNA(mu) || !is.finite(sd)) NULL
          else c(drop(design %*% mu[seq_len(m)]), mu[slopes], sd)
  refit_start(bin, cont)
}

# Per permutation column of a "perm_pairs" task, the largest LOD of each kind over its
# pairs (NA where none is finite).
perm_pair_maxima <- function(task) {
  prob_all <- pair_probs(task)
  seg <- task$seg
  perm <- task$perm
  cols <- pair_lod_names(task$kinds)
  best <- matrix(NA_real_, ncol(perm), length(cols), dimnames = list(NULL, cols))
  for (k in seq_len(ncol(perm))) {
    pair <- perm_pairs(perm[, k], seg$keep, seg$pool)
    prob <- if (is.null(pair$geno)) prob_all else prob_all[pair$geno, , , drop = FALSE]
    s <- seg
    o <- pair$pheno
    s$pheno <- seg$pheno[o]
    s$flag <- seg$flag[o]
    s$covar <- seg$covar[o, , drop = FALSE]
    singles <- lapply(task$singles, function(by_kind) lapply(by_kind, function(m) m[, k]))
    lods <- pair_lods(pair_fits(task, prob, s, singles), singles, seg$null, task$kinds)
    for (col in cols) {
      l <- lods[[col]]
      if (any(!is.na(l))) best[k, col] <- max(l, na.rm = TRUE)
    }
  }
  best
}

# The LOD columns of pairs from their fits `fits` (see pair_fits()), the one-locus
# log10 likelihoods `singles` and the log10 likelihoods without a locus `null`.
pair_lods <- function(fits, singles, null, kinds) {
  out <- list()
  for (kind in kinds) {
    pre <- if (kind == "joint") "" else paste0(kind, "_")
    f <- fits[[kind]]$full
    a <- fits[[kind]]$add
    best <- pmax(singles$s1[[kind]], singles$s2[[kind]], na.rm = TRUE)
    out[[paste0(pre, "full")]] <- f - null[[kind]]
    out[[paste0(pre, "add")]] <- a - null[[kind]]
    out[[paste0(pre, "int")]] <- f - a
    out[[paste0(pre, "fv1")]] <- f - best
    out[[paste0(pre, "av1")]] <- a - best
  }
  out
}

# The one-locus fits of the scan tasks `tasks` (outputs `out`) by segment: `fits` (as
# join_fits() gives them) and `loglik` (per segment, kind and chromosome, the log10
# likelihood at each grid position).
single_fits <- function(plan, tasks, out) {
  seg_of <- vapply(tasks, `[[`, 1L, "segment")
  fits <- lapply(seq_along(plan$segments), function(s) join_fits(out[seg_of == s]))
  loglik <- lapply(seq_along(plan$segments), function(s) {
    seg <- plan$segments[[s]]
    shown <- fits[[s]]$split %||% fits[[s]]$plain
    chr <- rep(names(seg$chrs), vapply(seg$chrs, function(a) dim(a)[2L], 1L))
    lapply(stats::setNames(nm = plan$model$kinds), function(kind) {
      split(shown[[kind]]$loglik, factor(chr, levels = names(seg$chrs)))
    })
  })
  list(fits = fits, loglik = loglik)
}

# The one-locus log10 likelihoods of the permutation tasks `tasks` (outputs `out`), as
# single_fits() gives them but each a matrix of grid positions by permutations.
perm_singles <- function(plan, tasks, out, n_perm) {
  loglik <- lapply(plan$segments, function(seg) {
    lapply(stats::setNames(nm = plan$model$kinds), function(kind) {
      lapply(seg$chrs, function(a) matrix(NA_real_, dim(a)[2L], n_perm))
    })
  })
  for (i in seq_along(tasks)) {
    t <- tasks[[i]]
    for (kind in plan$model$kinds) {
      loglik[[t$segment]][[kind]][[t$chr]][t$idx, t$cols] <- out[[i]][[kind]]
    }
  }
  loglik
}

# The pmscan2 data frame from the pair tasks `tasks` (outputs `out`) and the one-locus
# fits `singles` (see single_fits()).
assemble_pairs <- function(plan, tasks, out, singles) {
  p <- plan$pairs
  kinds <- p$kinds
  k_of <- vapply(tasks, `[[`, 1L, "segment")
  n_refit <- stats::setNames(integer(2L * length(kinds)),
                             paste0(rep(kinds, each = 2L), c("_full", "_add")))
  rows <- lapply(seq_along(p$chrpairs), function(k) {
    cp <- p$chrpairs[[k]]
    res <- out[k_of == k]
    g1 <- p$grid[[cp$chr1]]
    g2 <- p$grid[[cp$chr2]]
    fits <- lapply(stats::setNames(nm = kinds), function(kind) {
      lapply(stats::setNames(nm = c("full", "add", "refit_full", "refit_add")), function(f) {
        unlist(lapply(res, function(r) r[[kind]][[f]]), use.names = FALSE)
      })
    })
    for (kind in kinds) {
      n_refit[paste0(kind, c("_full", "_add"))] <<- n_refit[paste0(kind, c("_full", "_add"))] +
        c(sum(fits[[kind]]$refit_full), sum(fits[[kind]]$refit_add))
    }
    at <- function(src, chr, i) lapply(p$singles[[src]], function(v) v[[chr]][i])
    one <- list(s1 = at(cp$src[1L], cp$chr1, cp$i1), s2 = at(cp$src[2L], cp$chr2, cp$i2))
    lods <- pair_lods(fits, one, p$segs[[cp$group]]$null, kinds)
    df <- data.frame(chr1 = cp$chr1, pos1 = g1$pos[cp$i1], marker1 = g1$name[cp$i1],
                     chr2 = cp$chr2, pos2 = g2$pos[cp$i2], marker2 = g2$name[cp$i2],
                     stringsAsFactors = FALSE)
    for (col in names(lods)) df[[col]] <- lods[[col]]
    df$loglik_full <- fits$joint$full
    df$loglik_add <- fits$joint$add
    df
  })
  res <- do.call(rbind, rows)
  rownames(res) <- NULL
  segs <- plan$segments
  region <- vapply(segs, `[[`, "", "region")
  shown <- c(match("A", region), match("X", region))
  shown <- shown[!is.na(shown)]
  one_locus <- trait_scan(segs[shown], singles$fits[shown], plan)
  one_locus <- as.data.frame(unclass(one_locus)[c("chr", "pos", "marker",
                                                  unname(lod_kinds[kinds]))],
                             stringsAsFactors = FALSE)
  class(res) <- c("pmscan2", "data.frame")
  cols <- p$lod_kinds
  null <- segs[[shown[1L]]]$null[["joint"]]
  attr(res, "one_locus") <- one_locus
  attr(res, "lod_kinds") <- cols
  attr(res, "null_loglik") <- null
  if (!is.null(p$x_seg)) attr(res, "null_loglik_x") <- segs[[p$x_seg]]$null[["joint"]]
  attr(res, "n_ind") <- length(segs[[1L]]$flag)
  attr(res, "classes") <- lapply(p$genoprob, function(a) dimnames(a)[[3L]])
  attr(res, "cross_type") <- attr(p$genoprob, "cross_type")
  attr(res, "n_failed") <- vapply(cols, function(c) sum(is.na(res[[c]])), 1L)
  attr(res, "n_refit") <- n_refit
  res
}
