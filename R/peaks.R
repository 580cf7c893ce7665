# Peaks above a threshold and LOD-support intervals around them, in any LOD column.

#' Find LOD peaks
#'
#' The peaks of each chromosome whose LOD in the column `lodcolumn` reaches
#' `threshold`. Two peaks on one chromosome are both kept only when the LOD between
#' them falls by at least `drop` below the lower of the two; otherwise only the higher
#' one is kept. Each peak comes with an interval for the locus position, computed in
#' `lodcolumn` as [lod_interval()] computes it: the LOD-support interval of `drop`
#' (`method = "lod"`) or the Bayes credible interval of probability `prob`
#' (`method = "bayes"`). A chromosome with several peaks is cut at the lowest LOD
#' between each two neighbouring peaks, and each peak's credible interval comes from
#' the posterior over its own stretch only (the cut positions belong to both).
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param ... Arguments of the method, as above; any other is an error.
#' @param threshold LOD threshold: a number, or a `pmscan_perm` object whose
#'   threshold at `alpha` for the same LOD column is used (with X chromosomes, the X
#'   threshold on X and the autosome threshold elsewhere; see [summary.pmscan_perm()]).
#'   It has no default, since a fixed LOD is no genome-wide threshold: leaving it out
#'   is an error that says what to give.
#' @param drop LOD drop that separates two peaks and defines the support intervals.
#' @param alpha Significance level when `threshold` is a `pmscan_perm` object.
#' @param lodcolumn The LOD column searched: a kind (`"joint"`, `"bin"`, `"cont"`, and
#'   `"int"`, `"int_bin"`, `"int_cont"` where the scan has interaction LODs) or a
#'   column name (`"lod"`, `"lod_bin"`, `"lod_cont"`, `"lod_int"`, ...).
#' @param method The interval of each peak: `"lod"` (LOD support) or `"bayes"`
#'   (credible interval); see [lod_interval()].
#' @param prob Probability of the credible interval, strictly between 0 and 1.
#' @return A data frame of class `pmscan_peaks` (printed with LODs rounded), one
#'   row per peak, ordered by chromosome and position: `chr`, `pos`, `marker`, every
#'   LOD column of the scan and every refit mark at the peak, and the ends `ci_lo`,
#'   `ci_hi` (positions, interpolated between grid positions) of the interval in
#'   `lodcolumn`. Its attribute `method` is `"lod"` or `"bayes"`, and `drop` or `prob`
#'   the interval's level; `threshold` holds the threshold used (one per region, named
#'   `autosomes` and `X`, when X had its own), which a table without peaks prints.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' find_peaks(scan, threshold = 3.5)
#' find_peaks(scan, threshold = 3.5, method = "bayes")
#' @export
find_peaks <- function(scan, ...) UseMethod("find_peaks")

#' @rdname find_peaks
#' @export
find_peaks.pmscan <- function(scan, threshold, drop = 1.5, alpha = 0.05, lodcolumn = "lod",
                              method = c("lod", "bayes"), prob = 0.95, ...) {
  check_dots_empty(...)
  col <- check_scan(scan, lodcolumn)
  if (missing(threshold)) missing_threshold("pmscan_perm")
  x_chr <- character(0)
  if (inherits(threshold, "pmscan_perm")) {
    # one threshold: several levels would each give another set of peaks
    if (length(alpha) != 1L) {
      fail_arg("alpha", "`alpha` must be a single level when `threshold` is a `pmscan_perm` object, not %s.",
               describe(alpha))
    }
    th <- perm_thresholds(threshold, alpha, "threshold")
    x_chr <- x_chromosomes(scan, threshold, "threshold")
    chr_th <- chr_thresholds(th, pick_perm_column(threshold, col, "threshold"), alpha,
                             unique(scan$chr), x_chr)
    # an X without a share of the level (noted by perm_thresholds()) has no peaks
    xs <- perm_x(threshold, "threshold")
    if (!is.null(xs) && region_shares(xs)[["X"]] == 0) chr_th[x_chr] <- Inf
  } else {
    check_number(threshold)
    chr_th <- stats::setNames(rep(threshold, length(unique(scan$chr))), unique(scan$chr))
  }
  # a region whose maxima are all NA has no threshold
  for (value in chr_th[is.na(chr_th) | chr_th != Inf]) check_number(value, "threshold")
  check_positive(drop)
  method <- match_choice(method, c("lod", "bayes"), "method")
  check_prob(prob)
  d <- as.data.frame(strip_scan(scan))[, peak_columns(scan), drop = FALSE]
  rows <- integer(0)
  ends <- matrix(numeric(0), 0L, 2L)
  for (c in unique(scan$chr)) {
    at <- which(scan$chr == c)
    peaks <- chr_peaks(d[[col]][at], chr_th[[c]], drop)
    stretches <- peak_stretches(d[[col]][at], peaks, method)
    for (q in seq_along(peaks)) {
      iv <- interval_ends(d[at, , drop = FALSE], col, peaks[q], method, drop, prob,
                          stretches[[q]])
      rows <- c(rows, at[peaks[q]])
      ends <- rbind(ends, iv$pos)
    }
  }
  res <- d[rows, , drop = FALSE]
  res$ci_lo <- ends[, 1L]
  res$ci_hi <- ends[, 2L]
  rownames(res) <- NULL
  res <- attach_interval(res, method, drop, prob)
  attr(res, "threshold") <- threshold_used(chr_th, x_chr)
  res
}

