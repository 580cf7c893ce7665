# Interacting covariates: each genotype class split by the levels of a categorical
# covariate, so that each level gets its own locus effect in both parts. On X a split
# by sex is the full X model of sex-specific classes.

# The split of the prepared trait `base` (see trait_base()) by the levels `level` (a factor over its kept
# individuals): genotype class g of an individual at level l becomes class (g, l), so
# both parts get one term per genotype and level; the covariates that the levels span
# (the interacting covariate itself) leave the model, whose other slopes and sd stay
# shared. `names` maps (pooled class, level) to a class name. Returns the classes
# kept (those anyone has weight on), the covariate columns dropped, the default start
# and the class names.
split_setup <- function(base, level, names_of, label) {
  lev <- levels(level)
  check_split_levels(level, base$flag, label)
  li <- as.integer(level)
  weight <- matrix(0, base$n_gen, length(lev))
  rows <- if (is.null(base$keep)) seq_along(li) else base$keep
  for (x in base$chrs) {
    for (g in seq_len(base$n_gen)) {
      w <- rowSums(x[rows, , g, drop = FALSE])
      weight[g, ] <- weight[g, ] + vapply(seq_along(lev), function(l) sum(w[li == l]), 1)
    }
  }
  classes <- which(weight > 0, arr.ind = TRUE)
  classes <- classes[order(classes[, 2L], classes[, 1L]), , drop = FALSE]
  colnames(classes) <- c("g", "l")
  ind <- outer(li, seq_along(lev), `==`) * 1
  drop <- spanned_columns(base$covar, ind)
  carry <- split_carry(base$covar, ind, drop)
  drop <- sort(c(drop, carry$cols))
  zf <- base$covar[, setdiff(seq_len(ncol(base$covar)), drop), drop = FALSE]
  fit <- suppressWarnings(stats::glm.fit(cbind(ind, zf), base$flag,
                                         family = stats::binomial()))
  b <- unname(fit$coefficients)
  b[is.na(b)] <- 0
  list(level = li, levels = lev, label = label, classes = classes, drop = drop, carry = carry,
       start = c(b[classes[, "l"]], b[-seq_along(lev)]),
       gen_names = names_of(base$gen_names[classes[, "g"]], lev[classes[, "l"]]))
}

# The covariate columns (of `z`, besides those in `drop`, which the levels span alone)
# that the levels and the other columns span, such as the batches of a covariate
# that refines sex when the levels are the sexes; NULL for none. Each such column is
# a sum of level terms (`levels`, one row per level) and slopes of the columns kept
# (`slopes`, one row per kept column), by which a fit without the split carries over.
split_carry <- function(z, ind, drop) {
  rest <- setdiff(seq_len(ncol(z)), drop)
  more <- rest[spanned_in_turn(z[, rest, drop = FALSE], ind)]
  if (!length(more)) return(NULL)
  kept <- setdiff(rest, more)
  coef <- qr.coef(qr(cbind(ind, z[, kept, drop = FALSE])), z[, more, drop = FALSE])
  coef <- matrix(coef, ncol = length(more))
  list(cols = more, levels = coef[seq_len(ncol(ind)), , drop = FALSE],
       slopes = coef[ncol(ind) + seq_along(kept), , drop = FALSE])
}

# Each level needs individuals at and off the point mass: a level without either
# leaves its locus terms of one part without any data.
check_split_levels <- function(level, flag, label) {
  lev <- levels(level)
  if (length(lev) < 2L) {
    fail_data("%s has a single level among the individuals kept; there is nothing to interact with.",
              label, arg = "interact")
  }
  for (l in lev) {
    at <- flag[level == l]
    if (!length(at) || all(at == 0L) || all(at == 1L)) {
      fail_data("Level '%s' of %s has nobody %s the point mass among the individuals kept; its locus terms could not be fitted.",
                l, label, if (length(at) && all(at == 0L)) "at" else "off", arg = "interact")
    }
  }
  invisible()
}

# An array of the split model from the array `x` of the plain one, whose rows go with
# the levels `level` (integers): class (g, l) holds x[, , g] where the row's level is
# l and 0 elsewhere.
split_array <- function(x, level, classes) {
  d <- dim(x)
  out <- array(0, c(d[1L], d[2L], nrow(classes)))
  for (k in seq_len(nrow(classes))) {
    rows <- level == classes[k, "l"]
    out[rows, , k] <- x[rows, , classes[k, "g"]]
  }
  out
}

# Class names of a split: "<genotype>:<level>".
split_names <- function(gen, lev) paste0(gen, ":", lev)

# Class names of the split of the pooled X classes by sex: the sex-specific classes
# of calc_genoprob() (a male of pooled class AA is AY).
x_sex_names <- function(pool) {
  function(gen, lev) {
    male <- x_male_classes(pool)
    ifelse(lev == "male", male[match(gen, pool[male])], gen)
  }
}

# The interacting covariate as a factor over the individuals of `covar` (aligned to
# `genoprob`): a column of `covar` named by `interact`, its distinct values the levels.
interact_levels <- function(covar, interact) {
  ok <- is.character(interact) && length(interact) == 1L && !is.na(interact)
  have <- if (is.null(covar)) character(0) else colnames(covar)
  if (!ok || !interact %in% have) {
    fail_arg("interact", "`interact` must name a column of `covar` (%s), not %s.",
             if (length(have)) name_list(have) else "it has none", describe(interact))
  }
  v <- if (is.data.frame(covar)) covar[[interact]] else covar[, interact]
  # each distinct value would become a level: a measurement is no grouping
  if (is.numeric(v)) {
    fail_arg("interact", "`interact` needs a categorical column of `covar` (a factor, character or logical), but '%s' is numeric (%s distinct values); give it as `factor()` if its values are groups.",
             interact, format(length(unique(v[!is.na(v)]))))
  }
  if (is.factor(v)) v else factor(v)
}
