# The design of a trait's scan: the covariate matrix from the user's covariates, the columns
# a model adds (sex and direction on X) and those it leaves out, the centring and
# scaling, and the checks that leave every part estimable.

# Covariates as a numeric matrix: numeric and logical columns as they are, factors and
# character columns as treatment-contrast indicators (first level dropped, no intercept
# column, since the genotype terms already sum to an intercept). `keep` selects the
# individuals before factor levels are counted, so an unused level adds no column.
covar_matrix <- function(covar, keep) {
  if (is.matrix(covar)) {
    if (!is.numeric(covar) && !is.logical(covar)) {
      fail_arg("covar", "`covar` must be a numeric matrix or a data frame, not %s.",
               describe(covar))
    }
    x <- covar[keep, , drop = FALSE]
    storage.mode(x) <- "double"
    if (is.null(colnames(x)) && ncol(x)) colnames(x) <- paste0("covar", seq_len(ncol(x)))
    rownames(x) <- NULL
    return(check_covar_finite(x))
  }
  cols <- list()
  for (name in names(covar)) {
    v <- covar[[name]][keep]
    if (is.character(v)) v <- factor(v)
    if (is.factor(v)) {
      v <- droplevels(v)
      lev <- levels(v)
      # a single level would add no column and vanish unnoticed; a constant numeric
      # column is an error, so this is one too
      if (length(lev) < 2L) {
        fail_data("`covar` column '%s' is constant over all individuals (a single level%s); it cannot be told apart from the genotype terms.",
                  name, if (length(lev)) sprintf(", '%s'", lev) else "", arg = "covar")
      }
      for (l in lev[-1L]) cols[[paste0(name, l)]] <- as.double(v == l)
    } else if (is.numeric(v) || is.logical(v)) {
      cols[[name]] <- as.double(v)
    } else {
      fail_arg("covar", "`covar` column '%s' must be numeric, logical, character or a factor, not %s.",
               name, describe(v))
    }
  }
  if (length(cols) == 0L) return(matrix(0, length(keep), 0L))
  x <- do.call(cbind, cols)
  colnames(x) <- names(cols)
  check_covar_finite(x)
}

# Missing values were dropped before; an infinite one would reach the scaling as NaN.
check_covar_finite <- function(x) {
  bad <- colnames(x)[colSums(!is.finite(x)) > 0L]
  if (length(bad)) {
    fail_arg("covar", "`covar` must be finite; column %s has infinite values.", name_list(bad))
  }
  x
}

# Rows of `covar` with a missing value, before any indicator columns are made.
covar_missing <- function(covar, n_ind) {
  if (is.null(covar) || ncol(covar) == 0L) return(logical(n_ind))
  if (is.matrix(covar)) return(rowSums(is.na(covar)) > 0L)
  Reduce(`|`, lapply(covar, is.na), logical(nrow(covar)))
}