# No default threshold: a fixed LOD would pass for a genome-wide one, which only
# permutations (of class `perm_class`) give.
missing_threshold <- function(perm_class) {
  fail_arg("threshold", "`threshold` is missing: give a LOD, such as `threshold = 3`, or a `%s` object from `pmscan_perm()` on the same data, whose genome-wide threshold at `alpha` is then used.",
           perm_class)
}

# The thresholds that the peaks were found with, by chromosome in `chr_th`: one LOD,
# or one per region, named "autosomes" and "X", when the X chromosomes `x_chr` had
# their own.
threshold_used <- function(chr_th, x_chr) {
  on_x <- names(chr_th) %in% x_chr
  if (!any(on_x)) return(unname(chr_th[1L]))
  c(autosomes = if (!all(on_x)) unname(chr_th[!on_x][1L]), X = unname(chr_th[on_x][1L]))
}

#' Interval for a locus position: LOD support or Bayes credible interval
#'
#' An interval for the position of the locus of a chromosome's highest LOD (or of a
#' given peak), computed from the LOD curve in the column `lodcolumn`. Positions with
#' LOD `NA` in that column are left out: the curve runs straight from one position with
#' a LOD to the next.
#'
#' @section LOD support (`method = "lod"`):
#' From the peak, the interval runs out on each side over the positions whose LOD is
#' at least the peak's LOD less `drop`. Between the last such position and the first
#' below, the end is where the LOD, interpolated linearly between the two, equals the
#' peak's LOD less `drop`; when the LOD never falls that far before the chromosome
#' ends, the end is the chromosome's last (or first) position.
#'
#' @section Bayes credible interval (`method = "bayes"`):
#' With a flat prior on the position, the posterior density of the locus position is
#' proportional to `10^(LOD - max LOD)` (never `10^LOD`, which overflows above a LOD of
#' 308), taken at the chromosome's positions and linear between them, so that its total
#' mass is the trapezoid rule's sum. The interval is the highest-density region of
#' probability `prob`: the level `c` is found at which the positions of density at
#' least `c` hold the mass `prob`; between two positions the density is linear, so the
#' mass above `c` is a sum of trapezoids, a quadratic in `c` between two neighbouring
#' density values, and `c` and the ends are solved exactly. When that region is not one
#' interval (a chromosome with several peaks), the interval reported runs from its
#' lowest to its highest point, and then holds more than `prob`. Where the density
#' equals `c` over whole stretches between positions (a flat LOD), only part of those
#' stretches is needed: they are taken nearest the peak first, stretch by stretch
#' (the left one first when two are as near): a flat LOD, whose peak is its first
#' position, gives the interval from that position of length `prob` times the
#' chromosome's length. With `peak` given, the posterior is still the whole
#' chromosome's; only the peak row and that tie rule follow `peak`.
#'
#' @section Interpolated ends:
#' At an end between two grid positions, `pos` is the interpolated position, each LOD
#' column is interpolated linearly between the two neighbouring positions with a LOD in
#' `lodcolumn` (`NA` when either of them has none in that column), and `marker` and the
#' refit marks are those of the nearer of the two (when they are as near, the inner one
#' for a LOD-support end, the left one for a credible-interval end).
#'
#' @section Coverage:
#' Neither interval is guaranteed to hold the locus with the share its level
#' suggests. On simulated crosses (one 100 cM chromosome, markers every 10 cM, a
#' locus at a random position, about 40% at the point mass; 2000 crosses a setting,
#' Monte Carlo SE 0.002 to 0.009; `bench/bench-intervals.R`), on the joint LOD:
#' * loci of mean peak LOD 5.5 to 7: the 1.5-LOD interval held the locus in 0.92 to
#'   0.95 of F2 crosses (0.920 where the locus acts on the binary part only, n = 150;
#'   0.947 for an F2 of 200 with a locus acting on both parts) and 0.97 to 0.98 of
#'   backcrosses; the 1.8-LOD interval in 0.95 to 0.97 and 0.98 to 0.99, 4 to 5 cM
#'   wider; the 95% Bayes interval in 0.93 to 0.95 (0.937 for that F2 of 200) and 0.95
#'   to 0.96;
#' * weak loci (mean peak LOD 3.2 to 3.5) in F2 crosses of 150 to 400: 1.5-LOD 0.82 to
#'   0.84, 1.8-LOD 0.88 to 0.91, 95% Bayes 0.92 to 0.93, and less among the crosses
#'   whose peak reaches LOD 3 (0.79 to 0.83, 0.84 to 0.88, 0.88 to 0.89); in
#'   backcrosses (peak LOD 3) 0.95, 0.97 and 0.96.
#'
#' So in an intercross the 1.5-LOD interval is too narrow, most of all for a weak
#' locus; the 95% Bayes interval comes nearest its level across these designs (for
#' weak loci too, where nothing here reaches 0.95), and `drop = 1.8` suits an
#' intercross's strong loci but is wider than needed in a backcross. On the LOD column
#' of the part a one-part locus acts on the intervals cover more (1.5-LOD 0.96 to 0.98
#' for strong loci).
#'
#' @param scan A `pmscan` object from [pmscan()].
#' @param ... Arguments of the method, as above; any other is an error.
#' @param chr The chromosome.
#' @param drop The LOD drop, for `method = "lod"`.
#' @param peak Position (in the units of `scan$pos`) of the peak to use; `NULL` for the
#'   chromosome's highest LOD (its first position with the highest LOD, when tied).
#' @param lodcolumn The LOD column used: a kind (`"joint"`, `"bin"`, `"cont"`, and
#'   `"int"`, `"int_bin"`, `"int_cont"` where the scan has interaction LODs) or a
#'   column name (`"lod"`, `"lod_bin"`, `"lod_cont"`, `"lod_int"`, ...).
#' @param method `"lod"` (LOD support) or `"bayes"` (credible interval).
#' @param prob Probability of the credible interval, strictly between 0 and 1, for
#'   `method = "bayes"`.
#' @return A data frame of class `pmscan_peaks` of three rows, `ci_lo`, `peak` and
#'   `ci_hi`, with the columns `chr`, `pos`, `marker`, every LOD column and every refit
#'   mark of the scan (at the ends, as said under Interpolated ends). Its attribute
#'   `method` is `"lod"` or `"bayes"`, and `drop` or `prob` the interval's level.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' lod_interval(scan, chr = 2)
#' lod_interval(scan, chr = 2, drop = 1)
#' lod_interval(scan, chr = 2, method = "bayes")
#' @export
lod_interval <- function(scan, ...) UseMethod("lod_interval")

