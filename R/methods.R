# print, summary and plot methods for scans ("pmscan") and permutation runs
# ("pmscan_perm"), and the choice of LOD column that they and the peak finders share.

#' Print a point-mass genome scan
#'
#' The header line gives the individuals and positions and, when there are any, how
#' many positions were refit and how many are still `NA`, per LOD column when the scan
#' has several.
#'
#' @section Digits:
#' LODs are shown with `digits - 1` decimals (as many as a LOD from 1 to 10 has at
#' `digits` significant digits), so that a LOD prints alike in every table of the
#' package; positions with the decimals that give the largest position shown `digits`
#' significant digits (fewer when no position needs them); the other numbers as
#' [print.data.frame()] shows them with `digits`.
#'
#' @param x A `pmscan` object from [pmscan()].
#' @param n Number of rows shown.
#' @param digits Significant digits, as above.
#' @param ... Passed on to [print.data.frame()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' print(scan, n = 3)
#' @export
print.pmscan <- function(x, n = 6L, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(scan_header(x), "\n", sep = "")
  df <- as.data.frame(strip_scan(x))
  # a refit mark that is nowhere TRUE says nothing the header does not
  marks <- names(df)[startsWith(names(df), "refit")]
  quiet <- marks[vapply(df[marks], function(m) is.logical(m) && !any(m, na.rm = TRUE), NA)]
  print_lods(utils::head(df[setdiff(names(df), quiet)], n), row.names = TRUE, right = TRUE,
             digits = digits, ...)
  if (nrow(df) > n) cat(sprintf("# ... %s\n", count_of(nrow(df) - n, "more position", "more positions")))
  invisible(x)
}

scan_header <- function(x) {
  n_chr <- length(unique(x$chr))
  n_mass <- attr(x, "n_mass")
  n_cont <- attr(x, "n_cont")
  # selecting columns with `[` keeps the class but drops these attributes
  inds <- if (is.null(n_mass) || is.null(n_cont)) ""
          else sprintf(": %s (%d at the point mass, %d off it)",
                       count_of(n_mass + n_cont, "individual"), n_mass, n_cont)
  txt <- sprintf("Point-mass genome scan%s, %s on %s", inds, count_of(nrow(x), "position"),
                 count_of(n_chr, "chromosome"))
  # counted from the columns, so that a subset of the rows is described as it is
  cols <- unname(lod_columns(names(x)))
  n_refit <- vapply(cols, function(col) {
    mark <- x[[refit_column(col)]]
    if (is.null(mark)) 0 else sum(mark, na.rm = TRUE)
  }, 1)
  n_na <- vapply(cols, function(col) sum(is.na(x[[col]]) & lod_applies(x, col)), 1)
  note <- refit_note(n_refit, n_na, "position")
  paste0(txt, x_note(x), if (nzchar(note)) paste0("; ", note), ".")
}

# "; chromosome X scanned with the X models" for a scan whose rows include X
# chromosomes, else "".
x_note <- function(x) {
  chrs <- intersect(as.character(attr(x, "x_chr")), x$chr)
  if (length(chrs) == 0L) return("")
  sprintf("; %s %s scanned with the X models",
          if (length(chrs) == 1L) "chromosome" else "chromosomes", name_list(chrs))
}

# The rows where LOD column `col` was computed: an interaction LOD only on chromosomes
# whose model was split (where it is not NA somewhere), every other LOD everywhere.
lod_applies <- function(x, col) {
  if (!col %in% int_kinds) return(rep(TRUE, nrow(x)))
  x$chr %in% unique(x$chr[!is.na(x[[col]])])
}

# "3 positions refit, 1 position still NA" for one LOD column; "positions refit: 3
# (lod), 0 (lod_bin); still NA: 1 (lod), 0 (lod_bin)" for several. Counts are named by
# LOD column; "" when nothing was refit and nothing is NA.
refit_note <- function(n_refit, n_na, noun) {
  parts <- character(0)
  if (length(n_refit) == 1L) {
    if (n_refit > 0) parts <- sprintf("%s refit", count_of(n_refit, noun))
    if (n_na > 0) parts <- c(parts, sprintf("%s still NA", count_of(n_na, noun)))
    return(paste(parts, collapse = ", "))
  }
  by_column <- function(n) paste(sprintf("%.0f (%s)", n, names(n)), collapse = ", ")
  if (any(n_refit > 0)) parts <- sprintf("%ss refit: %s", noun, by_column(n_refit))
  if (any(n_na > 0)) {
    parts <- c(parts, sprintf("%sstill NA: %s", if (length(parts)) "" else paste0(noun, "s "),
                              by_column(n_na)))
  }
  paste(parts, collapse = "; ")
}

strip_scan <- function(x) {
  attributes(x)[c("null_loglik", "n_mass", "n_cont", "n_failed", "n_refit", "centre",
                  "start", "maxit", "tol", "control", "call", "x_chr")] <- NULL
  class(x) <- "data.frame"
  x
}

#' Print peaks or a LOD interval
#'
#' Prints the table that [find_peaks()] or [lod_interval()] returns, rounded as
#' [print.pmscan()] rounds a scan: LODs with `digits - 1` decimals, positions (`pos`,
#' `ci_lo`, `ci_hi`) with the decimals that give the largest of each column `digits`
#' significant digits. A table without a peak says so, with the threshold (or the
#' thresholds of the regions or traits) that [find_peaks()] searched with.
#'
#' @param x A `pmscan_peaks` object.
#' @param digits Significant digits, as above.
#' @param ... Passed on to [print.data.frame()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan <- pmscan(probs["2"], trait)
#' peaks <- find_peaks(scan, threshold = 3)
#' print(peaks, digits = 6)
#' @export
print.pmscan_peaks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  if (nrow(x) == 0L) {
    cat(no_peak_note(attr(x, "threshold"), digits), "\n", sep = "")
    return(invisible(x))
  }
  df <- x
  class(df) <- "data.frame"
  print_lods(df, digits = digits, ...)
  invisible(x)
}

# "No peak above the threshold (LOD 3.5)." for an empty table of peaks, with the
# thresholds that find_peaks() kept with it: one LOD, one per region, or per trait.
no_peak_note <- function(th, digits) {
  lods <- function(v) {
    txt <- paste("LOD", as.character(signif(unname(v), digits)))
    if (!is.null(names(v))) {
      txt <- paste(txt, ifelse(names(v) == "X", "on X", "on the autosomes"))
    }
    paste(txt, collapse = ", ")
  }
  if (is.null(th)) return("No peak.")
  if (is.list(th)) {
    return(sprintf("No peak above the thresholds (%s).",
                   paste(sprintf("'%s': %s", names(th), vapply(th, lods, "")),
                         collapse = "; ")))
  }
  sprintf("No peak above the threshold (%s).", lods(th))
}

