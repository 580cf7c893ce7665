# The results of a scan from the outputs of its tasks: one data frame per trait, its
# counts, and the one warning about positions where the native fit stopped short.

# One warning for a scan (or a permutation run, `x` its maxima) where the native fit
# stopped short of a maximum at some positions, with the counts by how it ended, per
# LOD column: on a fall of the likelihood, at a singular matrix, without converging.
# Those positions were refit; the warning says whether every refit succeeded or how
# many stayed NA (`na_text` says what became of those), and is then also of class
# `sorvex_warning_failed_positions`. Its fields: `outcomes` and `refit_rules` (the
# counts, see fit_counts()), `n_failed` (named by LOD column) and `n_total`.
warn_fits <- function(x, n_total, unit, na_text, where = "") {
  rules <- attr(x, "refit_rules")
  outcomes <- attr(x, "outcomes")
  n_failed <- attr(x, "n_failed")
  named <- ncol(rules) > 1L
  bad <- n_failed[n_failed > 0]
  if (all(rules[c("failed", "fall"), ] == 0) && !length(bad)) return(invisible())
  singular <- c("first_fit_singular", "jacobian_singular", "xtx_singular")
  how <- rbind(rules["fall", ], colSums(outcomes[singular, , drop = FALSE]),
               outcomes["not_converged", ])
  what <- c("on a fall of the likelihood", "at a singular matrix", "without converging")
  ways <- vapply(seq_along(what), function(k) {
    n <- how[k, how[k, ] > 0, drop = TRUE]
    if (!length(n)) return("")
    if (named) sprintf("%s: %s", what[k], failed_counts(n, TRUE))
    else sprintf("%s %s", format(n, scientific = FALSE), what[k])
  }, "")
  ways <- ways[nzchar(ways)]
  total <- paste0(count_of(n_total, unit), where)
  msg <- if (length(ways)) {
    sprintf("The native fit stopped short of a maximum at some of %s (%s)", total,
            paste(ways, collapse = "; "))
  } else sprintf("Some of %s were refit", total)
  tail <- if (!length(bad)) "; the safeguarded refit reached it at every one of them."
          else sprintf("; %s could not be fit, not even when refit: %s.",
                       failed_counts(bad, length(n_failed) > 1L), na_text)
  class <- c("sorvex_warning_native_fits",
             if (length(bad)) "sorvex_warning_failed_positions")
  cnd <- warningCondition(paste0(msg, tail), class = c(class, "sorvex_warning"), call = NULL)
  cnd[c("outcomes", "refit_rules", "n_failed", "n_total")] <-
    list(outcomes, rules, n_failed, n_total)
  warning(cnd)
}

# "3", or "3 (`lod`) and 1 (`lod_bin`)": counts named by LOD column, in words.
failed_counts <- function(n, named) {
  counts <- format(n, scientific = FALSE, trim = TRUE)
  if (!named) return(counts)
  counts <- sprintf("%s (`%s`)", counts, names(n))
  if (length(counts) == 1L) return(counts)
  paste(paste(counts[-length(counts)], collapse = ", "), "and", counts[length(counts)])
}

# Each trait's scan from the outputs `results` of the plan's scan tasks `tasks` (in task
# order): a list of `pmscan` data frames, one per trait.
assemble_scans <- function(plan, tasks, results) {
  seg_of <- vapply(tasks, `[[`, 1L, "segment")
  fits <- lapply(seq_along(plan$segments), function(s) join_fits(results[seg_of == s]))
  lapply(seq_len(max(plan$trait_of)), function(t) {
    mine <- which(plan$trait_of == t)
    trait_scan(plan$segments[mine], fits[mine], plan)
  })
}

# The fits of a segment's tasks, in task order, as the fits of all its positions.
join_fits <- function(results) {
  first <- results[[1L]]
  lapply(stats::setNames(nm = names(first)), function(m) {
    lapply(stats::setNames(nm = names(first[[m]])), function(kind) {
      lapply(stats::setNames(nm = names(first[[m]][[kind]])), function(f) {
        unlist(lapply(results, function(r) r[[m]][[kind]][[f]]), use.names = FALSE)
      })
    })
  })
}

# A segment's data frame from its fits (refits included), one row per position in
# chromosome order: the LOD columns of every kind, the log10 likelihood and the joint
# fit's terms, then the refit marks.
assemble_scan <- function(seg, fits, plan) {
  kinds <- plan$model$kinds
  res <- data.frame(chr = rep(names(seg$chrs), lengths(seg$maps)),
                    pos = unlist(seg$maps, use.names = FALSE), marker = marker_names(seg),
                    stringsAsFactors = FALSE)
  lods <- segment_lods(fits, seg, kinds)
  for (col in names(lods)) res[[col]] <- lods[[col]]
  # with a split, `lod` and `loglik` are those of the model whose effects differ by
  # level; the terms stay those of the model with one effect
  shown <- fits$split %||% fits$plain
  ll <- shown$joint$loglik
  res$loglik <- ifelse(!is.finite(ll), NA_real_, ll)
  plain <- fits$plain$joint
  terms <- scan_terms(seg, plain, !is.finite(plain$loglik))
  for (k in names(terms)) res[[k]] <- terms[[k]]
  for (kind in kinds) res[[refit_column(lod_kinds[[kind]])]] <- shown[[kind]]$refit
  class(res) <- c("pmscan", "data.frame")
  cols <- names(lods)
  fitted <- lod_kinds[kinds]
  counts <- fit_counts(fits, kinds)
  control <- plan$run$control
  structure(res, null_loglik = seg$null[["joint"]], n_mass = seg$n_mass,
            n_cont = seg$n_cont,
            n_failed = stats::setNames(as.integer(colSums(is.na(res[cols]))), cols),
            n_refit = stats::setNames(as.integer(colSums(res[refit_column(fitted)])),
                                      fitted),
            centre = seg$centre,
            start = start_out(seg$start, seg$n_gen, seg$centre$covar,
                              seg$centre$covar_scale),
            control = pmscan_control(maxit = control$maxit, tol = control$tol),
            refit_rules = counts$rules, outcomes = counts$outcomes)
}