# Stops when a covariate is constant, or the covariates are collinear with each other or
# with the intercept that the genotype terms make, over the individuals given.
check_covar_rank <- function(x, over) {
  if (ncol(x) == 0L) return(invisible())
  sds <- apply(x, 2L, stats::sd)
  # relative to the column's own size: covariates are scaled before the fit, so a
  # small unit (a concentration in mol/l) is as good as any other
  const <- colnames(x)[!(sds > 1e-8 * abs(colMeans(x)))]
  if (length(const)) {
    fail_data("`covar` column %s is constant over %s; it cannot be told apart from the genotype terms.",
              name_list(const), over, arg = "covar")
  }
  z <- cbind(1, scale(x))
  q <- qr(z, tol = 1e-7)
  if (q$rank < ncol(z)) {
    bad <- q$pivot[(q$rank + 1L):ncol(z)] - 1L
    bad <- colnames(x)[bad[bad >= 1L]]
    fail_data("`covar` columns are collinear over %s: %s is a linear combination of the others (and an intercept).",
              over, name_list(bad), arg = "covar")
  }
  invisible()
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

# The trait centred over the individuals off the point mass and the covariates as a
# matrix, centred and scaled, after checking that they leave the continuous part
# estimable and the trait some spread.
scan_design <- function(kept, inputs, who, extra = NULL, where = NULL) {
  # after the counts, so that a factor left with one level by the dropped individuals
  # is not blamed on `covar` alone
  x <- if (is.null(inputs$covar)) matrix(0, length(kept$keep), 0L)
       else covar_matrix(inputs$covar, kept$keep)
  if (!is.null(extra)) x <- add_covariates(x, extra[kept$keep, , drop = FALSE], where)
  added <- attr(x, "added")
  attr(x, "added") <- NULL
  check_coefficients(ncol(x), inputs$geno$n_gen, length(kept$cont), who)
  cont <- kept$cont
  check_covar_rank(x, "all individuals")
  check_covar_rank(x[cont, , drop = FALSE], "the individuals off the point mass")
  pheno <- kept$pheno
  y_centre <- mean(pheno[cont])
  y <- numeric(length(pheno))
  y[cont] <- pheno[cont] - y_centre
  # a constant trait has an infinite likelihood, a spread near the largest double an
  # overflowing one: neither gives a LOD
  if (!all(is.finite(y)) || all(y[cont] == 0)) {
    fail_data("`pheno` must vary over the individuals off the point mass, by less than the largest double; it runs from %s to %s.",
              format(min(pheno[cont])), format(max(pheno[cont])), arg = "pheno")
  }
  x_centre <- colMeans(x)
  x_scale <- if (ncol(x)) apply(x, 2L, stats::sd) else numeric(0)
  z <- sweep(sweep(x, 2L, x_centre), 2L, x_scale, "/")
  dimnames(z) <- NULL
  list(pheno = y, covar = z, covar_names = colnames(x), added = added,
       centre = list(pheno = y_centre, covar = x_centre, covar_scale = x_scale))
}

# Stops when the genotype terms and covariate columns are none to scan, more than the
# native fit can index, or not fewer than the individuals off the point mass.
check_coefficients <- function(n_covar, n_gen, n_cont, who) {
  n_par <- n_gen + n_covar
  if (n_par < 2L) {
    fail_data("`genoprob` has a single genotype and there is no covariate: there is nothing to scan.",
              arg = "genoprob")
  }
  # The native fit factorises an n_par x n_par matrix indexed in 32-bit integers, with
  # two such matrices of scratch; beyond this no machine could hold them anyway.
  if (n_par > max_coefficients) {
    fail_arg("covar", "`covar` and `genoprob` give %s (%s, %s); the fit handles at most %d.",
             count_of(n_par, "coefficient"), count_of(n_gen, "genotype"), count_of(n_covar, "covariate column"),
             max_coefficients)
  }
  if (n_cont <= n_par) {
    fail_data("Only %s off the point mass (by %s)%s: the continuous part needs more than its %s (%s of `genoprob`, %s from `covar`).",
              paste(count_of(n_cont, "individual"), if (n_cont == 1) "is" else "are"),
              who$by, who$dropped, count_of(n_par, "coefficient"),
              count_of(n_gen, "genotype"), count_of(n_covar, "column"), arg = who$blame)
  }
  invisible()
}

# Largest n_gen + n_covar: n_par * n_par must stay below 2^31.
max_coefficients <- 46340L

# A user's start, in the units of the raw covariates, as coefficients on the centred and
# scaled ones: the linear predictor b_g + sum s_k x_k is unchanged.
start_in <- function(start, n_gen, x_centre, x_scale, covar_names) {
  n_par <- n_gen + length(x_centre)
  if (!is.numeric(start) || length(start) != n_par || !all(is.finite(start))) {
    fail_arg("start", "`start` must be %d finite numbers (%s, then one slope per covariate column%s), not %s.",
             n_par, count_of(n_gen, "genotype term"),
             if (length(covar_names)) paste0(": ", paste(covar_names, collapse = ", ")) else "",
             describe(start))
  }
  start <- unname(as.double(start))
  slopes <- start[-seq_len(n_gen)]
  shift <- sum(slopes * x_centre)
  c(start[seq_len(n_gen)] + shift, slopes * x_scale)
}

# The inverse of start_in(), to report the start in the user's units.
start_out <- function(start, n_gen, x_centre, x_scale) {
  slopes <- start[-seq_len(n_gen)] / x_scale
  unname(c(start[seq_len(n_gen)] - sum(slopes * x_centre), slopes))
}