# The data frame with its LOD columns (and thresholds named like them) and positions
# as text, and p-values by format.pval() as printCoefmat() shows them, so that every
# printed table of LODs reads alike; other columns are left to print.data.frame().
format_lods <- function(df, digits = max(3L, getOption("digits") - 3L)) {
  for (k in intersect(names(df), lod_names)) {
    if (is.numeric(df[[k]])) df[[k]] <- format_lod(df[[k]], digits)
  }
  for (k in intersect(names(df), c("pos", "ci_lo", "ci_hi"))) {
    if (is.numeric(df[[k]])) df[[k]] <- format_decimals(df[[k]], digits)
  }
  if (is.numeric(df$p_value)) {
    # one at a time: formatted together, one small p-value would give every other its
    # many decimals
    p_digits <- max(1L, min(5L, digits - 1L))
    df$p_value <- vapply(df$p_value, format.pval, "", digits = p_digits)
  }
  df
}

# LODs with the decimals of a LOD from 1 to 10 at `digits` significant digits: a LOD
# is read on an absolute scale, and a fixed number of decimals prints it alike in
# every table, whatever else the table holds.
format_lod <- function(x, digits) {
  ifelse(is.na(x), "NA", formatC(x, format = "f", digits = digits - 1L))
}

# Numbers as text with the decimals that give the largest absolute value `digits`
# significant digits, shared by all (fewer when every value has fewer): a value near
# 0 must not widen the whole column, as format() would let it.
format_decimals <- function(x, digits) {
  top <- max(abs(x[is.finite(x)]), 0)
  dec <- if (top > 0) max(0L, digits - (floor(log10(top)) + 1L)) else 0L
  out <- format(round(x, dec), digits = digits)
  out[is.na(x)] <- "NA"
  trimws(out)
}

# Prints a table of LODs; row names only when they say something. `digits` as in
# format_lods(), and for the other numeric columns as in print.data.frame().
print_lods <- function(df, row.names = .row_names_info(df) > 0L, right = TRUE,
                       digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  df <- format_lods(df, digits)
  class(df) <- "data.frame"
  print(df, row.names = row.names, right = right, digits = digits, ...)
}

check_digits <- function(digits) {
  ok <- is.numeric(digits) && length(digits) == 1L && !is.na(digits) && digits >= 1 &&
    digits <= 22 && digits == round(digits)
  if (!ok) {
    fail_arg("digits", "`digits` must be a whole number from 1 to 22, not %s.",
             describe(digits))
  }
  invisible(digits)
}

# The names `lodcolumn` takes for each LOD column: the fitted kinds and the interaction
# LODs.
lodcolumn_kinds <- c(lod_kinds, int = "lod_int", int_bin = "lod_int_bin",
                     int_cont = "lod_int_cont")

# The LOD columns that `lodcolumn` names among the scan's column names `have` (one, or
# with `several` one or more): kinds ("joint", "bin", "cont", and "int", "int_bin",
# "int_cont" where the scan has interaction LODs) or column names ("lod", ...).
pick_lodcolumns <- function(lodcolumn, have, several = FALSE, arg = "lodcolumn") {
  present <- lod_columns(have)
  # interaction kinds are offered only by the scans that have them
  kinds <- lodcolumn_kinds[lodcolumn_kinds %in% lod_kinds | lodcolumn_kinds %in% present]
  ok <- is.character(lodcolumn) && length(lodcolumn) >= 1L && !anyNA(lodcolumn) &&
    (several || length(lodcolumn) == 1L)
  if (!ok) {
    fail_arg(arg, "`%s` must be %s (%s) or %s (%s), not %s.", arg,
             if (several) "LOD kinds" else "a LOD kind", quoted(names(kinds)),
             if (several) "column names" else "column name", quoted(kinds),
             describe(lodcolumn))
  }
  col <- ifelse(lodcolumn %in% names(lodcolumn_kinds), lodcolumn_kinds[lodcolumn], lodcolumn)
  bad <- unique(col[!col %in% present])
  if (length(bad)) {
    fail_arg(arg, "`%s` names %s that the scan does not have: %s; it has %s.", arg,
             if (length(bad) == 1L) "a LOD column" else "LOD columns", quoted(bad),
             if (length(present)) quoted(present) else "none")
  }
  unique(unname(col))
}

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

