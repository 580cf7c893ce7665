# Genotype probabilities along each chromosome by the hidden Markov model of a cross.

#' Genotype probabilities at markers and between them
#'
#' For every individual and chromosome, runs the forward-backward algorithm of the
#' hidden Markov model of the cross along the chromosome and returns the posterior
#' probability of each genotype at every marker and at pseudo-markers every `step` cM
#' between the first and last marker. The forward and backward quantities are
#' rescaled at every position, so long chromosomes with many markers never underflow;
#' markers at one position (recombination fraction 0) are one locus whose readings are
#' combined in logs, so that many readings disagreeing there cannot underflow either.
#'
#' The model: genotypes at the first position have their frequencies in the cross
#' (1/2, 1/2 for a backcross; 1/4, 1/2, 1/4 for an intercross); between neighbouring
#' positions they change with the recombination fraction `r` of the chosen map
#' function (Haldane r = `(1 - exp(-2d/100)) / 2`, Kosambi r = `tanh(2d/100) / 2` for a
#' distance `d` in cM). A backcross keeps its genotype with probability `1 - r`; an
#' intercross, whose genotype is the sum of two independent meioses, goes from AA to
#' AA, AB, BB with probabilities `(1-r)^2`, `2r(1-r)`, `r^2` and from AB to AA, AB, BB
#' with `r(1-r)`, `(1-r)^2 + r^2`, `r(1-r)` (BB mirrors AA). The other designs (doubled
#' haploids, recombinant inbred lines, later generations, advanced backcrosses, the
#' four-way cross) have the frequencies and transitions given in [cross-types]. An
#' observed code stands for a set of genotypes (in an intercross AA, AB or BB alone;
#' "not BB" = AA or AB; "not AA" = AB or BB; the codes of every design are in
#' [read_cross()]): it is read with probability `1 - error_prob` from a genotype in the
#' set, and with `error_prob` shared equally by the genotypes outside it. Missing
#' genotypes and pseudo-markers carry no information.
#'
#' @section The X chromosome:
#' On the chromosome that `cross$is_x` marks (see [read_cross()]), each individual's X
#' from its F1 mother is a mosaic of A and B made by one meiosis, while its other X, if
#' any, is a strain's whole chromosome. So every individual follows the backcross chain
#' (states 1/2, 1/2 at the first position, kept with probability `1 - r` between
#' neighbours), and only the labels of its two states differ:
#' * an intercross female of direction 0 (her F1 father's X from strain A): AA or AB;
#'   of direction 1: AB or BB;
#' * a male: AY or BY (hemizygous);
#' * a backcross (to A) female whose F1 parent is the mother: AA or AB; a male: AY or
#'   BY;
#' * a four-way female of direction 0 (her father's X from strain C): AC or BC; of
#'   direction 1: AD or BD; a male: AY or BY;
#' * a recombinant inbred line by sib mating: AA or BB (a male line AY or BY), whose
#'   chain is that of the line's X (see [cross-types]): the strain of the founding
#'   mother (A for direction 0, B for direction 1) has frequency 2/3.
#'
#' Doubled haploids, haploids, lines by selfing and the later generations have no X
#' chromosome: a cross of such a design that names one is an error.
#'
#' In a backcross whose F1 parent is the father X does not segregate: it is left out of
#' the result, with a message of class `sorvex_message_x_left_out`. A backcross of both
#' directions is an error. A cross with an X chromosome needs `cross$sex`; without
#' `cross$cross_direction` every individual is taken to be of direction 0, with a
#' message. On X a code stands for the classes given in [read_cross()] (A: AA or AY; H:
#' AB in an intercross, AB or BY in a backcross; B: BB or BY; "not BB": AA, AB or AY;
#' "not AA": AB, BB or BY). Among the individual's two states, a code standing for one
#' of them is read with probability `1 - error_prob` from that state and `error_prob`
#' from the other. A code standing for both states (such as "not BB" in a female of
#' direction 0) or for neither (a heterozygous call in an intercross male, BB in a
#' female of direction 0, AA in a female of direction 1) carries no information; those
#' of neither are typing errors, counted in one message of class
#' `sorvex_message_x_impossible_calls`.
#'
#' The X array has the classes, in the order AA, AB, BB, AY, BY, that some individual
#' can have: an intercross with both sexes and both directions has all five, one of
#' direction 0 alone AA, AB, AY and BY, a backcross with both sexes AA, AB, AY and BY.
#' Each individual has probability on its two states only and exactly 0 on the others.
#'
#' @section Probabilities from elsewhere:
#' [pmscan()], [pmscan_perm()] and [fit_locus()] also take probabilities made by other
#' software or read from files: an array with dim c(individuals, positions,
#' genotypes), or a list of them, one per chromosome. Each individual's probabilities
#' at a position must sum to 1 over its `n_gen` genotypes within
#' `max(1e-3, n_gen * 5e-4)` (plus `8 * .Machine$double.eps`, so that a sum printed
#' as 0.999 or 1.001 is inside): rounding each of `n_gen` probabilities to 3 decimals
#' moves their sum by at most `n_gen * 5e-4`, so a file written with 3 decimals or
#' more is always accepted, and 1e-3 is allowed whatever `n_gen`. That is 0.001 for a
#' backcross and 0.0015 for an intercross. Sums off 1 by more than 1e-8 and within the
#' tolerance are rescaled to 1, with one message; closer sums are used as they are;
#' a sum beyond the tolerance is an error that states it. Without a `"map"` attribute
#' and without the `map` argument, positions are numbered 1, 2, ... on each
#' chromosome, with a message saying so.
#'
#' @param cross an object of class `cross`, from [read_cross()].
#' @param step distance in cM between pseudo-markers; `0` for the markers alone.
#'   Pseudo-markers lie at the first marker plus whole multiples of `step`, up to the
#'   last marker; one within 1e-6 cM of a marker is dropped.
#' @param error_prob genotyping error rate, a number strictly between 0 and 1 (at
#'   least 1e-300, below which a wrong reading's chance rounds to 0).
#' @param map_function `"haldane"` or `"kosambi"`.
#' @return An object of class `genoprob`: a named list with one element per chromosome
#'   (in the order of `cross$geno`), each a numeric array with
#'   `dim = c(n_ind, n_pos, n_gen)` (individuals, positions of that chromosome,
#'   genotypes) and `dimnames = list(individual ids, position names, genotype names)`.
#'   Genotypes are the classes of the design (`c("AA", "AB")` for a backcross,
#'   `c("AA", "AB", "BB")` for an intercross; see [cross-types]), on the X chromosome
#'   the classes described above; probabilities over
#'   the genotypes sum to 1. Positions are in increasing
#'   cM; a marker keeps its name, a pseudo-marker is named `c<chr>.loc<cM>` (e.g.
#'   `"c1.loc12"`, `"c1.loc12.5"`). Attributes of the list: `map`, a named list (same
#'   names as the list) of named numeric vectors giving each position's cM, in the
#'   order and with the names of the arrays' second dimension; `cross_type` (the type
#'   name, such as `"bc"`, `"f2"` or `"ril_sib"`), `step`, `error_prob`, `map_function`
#'   and `is_x`, a logical vector named
#'   by chromosome (those of the result), `TRUE` for X; `sex`, a character vector of
#'   `"female"` and `"male"` named by individual, when the cross has `sex`; and
#'   `cross_direction`, an integer vector of 0 and 1 named by individual, for an
#'   intercross or four-way cross with an X chromosome (where the direction decides a
#'   female's classes); and `markers`, per chromosome the calls, the positions' marker
#'   columns, recombination fractions, cross model and error rate (on X each
#'   individual's two states), from which the joint probabilities of several positions
#'   of a chromosome are computed. Subsets by individuals and chromosomes
#'   (`x[ind, chr]`, `x[chr]`, `subset()`; see [genoprob-subset]) keep them.
#' @examples
#' gp <- calc_genoprob(example_cross, step = 2)
#' gp
#' dim(gp[["2"]])
#' head(attr(gp, "map")[["2"]])
#' @export
calc_genoprob <- function(cross, step = 1, error_prob = 1e-4,
                          map_function = c("haldane", "kosambi")) {
  info <- check_cross(cross)
  check_grid_step(step)
  check_error_prob(error_prob)
  map_function <- match_choice(map_function, c("haldane", "kosambi"), "map_function")
  x <- x_chain(cross, info)
  gen_names <- info$classes
  sets <- code_set_matrix(info$sets, gen_names)

  out <- list()
  map <- list()
  markers <- list()
  for (chr in names(cross$geno)) {
    on_x <- identical(chr, x$chr)
    if (on_x && x$drop) {
      inform("sorvex_message_x_left_out", list(chr = chr), paste0(
        "Chromosome %s is left out: in a backcross whose F1 parent is the father the X ",
        "chromosome does not segregate."), chr)
      next
    }
    classes <- if (on_x) x$classes else gen_names
    max_pos <- floor((2^31 - 1) / (max(length(cross$id), 1L) * max(length(classes), 1L)))
    grid <- position_grid(cross$map[[chr]], step, chr, max_pos)
    rf <- map_to_rf(diff(grid$pos), map_function)
    # what the joint probabilities of two positions rerun the chain on
    chain <- if (on_x) {
      x_markers(cross$geno[[chr]], x)
    } else {
      list(geno = cross$geno[[chr]], model = info$model, sets = sets)
    }
    chain$marker_col <- grid$marker_col
    chain$rf <- rf
    chain$error_prob <- error_prob
    prob <- genoprob_native(chain$geno, chain$marker_col, rf, chain$model, chain$sets,
                            error_prob)
    if (on_x) prob <- x_classes(prob, chain)
    dimnames(prob) <- list(cross$id, names(grid$pos), classes)
    out[[chr]] <- prob
    map[[chr]] <- grid$pos
    markers[[chr]] <- chain
  }
  structure(out, map = map, cross_type = info$type, step = step,
            error_prob = error_prob, map_function = map_function,
            is_x = stats::setNames(names(out) %in% x$chr, names(out)),
            sex = if (!is.null(cross$sex)) stats::setNames(cross$sex, cross$id),
            cross_direction = if (!is.null(x) && x$design$direction_enters) x$direction,
            markers = markers, class = "genoprob")
}

