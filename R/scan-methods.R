# print and summary methods for scans ("pmscan") and the print method of their peaks.

#' Print a point-mass genome scan
#'
#' The call that made the scan comes first, as [print.lm()] shows it. The header line
#' gives the individuals and positions and, when there are any, how many positions were
#' refit and how many are still `NA`, per LOD column when the scan has several.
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
  print_call(attr(x, "call"))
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

strip_scan <- function(x) {
  attributes(x)[c("null_loglik", "n_mass", "n_cont", "n_failed", "n_refit", "centre",
                  "start", "control", "call", "x_chr")] <- NULL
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
#' @param ... None for `summary()`, where any is an error; passed on to
#'   [print.data.frame()] by `print()`.
#' @return An object of class `summary.pmscan`: a list with `peaks` (a data frame:
#'   one row per chromosome with `chr`, `pos`, `marker`, every LOD column, every refit
#'   mark and, with `perm`, `p_value` of the `lodcolumn` LOD), `thresholds` (as from
#'   [summary.pmscan_perm()], or `NULL`), `lodcolumn`, `n_perm` (the permutation maxima
#'   the p-values count, or `NULL`; with X, named `autosomes` and `X`), the scan's
#'   header line, which names the chromosomes scanned as X, and `call`, the scan's call
#'   (`NULL` for a scan cut to some columns), which `print()` shows first.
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
  check_dots_empty(...)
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
                 header = scan_header(object), call = attr(object, "call")),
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
  print_call(x$call)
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