#' Summarise a point-mass genome scan
#'
#' The highest LOD of each chromosome in the LOD column `lodcolumn`, with every LOD
#' column of the scan and its refit mark at that position, and, when permutations are
#' given, the genome-wide thresholds of each of their columns and the genome-wide
#' p-value of each peak. Warns when a LOD of any column is below `-max(0.01, 100 *
#' tol)`: a fit that stopped on a fall of the likelihood (see [pmscan()]).
#'
#' @section P-values:
#' A peak's p-value is `(k + 1) / (n + 1)`, where `n` is the number of permutation
#' maxima of the same LOD column (permutations whose every position is `NA` left out)
#' and `k` the number of them at or above the peak's LOD. Counting the observed data
#' as one more permutation makes it never 0: with `n` permutations the smallest
#' p-value that can be claimed is `1 / (n + 1)`.
#'
#' With X chromosomes (permutations with X maxima, see [summary.pmscan_perm()]), a
#' peak's p-value is first found within its region, `p = (k + 1) / (n + 1)` from the
#' autosome maxima for a peak on an autosome and from the X maxima for a peak on X,
#' and then made genome-wide as `1 - (1 - p)^(L / L_region)`, where `L_region` is the
#' length in cM of the autosomes (`L_A`) or of X (`L_X`) and `L = L_A + L_X`. This
#' inverts the regions' levels: a peak exactly at its region's threshold for the
#' genome-wide level `alpha` has p-value `alpha` (up to the steps of the quantile).
#' The smallest p-value on X is then about `(L / L_X) / (n + 1)`.
#'
#' @section X chromosomes:
#' The chromosomes scanned as X (the scan's attribute `x_chr`; for a scan cut with
#' `[`, which drops it, those of the permutations) are judged by the X thresholds and
#' maxima, the others by the autosome ones. Permutations without X maxima cannot
#' judge a chromosome scanned as X: that is an error.
#'
#' @param object A `pmscan` object from [pmscan()].
#' @param perm Optional `pmscan_perm` object from [pmscan_perm()] on the same data.
#' @param alpha Genome-wide significance levels of the thresholds.
#' @param lodcolumn The LOD column whose peaks are reported: a kind (`"joint"`,
#'   `"bin"`, `"cont"`, and `"int"`, `"int_bin"`, `"int_cont"` for the interaction
#'   LODs of a scan that has them) or a column name (`"lod"`, `"lod_bin"`,
#'   `"lod_cont"`, `"lod_int"`, ...). The thresholds of interaction LODs are
#'   approximate (see [summary.pmscan_perm()]).
#' @param x A `summary.pmscan` object.
#' @param digits Significant digits of the printed tables, as in [print.pmscan()]:
#'   LODs and thresholds with `digits - 1` decimals, positions with the decimals that
#'   give the largest position `digits` significant digits; p-values by
#'   [format.pval()] with `digits - 1`, as [stats::printCoefmat()] shows them.
#' @param ... Unused by `summary()`; passed on to [print.data.frame()] by `print()`.
#' @return An object of class `summary.pmscan`: a list with `peaks` (a data frame:
#'   one row per chromosome with `chr`, `pos`, `marker`, every LOD column, every refit
#'   mark and, with `perm`, `p_value` of the `lodcolumn` LOD), `thresholds` (as from
#'   [summary.pmscan_perm()], or `NULL`), `lodcolumn`, `n_perm` (the permutation maxima
#'   the p-values count, or `NULL`; with X, named `autosomes` and `X`) and the scan's
#'   header line, which names the chromosomes scanned as X.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' summary(scan)
#' # thresholds and p-values from a few permutations of the chromosome scanned
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' summary(pmscan(probs["2"], trait, covar), perm = perm, alpha = c(0.05, 0.2))
#' print(summary(scan), digits = 6)
#' @export
summary.pmscan <- function(object, perm = NULL, alpha = c(0.05, 0.10), lodcolumn = "lod",
                           ...) {
  check_alpha(alpha)
  if (!is.null(perm) && !inherits(perm, "pmscan_perm")) {
    fail_arg("perm", "`perm` must be a `pmscan_perm` object from `pmscan_perm()`, not %s.",
             describe(perm))
  }
  col <- pick_lodcolumns(lodcolumn, names(object))
  warn_low_lods(object)
  peaks <- chr_maxima(object, col)
  thresholds <- n_perm <- NULL
  if (!is.null(perm)) {
    pick_perm_column(perm, col, "perm")
    thresholds <- perm_thresholds(perm, alpha)
    x_chr <- x_chromosomes(object, perm, "perm")
    p <- region_p_values(peaks[[col]], peaks$chr, perm, col, x_chr, "perm")
    peaks$p_value <- p$p
    n_perm <- p$n
  }
  structure(list(peaks = peaks, thresholds = thresholds, lodcolumn = col, n_perm = n_perm,
                 header = scan_header(object)),
            class = "summary.pmscan")
}

# One warning for the positions with a LOD, of any column, clearly below 0: the locus
# model contains the no-locus model, so only a fit that stopped early gets there.
warn_low_lods <- function(scan) {
  tol <- attr(scan, "control")$tol %||% pmscan_control()$tol
  limit <- -max(0.01, 100 * tol)
  cols <- unname(lod_columns(names(scan)))
  low <- vapply(cols, function(col) !is.na(scan[[col]]) & scan[[col]] < limit,
                logical(nrow(scan)))
  low <- matrix(low, nrow(scan), dimnames = list(NULL, cols))
  n_low <- sum(rowSums(low) > 0)
  if (n_low == 0L) return(invisible())
  which_cols <- ""
  if (length(cols) > 1L) {
    by_col <- colSums(low)
    by_col <- by_col[by_col > 0]
    which_cols <- sprintf(" (%s)", paste(sprintf("%s: %d", names(by_col), by_col), collapse = ", "))
  }
  warn("sorvex_warning_low_lod", list(n_low = n_low),
       "%s %s a LOD below %s%s: their fit probably stopped on a fall of the likelihood (try another `start`).",
       count_of(n_low, "position"), if (n_low == 1L) "has" else "have", format(limit),
       which_cols)
}

# The row of each chromosome's highest `col` (its first row when every one is NA), with
# the position, every LOD column and every refit mark.
chr_maxima <- function(scan, col) {
  keep <- peak_columns(scan)
  df <- as.data.frame(strip_scan(scan))
  rows <- vapply(split(seq_len(nrow(df)), factor(df$chr, unique(df$chr))), function(at) {
    lod <- df[[col]][at]
    at[if (all(is.na(lod))) 1L else which.max(lod)]
  }, 1L)
  peaks <- df[rows, keep, drop = FALSE]
  rownames(peaks) <- NULL
  peaks
}

# Columns shown at a peak: where it is, every LOD column, then their refit marks.
peak_columns <- function(scan) {
  lods <- unname(lod_columns(names(scan)))
  c(intersect(c("chr", "pos", "marker"), names(scan)), lods,
    intersect(refit_column(lods), names(scan)))
}

#' @rdname summary.pmscan
#' @export
print.summary.pmscan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$header, "\n\nHighest LOD per chromosome",
      if (x$lodcolumn != "lod") sprintf(" (%s)", x$lodcolumn), ":\n", sep = "")
  print_lods(x$peaks, digits = digits, ...)
  if (length(x$n_perm) == 1L) {
    cat(sprintf("p_value: (k + 1) / (n + 1), k of the n = %.0f permutation maxima of %s at or above the peak.\n",
                x$n_perm, x$lodcolumn))
  } else if (length(x$n_perm)) {
    cat(sprintf("p_value: genome-wide, 1 - (1 - p)^(L / L_region) for p = (k + 1) / (n + 1), k of the n permutation maxima of %s in the peak's region at or above the peak (n = %.0f for the autosomes, %.0f for X).\n",
                x$lodcolumn, x$n_perm[["autosomes"]], x$n_perm[["X"]]))
  }
  if (!is.null(x$thresholds)) {
    cat("\nGenome-wide LOD thresholds:\n")
    print(x$thresholds, digits = digits, ...)
  }
  invisible(x)
}