check_grid_step <- function(step) {
  ok <- is.numeric(step) && length(step) == 1L && is.finite(step) && step >= 0
  if (!ok) fail_arg("step", "`step` must be a single number >= 0 (cM), not %s.", deparse(step)[1])
}

check_error_prob <- function(error_prob) {
  # Below 1e-300 the chance of a wrong reading, shared by two genotypes, can round to 0.
  ok <- is.numeric(error_prob) && length(error_prob) == 1L && is.finite(error_prob) &&
    error_prob >= 1e-300 && error_prob < 1
  if (!ok) {
    fail_arg("error_prob", paste0("`error_prob` must be a single number strictly between 0 ",
                                  "and 1 (at least 1e-300), not %s."), deparse(error_prob)[1])
  }
}

#' Recombination fraction from map distance
#'
#' Internal. `d` in cM (>= 0); Haldane assumes no crossover interference, Kosambi a
#' moderate amount.
#' @keywords internal
#' @noRd
map_to_rf <- function(d, map_function = c("haldane", "kosambi")) {
  map_function <- match.arg(map_function)
  if (map_function == "haldane") 0.5 * (1 - exp(-2 * d / 100)) else 0.5 * tanh(2 * d / 100)
}

# Markers and pseudo-markers of one chromosome in increasing cM: a named vector `pos`
# and `marker_col`, the marker's column in the genotype matrix (0 for a pseudo-marker).
position_grid <- function(marker_pos, step, chr, max_pos = Inf) {
  n_mar <- length(marker_pos)
  pos <- marker_pos
  col <- seq_len(n_mar)
  if (step > 0 && n_mar > 1L) {
    first <- marker_pos[[1L]]
    span <- marker_pos[[n_mar]] - first
    # An ordinary R array holds at most 2^31 - 1 values; a tiny step would otherwise ask
    # for an astronomically long grid and fail without naming the cause.
    n_grid <- floor(span / step + 1e-9) + 1
    if (n_grid + n_mar > max_pos) {
      fail_arg("step", paste0("`step` = %s gives %.3g positions on chromosome %s (%s to %s ",
                              "cM), more than the %.0f that fit in one array for these ",
                              "individuals; use a larger `step` or check the map of `cross`."),
               format(step), n_grid + n_mar, chr, format(first), format(marker_pos[[n_mar]]),
               max_pos)
    }
    grid <- first + step * seq.int(0, floor(span / step + 1e-9))
    # Nearest marker on either side (markers are sorted): no pairwise comparison, which
    # a small step on a densely typed chromosome would make slow.
    left <- findInterval(grid, marker_pos)
    near <- abs(grid - marker_pos[pmax(left, 1L)]) < 1e-6 |
      abs(marker_pos[pmin(left + 1L, n_mar)] - grid) < 1e-6
    grid <- grid[!near]
    # Every grid point may be a marker: paste0() would still make one name of nothing.
    names(grid) <- if (length(grid)) {
      paste0("c", chr, ".loc", formatC(grid, format = "f", digits = 6, drop0trailing = TRUE))
    }
    pos <- c(pos, grid)
    # Markers are named first, so a pseudo-marker, never a marker, gives way when a
    # marker happens to carry a pseudo-marker's name.
    names(pos) <- make.unique(names(pos))
    col <- c(col, integer(length(grid)))
    ord <- order(pos, col == 0L)
    pos <- pos[ord]
    col <- col[ord]
  }
  list(pos = pos, marker_col = col)
}

