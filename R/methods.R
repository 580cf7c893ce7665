# print, summary and plot methods for scans ("pmscan") and permutation runs
# ("pmscan_perm").

#' Print a point-mass genome scan
#'
#' @param x A `pmscan` object from [pmscan()].
#' @param n Number of rows shown.
#' @param ... Passed on to [print.data.frame()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' print(scan, n = 3)
#' @export
print.pmscan <- function(x, n = 6L, ...) {
  cat(scan_header(x), "\n", sep = "")
  df <- as.data.frame(strip_scan(x))
  print(utils::head(df, n), ...)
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
  n_failed <- attr(x, "n_failed")
  if (isTRUE(n_failed > 0)) txt <- sprintf("%s; %d failed (LOD NA)", txt, n_failed)
  paste0(txt, ".")
}

strip_scan <- function(x) {
  attributes(x)[c("null_loglik", "n_mass", "n_cont", "n_failed", "centre", "start", "maxit",
                  "tol", "control", "call")] <- NULL
  class(x) <- "data.frame"
  x
}

#' Summarise a point-mass genome scan
#'
#' The highest LOD of each chromosome and, when permutations are given, the genome-wide
#' thresholds and the genome-wide p-value of each peak. Warns when a LOD is below
#' `-max(0.01, 100 * tol)`: a fit that stopped on a fall of the likelihood (see
#' [pmscan()]).
#'
#' @param object A `pmscan` object from [pmscan()].
#' @param perm Optional `pmscan_perm` object from [pmscan_perm()] on the same data.
#' @param alpha Genome-wide significance levels of the thresholds.
#' @param ... Unused.
#' @return An object of class `summary.pmscan`: a list with `peaks` (a data frame:
#'   one row per chromosome with `chr`, `pos`, `marker`, `lod` and, with `perm`,
#'   `p_value`), `thresholds` (or `NULL`) and the scan's header line.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' summary(scan)
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' summary(scan, perm = perm, alpha = c(0.05, 0.2))
#' @export
summary.pmscan <- function(object, perm = NULL, alpha = c(0.05, 0.10), ...) {
  check_alpha(alpha)
  if (!is.null(perm) && !inherits(perm, "pmscan_perm")) {
    fail_arg("perm", "`perm` must be a `pmscan_perm` object from `pmscan_perm()`, not %s.",
             describe(perm))
  }
  tol <- attr(object, "control")$tol %||% pmscan_control()$tol
  limit <- -max(0.01, 100 * tol)
  low <- sum(object$lod < limit, na.rm = TRUE)
  if (low > 0L) {
    warn("sorvex_warning_low_lod", list(n_low = low),
         "%s %s a LOD below %s: their fit probably stopped on a fall of the likelihood (try another `start`).",
         count_of(low, "position"), if (low == 1L) "has" else "have", format(limit))
  }
  peaks <- do.call(rbind, lapply(split(object, factor(object$chr, unique(object$chr))),
                                 function(d) {
    i <- if (all(is.na(d$lod))) 1L else which.max(d$lod)
    data.frame(chr = d$chr[i], pos = d$pos[i], marker = d$marker[i],
               lod = if (all(is.na(d$lod))) NA_real_ else d$lod[i], stringsAsFactors = FALSE)
  }))
  rownames(peaks) <- NULL
  thresholds <- NULL
  if (!is.null(perm)) {
    thresholds <- perm_thresholds(perm, alpha)
    ok <- perm[!is.na(perm)]
    peaks$p_value <- vapply(peaks$lod, function(l) {
      if (is.na(l)) NA_real_ else mean(ok >= l)
    }, 1)
  }
  structure(list(peaks = peaks, thresholds = thresholds, header = scan_header(object)),
            class = "summary.pmscan")
}

#' @export
print.summary.pmscan <- function(x, ...) {
  cat(x$header, "\n\nHighest LOD per chromosome:\n", sep = "")
  print(x$peaks, row.names = FALSE, digits = 4, ...)
  if (!is.null(x$thresholds)) {
    cat("\nGenome-wide LOD thresholds:\n")
    print(x$thresholds, row.names = FALSE, digits = 4, ...)
  }
  invisible(x)
}