#' Plot LOD curves along the genome
#'
#' Draws LOD scores against position, chromosome after chromosome, with the chromosome
#' boundaries and optional threshold lines, in base graphics. Several LOD columns are
#' drawn in one plot, one colour and line type each; thresholds from permutations are
#' drawn for every LOD column drawn, from the permutation maxima of the same column,
#' with one line type per level (in the column's colour when there are several
#' columns, in a colour per level when there is one).
#'
#' The x axis is in cM: one chromosome gets ordinary ticks; several get ticks at a
#' common step within each chromosome, in that chromosome's own cM (labels that would
#' overlap are left out), with the chromosome names below them. On one chromosome the
#' highest LOD of the first column drawn is marked with a point, a dotted line and its
#' position. The legend names the columns when a threshold is drawn or there is more
#' than one curve, and has one entry per threshold line with its level and value, such
#' as "5% genome-wide (LOD 3.90)", or "LOD 3.5" for a number. The y axis runs from 0 to
#' a little above the highest LOD or threshold drawn.
#'
#' Permutations of a scan with X chromosomes give each region its own thresholds (see
#' [summary.pmscan_perm()]): the autosome line is drawn over the autosomes only and the
#' X line over the X chromosomes only, each with its legend entry, such as "5%
#' genome-wide, autosomes (LOD 3.90)" and "5% genome-wide, X (LOD 3.20)"; the X line
#' carries a few crosses, as its legend entry does, so that the two differ in style
#' as well as in place. A region with no chromosome drawn has no line.
#'
#' @param x A `pmscan` object from [pmscan()].
#' @param chr Chromosomes to draw (default all).
#' @param threshold Horizontal lines: numbers, or a `pmscan_perm` object whose
#'   thresholds at `alpha` are drawn for each LOD column drawn (with X chromosomes,
#'   the X thresholds over X and the autosome thresholds over the autosomes).
#' @param alpha Significance levels when `threshold` is a `pmscan_perm` object.
#' @param lodcolumn The LOD columns to draw: kinds (`"joint"`, `"bin"`, `"cont"`, and
#'   `"int"`, `"int_bin"`, `"int_cont"` where the scan has interaction LODs) or column
#'   names (`"lod"`, `"lod_bin"`, `"lod_cont"`, `"lod_int"`, ...).
#' @param gap Space between chromosomes, in cM; `NULL` for 5% of the longest
#'   chromosome.
#' @param col,lty,lwd Colours, line types and widths of the LOD curves, recycled over
#'   `lodcolumn`; `NULL` for the defaults.
#' @param legend Where the legend goes (a keyword of [graphics::legend()], such as
#'   `"topright"`), or `NULL` for none. At a top position (`"topleft"`, `"top"`,
#'   `"topright"`) it stands above the plot, clear of the curves and lines, aligned to
#'   that side and in as many columns as the width allows; at any other it is drawn
#'   inside the plot on a white box.
#' @param peak Whether to mark the highest LOD on a plot of one chromosome.
#' @param xlab,ylab,main Axis labels and title; `xlab = NULL` for "Chromosome 2 (cM)"
#'   on one chromosome and "Chromosome (cM)" on several.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' plot(scan, threshold = 4)
#' plot(scan, chr = 2, main = "Peak on chromosome 2")
#' plot(scan, chr = 2, peak = FALSE, legend = NULL, threshold = 4)
#' # thresholds from a few permutations, with a legend entry for each level
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' plot(pmscan(probs["2"], trait, covar), threshold = perm, alpha = c(0.05, 0.2))
#' @export
plot.pmscan <- function(x, chr = NULL, threshold = NULL, alpha = 0.05, lodcolumn = "lod",
                        gap = NULL, col = NULL, lty = NULL, lwd = 2, legend = "topright",
                        peak = TRUE, xlab = NULL, ylab = "LOD", main = "", ...) {
  scan <- x
  cols <- pick_lodcolumns(lodcolumn, names(x), several = TRUE)
  x <- plot_chromosomes(x, chr)
  style <- curve_style(cols, col, lty, lwd)
  hlines <- threshold_lines(threshold, alpha, cols, style)
  x_chr <- character(0)
  if (inherits(threshold, "pmscan_perm")) {
    x_chr <- x_chromosomes(scan, threshold, "threshold", unique(x$chr))
    hlines <- drawn_regions(hlines, x$chr, x_chr)
  }
  if (!is.null(legend) && !(is.character(legend) && length(legend) == 1L && !is.na(legend))) {
    fail_arg("legend", "`legend` must be a position such as \"topright\", or NULL, not %s.",
             describe(legend))
  }
  check_flag(peak)
  entries <- if (!is.null(legend) && (length(cols) > 1L || nrow(hlines))) {
    scan_legend(style, hlines)
  }
  where <- genome_layout(x, gap)
  marked <- peak && length(where$chrs) == 1L
  # the curves and lines fill the height, with room for the peak's label above it
  top <- max(c(unlist(x[cols]), hlines$value, 1), na.rm = TRUE) * if (marked) 1.12 else 1.04
  ylim <- c(0, top)
  if (is.null(xlab)) {
    xlab <- if (length(where$chrs) > 1L) "Chromosome (cM)"
            else sprintf("Chromosome %s (cM)", where$chrs)
  }
  spot <- if (!is.null(entries)) legend_spot(legend, entries, nzchar(paste(main, collapse = "")))
  if (!is.null(spot$mar)) {
    old <- graphics::par(mar = spot$mar)
    on.exit(graphics::par(old), add = TRUE)
  }
  # above a legend at the top, the title goes to the top of its margin
  draw_genome(where, ylim, xlab = xlab, ylab = ylab, main = if (is.null(spot$mar)) main else "",
              ...)
  if (!is.null(spot$mar)) graphics::title(main = main, line = spot$mar[3L] - 1.3)
  draw_curves(x, where, cols, style)
  draw_thresholds(hlines, where, x_chr)
  if (marked) mark_peak(x, where, cols[1L], style$col[1L])
  if (!is.null(entries)) draw_legend(spot, entries)
  graphics::box()
  invisible(scan)
}

# The scan cut to the chromosomes `chr` (all for NULL).
plot_chromosomes <- function(x, chr) {
  if (is.null(chr)) return(x)
  chr <- as.character(chr)
  bad <- setdiff(chr, x$chr)
  if (length(bad)) {
    fail_arg("chr", "`chr` names chromosomes that are not in the scan: %s.", name_list(bad))
  }
  x[x$chr %in% chr, , drop = FALSE]
}

