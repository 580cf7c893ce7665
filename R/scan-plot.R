# plot() of a scan: LOD curves along the genome, with threshold lines and a legend.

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