#' Plot LOD curves along the genome
#'
#' Draws the LOD score against position, chromosome after chromosome, with the
#' chromosome boundaries and optional threshold lines, in base graphics.
#'
#' @param x A `pmscan` object from [pmscan()].
#' @param chr Chromosomes to draw (default all).
#' @param threshold Horizontal lines: numbers, or a `pmscan_perm` object whose
#'   thresholds at `alpha` are drawn.
#' @param alpha Significance levels when `threshold` is a `pmscan_perm` object.
#' @param gap Space between chromosomes, in the units of the positions; `NULL` for 5%
#'   of the longest chromosome.
#' @param col,lwd Colour and width of the LOD curve.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' plot(scan, threshold = 4)
#' plot(scan, chr = 2, main = "Chromosome 2")
#' @export
plot.pmscan <- function(x, chr = NULL, threshold = NULL, alpha = 0.05, gap = NULL,
                        col = "darkslateblue", lwd = 2, xlab = NULL, ylab = "LOD",
                        main = "", ...) {
  if (!is.null(chr)) {
    chr <- as.character(chr)
    bad <- setdiff(chr, x$chr)
    if (length(bad)) {
      fail_arg("chr", "`chr` names chromosomes that are not in the scan: %s.", name_list(bad))
    }
    x <- x[x$chr %in% chr, , drop = FALSE]
  }
  if (inherits(threshold, "pmscan_perm")) threshold <- perm_thresholds(threshold, alpha)$lod
  if (!is.null(threshold) && (!is.numeric(threshold) || anyNA(threshold))) {
    fail_arg("threshold", "`threshold` must be numbers or a `pmscan_perm` object, not %s.",
             describe(threshold))
  }
  chrs <- unique(x$chr)
  ranges <- vapply(chrs, function(c) range(x$pos[x$chr == c]), c(0, 0))
  spans <- ranges[2L, ] - ranges[1L, ]
  if (is.null(gap)) gap <- 0.05 * max(c(spans, 1))
  offset <- c(0, cumsum(spans + gap))[seq_along(chrs)] - ranges[1L, ]
  names(offset) <- chrs
  gx <- x$pos + offset[x$chr]
  lod <- x$lod
  ylim <- c(0, max(c(lod, threshold, 1), na.rm = TRUE) * 1.05)
  if (is.null(xlab)) xlab <- if (length(chrs) > 1L) "Chromosome" else paste("Chromosome", chrs)
  graphics::plot(range(gx), ylim, type = "n", xaxt = if (length(chrs) > 1L) "n" else "s",
                 xlab = xlab, ylab = ylab, main = main, xaxs = "i", yaxs = "i",
                 xlim = range(gx) + c(-gap, gap) / 2, ...)
  if (length(chrs) > 1L) {
    left <- ranges[1L, ] + offset
    right <- ranges[2L, ] + offset
    shade <- seq_along(chrs) %% 2L == 0L
    graphics::rect(left[shade] - gap / 2, ylim[1L], right[shade] + gap / 2, ylim[2L],
                   col = grDevices::adjustcolor("grey85", 0.5), border = NA)
    graphics::abline(v = (right[-length(chrs)] + left[-1L]) / 2, col = "grey60", lty = 3)
    graphics::axis(1, at = (left + right) / 2, labels = chrs, tick = FALSE)
  }
  for (c in chrs) {
    on <- x$chr == c
    graphics::lines(gx[on], lod[on], col = col, lwd = lwd)
  }
  if (length(threshold)) {
    graphics::abline(h = threshold, col = "firebrick", lty = seq_along(threshold) + 1L)
  }
  graphics::box()
  invisible(x)
}

#' @export
print.pmscan_perm <- function(x, ...) {
  cat(sprintf("Genome-wide maximum LOD of %s (seed %d).\n",
              count_of(length(x), "permutation"), attr(x, "seed")))
  print(perm_thresholds(x, c(0.05, 0.10)), row.names = FALSE, digits = 4, ...)
  invisible(x)
}

#' Genome-wide thresholds from permutations
#'
#' @param object A `pmscan_perm` object from [pmscan_perm()].
#' @param alpha Genome-wide significance levels.
#' @param ... Unused.
#' @return A data frame with columns `alpha` and `lod`: the `1 - alpha` quantiles of
#'   the permutation maxima (permutations whose every position failed left out).
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' summary(perm, alpha = c(0.05, 0.1, 0.2))
#' @export
summary.pmscan_perm <- function(object, alpha = c(0.05, 0.10), ...) {
  check_alpha(alpha)
  perm_thresholds(object, alpha)
}

perm_thresholds <- function(perm, alpha) {
  check_alpha(alpha)
  lod <- stats::quantile(unclass(perm), 1 - alpha, na.rm = TRUE, names = FALSE)
  data.frame(alpha = alpha, lod = lod)
}