# Colours, line types and widths of the curves of `cols`, the given ones recycled.
curve_style <- function(cols, col, lty, lwd) {
  n <- length(cols)
  col <- col %||% if (n == 1L) "darkslateblue"
                  else c("darkslateblue", "darkorange3", "seagreen4", "orchid4")
  # line types apart from those of the thresholds (dashed, dotted, twodash)
  lty <- lty %||% c("solid", "longdash", "dotdash", "solid")
  lty <- lty_names(lty)
  labels <- c(lod = "joint", lod_bin = "binary part", lod_cont = "continuous part",
              lod_int = "interaction", lod_int_bin = "interaction, binary part",
              lod_int_cont = "interaction, continuous part")[cols]
  labels[is.na(labels)] <- cols[is.na(labels)]
  list(cols = cols, label = unname(labels), col = rep_len(col, n), lty = rep_len(lty, n),
       lwd = rep_len(lwd, n))
}

# Line types by name, so that a legend can mix given numbers with named types.
lty_names <- function(lty) {
  if (!is.numeric(lty)) return(lty)
  c("blank", "solid", "dashed", "dotted", "dotdash", "longdash", "twodash")[lty %% 7 + 1]
}

# The horizontal lines: a data frame with `value`, `alpha` (NA for a number), `curve`
# (the index of the LOD column a permutation threshold belongs to, else NA), `col`,
# `lty`, `lwd` and the legend's `label`. Levels differ in line type and, over a single
# curve (or for numbers), in colour too.
threshold_lines <- function(threshold, alpha, cols, style) {
  level_col <- c("firebrick", "darkorange2", "goldenrod3", "grey35")
  level_lty <- c("dashed", "dotted", "twodash")
  if (inherits(threshold, "pmscan_perm")) {
    check_alpha(alpha)
    for (col in cols) pick_perm_column(threshold, col, "threshold")
    th <- perm_thresholds(threshold, alpha, "threshold")
    level <- match(th$alpha, alpha)
    several <- length(cols) > 1L
    region <- th$region %||% rep(NA_character_, nrow(th))
    lines <- do.call(rbind, lapply(seq_along(cols), function(k) {
      value <- th[[cols[k]]]
      of <- paste0(if (several) paste0(", ", style$label[k]),
                   ifelse(is.na(region), "", paste0(", ", region)))
      data.frame(value = value, alpha = th$alpha, curve = k, region = region,
                 col = if (several) style$col[k] else rep_len(level_col, length(alpha))[level],
                 lty = rep_len(level_lty, length(alpha))[level], lwd = 1.5,
                 label = sprintf("%g%% genome-wide%s (LOD %s)", 100 * th$alpha, of,
                                 formatC(value, format = "f", digits = 2)),
                 stringsAsFactors = FALSE)
    }))
    # a region without a threshold (an X of one position) draws no line
    return(lines[!is.na(lines$value), , drop = FALSE])
  }
  if (!is.null(threshold) && (!is.numeric(threshold) || anyNA(threshold))) {
    fail_arg("threshold", "`threshold` must be numbers or a `pmscan_perm` object, not %s.",
             describe(threshold))
  }
  n <- length(threshold)
  data.frame(value = as.double(threshold), alpha = rep(NA_real_, n),
             curve = rep(NA_integer_, n), region = rep(NA_character_, n),
             col = rep_len(level_col, n),
             lty = rep_len(level_lty, n), lwd = rep(1.5, n),
             label = sprintf("LOD %s", tick_labels(as.double(threshold))),
             stringsAsFactors = FALSE)
}

# The threshold lines of the regions that have a chromosome among `chrs` (the
# chromosomes drawn); lines of no region (numbers, runs without X) are all kept.
drawn_regions <- function(hlines, chrs, x_chr) {
  have <- c(if (any(!chrs %in% x_chr)) "autosomes", if (any(chrs %in% x_chr)) "X")
  hlines[is.na(hlines$region) | hlines$region %in% have, , drop = FALSE]
}

# Lines of no region across the whole plot; a region's only over its own chromosomes,
# each reaching halfway into the gaps beside it.
draw_thresholds <- function(hlines, where, x_chr) {
  whole <- is.na(hlines$region)
  if (any(whole)) {
    h <- hlines[whole, , drop = FALSE]
    graphics::abline(h = h$value, col = h$col, lty = h$lty, lwd = h$lwd)
  }
  h <- hlines[!whole, , drop = FALSE]
  on_x <- where$chrs %in% x_chr
  for (i in seq_len(nrow(h))) {
    at <- if (h$region[i] == "X") on_x else !on_x
    from <- unname(where$left[at]) - where$gap / 2
    to <- unname(where$right[at]) + where$gap / 2
    graphics::segments(from, h$value[i], to, h$value[i], col = h$col[i], lty = h$lty[i],
                       lwd = h$lwd[i])
    if (h$region[i] == "X") {
      # a few crosses along each X line, which the legend shows too
      for (k in seq_along(from)) {
        marks <- seq(from[k], to[k], length.out = 7L)[2:6]
        graphics::points(marks, rep(h$value[i], 5L), pch = x_mark, col = h$col[i], cex = 0.9)
      }
    }
  }
  invisible()
}

# The legend's entries: one per curve, then one per threshold line, those of X marked
# with the crosses their lines carry.
scan_legend <- function(style, hlines) {
  on_x <- !is.na(hlines$region) & hlines$region == "X"
  list(legend = c(style$label, hlines$label), col = c(style$col, hlines$col),
       lty = c(style$lty, hlines$lty), lwd = c(style$lwd, hlines$lwd),
       pch = c(rep(NA, length(style$label)), ifelse(on_x, x_mark, NA)))
}

# The point drawn along the X thresholds, so that they differ from the autosomes' in
# more than their place: a cross.
x_mark <- 4L

legend_cex <- 0.8

# Where the legend goes. At a top position ("topleft", "top", "topright") it goes
# above the plot, outside the curves and lines, in as many columns as the figure's
# width takes: `mar` is the margins with the top one grown to hold it. Elsewhere it
# goes inside the plot at that keyword, on a white box.
legend_spot <- function(legend, entries, titled) {
  if (!startsWith(legend, "top")) return(list(inside = legend))
  cex <- legend_cex
  # each entry as legend() sizes it: its text, its line sample (`seg.len`) and two
  # character widths of gaps; the whole in the figure's width, which draw_legend() keeps
  # it inside
  char <- cex * graphics::par("cin")[1L]
  wide <- max(graphics::strwidth(entries$legend, units = "inches", cex = cex)) +
    (legend_seg + 2) * char
  n <- length(entries$legend)
  room <- graphics::par("fin")[1L] - 0.1
  ncol <- max(1L, min(n, 4L, floor((room - char / 2) / wide)))
  rows <- ceiling(n / ncol)
  mar <- graphics::par("mar")
  # the rows at the legend's size, a line of padding, and the title's lines above
  need <- (rows + 1) * cex / graphics::par("mex") + if (titled) 1.6 else 0.2
  mar[3L] <- max(mar[3L], need)
  list(inside = NULL, mar = mar, ncol = ncol, width = ncol * wide + char / 2,
       x = switch(legend, topleft = 0, top = 0.5, 1))
}

