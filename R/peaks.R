# Peaks above a threshold and LOD-support intervals around them, in any LOD column.

#' Find LOD peaks
#'
#' The peaks of each chromosome whose LOD in the column `lodcolumn` reaches
#' `threshold`. Two peaks on one chromosome are both kept only when the LOD between
#' them falls by at least `drop` below the lower of the two; otherwise only the higher
#' one is kept. Each peak comes with its LOD-support interval (see [lod_interval()]).
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param ... Arguments of the method, as above; any other is an error.
#' @param threshold LOD threshold: a number, or a `pmscan_perm` object whose
#'   threshold at `alpha` for the same LOD column is used.
#' @param drop LOD drop that separates two peaks and defines the support intervals.
#' @param alpha Significance level when `threshold` is a `pmscan_perm` object.
#' @param lodcolumn The LOD column searched: a kind (`"joint"`, `"bin"`, `"cont"`) or a
#'   column name (`"lod"`, `"lod_bin"`, `"lod_cont"`).
#' @return A data frame of class `pmscan_peaks` (printed with LODs to 3 decimals), one
#'   row per peak, ordered by chromosome and position: `chr`, `pos`, `marker`, every
#'   LOD column of the scan and every refit mark at the peak, and the ends `ci_lo`,
#'   `ci_hi` (positions) of the interval in `lodcolumn`.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' find_peaks(scan, threshold = 3.5)
#' @export
find_peaks <- function(scan, ...) UseMethod("find_peaks")

#' @rdname find_peaks
#' @export
find_peaks.pmscan <- function(scan, threshold, drop = 1.5, alpha = 0.05, lodcolumn = "lod",
                              ...) {
  check_dots_empty(...)
  col <- check_scan(scan, lodcolumn)
  if (inherits(threshold, "pmscan_perm")) {
    # one threshold: several levels would each give another set of peaks
    if (length(alpha) != 1L) {
      fail_arg("alpha", "`alpha` must be a single level when `threshold` is a `pmscan_perm` object, not %s.",
               describe(alpha))
    }
    th <- perm_thresholds(threshold, alpha, "threshold")
    threshold <- th[[pick_perm_column(threshold, col, "threshold")]][th$alpha == alpha]
  }
  check_number(threshold)
  check_positive(drop)
  rows <- integer(0)
  ends <- matrix(numeric(0), 0L, 2L)
  for (c in unique(scan$chr)) {
    at <- which(scan$chr == c)
    lod <- scan[[col]][at]
    for (i in chr_peaks(lod, threshold, drop)) {
      rows <- c(rows, at[i])
      ends <- rbind(ends, scan$pos[at[support_interval(lod, i, drop)]])
    }
  }
  res <- as.data.frame(strip_scan(scan))[rows, peak_columns(scan), drop = FALSE]
  res$ci_lo <- ends[, 1L]
  res$ci_hi <- ends[, 2L]
  rownames(res) <- NULL
  class(res) <- c("pmscan_peaks", "data.frame")
  res
}

#' LOD-support interval
#'
#' The positions around the highest LOD of a chromosome (or a given peak) in the column
#' `lodcolumn` whose LOD is within `drop` of it, contiguous with it: the interval runs
#' out from the peak to the last position on each side before the LOD falls more than
#' `drop` below the peak. Positions with LOD `NA` are passed over.
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param ... Arguments of the method, as above; any other is an error.
#' @param chr The chromosome.
#' @param drop The LOD drop.
#' @param peak Position (in the units of `scan$pos`) of the peak to use; `NULL` for the
#'   chromosome's highest LOD.
#' @param lodcolumn The LOD column used: a kind (`"joint"`, `"bin"`, `"cont"`) or a
#'   column name (`"lod"`, `"lod_bin"`, `"lod_cont"`).
#' @return A data frame of class `pmscan_peaks` of three rows, `ci_lo`, `peak` and
#'   `ci_hi`, with the columns `chr`, `pos`, `marker`, every LOD column and every refit
#'   mark of the scan.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' lod_interval(scan, chr = 2)
#' lod_interval(scan, chr = 2, drop = 1)
#' @export
lod_interval <- function(scan, ...) UseMethod("lod_interval")

