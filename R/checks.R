# Argument checks shared by the user-level functions. Each stops with an argument error
# (or a data error, for data that leave nothing to fit) whose message names the
# argument, says what was expected and what came instead.

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) return(deparse(x)[1])
  cls <- paste(class(x), collapse = "/")
  if (is.null(dim(x))) sprintf("a %s of length %d", cls, length(x))
  else sprintf("a %s with dim %s", cls, paste(dim(x), collapse = " x "))
}

check_count <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 1 &&
    x <= .Machine$integer.max && x == round(x)
  if (!ok) {
    fail_arg(arg, "`%s` must be a single whole number in 1 .. 2^31 - 1, not %s.", arg,
             describe(x))
  }
  invisible(as.integer(x))
}

# Any whole number that set.seed() takes, 0 and negative ones included.
check_seed <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    abs(x) <= .Machine$integer.max && x == round(x)
  if (!ok) {
    fail_arg(arg, "`%s` must be a single whole number in -(2^31 - 1) .. 2^31 - 1, not %s.",
             arg, describe(x))
  }
  invisible(as.integer(x))
}

check_positive <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0
  if (!ok) fail_arg(arg, "`%s` must be a single finite number above 0, not %s.", arg, describe(x))
  invisible(x)
}

check_number <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x)
  if (!ok) fail_arg(arg, "`%s` must be a single finite number, not %s.", arg, describe(x))
  invisible(x)
}

check_flag <- function(x, arg = deparse(substitute(x)), null_ok = FALSE) {
  if (null_ok && is.null(x)) return(invisible(x))
  ok <- is.logical(x) && length(x) == 1L && !is.na(x)
  if (!ok) {
    fail_arg(arg, "`%s` must be TRUE or FALSE%s, not %s.", arg,
             if (null_ok) " (or NULL)" else "", describe(x))
  }
  invisible(x)
}

check_alpha <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) >= 1L && all(is.finite(x)) && all(x > 0 & x < 1)
  if (!ok) fail_arg(arg, "`%s` must be numbers strictly between 0 and 1, not %s.", arg, describe(x))
  invisible(x)
}

# Stops on arguments that reached `...` of a method whose generic takes them: a
# misspelled name would otherwise be ignored unseen.
check_dots_empty <- function(...) {
  if (...length() == 0L) return(invisible())
  nm <- names(list(...))
  nm <- if (is.null(nm)) rep("", ...length()) else nm
  bad <- if (any(nm != "")) nm[nm != ""][1L] else "..."
  fail_arg(bad, if (bad == "...") "Unexpected unnamed argument; give every argument after the first by name."
                else sprintf("`%s` is not an argument of this function.", bad))
}

# Lists up to five names and says how many more there are.
name_list <- function(x) {
  shown <- paste0("'", utils::head(x, 5L), "'", collapse = ", ")
  if (length(x) > 5L) shown <- sprintf("%s and %d more", shown, length(x) - 5L)
  shown
}

# The genotype probabilities as a named list of 3-d arrays, one per chromosome, each
# checked for type, range and sums over genotypes. Returns the list, with the
# individual ids and a per-chromosome flag saying whether sums must be renormalised.
# `need_classes = FALSE` leaves the check that every class is held to the caller (on
# X, where a class nobody can have by sex leaves the model first).
check_genoprob <- function(genoprob, need_classes = TRUE) {
  chrs <- genoprob_list(genoprob)
  label <- function(chr) {
    if (length(chrs) == 1L && is.array(genoprob)) "`genoprob`"
    else sprintf("`genoprob` (chromosome '%s')", chr)
  }
  first <- NULL
  renorm <- logical(length(chrs))
  for (c in seq_along(chrs)) {
    what <- label(names(chrs)[c])
    x <- check_genoprob_array(chrs[[c]], what)
    if (is.null(first)) first <- x else check_same_individuals(x, first, what)
    # an integer array becomes double once here; a double one is used as it is, not
    # duplicated
    if (!is.double(x)) {
      storage.mode(x) <- "double"
      chrs[[c]] <- x
    }
    renorm[c] <- check_genoprob_values(x, what)
    if (need_classes) check_classes_present(x, what)
  }
  if (any(renorm)) {
    tol <- genoprob_sum_tolerance(dim(first)[3L])
    inform("sorvex_message_rescaled", list(tolerance = tol),
           "Genotype probabilities whose sums over genotypes are off 1 by more than 1e-8 and at most %s were rescaled to sum to 1.",
           format_tolerance(tol))
  }
  ids <- dimnames(first)[[1L]]
  if (!is.null(ids) && (anyNA(ids) || anyDuplicated(ids))) {
    fail_arg("genoprob", "`genoprob` individual names (row names) must be distinct and not NA.")
  }
  list(chrs = chrs, ids = ids, renorm = renorm, n_ind = dim(first)[1L],
       n_gen = dim(first)[3L], gen_names = dimnames(first)[[3L]])
}