legend_seg <- 2.5

draw_legend <- function(spot, entries) {
  common <- list(cex = legend_cex, pt.cex = 0.9, seg.len = legend_seg)
  if (!is.null(spot$inside)) {
    return(do.call(graphics::legend, c(list(x = spot$inside), entries, common,
                                       list(bg = "white", box.col = "grey60"))))
  }
  usr <- graphics::par("usr")
  x <- usr[1L] + spot$x * (usr[2L] - usr[1L])
  # aligned to its side of the plot, but moved in where it would leave the figure
  w <- spot$width / graphics::par("pin")[1L] * (usr[2L] - usr[1L])
  fig <- graphics::grconvertX(c(0.005, 0.995), "nfc", "user")
  left <- min(max(x - spot$x * w, fig[1L]), fig[2L] - w)
  do.call(graphics::legend, c(list(x = left + spot$x * w, y = usr[4L], xjust = spot$x,
                                   yjust = 0, ncol = spot$ncol, xpd = NA, bty = "n"),
                              entries, common))
}

# Where each position goes along one axis: chromosomes side by side, `gap` apart.
genome_layout <- function(x, gap) {
  chrs <- unique(x$chr)
  ranges <- vapply(chrs, function(c) range(x$pos[x$chr == c]), c(0, 0))
  spans <- ranges[2L, ] - ranges[1L, ]
  if (is.null(gap)) gap <- 0.05 * max(c(spans, 1))
  offset <- c(0, cumsum(spans + gap))[seq_along(chrs)] - ranges[1L, ]
  names(offset) <- chrs
  list(chrs = chrs, gap = gap, gx = unname(x$pos + offset[x$chr]), offset = offset,
       from = ranges[1L, ], to = ranges[2L, ], left = ranges[1L, ] + offset,
       right = ranges[2L, ] + offset)
}

# The empty frame with its cM axis; with several chromosomes, every other one shaded
# and each named below its ticks.
draw_genome <- function(where, ylim, ...) {
  chrs <- where$chrs
  gap <- where$gap
  graphics::plot(range(where$gx), ylim, type = "n", xaxt = "n", xaxs = "i", yaxs = "i",
                 xlim = range(where$gx) + c(-gap, gap) / 2, ...)
  if (length(chrs) == 1L) {
    ticks <- pretty(c(where$from, where$to))
    ticks <- ticks[ticks >= where$from & ticks <= where$to]
    graphics::axis(1, at = ticks + where$offset, labels = tick_labels(ticks))
    return(invisible())
  }
  left <- where$left
  right <- where$right
  shade <- seq_along(chrs) %% 2L == 0L
  graphics::rect(left[shade] - gap / 2, ylim[1L], right[shade] + gap / 2, ylim[2L],
                 col = grDevices::adjustcolor("grey85", 0.5), border = NA)
  graphics::abline(v = (right[-length(chrs)] + left[-1L]) / 2, col = "grey60", lty = 3)
  ticks <- genome_ticks(where)
  graphics::axis(1, at = ticks$at, labels = tick_labels(ticks$cm), cex.axis = 0.7,
                 tcl = -0.3, mgp = c(3, 0.3, 0))
  graphics::mtext(chrs, side = 1, line = 1.4, at = (left + right) / 2)
}

# Ticks at one step of cM for the whole genome, about one per half inch of axis, each
# chromosome's in its own cM: `at` on the plot's axis, `cm` within the chromosome.
genome_ticks <- function(where) {
  n_ticks <- max(2, floor(graphics::par("pin")[1L] / 0.5))
  step <- diff(pretty(c(0, max(where$right) - min(where$left)), n = n_ticks))[1L]
  at <- cm <- numeric(0)
  for (k in seq_along(where$chrs)) {
    t <- step * seq(ceiling(where$from[k] / step), floor(where$to[k] / step))
    t <- t[t >= where$from[k] & t <= where$to[k]]
    cm <- c(cm, t)
    at <- c(at, t + where$offset[[k]])
  }
  list(at = at, cm = cm)
}

tick_labels <- function(ticks) trimws(formatC(ticks, format = "g", digits = 6))

draw_curves <- function(x, where, cols, style) {
  for (k in seq_along(cols)) {
    for (c in where$chrs) {
      on <- x$chr == c
      graphics::lines(where$gx[on], x[[cols[k]]][on], col = style$col[k], lty = style$lty[k],
                      lwd = style$lwd[k])
    }
  }
}

# The highest LOD of `col` on the one chromosome drawn: a point, a dotted line down to
# the axis and its position in cM above it.
mark_peak <- function(x, where, col, colour) {
  lod <- x[[col]]
  if (all(is.na(lod))) return(invisible())
  i <- which.max(lod)
  gx <- where$gx[i]
  graphics::segments(gx, 0, gx, lod[i], lty = 3, col = colour)
  graphics::points(gx, lod[i], pch = 19, col = colour)
  graphics::text(gx, lod[i], sprintf("%s cM", format(x$pos[i], digits = 4)), pos = 3L,
                 cex = 0.85, col = colour)
  invisible()
}

#' @rdname summary.pmscan_perm
#' @export
print.pmscan_perm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  maxima <- perm_matrix(x, "x")
  txt <- perm_header(x, nrow(maxima), perm_x(x, "x"))
  n_pos <- attr(x, "n_positions")
  if (!is.null(n_pos)) txt <- sprintf("%s, %s each", txt, count_of(n_pos, "position"))
  note <- refit_note(perm_counts(x, "n_refit", colnames(maxima)),
                     perm_counts(x, "n_failed", colnames(maxima)), "position scan")
  cat(txt, if (nzchar(note)) paste0("; ", note), ".\n", sep = "")
  print(perm_thresholds(x, c(0.05, 0.10), "x"), digits = digits, ...)
  invisible(x)
}

# What a permutation run holds: "Genome-wide maximum LOD of 10 permutations (seed 2)",
# or with X the autosome and the X permutations apart.
perm_header <- function(x, n_auto, xs) {
  seed <- attr(x, "seed")
  if (is.null(xs)) {
    return(sprintf("Genome-wide maximum LOD of %s (seed %d)", count_of(n_auto, "permutation"),
                   seed))
  }
  on_x <- sprintf("over %s %s of %s within the strata of sex and cross direction",
                  if (length(xs$chr) == 1L) "X chromosome" else "X chromosomes",
                  quoted(xs$chr), count_of(nrow(xs$maxima), "permutation"))
  if (xs$lengths[["A"]] == 0) return(sprintf("Maximum LOD %s (seed %d)", on_x, seed))
  sprintf("Maximum LOD over the autosomes of %s and %s (seed %d)",
          count_of(n_auto, "permutation"), on_x, seed)
}

