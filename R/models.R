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

# The order in which classes are shown: the design's (AA, AB, BB, then AY, BY), within
# each level of `level`. The pooled classes of the additive X model need not come in
# that order (in an intercross of direction 1 alone they are AB, BB, AA); the fits keep
# the order they come in, since the order enters the native sums, and only what is
# shown is permuted. Classes of other names keep their order.
design_order <- function(classes, level = integer(length(classes))) {
  key <- match(classes, x_classes)
  if (anyNA(key)) return(seq_along(classes))
  order(level, key)
}

# The genotype side of the X chromosomes: their checked arrays (`real`, the classes of
# calc_genoprob(), sex-specific), the additive model's pooled arrays (`chrs`), the
# sex and cross direction of every individual, and the pooling. `ids` are those of
# the autosomes' arrays, which the X arrays must share. Classes that none of these
# individuals can have by sex and direction (AY and BY when only females are left)
# leave the arrays, as they leave the model when `pheno` names only some.
prepare_geno_x <- function(genoprob, x_chr, n_ind, ids) {
  real <- check_genoprob(unclass(genoprob)[x_chr], need_classes = FALSE)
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
  if (is.null(sex)) {
    fail_arg("genoprob", "`genoprob` has an X chromosome but no `sex` attribute of \"female\" and \"male\", one per individual, as `calc_genoprob()` records it.")
  }
  check_x_values(sex, c("female", "male"), "sex", "\"female\" or \"male\"", ids)
  direction <- x_individual_attr(genoprob, "cross_direction", ids, n_ind)
  if (is.null(direction)) {
    direction <- integer(n_ind)
  } else {
    check_x_values(direction, 0:1, "cross_direction", "0 or 1", ids)
  }
  direction <- as.integer(direction)
  allowed <- x_allowed_classes(sex, direction, cross_type, real$gen_names)
  check_x_classes(real, allowed, sex, direction, cross_type, ids)
  real <- keep_x_classes(real, colSums(allowed) > 0L)
  pooled <- unique(pool[real$gen_names])
  chrs <- lapply(real$chrs, pool_classes, pool = pool[real$gen_names], into = pooled)
  list(chrs = chrs, real = real, renorm = real$renorm, n_gen = length(pooled),
       gen_names = pooled, sex = sex, direction = direction,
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

# "individual 'i007'" by id, or "individual 12" by row when `genoprob` has no ids.
individual_label <- function(ids, i) {
  if (is.null(ids)) sprintf("individual %d", i) else sprintf("individual '%s'", ids[i])
}

# Stops on the first individual whose attribute `which` is missing or not one of
# `values` (`expected` in words): on X it decides the classes the individual can have.
check_x_values <- function(v, values, which, expected, ids) {
  bad <- which(is.na(v) | !(v %in% values))
  if (!length(bad)) return(invisible())
  i <- bad[1L]
  fail_arg("genoprob", "`genoprob` attribute `%s` must be %s for every individual; %s has %s%s.",
           which, expected, individual_label(ids, i),
           if (is.na(v[i])) "none (NA)"
           else if (is.character(v)) sprintf("\"%s\"", v[i]) else format(v[i]),
           if (length(bad) > 1L) sprintf(" (and %s more)", count_of(length(bad) - 1L, "individual"))
           else "")
}

# Per individual (rows) and class of `classes` (columns), whether the individual can
# have the class on X: a male AY or BY; a female her father's allele with either of
# her mother's, so AA or AB, and in an intercross of direction 1 AB or BB.
x_allowed_classes <- function(sex, direction, cross_type, classes) {
  male <- sex == "male"
  high <- !identical(cross_type, "bc") & direction == 1L
  can <- list(AA = !male & !high, AB = !male, BB = !male & high, AY = male, BY = male)
  do.call(cbind, can[classes])
}

# Stops on the first individual with probability on an X class it cannot have (a male
# on a female class, a female on one of the other direction): such arrays were not
# made for these sexes and directions.
check_x_classes <- function(real, allowed, sex, direction, cross_type, ids) {
  for (chr in names(real$chrs)) {
    x <- real$chrs[[chr]]
    for (g in which(colSums(!allowed) > 0L)) {
      rows <- which(!allowed[, g])
      hit <- rows[rowSums(x[rows, , g, drop = FALSE] > 0) > 0L]
      if (length(hit)) {
        i <- hit[1L]
        fail_arg("genoprob", "`genoprob` (chromosome '%s') gives %s, %s%s, probability on class '%s', which it cannot have; check the `sex` and `cross_direction` attributes.",
                 chr, individual_label(ids, i), sex[i],
                 if (sex[i] == "female" && !identical(cross_type, "bc")) {
                   sprintf(" of cross direction %d", direction[i])
                 } else "", colnames(allowed)[g])
      }
    }
  }
  invisible()
}

# `real` (checked X arrays) with only the classes `keep`, which must then each be held
# by someone: the scan has one term per class.
keep_x_classes <- function(real, keep) {
  if (!all(keep)) {
    real$chrs <- lapply(real$chrs, function(x) x[, , keep, drop = FALSE])
    real$gen_names <- real$gen_names[keep]
    real$n_gen <- sum(keep)
  }
  for (chr in names(real$chrs)) {
    check_classes_present(real$chrs[[chr]], sprintf("`genoprob` (chromosome '%s')", chr))
  }
  real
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
# a message, since with it the fit would be singular. An `extra` column that the
# user's columns already span (a covariate that refines sex, such as female, male of
# batch 1, male of batch 2) is left out instead: those columns stand for it. An
# `extra` column keeps its name unless a user's column has it; it then becomes
# x_<name> (x_x_<name>, ...), so that no two columns share a name and the user's
# keep theirs. The attribute `added` names the `extra` columns added (by their
# names in `extra`, the values their names in the result).
add_covariates <- function(x, extra, where) {
  extra <- extra[, apply(extra, 2L, function(v) any(v != v[1L])), drop = FALSE]
  if (!ncol(extra)) return(structure(x, added = stats::setNames(character(0), character(0))))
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
  covered <- spanned_in_turn(extra, cbind(1, x))
  if (length(covered)) extra <- extra[, -covered, drop = FALSE]
  role <- colnames(extra)
  colnames(extra) <- free_names(role, colnames(x))
  structure(cbind(x, extra), added = stats::setNames(colnames(extra), role))
}

# `names`, each prefixed with "x_" until neither `taken` nor an earlier one has it.
free_names <- function(names, taken) {
  for (k in seq_along(names)) {
    while (names[k] %in% c(taken, names[-k])) names[k] <- paste0("x_", names[k])
  }
  names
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

# The columns of `x` that `basis` and the earlier columns of `x` not so spanned span
# (to rounding): those to leave out for the rest to be of full rank beside `basis`.
spanned_in_turn <- function(x, basis) {
  out <- integer(0)
  for (j in seq_len(ncol(x))) {
    kept <- setdiff(seq_len(j - 1L), out)
    if (length(spanned_columns(x[, j, drop = FALSE], cbind(basis, x[, kept, drop = FALSE])))) {
      out <- c(out, j)
    }
  }
  out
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
  carry <- split_carry(prep$covar, ind, drop)
  drop <- sort(c(drop, carry$cols))
  zf <- prep$covar[, setdiff(seq_len(ncol(prep$covar)), drop), drop = FALSE]
  fit <- suppressWarnings(stats::glm.fit(cbind(ind, zf), prep$flag,
                                         family = stats::binomial()))
  b <- unname(fit$coefficients)
  b[is.na(b)] <- 0
  list(level = li, levels = lev, label = label, classes = classes, drop = drop, carry = carry,
       start = c(b[classes[, "l"]], b[-seq_along(lev)]),
       gen_names = names_of(prep$gen_names[classes[, "g"]], lev[classes[, "l"]]))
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
