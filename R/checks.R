# Argument checks shared by the user-level functions. Each stops with an argument error
# (or a data error, for data that leave nothing to fit) whose message names the
# argument, says what was expected and what came instead.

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

