# plot() of a two-locus scan: a heat map over pairs of positions, one LOD kind above the
# diagonal and another below, each with its own colour key.

#' Heat map of a two-locus scan
#'
#' Draws the LODs of a two-locus scan over the positions of the chosen chromosomes laid
#' end to end along both axes, one cell per position (so a chromosome's share of an
#' axis is its share of the positions), in base graphics with [graphics::image()]. The
#' cell of a pair of positions `p` before `q` (along the genome) above the diagonal, at
#' (`p`, `q`), shows the kind `upper`; the cell below it, at (`q`, `p`), the kind
#' `lower`. By default full LOD stands above the diagonal and the interaction LOD
#' (full - additive) below it. Cells of pairs that were not scanned or whose LOD is
#' `NA` are left blank, as is the diagonal.
#'
#' Each triangle has its own scale, shown by a colour key beside the plot (the upper
#' one at the top, the lower one below it) with its LOD values; values beyond a
#' scale's limits take its end colours. Chromosomes are separated by grey lines and
#' named along both axes; a single chromosome gets cM ticks instead.
#'
#' @param x A `pmscan2` object from [pmscan2()].
#' @param lower,upper The LOD kinds drawn below and above the diagonal (see
#'   [summary.pmscan2()]); they may be the same kind.
#' @param chr Chromosomes to draw, `NULL` for all; they are drawn in the scan's order.
#' @param zlim Limits of the colour scales: `NULL` for each triangle's own, from 0 (or
#'   its lowest LOD, when below 0) to its highest LOD; two numbers for both triangles;
#'   or a list of two such pairs, for `upper` and `lower`.
#' @param col Colours of the scales, from low to high: one vector for both triangles,
#'   a list of two (`upper`, `lower`), or `NULL` for a yellow-to-red scale above and a
#'   light-to-dark blue one below.
#' @param xlab,ylab,main Axis labels and title; `NULL` labels give "Chromosome" for
#'   several chromosomes and "Chromosome 1 (cM)" for one.
#' @param ... Further graphical parameters for [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' scan2 <- pmscan2(probs, trait, chr = c("1", "2"), step = 10)
#' plot(scan2)
#' plot(scan2, lower = "add", upper = "fv1", main = "additive and conditional LODs")
#' plot(scan2, chr = "2", zlim = c(0, 20))
#' @export
plot.pmscan2 <- function(x, lower = "int", upper = "full", chr = NULL, zlim = NULL,
                         col = NULL, xlab = NULL, ylab = NULL, main = "", ...) {
  check_scan2(x)
  lower <- pick_scan2_kinds(lower, x, "lower")
  upper <- pick_scan2_kinds(upper, x, "upper")
  chrs <- scan2_chromosomes(x)
  if (!is.null(chr)) {
    chr <- as.character(chr)
    bad <- setdiff(chr, chrs)
    if (length(bad) || !length(chr) || anyNA(chr)) {
      fail_arg("chr", "`chr` names chromosomes that are not in the scan: %s.",
               if (length(bad)) name_list(bad) else describe(chr))
    }
    chrs <- intersect(chrs, chr)
  }
  rows <- x$chr1 %in% chrs & x$chr2 %in% chrs
  if (!any(rows)) fail_arg("chr", "`x` has no pairs on the chromosomes of `chr`.")
  zlims <- heat_pair(zlim, "zlim", function(z) {
    is.numeric(z) && length(z) == 2L && all(is.finite(z)) && z[1L] < z[2L]
  }, "two finite increasing numbers")
  cols <- heat_pair(col, "col", function(cl) {
    (is.character(cl) || is.numeric(cl)) && length(cl) >= 1L && !anyNA(cl)
  }, "colours")
  cols[[1L]] <- cols[[1L]] %||% rev(grDevices::hcl.colors(64L, "YlOrRd"))
  # the palest blues would read as the blank of a cell without a LOD
  cols[[2L]] <- cols[[2L]] %||% rev(grDevices::hcl.colors(80L, "Blues 3"))[17:80]
  grid <- scan2_grid(x, chrs)
  cells <- heat_cells(x[rows, , drop = FALSE], grid, upper, lower)
  zlims[[1L]] <- zlims[[1L]] %||% heat_range(cells$upper)
  zlims[[2L]] <- zlims[[2L]] %||% heat_range(cells$lower)
  n <- nrow(grid)
  one <- length(chrs) == 1L
  if (is.null(xlab)) xlab <- if (one) sprintf("Chromosome %s (cM)", chrs) else "Chromosome"
  if (is.null(ylab)) ylab <- xlab
  # room on the right for the two keys and their values
  mar <- graphics::par("mar")
  old <- graphics::par(mar = c(mar[1:3], max(mar[4L], 6.5)))
  on.exit(graphics::par(old), add = TRUE)
  at <- seq_len(n)
  graphics::image(at, at, clamp(cells$upper, zlims[[1L]]), zlim = zlims[[1L]],
                  col = cols[[1L]], axes = FALSE, xlab = xlab, ylab = ylab, main = main,
                  ...)
  graphics::image(at, at, clamp(cells$lower, zlims[[2L]]), zlim = zlims[[2L]],
                  col = cols[[2L]], add = TRUE)
  heat_axes(grid, chrs)
  graphics::box()
  usr <- graphics::par("usr")
  mid <- usr[3L] + (usr[4L] - usr[3L]) / 2
  gap <- 0.06 * (usr[4L] - usr[3L])
  draw_key(zlims[[1L]], cols[[1L]], upper, c(mid + gap / 2, usr[4L] - gap / 2))
  draw_key(zlims[[2L]], cols[[2L]], lower, c(usr[3L], mid - gap))
  invisible(x)
}

