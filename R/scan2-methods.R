# print and summary of two-locus scans ("pmscan2"), the pairs of one pair of
# chromosomes, and a LOD kind as a matrix of positions by positions.

# The LOD kinds a two-locus scan may have: of the whole model, then of each part alone.
scan2_main_kinds <- c("full", "add", "int", "fv1", "av1")
scan2_lod_kinds <- c(scan2_main_kinds, paste0("bin_", scan2_main_kinds),
                     paste0("cont_", scan2_main_kinds))

# Where a pair is: its two positions.
scan2_where <- c("chr1", "pos1", "marker1", "chr2", "pos2", "marker2")

# Stops unless `x` is a two-locus scan the methods can read.
check_scan2 <- function(x, arg = "x") {
  if (!inherits(x, "pmscan2") || !is.data.frame(x)) {
    fail_arg(arg, "`%s` must be a `pmscan2` object from `pmscan2()`, not %s.", arg,
             describe(x))
  }
  ok <- all(scan2_where %in% names(x)) && is.numeric(x$pos1) && is.numeric(x$pos2) &&
    length(scan2_kinds(x)) > 0L
  if (!ok) {
    fail_arg(arg, "`%s` must have the columns %s and numeric LOD columns, as `pmscan2()` makes them.",
             arg, quoted(scan2_where))
  }
  invisible(x)
}

# The LOD kinds of a scan: those it says it has, or, for a scan cut to some columns
# with `[` (which drops the attribute), the kinds among its columns; numeric ones only.
scan2_kinds <- function(x) {
  kinds <- attr(x, "lod_kinds")
  if (is.null(kinds) || !all(kinds %in% names(x))) {
    kinds <- scan2_lod_kinds[scan2_lod_kinds %in% names(x)]
  }
  kinds[vapply(kinds, function(k) is.numeric(x[[k]]), NA)]
}

# The kinds that `what` names among those of `x`: one, or with `several` one or more.
pick_scan2_kinds <- function(what, x, arg, several = FALSE) {
  have <- scan2_kinds(x)
  ok <- is.character(what) && length(what) >= 1L && !anyNA(what) &&
    (several || length(what) == 1L)
  if (!ok) {
    fail_arg(arg, "`%s` must be %s of the scan (%s), not %s.", arg,
             if (several) "LOD kinds" else "a LOD kind", quoted(have), describe(what))
  }
  bad <- setdiff(what, have)
  if (length(bad)) {
    fail_arg(arg, "`%s` names %s that the scan does not have: %s; it has %s.", arg,
             if (length(bad) == 1L) "a LOD kind" else "LOD kinds", quoted(bad),
             quoted(have))
  }
  unique(what)
}

# The chromosomes of a scan in its order: that of the single-locus table, else that in
# which the pairs meet them.
scan2_chromosomes <- function(x) {
  seen <- unique(as.character(c(rbind(x$chr1, x$chr2))))
  one <- attr(x, "one_locus")
  if (!is.data.frame(one) || !all(seen %in% one$chr)) return(seen)
  intersect(unique(as.character(one$chr)), seen)
}

# The chromosome pair of each row, as one string.
chr_pair_key <- function(x) paste(x$chr1, x$chr2, sep = "\r")

# The positions the pairs of `x` use on the chromosomes `chrs`, in genome order (that
# of the single-locus table where it has them all): a data frame chr, pos, marker, key.
scan2_grid <- function(x, chrs = scan2_chromosomes(x)) {
  side <- data.frame(chr = as.character(c(x$chr1, x$chr2)), pos = c(x$pos1, x$pos2),
                     marker = as.character(c(x$marker1, x$marker2)),
                     stringsAsFactors = FALSE)
  side <- side[side$chr %in% chrs, , drop = FALSE]
  side$key <- paste(side$chr, side$marker, sep = "\r")
  side <- side[!duplicated(side$key), , drop = FALSE]
  one <- attr(x, "one_locus")
  if (is.data.frame(one) && all(c("chr", "marker") %in% names(one))) {
    at <- match(side$key, paste(one$chr, one$marker, sep = "\r"))
    if (!anyNA(at)) side <- side[order(at), , drop = FALSE]
    else side <- side[order(match(side$chr, chrs), side$pos), , drop = FALSE]
  } else {
    side <- side[order(match(side$chr, chrs), side$pos), , drop = FALSE]
  }
  rownames(side) <- NULL
  side
}