#' @rdname lod_interval
#' @export
lod_interval.pmscan <- function(scan, chr, drop = 1.5, peak = NULL, lodcolumn = "lod", ...) {
  check_dots_empty(...)
  col <- check_scan(scan, lodcolumn)
  # a function or a list cannot be turned into a chromosome name
  if (missing(chr) || !is.atomic(chr) || length(chr) != 1L ||
      !(as.character(chr) %in% scan$chr)) {
    fail_arg("chr", "`chr` must name one chromosome of the scan (%s), not %s.",
             name_list(unique(scan$chr)), if (missing(chr)) "missing" else describe(chr))
  }
  check_positive(drop)
  d <- as.data.frame(strip_scan(scan))[scan$chr == as.character(chr), , drop = FALSE]
  lod <- d[[col]]
  if (all(is.na(lod))) {
    fail_data("`scan` has no %s on chromosome '%s': every one is NA.",
              if (col == "lod") "LOD" else sprintf("LOD in '%s'", col), chr, arg = "scan")
  }
  if (is.null(peak)) {
    i <- which.max(lod)
  } else {
    check_number(peak)
    i <- which(d$pos == peak & !is.na(lod))
    if (length(i) == 0L) {
      fail_arg("peak", "`peak` (%s) is not a position with a LOD on chromosome '%s'.",
               format(peak), chr)
    }
    i <- i[1L]
  }
  iv <- support_interval(lod, i, drop)
  res <- d[c(iv[1L], i, iv[2L]), peak_columns(scan), drop = FALSE]
  rownames(res) <- c("ci_lo", "peak", "ci_hi")
  class(res) <- c("pmscan_peaks", "data.frame")
  res
}

#' @export
find_peaks.default <- function(scan, ...) check_scan(scan)

#' @export
lod_interval.default <- function(scan, ...) check_scan(scan)

# Checks that `scan` is a scan that peaks and intervals can read, and returns the name
# of the LOD column that `lodcolumn` picks.
check_scan <- function(scan, lodcolumn = "lod") {
  if (!inherits(scan, "pmscan") || !is.data.frame(scan)) {
    fail_arg("scan", "`scan` must be a `pmscan` object from `pmscan()`, not %s.", describe(scan))
  }
  # an edited scan must still have what peaks and intervals read
  ok <- all(c("chr", "pos", "marker", "lod") %in% names(scan)) && is.numeric(scan$pos) &&
    is.numeric(scan$lod)
  if (!ok) {
    fail_arg("scan", "`scan` must have the columns `chr`, `pos` and `marker` and a numeric `lod`, as `pmscan()` returns them.")
  }
  if (nrow(scan) == 0L) fail_arg("scan", "`scan` has no positions.")
  col <- pick_lodcolumns(lodcolumn, names(scan))
  for (k in unique(c("lod", col))) {
    lod <- scan[[k]]
    if (!is.numeric(lod)) fail_arg("scan", "`scan` column `%s` must be numeric, as `pmscan()` makes it.", k)
    if (any(is.nan(lod) | is.infinite(lod))) {
      fail_arg("scan", "`scan` LODs must be finite or NA, as `pmscan()` makes them.")
    }
  }
  col
}

# Indices of the peaks of one chromosome: local maxima at or above the threshold, taken
# highest first, each kept when the LOD dips at least `drop` below it on the way to
# every higher peak already kept.
chr_peaks <- function(lod, threshold, drop) {
  ok <- which(!is.na(lod))
  if (length(ok) == 0L) return(integer(0))
  v <- lod[ok]
  n <- length(v)
  left <- c(-Inf, v[-n])
  right <- c(v[-1L], -Inf)
  cand <- which(v >= threshold & v > left & v >= right)
  cand <- cand[order(-v[cand], cand)]
  kept <- integer(0)
  for (k in cand) {
    separated <- vapply(kept, function(j) {
      between <- v[min(j, k):max(j, k)]
      min(between) <= v[k] - drop
    }, TRUE)
    if (all(separated)) kept <- c(kept, k)
  }
  sort(ok[kept])
}

# First and last index of the run around `i` whose LOD stays within `drop` of lod[i].
support_interval <- function(lod, i, drop) {
  limit <- lod[i] - drop
  inside <- is.na(lod) | lod >= limit
  lo <- i
  while (lo > 1L && inside[lo - 1L]) lo <- lo - 1L
  hi <- i
  while (hi < length(lod) && inside[hi + 1L]) hi <- hi + 1L
  # an interval does not end on a position without a LOD
  while (is.na(lod[lo])) lo <- lo + 1L
  while (is.na(lod[hi])) hi <- hi - 1L
  c(lo, hi)
}