check_cross <- function(cross) {
  if (!inherits(cross, "cross")) {
    fail_arg("cross", "`cross` must be an object of class \"cross\" (see read_cross()), not %s.",
             class(cross)[1L])
  }
  info <- cross_info(cross$type)
  if (is.null(info)) {
    fail_arg("cross", "`cross$type` must be a cross type (see ?`cross-types`), not %s.",
             describe(cross$type))
  }
  max_code <- length(info$codes)
  for (chr in names(cross$geno)) {
    g <- cross$geno[[chr]]
    m <- cross$map[[chr]]
    ok <- is.matrix(g) && is.integer(g) && nrow(g) == length(cross$id) && ncol(g) >= 1L &&
      is.numeric(m) && length(m) == ncol(g) && all(is.finite(m)) && !is.unsorted(m)
    if (!ok) {
      fail_arg("cross", paste0("`cross` chromosome %s must have an integer genotype matrix ",
                               "(one row per individual) and increasing positions, one per ",
                               "marker."), chr)
    }
    bad <- !is.na(g) & (g < 1L | g > max_code)
    if (any(bad)) {
      fail_arg("cross", "`cross` chromosome %s has genotype code %d; the codes of %s are 1 to %d.",
               chr, g[bad][1L], info$label, max_code)
    }
  }
  check_cross_sex(cross)
  info
}