# The scan as a plain data frame of where the pairs are and their LODs.
scan2_table <- function(x, kinds = scan2_kinds(x)) {
  df <- as.data.frame(lapply(stats::setNames(nm = c(scan2_where, kinds)),
                             function(k) x[[k]]), stringsAsFactors = FALSE)
  rownames(df) <- rownames(x)
  df
}

scan2_header <- function(x) {
  chrs <- scan2_chromosomes(x)
  n_ind <- attr(x, "n_ind")
  inds <- if (is.null(n_ind)) "" else paste0(": ", count_of(n_ind, "individual"))
  n_chr_pairs <- length(unique(chr_pair_key(x)))
  txt <- sprintf("Two-locus point-mass scan%s, %s of positions on %s (%s)", inds,
                 count_of(nrow(x), "pair"), count_of(length(chrs), "chromosome"),
                 count_of(n_chr_pairs, "chromosome pair"))
  kinds <- scan2_kinds(x)
  n_na <- vapply(kinds, function(k) sum(is.na(x[[k]])), 1)
  n_na <- n_na[n_na > 0]
  if (length(n_na)) {
    txt <- sprintf("%s; pairs with no LOD: %s", txt,
                   paste(sprintf("%.0f (%s)", n_na, names(n_na)), collapse = ", "))
  }
  paste0(txt, ".")
}

# What each LOD kind of `kinds` compares, in one line.
scan2_kinds_note <- function(kinds) {
  base <- unique(sub("^(bin|cont)_", "", kinds))
  against <- c(full = "full (a term per joint class)",
               add = "add (additive effects)")[intersect(c("full", "add"), base)]
  nested <- c(int = "int = full - add", fv1 = "fv1 = full - best single locus",
              av1 = "av1 = add - best single locus")[intersect(c("int", "fv1", "av1"), base)]
  items <- c(if (length(against)) paste0(paste(against, collapse = " and "), " against no locus"),
             nested)
  txt <- sprintf("LOD kinds: %s", paste(items, collapse = "; "))
  parts <- c(bin = "binary", cont = "continuous")
  have <- names(parts)[vapply(names(parts), function(p) any(startsWith(kinds, paste0(p, "_"))),
                              NA)]
  if (length(have)) {
    txt <- sprintf("%s; %s: the same for the %s %s alone", txt,
                   paste0(have, "_", collapse = " and "),
                   paste(parts[have], collapse = " and "),
                   if (length(have) == 1L) "part" else "parts")
  }
  paste0(txt, ".")
}

# Prints a table of pairs: LODs of the kinds `kinds` with `digits - 1` decimals and
# positions as the one-locus tables show them.
print_pairs <- function(df, kinds, digits, row.names = FALSE, ...) {
  check_digits(digits)
  for (k in intersect(kinds, names(df))) {
    if (is.numeric(df[[k]])) df[[k]] <- format_lod(df[[k]], digits)
  }
  for (k in intersect(c("pos1", "pos2"), names(df))) {
    if (is.numeric(df[[k]])) df[[k]] <- format_decimals(df[[k]], digits)
  }
  print_lods(df, row.names = row.names, digits = digits, ...)
}

