# print and summary for objects of class "cross".

#' Print or summarise a cross
#'
#' `print()` gives one line per fact: the cross type, the number of individuals, the
#' markers per chromosome and the trait and covariate columns. `summary()` returns an
#' object that prints the same facts plus the missing-genotype rate of each chromosome
#' and of the whole cross.
#'
#' @param x,object an object of class `cross`, from [read_cross()].
#' @param ... unused.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of class
#'   `summary.cross`: a list with `type`, `n_ind`, `phenotypes` (the non-marker column
#'   names other than the identifier), `missing` (overall fraction of missing
#'   genotypes) and `chromosomes`, a data frame with one row per chromosome and
#'   columns `chr`, `n_markers`, `length_cM` (last minus first marker position) and
#'   `missing` (fraction of missing genotypes).
#' @examples
#' summary(example_cross)
#' @name cross-methods
NULL

cross_type_label <- function(type) {
  if (type == "bc") "A backcross" else "An intercross (F2)"
}

#' @rdname cross-methods
#' @export
print.cross <- function(x, ...) {
  n_mar <- vapply(x$geno, ncol, integer(1))
  cat(sprintf("%s: %s, %s on %s.\n", cross_type_label(x$type),
              count_of(length(x$id), "individual"), count_of(sum(n_mar), "marker"),
              count_of(length(n_mar), "chromosome")))
  cat("Markers per chromosome: ",
      paste(sprintf("%s: %d", names(n_mar), n_mar), collapse = ", "), "\n", sep = "")
  phe <- names(x$pheno)[-1L]
  cat("Traits and covariates: ", if (length(phe)) paste(phe, collapse = ", ") else "none",
      "\n", sep = "")
  invisible(x)
}

#' @rdname cross-methods
#' @export
summary.cross <- function(object, ...) {
  chrs <- data.frame(
    chr = names(object$geno),
    n_markers = vapply(object$geno, ncol, integer(1)),
    length_cM = vapply(object$map, function(m) m[length(m)] - m[1L], numeric(1)),
    missing = vapply(object$geno, function(g) mean(is.na(g)), numeric(1)),
    stringsAsFactors = FALSE, row.names = NULL
  )
  n_missing <- sum(vapply(object$geno, function(g) sum(is.na(g)), numeric(1)))
  n_cells <- sum(vapply(object$geno, length, numeric(1)))
  structure(list(type = object$type, n_ind = length(object$id),
                 phenotypes = names(object$pheno)[-1L], missing = n_missing / n_cells,
                 chromosomes = chrs), class = "summary.cross")
}

#' @rdname cross-methods
#' @export
print.summary.cross <- function(x, ...) {
  cat(sprintf("%s with %s and %s.\n", cross_type_label(x$type),
              count_of(x$n_ind, "individual"), count_of(sum(x$chromosomes$n_markers), "marker")))
  cat("Traits and covariates: ",
      if (length(x$phenotypes)) paste(x$phenotypes, collapse = ", ") else "none", "\n",
      sep = "")
  cat(sprintf("Missing genotypes: %.1f%%\n", 100 * x$missing))
  tab <- data.frame(chr = x$chromosomes$chr, markers = x$chromosomes$n_markers,
                    length_cM = sprintf("%.1f", x$chromosomes$length_cM),
                    missing = sprintf("%.1f%%", 100 * x$chromosomes$missing))
  print(tab, row.names = FALSE, right = TRUE)
  invisible(x)
}
