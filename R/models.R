# The models a scan fits besides the plain one: on the X chromosome, where each
# individual's genotype classes depend on its sex (and, in an intercross, on the cross
# direction), and with an interacting covariate, whose levels each get their own locus
# effect. Both are built on the native scan by choosing the genotype columns and the
# covariates it is given; nothing native changes.

# The chromosomes of `genoprob` that calc_genoprob() marked as X, in its order.
genoprob_x_chr <- function(genoprob) {
  is_x <- attr(genoprob, "is_x")
  if (is.null(is_x) || !is.list(genoprob) || is.null(names(genoprob))) return(character(0))
  names(genoprob)[names(genoprob) %in% names(is_x)[is_x %in% TRUE]]
}

# X classes, each with the class it is pooled into by the additive model: a male is
# counted with the female who carries his allele on the X she got from her mother.
x_pooling <- function(cross_type) {
  if (identical(cross_type, "bc")) {
    c(AA = "AA", AB = "AB", AY = "AA", BY = "AB")
  } else {
    c(AA = "AA", AB = "AB", BB = "BB", AY = "AA", BY = "BB")
  }
}

# The genotype side of the X chromosomes: their checked arrays (`real`, the classes of
# calc_genoprob(), sex-specific), the additive model's pooled arrays (`chrs`), the
# sex and cross direction of every individual, and the pooling. `ids` are those of
# the autosomes' arrays, which the X arrays must share.
prepare_geno_x <- function(genoprob, x_chr, n_ind, ids) {
  real <- check_genoprob(unclass(genoprob)[x_chr])
  if (real$n_ind != n_ind || !identical(real$ids, ids)) {
    fail_arg("genoprob", "`genoprob` chromosome X must list the same individuals, in the same order, as the other chromosomes.")
  }
  cross_type <- attr(genoprob, "cross_type")
  pool <- x_pooling(cross_type)
  if (is.null(real$gen_names) || !all(real$gen_names %in% names(pool))) {
    fail_arg("genoprob", "`genoprob` chromosome X must have the classes of `calc_genoprob()` (%s), not %s.",
             name_list(names(pool)), name_list(real$gen_names %||% "none"))
  }
  sex <- x_individual_attr(genoprob, "sex", ids, n_ind)
  if (is.null(sex) || anyNA(sex) || !all(sex %in% c("female", "male"))) {
    fail_arg("genoprob", "`genoprob` has an X chromosome but no `sex` attribute of \"female\" and \"male\", one per individual, as `calc_genoprob()` records it.")
  }
  direction <- x_individual_attr(genoprob, "cross_direction", ids, n_ind) %||%
    integer(n_ind)
  pooled <- unique(pool[real$gen_names])
  chrs <- lapply(real$chrs, pool_classes, pool = pool[real$gen_names], into = pooled)
  list(chrs = chrs, real = real, renorm = real$renorm, n_gen = length(pooled),
       gen_names = pooled, sex = sex, direction = as.integer(direction),
       pool = pool[real$gen_names], cross_type = cross_type)
}

# A per-individual attribute of `genoprob`, in the order of its individuals.
x_individual_attr <- function(genoprob, which, ids, n_ind) {
  v <- attr(genoprob, which)
  if (is.null(v)) return(NULL)
  if (!is.null(names(v)) && !is.null(ids)) v <- v[ids]
  if (length(v) != n_ind) return(NULL)
  unname(v)
}

# The array `x` with its classes summed into the classes `into` (`pool` names, for each
# class of `x`, the class it goes into). Every individual has weight on the classes of
# one sex only, so each sum adds exact zeros and the probabilities are unchanged.
pool_classes <- function(x, pool, into) {
  d <- dim(x)
  out <- array(0, c(d[1L], d[2L], length(into)),
               dimnames = list(dimnames(x)[[1L]], dimnames(x)[[2L]], into))
  for (k in seq_along(into)) {
    for (g in which(pool == into[k])) out[, , k] <- out[, , k] + x[, , g]
  }
  out
}