# Stops on a genotype class that nobody has anywhere on a chromosome: the scan has one
# term per class and no common intercept, so such a class makes every position's fit
# singular.
check_classes_present <- function(x, what) {
  d <- dim(x)
  if (d[3L] < 2L) return(invisible())
  empty <- which(.colSums(x, as.double(d[1L]) * d[2L], d[3L]) == 0)
  if (length(empty)) {
    gen <- dimnames(x)[[3L]] %||% paste0("genotype ", seq_len(d[3L]))
    fail_arg("genoprob", "%s gives nobody the genotype class %s at any position; leave out classes that no individual can have.",
             what, name_list(gen[empty]))
  }
  invisible()
}

# How far sums over genotypes may be off 1 and still be rescaled: a file that rounds
# each of n_gen probabilities to 3 decimals puts its sums off by at most n_gen * 5e-4,
# and never less than 1e-3 is allowed. The slack of a few ulps of 1 keeps a sum
# printed as 0.999 on the accepted side: 1 - 0.999 is just above 1e-3 in doubles.
genoprob_sum_tolerance <- function(n_gen) {
  max(1e-3, n_gen * 5e-4) + 8 * .Machine$double.eps
}

# The tolerance as the messages state it, without the slack.
format_tolerance <- function(tol) format(signif(tol, 6))

# `genoprob` as a list of chromosomes with distinct names (1, 2, ... when unnamed).
# Objects that are no genotype probabilities at all (a cross, a data frame) are named
# for what they are, with the way to make probabilities from them.
genoprob_list <- function(genoprob) {
  check_genoprob_kind(genoprob)
  if (!is.list(genoprob)) return(list(`1` = genoprob))
  if (length(genoprob) == 0L) {
    fail_arg("genoprob", "`genoprob` must hold at least one chromosome, not an empty list.")
  }
  nm <- names(genoprob)
  if (is.null(nm)) nm <- as.character(seq_along(genoprob))
  if (anyNA(nm) || any(nm == "") || anyDuplicated(nm)) {
    fail_arg("genoprob", "`genoprob` must be a list whose elements have distinct, non-empty chromosome names.")
  }
  names(genoprob) <- nm
  genoprob
}

check_genoprob_kind <- function(genoprob) {
  if (inherits(genoprob, "cross")) {
    fail_arg("genoprob", "`genoprob` is a `cross`, not genotype probabilities; compute them with `calc_genoprob(cross)` first.")
  }
  if (is.data.frame(genoprob)) {
    fail_arg("genoprob", "`genoprob` is a data frame (%s), not genotype probabilities; compute them from the cross with `calc_genoprob()`, or give one array per chromosome with dim c(individuals, positions, genotypes).",
             count_of(ncol(genoprob), "column"))
  }
  invisible()
}