#' Subsets of genotype probabilities
#'
#' Keeps some individuals, some chromosomes, or both, of the genotype probabilities
#' from [calc_genoprob()], as a `genoprob` object again: the map (of the chromosomes
#' kept), the cross type, step, error rate and map function, the array dimnames, and
#' every attribute that holds one value per individual (such as a sex or a cross
#' direction) subset along with the individuals.
#'
#' With one index, `x[chr]` selects chromosomes, as for any list; with two,
#' `x[ind, chr]` selects individuals, then chromosomes, and either may be left empty
#' for all of them (`x[ind, ]`, `x[, chr]`). `subset(x, ind = , chr = )` is the same
#' with named arguments. Each index may be names (individual ids, chromosome names),
#' positive whole numbers, negative ones (leaving those out) or a logical vector of
#' the full length; a name or number that does not exist is an error that names it,
#' as is an individual or chromosome chosen twice. Individuals and chromosomes keep
#' the order the index gives.
#'
#' As `[` of a list, `x[...]` keeps the class whatever it keeps, so that the result
#' goes on into [pmscan()] and the other functions that take a `genoprob`. With
#' `drop = TRUE` a result of one chromosome is that chromosome's array instead (as
#' `x[[chr]]` is, with only the chosen individuals), as a data frame's one column
#' drops to a vector; a result of several chromosomes stays a `genoprob`. The array
#' itself keeps its three dimensions, a single individual or position included.
#'
#' @param x an object of class `genoprob`, from [calc_genoprob()].
#' @param i,ind individuals (with two indices) or chromosomes (with one).
#' @param j,chr chromosomes.
#' @param drop `TRUE` for the array of a single chromosome chosen rather than a
#'   `genoprob` that holds it.
#' @param ... none for `[` (a third index or another argument is an error); for
#'   `subset()` not used.
#' @return An object of class `genoprob` with the chosen individuals and chromosomes;
#'   with `drop = TRUE` and one chromosome chosen, its array of probabilities
#'   (individuals x positions x genotypes).
#' @seealso [calc_genoprob()], [pmscan()], which also leaves out the individuals that a
#'   named `pheno` does not name.
#' @examples
#' gp <- calc_genoprob(example_cross, step = 2)
#' gp["2"]
#' ids <- dimnames(gp[[1]])[[1]]
#' first <- gp[ids[1:50], ]
#' first
#' identical(subset(gp, ind = 1:50, chr = "2"), gp[1:50, "2"])
#' @name genoprob-subset
NULL