#' Print a two-locus point-mass scan
#'
#' Shows the call, what was scanned (individuals, pairs of positions, chromosomes and
#' chromosome pairs, and how many pairs have no LOD of each kind), what the LOD kinds
#' compare, and the `n` pairs of highest full LOD (of the first LOD kind, for a scan
#' without one), with their row numbers in the scan. LODs and positions are rounded as
#' [print.pmscan()] rounds them.
#'
#' @param x A `pmscan2` object from [pmscan2()].
#' @param n Number of pairs shown.
#' @param digits Significant digits: LODs with `digits - 1` decimals, positions with
#'   the decimals that give the largest position `digits` significant digits.
#' @param ... Passed on to [print.data.frame()].
#' @return `x`, invisibly.
#' @seealso [summary.pmscan2()] for the best pair of each chromosome pair,
#'   [plot.pmscan2()] for the heat map.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan2 <- pmscan2(probs, trait, chr = c("1", "2"), step = 10)
#' print(scan2, n = 3)
#' @export
print.pmscan2 <- function(x, n = 6L, digits = max(3L, getOption("digits") - 3L), ...) {
  check_scan2(x)
  check_digits(digits)
  print_call(attr(x, "call"))
  kinds <- scan2_kinds(x)
  # the note is long with the parts: wrapped, unlike the header that counts
  cat(scan2_header(x), "\n",
      paste(strwrap(scan2_kinds_note(kinds), width = getOption("width")), collapse = "\n"),
      "\n", sep = "")
  if (nrow(x) == 0L) return(invisible(x))
  by <- if ("full" %in% kinds) "full" else kinds[1L]
  df <- scan2_table(x, kinds)
  df <- df[order(-df[[by]], seq_len(nrow(df)), na.last = TRUE), , drop = FALSE]
  cat(sprintf("\nPairs of highest %s LOD:\n", by))
  print_pairs(utils::head(df, n), kinds, digits, row.names = TRUE, ...)
  if (nrow(df) > n) cat(sprintf("# ... %s\n", count_of(nrow(df) - n, "more pair", "more pairs")))
  invisible(x)
}

