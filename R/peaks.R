# Peaks above a threshold and LOD-support intervals around them.

#' Find LOD peaks
#'
#' The peaks of each chromosome whose LOD reaches `threshold`. Two peaks on one
#' chromosome are both kept only when the LOD between them falls by at least `drop`
#' below the lower of the two; otherwise only the higher one is kept. Each peak comes
#' with its LOD-support interval (see [lod_interval()]).
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param threshold LOD threshold: a number, or a `pmscan_perm` object whose
#'   threshold at `alpha` is used.
#' @param drop LOD drop that separates two peaks and defines the support intervals.
#' @param alpha Significance level when `threshold` is a `pmscan_perm` object.
#' @return A data frame with one row per peak, ordered by chromosome and position:
#'   `chr`, `pos`, `marker`, `lod`, and the interval ends `ci_lo`, `ci_hi` (positions).
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' find_peaks(scan, threshold = 3.5)
#' @export
find_peaks <- function(scan, threshold, drop = 1.5, alpha = 0.05) {
  check_scan(scan)
  if (inherits(threshold, "pmscan_perm")) {
    # one threshold: several levels would each give another set of peaks
    if (length(alpha) != 1L) {
      fail_arg("alpha", "`alpha` must be a single level when `threshold` is a `pmscan_perm` object, not %s.",
               describe(alpha))
    }
    threshold <- perm_thresholds(threshold, alpha)$lod
  }
  check_number(threshold)
  check_positive(drop)
  out <- list()
  for (c in unique(scan$chr)) {
    d <- scan[scan$chr == c, , drop = FALSE]
    for (i in chr_peaks(d$lod, threshold, drop)) {
      iv <- support_interval(d$lod, i, drop)
      out[[length(out) + 1L]] <- data.frame(chr = c, pos = d$pos[i], marker = d$marker[i],
                                            lod = d$lod[i], ci_lo = d$pos[iv[1L]],
                                            ci_hi = d$pos[iv[2L]], stringsAsFactors = FALSE)
    }
  }
  if (length(out) == 0L) {
    return(data.frame(chr = character(0), pos = numeric(0), marker = character(0),
                      lod = numeric(0), ci_lo = numeric(0), ci_hi = numeric(0)))
  }
  res <- do.call(rbind, out)
  rownames(res) <- NULL
  res
}

#' LOD-support interval
#'
#' The positions around the highest LOD of a chromosome (or a given peak) whose LOD is
#' within `drop` of it, contiguous with it: the interval runs out from the peak to the
#' last position on each side before the LOD falls more than `drop` below the peak.
#' Positions with LOD `NA` are passed over.
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param chr The chromosome.
#' @param drop The LOD drop.
#' @param peak Position (in the units of `scan$pos`) of the peak to use; `NULL` for the
#'   chromosome's highest LOD.
#' @return A data frame of three rows, `ci_lo`, `peak` and `ci_hi`, with the columns
#'   `chr`, `pos`, `marker` and `lod` of the scan.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' lod_interval(scan, chr = 2)
#' lod_interval(scan, chr = 2, drop = 1)
#' @export
lod_interval <- function(scan, chr, drop = 1.5, peak = NULL) {
  check_scan(scan)
  # a function or a list cannot be turned into a chromosome name
  if (missing(chr) || !is.atomic(chr) || length(chr) != 1L ||
      !(as.character(chr) %in% scan$chr)) {
    fail_arg("chr", "`chr` must name one chromosome of the scan (%s), not %s.",
             name_list(unique(scan$chr)), if (missing(chr)) "missing" else describe(chr))
  }
  check_positive(drop)
  d <- scan[scan$chr == as.character(chr), , drop = FALSE]
  if (all(is.na(d$lod))) {
    fail_data("`scan` has no LOD on chromosome '%s': every one is NA.", chr, arg = "scan")
  }
  if (is.null(peak)) {
    i <- which.max(d$lod)
  } else {
    check_number(peak)
    i <- which(d$pos == peak & !is.na(d$lod))
    if (length(i) == 0L) {
      fail_arg("peak", "`peak` (%s) is not a position with a LOD on chromosome '%s'.",
               format(peak), chr)
    }
    i <- i[1L]
  }
  iv <- support_interval(d$lod, i, drop)
  res <- as.data.frame(strip_scan(d))[c(iv[1L], i, iv[2L]), c("chr", "pos", "marker", "lod")]
  rownames(res) <- c("ci_lo", "peak", "ci_hi")
  res
}

check_scan <- function(scan) {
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
  if (any(is.nan(scan$lod) | is.infinite(scan$lod))) {
    fail_arg("scan", "`scan` LODs must be finite or NA, as `pmscan()` makes them.")
  }
  invisible(scan)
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
