# The layout of results that every kind of LOD shares. A scan's LOD column of kind
# `joint` is `lod`, that of any other kind `lod_<kind>`; its refit mark is `refit` or
# `refit_<kind>`. Permutation maxima and thresholds have one column per LOD column,
# named like it.

# The kinds of LOD that are fitted, by their column names.
lod_kinds <- c(joint = "lod", bin = "lod_bin", cont = "lod_cont")

# The interaction LOD of each kind (the model with the locus effect differing between
# the levels of a covariate against the one with the same effect at every level): a
# difference of two fits, never fitted on its own.
int_kinds <- c(joint = "lod_int", bin = "lod_int_bin", cont = "lod_int_cont")

# Every LOD column a scan or a permutation run may have.
lod_names <- c(lod_kinds, int_kinds)

# The LOD columns among `names`, in the order of lod_names, named by column.
lod_columns <- function(names) {
  cols <- lod_names[lod_names %in% names]
  stats::setNames(cols, cols)
}

# The refit mark of LOD column `lodcolumn`.
refit_column <- function(lodcolumn) sub("^lod", "refit", lodcolumn)

# The LOD columns of a segment's scan with the kinds `kinds` fitted, in their order.
segment_columns <- function(seg, kinds) {
  c(unname(lod_kinds[kinds]), if (!is.null(seg$split)) unname(int_kinds[kinds]))
}

# Per-position LODs of every LOD column of segment `seg` from its fits `fits` (see
# run_task()): each fitted kind against the no-locus model, and with a split the
# interaction LOD, the split model against the one with one effect at every level. NA
# where a fit failed.
segment_lods <- function(fits, seg, kinds) {
  shown <- fits$split %||% fits$plain
  lods <- list()
  for (kind in kinds) {
    ll <- shown[[kind]]$loglik
    lods[[lod_kinds[[kind]]]] <- ifelse(is.finite(ll), ll - seg$null[[kind]], NA_real_)
  }
  if (!is.null(fits$split)) {
    for (kind in kinds) {
      ll <- fits$split[[kind]]$loglik
      add <- fits$plain[[kind]]$loglik
      lods[[int_kinds[[kind]]]] <- ifelse(is.finite(ll) & is.finite(add), ll - add,
                                          NA_real_)
    }
  }
  lods
}

# Per LOD column of a segment's fits `fits`: how many positions each refit rule
# flagged (`rules`) and how each native fit ended (`outcomes`). With a split, the
# columns of the LODs against no locus count the split model's fits, and the
# interaction columns those of the model with one effect.
fit_counts <- function(fits, kinds) {
  columns <- list(list(fits = fits$split %||% fits$plain, cols = lod_kinds[kinds]))
  if (!is.null(fits$split)) columns[[2L]] <- list(fits = fits$plain, cols = int_kinds[kinds])
  cols <- unname(unlist(lapply(columns, `[[`, "cols")))
  rules <- matrix(0L, length(refit_rules), length(cols), dimnames = list(refit_rules, cols))
  outcomes <- matrix(0L, length(fit_outcomes), length(cols),
                     dimnames = list(fit_outcomes, cols))
  for (m in columns) {
    for (kind in kinds) {
      fit <- m$fits[[kind]]
      col <- m$cols[[kind]]
      rules[, col] <- rule_counts(fit$refit_why)
      outcomes[, col] <- tabulate(match(fit$outcome, fit_outcomes), length(fit_outcomes))
    }
  }
  list(rules = rules, outcomes = outcomes)
}

# The names `lodcolumn` takes for each LOD column: the fitted kinds and the interaction
# LODs.
lodcolumn_kinds <- c(lod_kinds, int = "lod_int", int_bin = "lod_int_bin",
                     int_cont = "lod_int_cont")

# The LOD columns that `lodcolumn` names among the scan's column names `have` (one, or
# with `several` one or more): kinds ("joint", "bin", "cont", and "int", "int_bin",
# "int_cont" where the scan has interaction LODs) or column names ("lod", ...).
pick_lodcolumns <- function(lodcolumn, have, several = FALSE, arg = "lodcolumn") {
  present <- lod_columns(have)
  # interaction kinds are offered only by the scans that have them
  kinds <- lodcolumn_kinds[lodcolumn_kinds %in% lod_kinds | lodcolumn_kinds %in% present]
  ok <- is.character(lodcolumn) && length(lodcolumn) >= 1L && !anyNA(lodcolumn) &&
    (several || length(lodcolumn) == 1L)
  if (!ok) {
    fail_arg(arg, "`%s` must be %s (%s) or %s (%s), not %s.", arg,
             if (several) "LOD kinds" else "a LOD kind", quoted(names(kinds)),
             if (several) "column names" else "column name", quoted(kinds),
             describe(lodcolumn))
  }
  col <- ifelse(lodcolumn %in% names(lodcolumn_kinds), lodcolumn_kinds[lodcolumn], lodcolumn)
  bad <- unique(col[!col %in% present])
  if (length(bad)) {
    fail_arg(arg, "`%s` names %s that the scan does not have: %s; it has %s.", arg,
             if (length(bad) == 1L) "a LOD column" else "LOD columns", quoted(bad),
             if (length(present)) quoted(present) else "none")
  }
  unique(unname(col))
}