#' Summarise a two-locus point-mass scan
#'
#' For each LOD kind of `what`, the pair of highest LOD of each chromosome pair (two
#' positions on one chromosome, or one on each of two), with every LOD kind of the scan
#' at that pair. Of pairs with equal LODs the first in the scan's order is taken; a
#' chromosome pair whose every LOD of a kind is `NA` is shown by its first pair while
#' no threshold is applied.
#'
#' With a threshold, given as numbers or taken from permutations (`perm` at level
#' `alpha`), only the chromosome pairs whose best LOD reaches it are kept (all of
#' them for a kind whose permutations have no maximum, and so no threshold). With
#' permutations each pair gets the genome-wide p-value of its LOD, `(k + 1) / (n +
#' 1)` for `k` of the `n` permutation maxima of the same kind at or above it
#' (permutations without a maximum of that kind left out), as [summary.pmscan()]
#' computes them.
#'
#' @param object A `pmscan2` object from [pmscan2()].
#' @param what The LOD kinds whose best pairs are reported: among `"full"`, `"add"`,
#'   `"int"`, `"fv1"`, `"av1"` and, for a scan of the parts, the same prefixed `bin_`
#'   and `cont_`. The default is the first five, those of the scan's.
#' @param threshold `NULL`, or LOD thresholds: one number for every kind of `what`,
#'   one per kind in the order of `what`, or a vector named by kind covering `what`.
#'   Given, it is used even with `perm`, which then gives the p-values only.
#' @param perm Optional `pmscan2_perm` object from [pmscan2_perm()] on the same data:
#'   its thresholds at `alpha` (see [summary.pmscan2_perm()]) filter the pairs when
#'   `threshold` is `NULL`, and its maxima give the p-values.
#' @param alpha The genome-wide level of the thresholds of `perm`: one number.
#' @param x A `summary.pmscan2` object.
#' @param digits Significant digits of the printed tables, as in [print.pmscan2()];
#'   p-values by [format.pval()] with `digits - 1`.
#' @param ... None for `summary()`, where any is an error; passed on to
#'   [print.data.frame()] by `print()`.
#' @return An object of class `summary.pmscan2`: a list with `best` (a list of data
#'   frames named by the kinds of `what`, one row per chromosome pair kept with
#'   `chr1`, `pos1`, `marker1`, `chr2`, `pos2`, `marker2`, every LOD kind and, with
#'   `perm`, `p_value` of that kind), `threshold` (named by kind, or `NULL`),
#'   `thresholds` (those of `perm` at `alpha`, as from [summary.pmscan2_perm()], or
#'   `NULL`), `alpha`, `n_perm` (the permutation maxima the p-values count, by kind),
#'   the scan's header line and `call`, which `print()` shows first.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan2 <- pmscan2(probs, trait, chr = c("1", "2"), step = 20)
#' summary(scan2, what = c("full", "int"))
#' summary(scan2, what = "full", threshold = 10)
#' # thresholds and p-values from a few permutations
#' perm <- pmscan2_perm(probs, trait, chr = c("1", "2"), step = 20, n_perm = 5, seed = 1)
#' summary(scan2, what = c("full", "add"), perm = perm, alpha = 0.2)
#' @export
summary.pmscan2 <- function(object, what = c("full", "add", "int", "fv1", "av1"),
                            threshold = NULL, perm = NULL, alpha = 0.05, ...) {
  check_dots_empty(...)
  check_scan2(object, "object")
  if (missing(what)) {
    what <- intersect(what, scan2_kinds(object))
    if (!length(what)) what <- scan2_kinds(object)
  }
  what <- pick_scan2_kinds(what, object, "what", several = TRUE)
  check_prob(alpha)
  th <- scan2_thresholds(threshold, what)
  thresholds <- n_perm <- maxima <- NULL
  if (!is.null(perm)) {
    if (!inherits(perm, "pmscan2_perm")) {
      fail_arg("perm", "`perm` must be a `pmscan2_perm` object from `pmscan2_perm()`, not %s.",
               describe(perm))
    }
    maxima <- perm2_maxima(perm, "perm")
    lacking <- setdiff(what, colnames(maxima))
    if (length(lacking)) {
      fail_arg("perm", "`perm` has no permutation maxima of %s, only of %s: run `pmscan2_perm()` as the scan was run.",
               quoted(lacking), quoted(colnames(maxima)))
    }
    thresholds <- perm2_thresholds(maxima[, what, drop = FALSE], alpha)
    if (is.null(th)) th <- unlist(thresholds[1L, what])
    n_perm <- colSums(!is.na(maxima[, what, drop = FALSE]))
  }
  best <- lapply(stats::setNames(nm = what), function(k) {
    rows <- pair_maxima(object, k)
    # a kind without permutation maxima has no threshold to filter by
    if (!is.null(th) && !is.na(th[[k]])) {
      rows <- rows[!is.na(rows[[k]]) & rows[[k]] >= th[[k]], , drop = FALSE]
    }
    if (!is.null(maxima)) rows$p_value <- perm_p_value(rows[[k]], maxima[, k])
    rownames(rows) <- NULL
    rows
  })
  structure(list(best = best, threshold = th, thresholds = thresholds,
                 alpha = if (!is.null(perm)) alpha, n_perm = n_perm,
                 header = scan2_header(object), call = attr(object, "call")),
            class = "summary.pmscan2")
}

# The thresholds `threshold` by kind of `what`, or NULL.
scan2_thresholds <- function(threshold, what) {
  if (is.null(threshold)) return(NULL)
  ok <- is.numeric(threshold) && length(threshold) >= 1L && !anyNA(threshold)
  nm <- names(threshold)
  if (ok && !is.null(nm)) {
    ok <- all(what %in% nm)
    if (ok) return(stats::setNames(as.double(threshold[what]), what))
  } else if (ok) {
    ok <- length(threshold) %in% c(1L, length(what))
    if (ok) return(stats::setNames(rep_len(as.double(threshold), length(what)), what))
  }
  fail_arg("threshold", "`threshold` must be NULL, one number, one number per kind of `what` (%s) or numbers named by those kinds, not %s.",
           quoted(what), describe(threshold))
}

# The row of each chromosome pair's highest LOD of kind `kind` (its first row when
# every one is NA), with where the pair is and every LOD kind.
pair_maxima <- function(x, kind) {
  df <- scan2_table(x)
  key <- chr_pair_key(df)
  rows <- vapply(split(seq_len(nrow(df)), factor(key, unique(key))), function(at) {
    lod <- df[[kind]][at]
    at[if (all(is.na(lod))) 1L else which.max(lod)]
  }, 1L)
  df[rows, , drop = FALSE]
}