#' @rdname lod_interval
#' @export
lod_interval.pmscan <- function(scan, chr, drop = 1.5, peak = NULL, lodcolumn = "lod",
                                method = c("lod", "bayes"), prob = 0.95, ...) {
  check_dots_empty(...)
  col <- check_scan(scan, lodcolumn)
  # a function or a list cannot be turned into a chromosome name
  if (missing(chr) || !is.atomic(chr) || length(chr) != 1L ||
      !(as.character(chr) %in% scan$chr)) {
    fail_arg("chr", "`chr` must name one chromosome of the scan (%s), not %s.",
             name_list(unique(scan$chr)), if (missing(chr)) "missing" else describe(chr))
  }
  check_positive(drop)
  method <- match_choice(method, c("lod", "bayes"), "method")
  check_prob(prob)
  d <- as.data.frame(strip_scan(scan))[scan$chr == as.character(chr), peak_columns(scan),
                                       drop = FALSE]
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
  iv <- interval_ends(d, col, i, method, drop, prob)
  res <- rbind(iv$rows[[1L]], d[i, , drop = FALSE], iv$rows[[2L]])
  rownames(res) <- c("ci_lo", "peak", "ci_hi")
  attach_interval(res, method, drop, prob)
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
  # interval ends are interpolated along the positions of each chromosome
  sorted <- vapply(split(scan$pos, factor(scan$chr, unique(scan$chr))), function(p) {
    all(is.finite(p)) && !is.unsorted(p)
  }, TRUE)
  if (!all(sorted)) {
    fail_arg("scan", "`scan` positions must be finite and ascending within each chromosome, as `pmscan()` makes them.")
  }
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

check_prob <- function(x, arg = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0 && x < 1
  if (!ok) fail_arg(arg, "`%s` must be a single number strictly between 0 and 1, not %s.", arg, describe(x))
  invisible(x)
}

# For each peak (indices into `lod`), the indices whose posterior its credible interval
# uses: the chromosome cut at the lowest LOD between neighbouring peaks. A LOD-support
# interval stops at a fall of `drop` by itself, so it keeps the whole chromosome.
peak_stretches <- function(lod, peaks, method) {
  n <- length(lod)
  if (method == "lod" || length(peaks) < 2L) return(rep(list(seq_len(n)), length(peaks)))
  cuts <- vapply(seq_len(length(peaks) - 1L), function(q) {
    between <- peaks[q]:peaks[q + 1L]
    between[which.min(lod[between])]
  }, 1L)
  lo <- c(1L, cuts)
  hi <- c(cuts, n)
  lapply(seq_along(peaks), function(q) lo[q]:hi[q])
}

# The two ends of the interval around row `i` of one chromosome's rows `d` in LOD
# column `col`, using the rows `within` only: `rows`, a list of two one-row data frames,
# and `pos`, their positions.
interval_ends <- function(d, col, i, method, drop, prob, within = seq_len(nrow(d))) {
  ok <- within[!is.na(d[[col]][within])]
  k <- match(i, ok)
  lod <- d[[col]][ok]
  cuts <- if (method == "lod") drop_ends(lod, k, drop) else hdi_ends(d$pos[ok], lod, k, prob)
  rows <- lapply(cuts, function(cut) row_at(d, ok[cut[1L]], ok[cut[2L]], cut[3L]))
  list(rows = rows, pos = vapply(rows, function(r) r$pos, 1))
}

# The row a fraction `t` of the way from row `a` of `d` to row `b`: position and LOD
# columns interpolated, marker and refit marks of the nearer row (`a` when as near).
row_at <- function(d, a, b, t) {
  if (t == 1) a <- b
  if (t == 0 || t == 1) return(d[a, , drop = FALSE])
  row <- d[if (t <= 0.5) a else b, , drop = FALSE]
  for (k in c("pos", unname(lod_columns(names(d))))) {
    row[[k]] <- (1 - t) * d[[k]][a] + t * d[[k]][b]
  }
  row
}

# LOD-support ends around index k of `lod` (no NA): each as (inside, outside, t), the
# end a fraction t of the way from the last index inside to the first outside.
drop_ends <- function(lod, k, drop) {
  limit <- lod[k] - drop
  n <- length(lod)
  lo <- k
  while (lo > 1L && lod[lo - 1L] >= limit) lo <- lo - 1L
  hi <- k
  while (hi < n && lod[hi + 1L] >= limit) hi <- hi + 1L
  cut <- function(a, b) {
    if (a == b) return(c(a, a, 0))  # the LOD stays up to the chromosome's end
    c(a, b, (lod[a] - limit) / (lod[a] - lod[b]))
  }
  list(cut(lo, max(lo - 1L, 1L)), cut(hi, min(hi + 1L, n)))
}

attach_interval <- function(res, method, drop, prob) {
  class(res) <- c("pmscan_peaks", "data.frame")
  attr(res, "method") <- method
  if (method == "lod") attr(res, "drop") <- drop else attr(res, "prob") <- prob
  res
}

# Ends of the highest-density interval of probability `prob` of the posterior of the
# position, proportional to 10^(lod - max) at the positions `x` (ascending, lod without
# NA) and linear between them; k is the peak's index. Each end is (j, j + 1, t): a
# fraction t of the way along segment j.
hdi_ends <- function(x, lod, k, prob) {
  m <- length(x)
  if (m == 1L || x[1L] == x[m]) return(list(c(k, k, 0), c(k, k, 0)))
  f <- 10^(lod - max(lod))
  seg <- list(w = diff(x), left = f[-m], right = f[-1L])
  seg$hi <- pmax(seg$left, seg$right)
  seg$lo <- pmin(seg$left, seg$right)
  seg$full <- seg$w * (seg$left + seg$right) / 2
  target <- prob * sum(seg$full)
  levels <- sort(unique(f), decreasing = TRUE)
  # the first (highest) density value whose region holds the target: mass_above()
  # grows as the level falls
  lo <- 1L
  hi <- length(levels)
  while (lo < hi) {
    mid <- (lo + hi) %/% 2L
    if (mass_above(seg, levels[mid]) >= target) hi <- mid else lo <- mid + 1L
  }
  v <- levels[lo]
  above <- mass_above(seg, v, strict = TRUE)
  if (target <= above) {
    # no density value lies between v and the next one up, u, so there the mass above
    # c is mass_above(u) + b (u^2 - c^2): a cut segment holds w (hi^2 - c^2) / (2 (hi - lo))
    u <- levels[lo - 1L]
    cut <- seg$hi >= u & seg$lo <= v & seg$hi > seg$lo
    b <- sum(seg$w[cut] / (2 * (seg$hi[cut] - seg$lo[cut])))
    level <- sqrt(max(u^2 - (target - mass_above(seg, u)) / b, 0))
    inside <- level_pieces(seg, min(max(level, v), u))
  } else {
    # the region above v holds too little and the one at v too much: only part of the
    # stretches where the density is v all along is needed
    inside <- level_pieces(seg, v, strict = TRUE)
    flat <- plateau_pieces(seg, v, x, x[k], (target - above) / v)
    inside[flat$inside, ] <- flat[flat$inside, ]
  }
  j <- which(inside$inside)
  if (length(j) == 0L) return(list(c(k, k, 0), c(k, k, 0)))  # all of it at the peak
  first <- j[1L]
  last <- j[length(j)]
  list(c(first, first + 1L, inside$t0[first]), c(last, last + 1L, inside$t1[last]))
}

# Mass of the piecewise-linear density where it is at least `level` (above it, when
# `strict`): whole trapezoids, and the trapezoid cut off each segment that crosses it.
mass_above <- function(seg, level, strict = FALSE) {
  full <- seg$lo > level | (seg$lo == level & (seg$hi > level | !strict))
  cut <- seg$hi > level & seg$lo < level
  len <- seg$w[cut] * (seg$hi[cut] - level) / (seg$hi[cut] - seg$lo[cut])
  sum(seg$full[full]) + sum(len * (seg$hi[cut] + level) / 2)
}

# Per segment, whether part of it is in the region of density at least `level` (above
# it, when `strict`), and that part as fractions t0 .. t1 of the segment.
level_pieces <- function(seg, level, strict = FALSE) {
  full <- seg$lo > level | (seg$lo == level & (seg$hi > level | !strict))
  cut <- seg$hi > level & seg$lo < level
  share <- ifelse(cut, (seg$hi - level) / (seg$hi - seg$lo), 1)
  falling <- seg$left > seg$right
  data.frame(inside = full | cut, t0 = ifelse(cut & !falling, 1 - share, 0),
             t1 = ifelse(cut & falling, share, 1))
}

# Length `len` taken from the segments where the density is `level` all along, nearest
# the peak position `p` first (the left one first when as near), as level_pieces().
plateau_pieces <- function(seg, level, x, p, len) {
  n <- length(seg$w)
  res <- data.frame(inside = logical(n), t0 = numeric(n), t1 = numeric(n))
  left_x <- x[-length(x)]
  right_x <- x[-1L]
  flat <- which(seg$lo == level & seg$hi == level)
  dist <- pmax(left_x[flat] - p, p - right_x[flat], 0)
  for (j in flat[order(dist, flat)]) {
    if (len <= 0) break
    take <- min(seg$w[j], len)
    len <- len - take
    share <- if (take == seg$w[j]) 1 else take / seg$w[j]
    right_of_peak <- left_x[j] >= p
    res[j, ] <- list(TRUE, if (right_of_peak) 0 else 1 - share, if (right_of_peak) share else 1)
  }
  res
}