marker_names <- function(seg) {
  unlist(lapply(names(seg$chrs), function(c) {
    nm <- dimnames(seg$chrs[[c]])[[2L]]
    if (is.null(nm)) paste0(c, "_", seq_along(seg$maps[[c]])) else nm
  }), use.names = FALSE)
}

# The four reported terms, in the user's units, NA at failed positions: the first two
# genotypes' terms of each part, or with a single genotype its term and the slope of
# the first covariate.
scan_terms <- function(seg, fit, failed) {
  coef <- cbind(fit$bin_coef0, fit$bin_coef1, fit$cont_coef0, fit$cont_coef1)
  coef[failed, ] <- NA_real_
  centre <- seg$centre
  coef[, 3L] <- coef[, 3L] + centre$pheno
  if (seg$n_gen >= 2L) {
    coef[, 4L] <- coef[, 4L] + centre$pheno
    terms <- seg$gen_names[seg$term_classes %||% 1:2]
  } else {
    coef[, c(2L, 4L)] <- coef[, c(2L, 4L)] / centre$covar_scale[1L]
    terms <- c(seg$gen_names[1L], seg$covar_names[1L])
  }
  stats::setNames(lapply(1:4, function(k) coef[, k]),
                  c(paste0("bin_", terms), paste0("cont_", terms)))
}

# The scan of one trait from its segments and the fits of each: one data frame in the
# chromosome order of `genoprob`. The autosomes' segment alone is its own scan.
trait_scan <- function(segs, fits, plan) {
  scans <- lapply(seq_along(segs), function(s) assemble_scan(segs[[s]], fits[[s]], plan))
  regions <- vapply(segs, `[[`, "", "region")
  if (length(scans) == 1L && regions == "A") return(scans[[1L]])
  order <- plan$data$genome$order
  cols <- unique(unlist(lapply(scans, names)))
  lods <- unname(lod_names[lod_names %in% cols])
  terms <- names(scans[[1L]])[seq_len(4L) + match("loglik", names(scans[[1L]]))]
  rows <- lapply(scans, function(d) {
    at <- match("loglik", names(d))
    names(d)[at + seq_len(4L)] <- terms
    for (col in setdiff(lods, names(d))) d[[col]] <- NA_real_
    d <- as.data.frame(unclass(d), stringsAsFactors = FALSE)
    d[c("chr", "pos", "marker", lods, "loglik", terms,
        refit_column(lod_kinds[lod_kinds %in% cols]))]
  })
  res <- do.call(rbind, rows)
  if (!is.null(order)) res <- res[order(match(res$chr, order), seq_len(nrow(res))), ]
  rownames(res) <- NULL
  first <- scans[[1L]]
  keep <- c("null_loglik", "n_mass", "n_cont", "centre", "start", "control")
  attributes(res)[keep] <- attributes(first)[keep]
  class(res) <- c("pmscan", "data.frame")
  # counted within the segments, so that a column a segment has not is not counted
  # as failed there
  attr(res, "n_failed") <- sum_counts(lapply(scans, attr, "n_failed"), lods)
  attr(res, "n_refit") <- sum_counts(lapply(scans, attr, "n_refit"),
                                     lods[lods %in% lod_kinds])
  for (a in c("refit_rules", "outcomes")) {
    attr(res, a) <- sum_columns(lapply(scans, attr, a), lods)
  }
  x <- segs[regions == "X"]
  if (length(x)) {
    attr(res, "x_chr") <- names(x[[1L]]$chrs)
    attr(res, "null_loglik_x") <- x[[1L]]$null[["joint"]]
    attr(res, "x_covar") <- x[[1L]]$covar_names
    attr(res, "x_classes") <- shown_classes(x[[1L]])
  }
  split <- vapply(segs, function(s) s$split$label %||% NA_character_, "")
  if (any(!is.na(split))) attr(res, "interact") <- stats::setNames(split, regions)[!is.na(split)]
  res
}

# The classes of the model a segment's `lod` is of, in the order they are shown.
shown_classes <- function(seg) {
  s <- seg$split
  if (is.null(s)) return(seg$gen_names[design_order(seg$gen_names)])
  s$gen_names[design_order(seg$gen_names[s$classes[, "g"]], s$classes[, "l"])]
}

# Matrices of counts summed by column name, for the columns `cols` (0 where none has
# the column).
sum_columns <- function(counts, cols) {
  out <- matrix(0L, nrow(counts[[1L]]), length(cols),
                dimnames = list(rownames(counts[[1L]]), cols))
  for (m in counts) out[, colnames(m)] <- out[, colnames(m)] + m
  out
}

# Named counts summed by name over a list of them, for the names `cols`.
sum_counts <- function(counts, cols) {
  out <- stats::setNames(integer(length(cols)), cols)
  for (n in counts) out[names(n)] <- out[names(n)] + as.integer(n)
  out
}
