# Permutation runs ("pmscan_perm"): their print and summary methods, genome-wide
# thresholds and p-values, and the X chromosomes' region of the genome-wide level.

#' @rdname summary.pmscan_perm
#' @export
print.pmscan_perm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  run <- perm_run(x, "x")
  maxima <- perm_matrix(run, "x")
  txt <- perm_header(run, run$seed)
  n_pos <- perm_positions(run)
  if (!is.null(n_pos)) txt <- sprintf("%s, %s each", txt, count_of(n_pos, "position"))
  note <- refit_note(perm_counts(run, "n_refit", colnames(maxima)),
                     perm_counts(run, "n_failed", colnames(maxima)), "position scan")
  cat(txt, if (nzchar(note)) paste0("; ", note), ".\n", sep = "")
  print(perm_thresholds(run, c(0.05, 0.10), "x"), digits = digits, ...)
  invisible(x)
}

# What a permutation run holds: "Genome-wide maximum LOD of 10 permutations (seed 2)",
# or with X the autosome and the X permutations apart.
perm_header <- function(run, seed) {
  n_auto <- nrow(perm_matrix(run, "x"))
  xs <- perm_x(run, "x")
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

# The positions of each scan of a run: the autosomes', or X's when only X was scanned;
# NULL when the run does not say.
perm_positions <- function(run) {
  region <- run$A %||% run$X
  region$n_positions
}

# A count of the autosome permutations of a run (of X's when only X was scanned is
# none), named by column; a column (or a run) without a count counts 0.
perm_counts <- function(run, which, cols) {
  n <- run$A[[which]]
  if (is.null(n)) n <- stats::setNames(numeric(0), character(0))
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
#' @param ... None for `summary()`, where any is an error; passed on to
#'   [print.data.frame()] by `print()`.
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
  check_dots_empty(...)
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

# The permutation run `perm`, checked, as pmscan_perm() makes it: a list of the
# regions' records `A` and `X` (each NULL when the region was not scanned) with their
# `maxima` and counts, `seed`, `x_chr` and `lengths`.
perm_run <- function(perm, arg) {
  if (!is.list(perm)) {
    fail_arg(arg, "`%s` must be a permutation run from `pmscan_perm()`, not %s.", arg,
             describe(unclass(perm)))
  }
  run <- unclass(perm)
  lod_matrix <- function(m) {
    is.matrix(m) && is.numeric(m) && length(colnames(m)) > 0L &&
      all(colnames(m) %in% lod_names)
  }
  # the autosome maxima, or X's when only X was scanned, set the columns
  cols <- colnames((run$A %||% run$X)$maxima)
  if (!lod_matrix((run$A %||% run$X)$maxima)) {
    fail_arg(arg, "`%s` must have one column per LOD column (%s), as `pmscan_perm()` makes it.",
             arg, quoted(lod_names))
  }
  if (!is.null(run$X)) {
    len <- run$lengths
    ok <- lod_matrix(run$X$maxima) && identical(colnames(run$X$maxima), cols) &&
      length(run$x_chr) > 0L && is.numeric(len) && all(c("A", "X") %in% names(len)) &&
      all(is.finite(len[c("A", "X")])) && len[["A"]] >= 0 && len[["X"]] >= 0
    if (!ok) {
      fail_arg(arg, "`%s` has X chromosomes, so it must have X maxima with the columns of its autosome maxima, `x_chr` and `lengths` (c(A = , X = ) in cM, neither below 0), as `pmscan_perm()` makes them.",
               arg)
    }
  }
  # plain doubles with only column names, whoever made the matrices
  for (r in c("A", "X")) {
    m <- run[[r]]$maxima
    if (!is.null(m)) {
      run[[r]]$maxima <- matrix(as.double(m), nrow(m), ncol(m), dimnames = list(NULL, cols))
    }
  }
  run
}

# The autosome maxima of a permutation run, one named column per LOD column; an X-only
# run has none, which is no row.
perm_matrix <- function(perm, arg) {
  run <- perm_run(perm, arg)
  run$A$maxima %||% run$X$maxima[0L, , drop = FALSE]
}

# The X side of a permutation run: NULL when it has none, else a list of `chr` (the X
# chromosomes), `maxima` (their maxima, a matrix with the columns of the autosome
# maxima) and `lengths` (c(A = , X = ), in cM).
perm_x <- function(perm, arg) {
  run <- perm_run(perm, arg)
  if (is.null(run$X)) return(NULL)
  list(chr = as.character(run$x_chr), maxima = run$X$maxima,
       lengths = c(A = as.double(run$lengths[["A"]]), X = as.double(run$lengths[["X"]])))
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