# One chromosome's array: numeric, three dimensions, none empty.
check_genoprob_array <- function(x, what) {
  if (!is.numeric(x) || length(dim(x)) != 3L) {
    fail_arg("genoprob", "%s must be a numeric array with dim c(individuals, positions, genotypes), not %s; `calc_genoprob()` makes such arrays from a cross.",
             what, describe(x))
  }
  d <- dim(x)
  if (any(d == 0L)) {
    fail_arg("genoprob", "%s must have at least one individual, position and genotype, not dim %s.",
             what, paste(d, collapse = " x "))
  }
  x
}

# A later chromosome must have the individuals and genotypes of the first.
check_same_individuals <- function(x, first, what) {
  d <- dim(x)
  if (d[1L] != dim(first)[1L] || d[3L] != dim(first)[3L]) {
    fail_arg("genoprob", "%s has %s and %s; the first chromosome has %d and %d.", what,
             count_of(d[1L], "individual"), count_of(d[3L], "genotype"), dim(first)[1L],
             dim(first)[3L])
  }
  if (!identical(dimnames(x)[[1L]], dimnames(first)[[1L]])) {
    fail_arg("genoprob", "%s must list the same individuals, in the same order, as the first chromosome.",
             what)
  }
  invisible()
}

# Stops on a value that is no probability, or when an individual's probabilities at a
# position sum to 1 only within more than genoprob_sum_tolerance(); returns whether any
# sum is off by more than arithmetic rounding, so must be rescaled. `x` is a double
# array, and large: one native pass reads it for missing values, its extremes and the
# extremes of its sums over genotypes (the sums of rowSums()), without a temporary of
# its size; the sums themselves are formed only to name the worst individual in an
# error.
check_genoprob_values <- function(x, what) {
  s <- genoprob_summary_native(x)
  if (s[[1L]] != 0) fail_arg("genoprob", "%s must not contain missing values.", what)
  if (s[[2L]] < 0 || s[[3L]] > 1) {
    fail_arg("genoprob", "%s must hold probabilities between 0 and 1.", what)
  }
  # the largest |sum - 1| from the extreme sums (1 - s is exactly -(s - 1))
  worst_off <- max(s[[5L]] - 1, 1 - s[[4L]])
  d <- dim(x)
  tol <- genoprob_sum_tolerance(d[3L])
  if (worst_off > tol) {
    sums <- .rowSums(x, as.double(d[1L]) * d[2L], d[3L])
    worst <- which.max(abs(sums - 1))
    ind <- (worst - 1L) %% d[1L] + 1L
    pos <- (worst - 1L) %/% d[1L] + 1L
    fail_arg("genoprob", "%s: probabilities must sum to 1 over genotypes within %s (see `?calc_genoprob`); individual %d at position %d sums to %s.",
             what, format_tolerance(tol), ind, pos,
             format(sums[worst], digits = 6))
  }
  worst_off > renorm_threshold
}

# Sums closer to 1 than this are left alone: they are rounding, not file precision.
renorm_threshold <- 1e-8

# The names of a vector or the row names of a matrix or data frame (NULL for the
# automatic 1, 2, ... of a data frame).
row_ids <- function(x) {
  if (is.null(dim(x))) names(x)
  else if (is.data.frame(x)) { if (.row_names_info(x) > 0L) rownames(x) else NULL }
  else rownames(x)
}