#' @rdname genoprob-subset
#' @export
`[.genoprob` <- function(x, i, j, ..., drop = FALSE) {
  # unevaluated, since an index left empty (x[1, , ]) cannot be evaluated
  dots <- as.list(substitute(list(...)))[-1L]
  if (length(dots)) {
    named <- names(dots)[nzchar(names(dots) %||% "")]
    if (length(named)) {
      fail_arg(named[1L], "`%s` is not an argument of `[` for a `genoprob` object.",
               named[1L])
    }
    fail_arg("...", "A `genoprob` object takes at most two indices, `x[ind, chr]`, not %d.",
             2L + length(dots))
  }
  check_flag(drop)
  # x[i] has two arguments, x[i, ] and x[, j] three, empty ones included, and `drop`
  # one more when given
  n_args <- nargs() - !missing(drop)
  res <- if (n_args < 3L) {
    genoprob_subset(x, NULL, if (!missing(i)) i, arg_chr = "i")
  } else {
    genoprob_subset(x, if (!missing(i)) i, if (!missing(j)) j, arg_ind = "i", arg_chr = "j")
  }
  if (drop && length(res) == 1L) return(unclass(res)[[1L]])
  res
}

#' @rdname genoprob-subset
#' @export
subset.genoprob <- function(x, ind = NULL, chr = NULL, ...) {
  check_dots_empty(...)
  genoprob_subset(x, ind, chr)
}

# Attributes of a genoprob object that hold one value (or one row) per individual, in
# the order of the arrays' rows, and are subset with them.
genoprob_individual_attrs <- c("sex", "cross_direction")

# The individuals `ind` and chromosomes `chr` of `x` (NULL: all of them), with the
# attributes that travel with them. `arg_ind` and `arg_chr` name the indices in errors.
genoprob_subset <- function(x, ind, chr, arg_ind = "ind", arg_chr = "chr") {
  at <- attributes(x)
  chrs <- unclass(x)
  if (!is.null(chr)) {
    keep <- resolve_index(chr, names(chrs), "chromosome", arg_chr)
    chrs <- chrs[keep]
    at$map <- at$map[names(chrs)]
    if (!is.null(at$markers)) at$markers <- at$markers[names(chrs)]
  }
  if (!is.null(ind)) {
    ids <- if (length(chrs)) dimnames(chrs[[1L]])[[1L]] else NULL
    n_ind <- if (length(chrs)) dim(chrs[[1L]])[1L] else length(ind)
    rows <- resolve_index(ind, ids, "individual", arg_ind, n_ind)
    chrs <- lapply(chrs, function(a) a[rows, , , drop = FALSE])
    for (a in intersect(genoprob_individual_attrs, names(at))) {
      v <- at[[a]]
      at[[a]] <- if (is.null(dim(v))) v[rows] else v[rows, , drop = FALSE]
    }
    if (!is.null(at$markers)) at$markers <- lapply(at$markers, markers_rows, rows)
  }
  if (!is.null(at$is_x)) at$is_x <- at$is_x[names(chrs)]
  at$names <- names(chrs)
  attributes(chrs) <- at
  chrs
}

# One chromosome's "markers" entry for the individuals `rows`: their calls and, on X,
# their two states.
markers_rows <- function(m, rows) {
  m$geno <- m$geno[rows, , drop = FALSE]
  if (!is.null(m$first)) {
    m$first <- m$first[rows]
    m$second <- m$second[rows]
  }
  m
}

# Positions in 1 .. n (`n` defaults to the number of names) chosen by `index`: names,
# whole numbers (all positive, or all negative to leave those out) or a logical vector
# of length n. Stops, naming the culprit, on anything that does not exist or is chosen
# twice.
resolve_index <- function(index, names, what, arg, n = length(names)) {
  if (is.factor(index)) index <- as.character(index)
  if (is.character(index)) {
    if (is.null(names)) {
      fail_arg(arg, "`%s` names %ss, but `x` has no %s names.", arg, what, what)
    }
    pos <- match(index, names)
    if (anyNA(pos)) {
      fail_arg(arg, "`%s` names %s that `x` does not have: %s.", arg,
               count_of(sum(is.na(pos)), what), name_list(unique(index[is.na(pos)])))
    }
  } else if (is.logical(index)) {
    if (length(index) != n || anyNA(index)) {
      fail_arg(arg, "`%s` as a logical must have one TRUE or FALSE per %s (%d), not %s.",
               arg, what, n, describe(index))
    }
    pos <- which(index)
  } else if (is.numeric(index) && is.null(dim(index))) {
    pos <- whole_index(index, what, arg, n)
  } else {
    fail_arg(arg, "`%s` must be %s names, numbers or a logical vector, not %s.", arg, what,
             describe(index))
  }
  twice <- unique(pos[duplicated(pos)])
  if (length(twice)) {
    shown <- if (is.null(names)) twice else names[twice]
    fail_arg(arg, "`%s` chooses %s more than once: %s.", arg,
             count_of(length(twice), what), name_list(shown))
  }
  pos
}

