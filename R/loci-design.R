# Designs that map the joint genotype classes of several loci to the columns of a
# model: main effects of some loci and products for pairs of them. The fits over
# designs (fit_mixture(design = ), design_native()) take one matrix per part, a row per
# joint class.

#' Class-to-column design of several loci
#'
#' Internal. The joint classes of `length(n_classes)` loci are enumerated with the
#' first locus varying fastest. The first locus of `main` enters by all its class
#' indicators (they act as intercepts: the models have no common intercept), every
#' further locus of `main` by the indicators of its classes 2 to n_j, and every
#' interaction by the products of the two loci's indicators of classes 2 to n_j. With
#' `main` empty the design starts from one column of 1.
#'
#' @param n_classes number of classes of each locus; or a list of the loci's class
#'   names, which then name the columns (else classes are numbered).
#' @param main locus numbers with main effects, in the order their columns come.
#' @param interactions `NULL`, a two-column matrix or a list of pairs of locus numbers.
#' @return A numeric matrix [prod(n_classes), m], columns named "L1=AA", "L2=AB",
#'   "L1:L2=AB:BB" (or "(base)"), rows by joint class ("AA:AB"), with attribute
#'   `"term"`: per column "L1", "L2", "L1:L2" or "(base)".
#' @keywords internal
#' @noRd
loci_design <- function(n_classes, main = seq_along(n_classes), interactions = NULL) {
  classes <- design_class_names(n_classes)
  n_classes <- lengths(classes)
  n_loci <- length(n_classes)
  main <- design_loci_arg(main, n_loci, "main")
  if (anyDuplicated(main)) stop("`main` names a locus more than once", call. = FALSE)
  pairs <- design_pairs(interactions, n_loci)
  # class of each locus in each joint class, the first locus fastest
  at <- as.matrix(expand.grid(lapply(n_classes, seq_len), KEEP.OUT.ATTRS = FALSE))
  n_joint <- nrow(at)
  indicator <- function(j, h) as.numeric(at[, j] == h)
  cols <- list()
  names_out <- character(0)
  terms <- character(0)
  add <- function(x, name, term) {
    cols[[length(cols) + 1L]] <<- x
    names_out[length(names_out) + 1L] <<- name
    terms[length(terms) + 1L] <<- term
  }
  if (!length(main)) add(rep(1, n_joint), "(base)", "(base)")
  for (k in seq_along(main)) {
    j <- main[k]
    from <- if (k == 1L) 1L else 2L
    for (h in seq_len(n_classes[j])[seq_len(n_classes[j]) >= from]) {
      add(indicator(j, h), paste0("L", j, "=", classes[[j]][h]), paste0("L", j))
    }
  }
  for (r in seq_len(nrow(pairs))) {
    j1 <- pairs[r, 1L]
    j2 <- pairs[r, 2L]
    term <- paste0("L", j1, ":L", j2)
    # the first locus of the pair fastest, as the joint classes run
    for (h2 in seq_len(n_classes[j2])[-1L]) {
      for (h1 in seq_len(n_classes[j1])[-1L]) {
        add(indicator(j1, h1) * indicator(j2, h2),
            paste0(term, "=", classes[[j1]][h1], ":", classes[[j2]][h2]), term)
      }
    }
  }
  x <- matrix(unlist(cols, use.names = FALSE), n_joint, length(cols))
  joint <- do.call(paste, c(lapply(seq_len(n_loci), function(j) classes[[j]][at[, j]]),
                            sep = ":"))
  dimnames(x) <- list(joint, names_out)
  attr(x, "term") <- terms
  x
}

# Class names of each locus: given, or numbered.
design_class_names <- function(n_classes) {
  if (is.list(n_classes)) {
    classes <- lapply(n_classes, as.character)
  } else {
    if (!is.numeric(n_classes) || anyNA(n_classes) || any(n_classes < 1) ||
        any(n_classes != round(n_classes))) {
      stop("`n_classes` must be positive whole numbers of classes", call. = FALSE)
    }
    classes <- lapply(n_classes, function(n) as.character(seq_len(n)))
  }
  if (!length(classes) || any(lengths(classes) < 1L)) {
    stop("`n_classes` must give at least one class for at least one locus", call. = FALSE)
  }
  classes
}

design_loci_arg <- function(x, n_loci, what) {
  x <- as.integer(x)
  if (anyNA(x) || any(x < 1L | x > n_loci)) {
    stop(sprintf("`%s` must be locus numbers between 1 and %d", what, n_loci),
         call. = FALSE)
  }
  x
}

# The interactions as a two-column integer matrix of pairs of distinct loci.
design_pairs <- function(interactions, n_loci) {
  if (is.null(interactions)) return(matrix(integer(0), 0L, 2L))
  if (is.list(interactions)) {
    if (!all(lengths(interactions) == 2L)) {
      stop("each interaction must be a pair of locus numbers", call. = FALSE)
    }
    interactions <- do.call(rbind, interactions)
  }
  if (!is.matrix(interactions) || ncol(interactions) != 2L) {
    stop("`interactions` must be a two-column matrix or a list of pairs", call. = FALSE)
  }
  p <- matrix(design_loci_arg(interactions, n_loci, "interactions"), ncol = 2L)
  if (any(p[, 1L] == p[, 2L])) {
    stop("an interaction must join two different loci", call. = FALSE)
  }
  # a pair is named and laid out lower locus first, however it was given
  p <- cbind(pmin(p[, 1L], p[, 2L]), pmax(p[, 1L], p[, 2L]))
  if (anyDuplicated(p)) stop("`interactions` names a pair more than once", call. = FALSE)
  p
}