# Per individual, the rows of `x` (a vector or a matrix/data frame) in the order of
# `ids`, the individuals of `ref` (the genotype ids, or the names of another input when
# `genoprob` has none). Names on both sides are matched; otherwise lengths must agree.
# `need` (logical along `ids`, NULL for all) marks the individuals `x` must cover; the
# others may be left out of `x` and get NA.
align_rows <- function(x, ids, n_ind, arg, ref = "`genoprob`", need = NULL) {
  is_vec <- is.null(dim(x))
  n <- if (is_vec) length(x) else nrow(x)
  nm <- row_ids(x)
  if (is.null(ids) || is.null(nm)) {
    if (n != n_ind) {
      fail_arg(arg, "`%s` must have one %s per individual of `genoprob` (%d), not %d.", arg,
               if (is_vec) "value" else "row", n_ind, n)
    }
    return(x)
  }
  if (anyNA(nm) || anyDuplicated(nm)) fail_arg(arg, "`%s` names must be distinct and not NA.", arg)
  # names outside `ref` first: they say more about a wrongly named input than the
  # individuals it then lacks
  extra <- setdiff(nm, ids)
  if (length(extra)) {
    fail_arg(arg, "`%s` names %s that %s does not have: %s. Subset `%s` to the %s individuals.",
             arg, count_of(length(extra), "individual"), ref, name_list(extra), arg,
             if (ref == "`genoprob`") "genotyped" else "same")
  }
  missing <- setdiff(if (is.null(need)) ids else ids[need], nm)
  if (length(missing)) {
    fail_arg(arg, "`%s` has no %s for %s of %s%s: %s.", arg, if (is_vec) "value" else "row",
             count_of(length(missing), "individual"), ref,
             if (is.null(need)) "" else " that `pheno` names", name_list(missing))
  }
  idx <- match(ids, nm)
  if (is_vec) x[idx] else x[idx, , drop = FALSE]
}

# Which individuals of `genoprob` (its `ids`) a named `pheno` names, when it names only
# some of them and nothing else; NULL when all are named, or when the names cannot
# mark a subset (align_rows() then says what is wrong with them).
named_subset <- function(pheno, ids) {
  nm <- names(pheno)
  if (is.null(ids) || is.null(nm) || anyNA(nm) || anyDuplicated(nm) ||
      !all(nm %in% ids)) {
    return(NULL)
  }
  present <- ids %in% nm
  if (all(present)) NULL else present
}

# The trait as a plain double vector (names kept for matching).
check_pheno <- function(pheno) {
  if (is.matrix(pheno) || is.data.frame(pheno)) {
    if (ncol(pheno) != 1L) {
      fail_arg("pheno", "`pheno` must be a numeric vector (or one column), not %s.",
               describe(pheno))
    }
    nm <- rownames(pheno)
    if (is.data.frame(pheno) && .row_names_info(pheno) <= 0L) nm <- NULL
    pheno <- stats::setNames(if (is.data.frame(pheno)) pheno[[1L]] else pheno[, 1L], nm)
  }
  if (!is.numeric(pheno) || !is.null(dim(pheno))) {
    fail_arg("pheno", "`pheno` must be a numeric vector, not %s.", describe(pheno))
  }
  nm <- names(pheno)
  pheno <- as.double(pheno)
  names(pheno) <- nm
  pheno
}

check_mass_flag <- function(mass_flag) {
  ok <- (is.logical(mass_flag) || is.numeric(mass_flag)) && is.null(dim(mass_flag)) &&
    all(mass_flag %in% c(0, 1, NA))
  if (!ok) {
    fail_arg("mass_flag", "`mass_flag` must be a logical (or 0/1) vector, one per individual, not %s.",
             describe(mass_flag))
  }
  nm <- names(mass_flag)
  flag <- as.integer(mass_flag)
  names(flag) <- nm
  flag
}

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

check_covar_type <- function(covar) {
  if (is.null(covar)) return(NULL)
  if (is.numeric(covar) && is.null(dim(covar))) {
    nm <- names(covar)
    covar <- matrix(covar, ncol = 1L, dimnames = list(nm, "covar"))
  } else if ((is.factor(covar) || is.character(covar) || is.logical(covar)) &&
             is.null(dim(covar))) {
    # one covariate such as sex, given as a vector: the same as a one-column data frame
    nm <- names(covar)
    covar <- data.frame(covar = covar, stringsAsFactors = FALSE)
    if (!is.null(nm)) rownames(covar) <- nm
  }
  if (!(is.matrix(covar) || is.data.frame(covar))) {
    fail_arg("covar", "`covar` must be NULL, a numeric matrix or a data frame, not %s.",
             describe(covar))
  }
  if (is.matrix(covar) && !is.numeric(covar) && !is.logical(covar)) {
    fail_arg("covar", "`covar` must be a numeric matrix or a data frame, not %s.",
             describe(covar))
  }
  covar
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