#' @rdname summary.pmscan2
#' @export
print.summary.pmscan2 <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  print_call(x$call)
  cat(x$header, "\n", sep = "")
  kinds <- unique(c(scan2_lod_kinds[scan2_lod_kinds %in% names(x$best[[1L]])],
                    names(x$best)))
  for (k in names(x$best)) {
    above <- if (is.null(x$threshold) || is.na(x$threshold[[k]])) ""
             else sprintf(" at or above %s", format_lod(x$threshold[[k]], digits))
    rows <- x$best[[k]]
    if (nrow(rows) == 0L) {
      cat(sprintf("\nNo chromosome pair with a LOD (%s)%s.\n", k, above))
      next
    }
    cat(sprintf("\nHighest LOD per chromosome pair (%s)%s:\n", k, above))
    print_pairs(rows, kinds, digits, ...)
  }
  if (!is.null(x$n_perm)) {
    n <- unique(x$n_perm)
    cat(sprintf("\np_value: (k + 1) / (n + 1), k of the n = %s permutation maxima of the same kind at or above the pair's LOD.\n",
                if (length(n) == 1L) sprintf("%.0f", n)
                else paste(sprintf("%.0f (%s)", x$n_perm, names(x$n_perm)), collapse = ", ")))
  }
  if (!is.null(x$thresholds)) {
    cat(sprintf("\nGenome-wide LOD thresholds at alpha = %s:\n", format(x$alpha)))
    print(x$thresholds, digits = digits, ...)
  }
  invisible(x)
}

#' Pairs of positions on one or two chromosomes
#'
#' `pmscan2_pair()` keeps the pairs of a two-locus scan on the chromosomes `chr1` and
#' `chr2` (both positions on `chr1` when `chr2` is `chr1`, else one on each, in either
#' order), a `pmscan2` object with the scan's attributes: its single-locus table and
#' classes cut to those chromosomes, `n_failed` counted over the pairs kept, and
#' without `n_refit`, which counts the refits of the whole scan. [print()],
#' [summary()], [plot()] and `as.matrix()` read it as they read the whole scan. Rows taken with `[` keep the scan's attributes as
#' they are; columns taken with `[` keep only the class, and the methods read what is
#' left as far as they can.
#'
#' `as.matrix()` lays one LOD kind out over the positions of `chr1` (rows) by those of
#' `chr2` (columns), named by the positions' names: on one chromosome the LOD of a
#' pair stands at both of its places, `[i, j]` and `[j, i]`, with `NA` on the
#' diagonal; for two chromosomes their order in the call sets which are rows.
#' Positions without a pair of the scan hold `NA`. A scan cut to columns that do not
#' say where its pairs are (such as `scan[c("full", "add")]`) becomes the matrix of a
#' data frame, as [as.matrix.data.frame()] makes it.
#'
#' @param x A `pmscan2` object from [pmscan2()].
#' @param chr1,chr2 Chromosome names. `as.matrix()` takes `chr1 = NULL` for a scan of
#'   a single chromosome pair.
#' @param what The LOD kind laid out (see [summary.pmscan2()]).
#' @param ... None; any is an error.
#' @return `pmscan2_pair()`: a `pmscan2` object. `as.matrix()`: a numeric matrix of
#'   positions by positions, whose dimnames are named by the chromosomes, with the
#'   attributes `pos1` and `pos2`, the rows' and columns' positions in cM.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan2 <- pmscan2(probs, trait, chr = c("1", "2"), step = 20)
#' between <- pmscan2_pair(scan2, "1", "2")
#' summary(between, what = "full")
#' # the full LODs of chromosome 2 by chromosome 1
#' round(as.matrix(scan2, "full", "2", "1"), 2)
#' @export
pmscan2_pair <- function(x, chr1, chr2 = chr1) {
  check_scan2(x)
  chrs <- scan2_chromosomes(x)
  a <- pick_chromosome(chr1, chrs, "chr1")
  b <- pick_chromosome(chr2, chrs, "chr2")
  rows <- (x$chr1 == a & x$chr2 == b) | (x$chr1 == b & x$chr2 == a)
  if (!any(rows)) fail_arg("chr2", "`x` has no pairs on %s.", chr_pair_text(a, b))
  res <- x[rows, , drop = FALSE]
  rownames(res) <- NULL
  kept <- attributes(x)[setdiff(names(attributes(x)), c("names", "row.names", "class"))]
  for (k in names(kept)) attr(res, k) <- kept[[k]]
  one <- attr(res, "one_locus")
  if (is.data.frame(one) && !is.null(one$chr)) {
    one <- one[one$chr %in% c(a, b), , drop = FALSE]
    rownames(one) <- NULL
    attr(res, "one_locus") <- one
  }
  # counts of the whole scan: those of NAs can be made again, those of refits cannot
  n_failed <- attr(res, "n_failed")
  if (is.numeric(n_failed) && all(names(n_failed) %in% names(res))) {
    attr(res, "n_failed") <- stats::setNames(
      vapply(names(n_failed), function(k) sum(is.na(res[[k]])), 1L), names(n_failed))
  }
  attr(res, "n_refit") <- NULL
  classes <- attr(res, "classes")
  if (is.list(classes) && all(c(a, b) %in% names(classes))) {
    attr(res, "classes") <- classes[names(classes) %in% c(a, b)]
  }
  res
}

