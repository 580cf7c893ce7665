# Permutations of two-locus scans ("pmscan2_perm"): their print and summary methods,
# the genome-wide thresholds of each LOD kind.

# The maxima of a permutation run, checked: a plain double matrix with a column per
# LOD kind.
perm2_maxima <- function(perm, arg) {
  m <- if (is.list(perm)) perm$maxima
  ok <- is.matrix(m) && is.numeric(m) && length(colnames(m)) > 0L &&
    all(colnames(m) %in% scan2_lod_kinds)
  if (!ok) {
    fail_arg(arg, "`%s` must hold `maxima`, a numeric matrix with one column per LOD kind (%s), as `pmscan2_perm()` makes it.",
             arg, quoted(scan2_main_kinds))
  }
  matrix(as.double(m), nrow(m), ncol(m), dimnames = list(NULL, colnames(m)))
}

# The 1 - alpha quantiles of each column of `maxima`, as one-locus thresholds are.
perm2_thresholds <- function(maxima, alpha) {
  th <- quantile_columns(data.frame(alpha = alpha), maxima, 1 - alpha)
  class(th) <- c("pmscan2_thresholds", "data.frame")
  th
}

#' Genome-wide thresholds from two-locus permutations
#'
#' The threshold of each LOD kind at the genome-wide level `alpha` is the `1 - alpha`
#' quantile of that kind's maxima over all pairs, one per permutation (permutations
#' without a maximum of the kind left out), computed as [summary.pmscan_perm()]
#' computes those of a one-locus scan. `print()` shows the run and its thresholds at
#' the 5% and 10% levels.
#'
#' The thresholds of `int`, `fv1` and `av1` are the quantiles of their maxima in the
#' same permutations, which make data with no locus at all: they control the chance of
#' a spurious interaction or second locus where there is no locus, not where one locus
#' is real.
#'
#' @param object,x A `pmscan2_perm` object from [pmscan2_perm()].
#' @param alpha Genome-wide significance levels.
#' @param digits Significant digits of the printed thresholds: LODs are shown with
#'   `digits - 1` decimals, as in [print.pmscan()].
#' @param ... None for `summary()`, where any is an error; passed on to
#'   [print.data.frame()] by `print()`.
#' @return `summary()` returns a data frame of class `pmscan2_thresholds` with the
#'   column `alpha` and one column per LOD kind of the permutations, one row per level
#'   in the order of `alpha`. `print()` returns `x` invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' perm <- pmscan2_perm(probs, trait, chr = c("1", "2"), step = 20, n_perm = 5, seed = 1)
#' perm
#' summary(perm, alpha = c(0.05, 0.2))
#' @export
summary.pmscan2_perm <- function(object, alpha = c(0.05, 0.10), ...) {
  check_dots_empty(...)
  check_alpha(alpha)
  perm2_thresholds(perm2_maxima(object, "object"), alpha)
}

#' @rdname summary.pmscan2_perm
#' @export
print.pmscan2_perm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  maxima <- perm2_maxima(x, "x")
  txt <- sprintf("Genome-wide maximum two-locus LODs of %s",
                 count_of(nrow(maxima), "permutation"))
  if (is.numeric(x$seed) && length(x$seed) == 1L) txt <- sprintf("%s (seed %.0f)", txt, x$seed)
  if (is.numeric(x$n_ind) && length(x$n_ind) == 1L) {
    txt <- sprintf("%s, %s", txt, count_of(x$n_ind, "individual"))
  }
  n_na <- colSums(is.na(maxima))
  n_na <- n_na[n_na > 0]
  if (length(n_na)) {
    txt <- sprintf("%s; permutations without a maximum: %s", txt,
                   paste(sprintf("%.0f (%s)", n_na, names(n_na)), collapse = ", "))
  }
  cat(txt, ".\n", sep = "")
  print(perm2_thresholds(maxima, c(0.05, 0.10)), digits = digits, ...)
  invisible(x)
}

#' @rdname summary.pmscan2_perm
#' @export
print.pmscan2_thresholds <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_pairs(x, intersect(names(x), scan2_lod_kinds), digits, ...)
  invisible(x)
}