# `value` as a list of two (upper, lower): NULL gives two NULLs, one value serves both.
heat_pair <- function(value, arg, ok, what) {
  if (is.null(value)) return(list(NULL, NULL))
  if (is.list(value)) {
    fine <- length(value) == 2L && all(vapply(value, function(v) is.null(v) || ok(v), NA))
  } else {
    fine <- ok(value)
    value <- list(value, value)
  }
  if (!fine) {
    fail_arg(arg, "`%s` must be NULL, %s, or a list of two such (upper, lower), not %s.",
             arg, what, describe(value))
  }
  value
}

# The upper and lower triangles: n x n matrices over the grid positions, cell [p, q]
# at x = p, y = q, so that a pair p < q shows `upper` at [p, q] and `lower` at [q, p].
heat_cells <- function(x, grid, upper, lower) {
  n <- nrow(grid)
  i <- match(paste(x$chr1, x$marker1, sep = "\r"), grid$key)
  j <- match(paste(x$chr2, x$marker2, sep = "\r"), grid$key)
  p <- pmin(i, j)
  q <- pmax(i, j)
  off <- p < q
  up <- low <- matrix(NA_real_, n, n)
  up[cbind(p, q)[off, , drop = FALSE]] <- x[[upper]][off]
  low[cbind(q, p)[off, , drop = FALSE]] <- x[[lower]][off]
  list(upper = up, lower = low)
}

# A scale from 0 (or the lowest LOD, when below it) to the highest LOD; c(0, 1) for a
# triangle with nothing to show.
heat_range <- function(z) {
  z <- z[is.finite(z)]
  if (!length(z)) return(c(0, 1))
  lo <- min(0, z)
  hi <- max(z)
  if (hi <= lo) hi <- lo + 1
  c(lo, hi)
}

# image() leaves values outside `zlim` blank; a heat map shows them at its ends.
clamp <- function(z, zlim) pmin(pmax(z, zlim[1L]), zlim[2L])

# Chromosome boundaries and names, or cM ticks along a single chromosome.
heat_axes <- function(grid, chrs) {
  n <- nrow(grid)
  if (length(chrs) == 1L) {
    ticks <- pretty(range(grid$pos))
    ticks <- ticks[ticks >= min(grid$pos) & ticks <= max(grid$pos)]
    at <- if (n > 1L && diff(range(grid$pos)) > 0) {
      stats::approx(grid$pos, seq_len(n), xout = ticks, ties = mean)$y
    } else rep(1, length(ticks))
    graphics::axis(1L, at = at, labels = tick_labels(ticks))
    graphics::axis(2L, at = at, labels = tick_labels(ticks), las = 1L)
    return(invisible())
  }
  last <- unname(cumsum(table(factor(grid$chr, chrs))))
  first <- c(1, utils::head(last, -1L) + 1)
  edges <- utils::head(last, -1L) + 0.5
  graphics::abline(v = edges, h = edges, col = "grey50", lwd = 1)
  centres <- (first + last) / 2
  graphics::axis(1L, at = centres, labels = chrs, tick = FALSE)
  graphics::axis(2L, at = centres, labels = chrs, tick = FALSE, las = 1L)
  invisible()
}

# A colour key in the right margin over the heights `y` (user units): a strip of the
# colours of `col` from `zlim[1]` at the bottom to `zlim[2]` at the top, its LOD values
# to the right and the kind above it.
draw_key <- function(zlim, col, label, y) {
  usr <- graphics::par("usr")
  per_inch <- (usr[2L] - usr[1L]) / graphics::par("pin")[1L]
  left <- usr[2L] + 0.25 * per_inch
  right <- left + 0.2 * per_inch
  k <- length(col)
  breaks <- seq(y[1L], y[2L], length.out = k + 1L)
  graphics::rect(left, breaks[-(k + 1L)], right, breaks[-1L], col = col, border = NA,
                 xpd = NA)
  graphics::rect(left, y[1L], right, y[2L], border = "grey40", xpd = NA)
  ticks <- pretty(zlim)
  ticks <- ticks[ticks >= zlim[1L] & ticks <= zlim[2L]]
  at <- y[1L] + (ticks - zlim[1L]) / (zlim[2L] - zlim[1L]) * (y[2L] - y[1L])
  graphics::segments(right, at, right + 0.05 * per_inch, at, xpd = NA)
  graphics::text(right + 0.08 * per_inch, at, tick_labels(ticks), adj = c(0, 0.5),
                 cex = 0.75, xpd = NA)
  graphics::text((left + right) / 2, y[2L], label, pos = 3L, cex = 0.8, xpd = NA)
  invisible()
}