# Numbers as an index of 1 .. n: all positive, or all negative to leave those out.
whole_index <- function(index, what, arg, n) {
  if (anyNA(index) || any(index != round(index))) {
    fail_arg(arg, "`%s` must hold whole numbers without NA, not %s.", arg, describe(index))
  }
  if (any(index > 0) && any(index < 0)) {
    fail_arg(arg, "`%s` must not mix positive and negative numbers.", arg)
  }
  out <- abs(index) > n | index == 0
  if (any(out)) {
    fail_arg(arg, "`%s` has %s out of 1 .. %d: %s.", arg, count_of(sum(out), "number"), n,
             paste(utils::head(index[out], 5L), collapse = ", "))
  }
  if (length(index) && index[1L] < 0) setdiff(seq_len(n), -index) else as.integer(index)
}

#' @export
print.genoprob <- function(x, ...) {
  map <- attr(x, "map")
  n_ind <- if (length(x)) dim(x[[1L]])[1L] else 0L
  info <- cross_info(attr(x, "cross_type"))
  cat(sprintf("Genotype probabilities of %s: %s, %s on %s.\n",
              if (is.null(info)) "a cross" else info$label,
              count_of(n_ind, "individual"), count_of(sum(lengths(map)), "position"),
              count_of(length(x), "chromosome")))
  cat(sprintf("Pseudo-marker step %s cM, error_prob %s, %s map function.\n",
              format(attr(x, "step")), format(attr(x, "error_prob")),
              attr(x, "map_function")))
  is_x <- attr(x, "is_x")
  if (any(is_x)) {
    chr <- names(is_x)[is_x]
    sex <- attr(x, "sex")
    cat(sprintf("X chromosome %s: classes %s; %s, %s.\n", chr,
                paste(dimnames(x[[chr]])[[3L]], collapse = ", "),
                count_of(sum(sex == "female"), "female"), count_of(sum(sex == "male"), "male")))
  }
  invisible(x)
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
    v <- check_genoprob_values(x, what)
    renorm[c] <- v$renorm
    if (need_classes) check_classes_present(x, what, v$held)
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
# singular. `held`, when known, says per class whether some value is above 0: of values
# in [0, 1], the same as a sum above 0, without another pass over the array.
check_classes_present <- function(x, what, held = NULL) {
  d <- dim(x)
  if (d[3L] < 2L) return(invisible())
  held <- held %||% (.colSums(x, as.double(d[1L]) * d[2L], d[3L]) != 0)
  empty <- which(!held)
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
# position sum to 1 only within more than genoprob_sum_tolerance(); returns `renorm`,
# whether any sum is off by more than arithmetic rounding, so must be rescaled, and
# `held`, per genotype whether some value is above 0. `x` is a double array, and large:
# one native pass reads it for missing values, its extremes, the extremes of its sums
# over genotypes (the sums of rowSums()) and the genotypes held, without a temporary of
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
  list(renorm = worst_off > renorm_threshold, held = s[5L + seq_len(d[3L])] == 1)
}

# Divides each individual's probabilities at a position by their sum, where the sum is
# off 1 by more than rounding. Reshaped in place, so that a subset made for a task is
# not copied again.
renormalise <- function(x) {
  d <- dim(x)
  dn <- dimnames(x)
  n <- as.double(d[1L]) * d[2L]
  s <- .rowSums(x, n, d[3L])
  off <- abs(s - 1) > renorm_threshold
  dim(x) <- c(n, d[3L])
  x[off, ] <- x[off, , drop = FALSE] / s[off]
  dim(x) <- d
  dimnames(x) <- dn
  x
}

# Sums closer to 1 than this are left alone: they are rounding, not file precision.
renorm_threshold <- 1e-8
