# print and summary for objects of class "cross".

#' Print or summarise a cross
#'
#' `print()` gives one line per fact: the cross type, the number of individuals, the
#' markers per chromosome, the X chromosome, the numbers of females and males and of
#' each cross direction (when the cross has them) and the trait and covariate columns.
#' `summary()` returns an object that prints the same facts plus the missing-genotype
#' rate of each chromosome and of the whole cross.
#'
#' @param x,object an object of class `cross`, from [read_cross()].
#' @param ... unused by `print()`; none for `summary()`, where any is an error.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of class
#'   `summary.cross`: a list with `type`, `n_ind`, `phenotypes` (the non-marker column
#'   names other than the identifier), `missing` (overall fraction of missing
#'   genotypes), `sex` (numbers of `female` and `male`, or `NULL`), `direction`
#'   (numbers of direction `0` and `1`, or `NULL`) and `chromosomes`, a data frame with
#'   one row per chromosome and columns `chr`, `n_markers`, `length_cM` (last minus
#'   first marker position), `missing` (fraction of missing genotypes) and `is_x`.
#' @examples
#' summary(example_cross)
#' @name cross-methods
NULL

# "A backcross", "Recombinant inbred lines by selfing", ...: the design, to start a line.
cross_type_label <- function(type) {
  label <- cross_info(type)$label %||% "a cross"
  paste0(toupper(substr(label, 1L, 1L)), substring(label, 2L))
}

# Numbers of females and males, and of each direction, or NULL without them.
sex_counts <- function(sex) {
  if (!is.null(sex)) c(female = sum(sex == "female"), male = sum(sex == "male"))
}
direction_counts <- function(direction) {
  if (!is.null(direction)) c(`0` = sum(direction == 0L), `1` = sum(direction == 1L))
}

# The lines on the X chromosome, the sexes and the directions: none for a cross
# without them.
sex_lines <- function(type, x_chr, sex, direction) {
  c(character(0), if (length(x_chr)) sprintf("X chromosome: %s", x_chr),
    if (!is.null(sex)) {
      sprintf("Sexes: %s, %s", count_of(sex[["female"]], "female"),
              count_of(sex[["male"]], "male"))
    },
    if (!is.null(direction)) {
      label <- cross_info(type)$x$direction_labels %||% c("direction 0", "direction 1")
      sprintf("Cross directions: %d of 0 (%s), %d of 1 (%s)", direction[["0"]], label[1L],
              direction[["1"]], label[2L])
    })
}

x_chromosome_name <- function(is_x) names(is_x)[is_x %in% TRUE]

#' @rdname cross-methods
#' @export
print.cross <- function(x, ...) {
  n_mar <- vapply(x$geno, ncol, integer(1))
  cat(sprintf("%s: %s, %s on %s.\n", cross_type_label(x$type),
              count_of(length(x$id), "individual"), count_of(sum(n_mar), "marker"),
              count_of(length(n_mar), "chromosome")))
  cat("Markers per chromosome: ",
      paste(sprintf("%s: %d", names(n_mar), n_mar), collapse = ", "), "\n", sep = "")
  writeLines(sex_lines(x$type, x_chromosome_name(x$is_x), sex_counts(x$sex),
                       direction_counts(x$cross_direction)))
  phe <- names(x$pheno)[-1L]
  cat("Traits and covariates: ", if (length(phe)) paste(phe, collapse = ", ") else "none",
      "\n", sep = "")
  invisible(x)
}

#' @rdname cross-methods
#' @export
summary.cross <- function(object, ...) {
  check_dots_empty(...)
  chrs <- data.frame(
    chr = names(object$geno),
    n_markers = vapply(object$geno, ncol, integer(1)),
    length_cM = vapply(object$map, function(m) m[length(m)] - m[1L], numeric(1)),
    missing = vapply(object$geno, function(g) mean(is.na(g)), numeric(1)),
    is_x = names(object$geno) %in% x_chromosome_name(object$is_x),
    stringsAsFactors = FALSE, row.names = NULL
  )
  n_missing <- sum(vapply(object$geno, function(g) sum(is.na(g)), numeric(1)))
  n_cells <- sum(vapply(object$geno, length, numeric(1)))
  structure(list(type = object$type, n_ind = length(object$id),
                 phenotypes = names(object$pheno)[-1L], missing = n_missing / n_cells,
                 sex = sex_counts(object$sex),
                 direction = direction_counts(object$cross_direction), chromosomes = chrs),
            class = "summary.cross")
}

#' @rdname cross-methods
#' @export
print.summary.cross <- function(x, ...) {
  cat(sprintf("%s with %s and %s.\n", cross_type_label(x$type),
              count_of(x$n_ind, "individual"), count_of(sum(x$chromosomes$n_markers), "marker")))
  writeLines(sex_lines(x$type, x$chromosomes$chr[x$chromosomes$is_x %in% TRUE], x$sex,
                       x$direction))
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