# A count attribute of a permutation run, named by column; an old run's single count
# is that of `lod`, and a column (or a run) without a count counts 0.
perm_counts <- function(x, which, cols) {
  n <- attr(x, which)
  if (is.null(n)) n <- 0
  if (is.null(names(n))) n <- stats::setNames(rep_len(as.double(n), 1L), "lod")
  n <- stats::setNames(as.double(n[cols]), cols)
  n[is.na(n)] <- 0
  n
}

#' Genome-wide thresholds from permutations
#'
#' `print()` shows the thresholds at the 5% and 10% levels.
#'
#' @section X chromosomes:
#' When the scan had X chromosomes, the permutations come in two sets: those of the
#' whole data, whose maxima over the autosomes give the autosome thresholds, and
#' those made within the strata of sex and cross direction, whose maxima over X give
#' the X thresholds. For a genome-wide level `alpha` each region gets the level
#' `alpha_A = 1 - (1 - alpha)^(L_A / L)` (autosomes) or `alpha_X = 1 - (1 - alpha)^(L_X
#' / L)` (X), where `L_A` and `L_X` are the lengths in cM of the autosomes and of X
#' and `L = L_A + L_X`, so that `(1 - alpha_A) (1 - alpha_X) = 1 - alpha`: the chance
#' that neither region exceeds its threshold under no locus. `alpha_X` is small (about
#' 0.003 for a mouse X at `alpha = 0.05`), so an X threshold needs about `L / L_X`
#' times as many permutations as an autosome one for the same precision. An X of
#' length 0 (one position) beside autosomes has `alpha_X = 0` and no threshold: its
#' rows hold `NA`, with the message `sorvex_message_x_no_threshold` (see
#' [pmscan_perm()]); X scanned alone takes the whole level.
#'
#' @section Interaction LODs:
#' The thresholds of an interaction LOD (`lod_int`, `lod_int_bin`, `lod_int_cont`)
#' are the quantiles of its maxima in the same permutations. They are approximate: the
#' permutations make data with no locus at all, not data with a locus of the same
#' effect at every level of the interacting covariate, which is the interaction LOD's
#' null.
#'
#' @param object,x A `pmscan_perm` object from [pmscan_perm()].
#' @param alpha Genome-wide significance levels.
#' @param digits Significant digits of the printed thresholds: LODs are shown with
#'   `digits - 1` decimals, as in [print.pmscan()].
#' @param ... Unused by `summary()`; passed on to [print.data.frame()] by `print()`.
#' @return `summary()` returns a data frame (of class `pmscan_thresholds`, printed
#'   with LODs rounded as by `print()`) with the column `alpha` and one column per
#'   LOD column of the permutations, named like it (`lod`, and `lod_bin`, `lod_cont`
#'   for per-part scans, `lod_int`, ... for scans with an interacting covariate): the
#'   `1 - alpha` quantiles of that column's permutation maxima (permutations whose
#'   every position is `NA` left out). There is one row per level, in the order of
#'   `alpha`; find a level's row by its `alpha`, not by its place. With X chromosomes
#'   it leads with the columns `region` (`"autosomes"`, `"X"`), `alpha` (genome-wide)
#'   and `alpha_region` (the level within the region, as above), has one row per
#'   region and level (the autosome rows first; none when only X was scanned), the
#'   `1 - alpha_region` quantiles of each region's maxima, and the attribute `lengths`
#'   (`c(A = L_A, X = L_X)`). `print()` returns `x` invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' summary(perm, alpha = c(0.05, 0.1, 0.2))
#' print(perm, digits = 5)
#' @export
summary.pmscan_perm <- function(object, alpha = c(0.05, 0.10), ...) {
  check_alpha(alpha)
  perm_thresholds(object, alpha, "object")
}

perm_thresholds <- function(perm, alpha, arg = "perm") {
  check_alpha(alpha)
  maxima <- perm_matrix(perm, arg)
  xs <- perm_x(perm, arg)
  if (is.null(xs)) {
    th <- quantile_columns(data.frame(alpha = alpha), maxima, 1 - alpha)
    class(th) <- c("pmscan_thresholds", "data.frame")
    return(th)
  }
  share <- region_shares(xs)
  regions <- list(autosomes = list(maxima = maxima, share = share[["A"]]),
                  X = list(maxima = xs$maxima, share = share[["X"]]))
  if (xs$lengths[["A"]] == 0) regions$autosomes <- NULL  # only X was scanned
  if (share[["X"]] == 0) note_x_without_share(xs$chr, "its LODs are not judged")
  th <- do.call(rbind, lapply(names(regions), function(r) {
    level <- level_share(alpha, regions[[r]]$share)
    th <- quantile_columns(data.frame(region = r, alpha = alpha, alpha_region = level,
                                      stringsAsFactors = FALSE),
                           regions[[r]]$maxima, 1 - level)
    # a level of 0 asks for the largest of infinitely many maxima
    if (regions[[r]]$share == 0) th[colnames(regions[[r]]$maxima)] <- NA_real_
    th
  }))
  structure(th, lengths = xs$lengths, class = c("pmscan_thresholds", "data.frame"))
}

# `th` with one column per column of `maxima`: its quantiles at `probs`.
quantile_columns <- function(th, maxima, probs) {
  for (col in colnames(maxima)) {
    th[[col]] <- stats::quantile(maxima[, col], probs, na.rm = TRUE, names = FALSE)
  }
  th
}

# 1 - (1 - p)^share, without the rounding of 1 - p for a small p: the level within a
# region of share `share` of the genome for a genome-wide level p, and with the
# inverse share the genome-wide p-value of a p-value within a region.
level_share <- function(p, share) -expm1(share * log1p(-p))

#' @rdname summary.pmscan_perm
#' @export
print.pmscan_thresholds <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_lods(x, row.names = FALSE, digits = digits, ...)
  if (!is.null(x$region)) {
    len <- attr(x, "lengths")
    cat("alpha_region: the level within the region, 1 - (1 - alpha)^(L_region / L)",
        if (!is.null(len)) sprintf(", by the lengths of the autosomes (L_A = %s cM) and of X (L_X = %s cM)",
                                   format(len[["A"]]), format(len[["X"]])),
        ", L = L_A + L_X.\n", sep = "")
  }
  invisible(x)
}