# The sex and cross direction as covariate columns of every individual of `genoprob`:
# the additive X model and its null carry them (the direction only in an intercross).
x_covariates <- function(gx) {
  cols <- cbind(sex_male = as.double(gx$sex == "male"))
  if (!identical(gx$cross_type, "bc")) cols <- cbind(cols, cross_direction = gx$direction)
  cols
}

# The covariate matrix `x` (kept individuals, the user's columns) with the columns
# `extra` added, those constant over the kept individuals left out; a user's column
# that `extra` and an intercept already span (such as sex itself) is left out, with
# a message, since with it the fit would be singular.
add_covariates <- function(x, extra, where) {
  extra <- extra[, apply(extra, 2L, function(v) any(v != v[1L])), drop = FALSE]
  if (!ncol(extra)) return(x)
  spanned <- spanned_columns(x, cbind(1, extra))
  if (length(spanned)) {
    inform("sorvex_message_covar_absorbed", list(columns = colnames(x)[spanned]),
           "On %s, `covar` %s %s left out: sex%s already enter%s the model there.", where,
           if (length(spanned) == 1L) "column" else "columns",
           paste(name_list(colnames(x)[spanned]), if (length(spanned) == 1L) "is" else "are"),
           if (ncol(extra) > 1L) " and the cross direction" else "",
           if (ncol(extra) > 1L) "" else "s")
    x <- x[, -spanned, drop = FALSE]
  }
  cbind(x, extra)
}

# The columns of `x` that the columns of `basis` span (to rounding).
spanned_columns <- function(x, basis) {
  if (!ncol(x)) return(integer(0))
  q <- qr(basis)
  which(vapply(seq_len(ncol(x)), function(j) {
    r <- qr.resid(q, x[, j])
    max(abs(r)) <= 1e-8 * max(1, abs(x[, j]))
  }, TRUE))
}

# The split of the scan `prep` by the levels `level` (a factor over its kept
# individuals): genotype class g of an individual at level l becomes class (g, l), so
# both parts get one term per genotype and level; the covariates that the levels span
# (the interacting covariate itself) leave the model, whose other slopes and sd stay
# shared. `names` maps (pooled class, level) to a class name. Returns the classes
# kept (those anyone has weight on), the covariate columns dropped, the default start
# and the class names.
split_setup <- function(prep, level, names_of, label) {
  lev <- levels(level)
  check_split_levels(level, prep$flag, label)
  li <- as.integer(level)
  weight <- matrix(0, prep$n_gen, length(lev))
  rows <- if (is.null(prep$keep)) seq_along(li) else prep$keep
  for (x in prep$chrs) {
    for (g in seq_len(prep$n_gen)) {
      w <- rowSums(x[rows, , g, drop = FALSE])
      weight[g, ] <- weight[g, ] + vapply(seq_along(lev), function(l) sum(w[li == l]), 1)
    }
  }
  classes <- which(weight > 0, arr.ind = TRUE)
  classes <- classes[order(classes[, 2L], classes[, 1L]), , drop = FALSE]
  colnames(classes) <- c("g", "l")
  ind <- outer(li, seq_along(lev), `==`) * 1
  drop <- spanned_columns(prep$covar, ind)
  zf <- prep$covar[, setdiff(seq_len(ncol(prep$covar)), drop), drop = FALSE]
  fit <- suppressWarnings(stats::glm.fit(cbind(ind, zf), prep$flag,
                                         family = stats::binomial()))
  b <- unname(fit$coefficients)
  b[is.na(b)] <- 0
  list(level = li, levels = lev, label = label, classes = classes, drop = drop,
       start = c(b[classes[, "l"]], b[-seq_along(lev)]),
       gen_names = names_of(prep$gen_names[classes[, "g"]], lev[classes[, "l"]]))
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
    male <- names(pool)[names(pool) %in% c("AY", "BY")]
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