# "chromosome '1'" or "chromosomes '1' and '2'".
chr_pair_text <- function(a, b) {
  if (a == b) sprintf("chromosome '%s'", a) else sprintf("chromosomes '%s' and '%s'", a, b)
}

pick_chromosome <- function(chr, chrs, arg) {
  ok <- is.atomic(chr) && length(chr) == 1L && !is.na(chr) && as.character(chr) %in% chrs
  if (!ok) {
    fail_arg(arg, "`%s` must name one chromosome of the scan (%s), not %s.", arg,
             name_list(chrs), describe(chr))
  }
  as.character(chr)
}

#' @rdname pmscan2_pair
#' @export
as.matrix.pmscan2 <- function(x, what = "full", chr1 = NULL, chr2 = chr1, ...) {
  # cut to columns that do not place the pairs (as `scan[kinds]`), it is a table of
  # numbers like any other, which rowSums() and apply() turn into a matrix
  if (!all(scan2_where %in% names(x))) return(NextMethod())
  check_dots_empty(...)
  check_scan2(x)
  kind <- pick_scan2_kinds(what, x, "what")
  chrs <- scan2_chromosomes(x)
  if (is.null(chr1)) {
    pairs <- unique(data.frame(a = x$chr1, b = x$chr2, stringsAsFactors = FALSE))
    if (nrow(pairs) != 1L) {
      fail_arg("chr1", "`chr1` must name a chromosome: the scan has %s, not one.",
               count_of(nrow(pairs), "chromosome pair"))
    }
    chr1 <- pairs$a
    if (missing(chr2) || is.null(chr2)) chr2 <- pairs$b
  }
  a <- pick_chromosome(chr1, chrs, "chr1")
  b <- pick_chromosome(chr2, chrs, "chr2")
  ga <- scan2_grid(x, a)
  gb <- scan2_grid(x, b)
  m <- matrix(NA_real_, nrow(ga), nrow(gb), dimnames = stats::setNames(
    list(ga$marker, gb$marker), c(a, b)))
  k1 <- paste(x$chr1, x$marker1, sep = "\r")
  k2 <- paste(x$chr2, x$marker2, sep = "\r")
  lod <- x[[kind]]
  ab <- x$chr1 == a & x$chr2 == b
  m[cbind(match(k1[ab], ga$key), match(k2[ab], gb$key))] <- lod[ab]
  ba <- x$chr1 == b & x$chr2 == a
  m[cbind(match(k2[ba], ga$key), match(k1[ba], gb$key))] <- lod[ba]
  attr(m, "pos1") <- ga$pos
  attr(m, "pos2") <- gb$pos
  m
}