# The shares L_A / L and L_X / L of the genome-wide level (see perm_x()). When only X
# was scanned it takes the whole level, whatever its length; an X of length 0 beside
# autosomes takes none.
region_shares <- function(xs) {
  total <- xs$lengths[["A"]] + xs$lengths[["X"]]
  if (xs$lengths[["A"]] == 0) return(c(A = 0, X = 1))
  c(A = xs$lengths[["A"]] / total, X = xs$lengths[["X"]] / total)
}

# The permutation maxima as a matrix, one named column per LOD column. A run made
# before there were several LOD columns is a plain vector: the column `lod`.
perm_matrix <- function(perm, arg) {
  x <- unclass(perm)
  if (is.null(dim(x))) {
    return(matrix(as.double(x), ncol = 1L, dimnames = list(NULL, "lod")))
  }
  cols <- colnames(x)
  if (length(dim(x)) != 2L || is.null(cols) || !all(cols %in% lod_names)) {
    fail_arg(arg, "`%s` must have one column per LOD column (%s), as `pmscan_perm()` makes it.",
             arg, quoted(lod_names))
  }
  matrix(as.double(x), nrow(x), ncol(x), dimnames = list(NULL, cols))
}

# The X side of a permutation run: NULL when it has none, else a list of `chr` (the X
# chromosomes), `maxima` (their maxima, a matrix with the columns of the autosome
# maxima) and `lengths` (c(A = , X = ), in cM).
perm_x <- function(perm, arg) {
  chr <- attr(perm, "x_chr")
  if (length(chr) == 0L) return(NULL)
  cols <- colnames(perm_matrix(perm, arg))
  x <- attr(perm, "x_maxima")
  len <- attr(perm, "lengths")
  ok <- is.matrix(x) && is.numeric(x) && identical(colnames(x), cols) && is.numeric(len) &&
    all(c("A", "X") %in% names(len)) && all(is.finite(len[c("A", "X")])) &&
    len[["A"]] >= 0 && len[["X"]] >= 0
  if (!ok) {
    fail_arg(arg, "`%s` has X chromosomes, so it must have `x_maxima` (with the columns of its autosome maxima) and `lengths` (c(A = , X = ) in cM, neither below 0), as `pmscan_perm()` makes them.",
             arg)
  }
  list(chr = as.character(chr),
       maxima = matrix(as.double(x), nrow(x), ncol(x), dimnames = list(NULL, cols)),
       lengths = c(A = as.double(len[["A"]]), X = as.double(len[["X"]])))
}

# The chromosomes of `scan` (among `chrs`) to be judged by X thresholds: those the scan
# says it scanned as X, or, for a scan cut with `[` (which drops that attribute), the
# permutation run's. Scanned as X, a chromosome needs X permutations: autosome
# thresholds would judge LODs against another null model.
x_chromosomes <- function(scan, perm, arg, chrs = unique(scan$chr)) {
  xs <- perm_x(perm, arg)
  chrs <- as.character(chrs)
  said <- attr(scan, "x_chr")
  if (is.null(said)) return(intersect(xs$chr, chrs))
  said <- intersect(as.character(said), chrs)
  lacking <- setdiff(said, xs$chr)
  if (length(lacking)) {
    fail_arg(arg, "`%s` has no X permutations of %s, which the scan scanned as X: run `pmscan_perm()` with the X chromosome too.",
             arg, quoted(lacking))
  }
  said
}

# Each of the chromosomes `chrs`'s threshold at the single level `alpha` of LOD column
# `col`, named by chromosome: the X one on the X chromosomes `x_chr`, elsewhere the
# autosome one (NA for a region the permutations do not cover).
chr_thresholds <- function(th, col, alpha, chrs, x_chr) {
  if (is.null(th$region)) {
    return(stats::setNames(rep(th[[col]][match(alpha, th$alpha)], length(chrs)), chrs))
  }
  region <- ifelse(chrs %in% x_chr, "X", "autosomes")
  at <- match(paste(region, alpha), paste(th$region, th$alpha))
  stats::setNames(th[[col]][at], chrs)
}

# The column of permutation maxima that matches the scan's LOD column `col`.
pick_perm_column <- function(perm, col, arg) {
  have <- colnames(perm_matrix(perm, arg))
  if (!col %in% have) {
    fail_arg(arg, "`%s` has no permutation maxima of '%s', only of %s: run `pmscan_perm()` as the scan was run.",
             arg, col, quoted(have))
  }
  col
}

# Genome-wide p-values of LODs against permutation maxima: (k + 1) / (n + 1) for k of
# the n maxima that are not NA at or above the LOD, so that none is 0; NA for a LOD
# that is NA or when no maximum is known.
perm_p_value <- function(lod, maxima) {
  ok <- maxima[!is.na(maxima)]
  n <- length(ok)
  vapply(lod, function(l) {
    if (is.na(l) || n == 0L) NA_real_ else (sum(ok >= l) + 1) / (n + 1)
  }, 1)
}

# Genome-wide p-values of the LODs `lod` of column `col` on the chromosomes `chr`, and
# the counts of maxima they rest on (`n`). Without X, perm_p_value() of all maxima.
# With X, a LOD's p-value p within its region (from that region's maxima) is made
# genome-wide as 1 - (1 - p)^(L / L_region), the inverse of the regions' levels: a LOD
# at its region's threshold for level alpha gets p-value alpha.
region_p_values <- function(lod, chr, perm, col, x_chr, arg) {
  maxima <- perm_matrix(perm, arg)[, col]
  xs <- perm_x(perm, arg)
  if (is.null(xs)) return(list(p = perm_p_value(lod, maxima), n = sum(!is.na(maxima))))
  total <- xs$lengths[["A"]] + xs$lengths[["X"]]
  on_x <- chr %in% x_chr
  p <- rep(NA_real_, length(lod))
  p[!on_x] <- level_share(perm_p_value(lod[!on_x], maxima), total / xs$lengths[["A"]])
  # an X without a share of the level has no p-value; X scanned alone has the whole
  if (region_shares(xs)[["X"]] > 0) {
    scale <- if (xs$lengths[["A"]] == 0) 1 else total / xs$lengths[["X"]]
    p[on_x] <- level_share(perm_p_value(lod[on_x], xs$maxima[, col]), scale)
  }
  list(p = p, n = c(autosomes = sum(!is.na(maxima)), X = sum(!is.na(xs$maxima[, col]))))
}
