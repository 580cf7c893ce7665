# Several traits at once: `pheno` as a matrix or data frame of traits, checked and split
# into one single-trait input per trait, each prepared on the genotypes checked once;
# the scans and permutations of all traits run as one list of tasks. The classes
# `pmscan_multi` and `pmscan_perm_multi` and their methods.

# The traits of `pheno` when it has more than one column, else NULL (a vector or one
# column is the single-trait scan). Each trait is list(pheno, mass, mass_flag): a named
# vector (the row names of `pheno`), its point mass and its column of `mass_flag`.
split_traits <- function(pheno, mass, mass_flag) {
  if (!(is.matrix(pheno) || is.data.frame(pheno)) || ncol(pheno) == 1L) return(NULL)
  if (ncol(pheno) == 0L) fail_arg("pheno", "`pheno` has no column: it needs one per trait.")
  traits <- trait_names(pheno)
  ids <- row_ids(pheno)
  for (k in seq_along(traits)) {
    col <- pheno[, k, drop = TRUE]
    if (!is.numeric(col)) {
      fail_arg("pheno", "`pheno` trait '%s' must be numeric, not %s.", traits[k],
               describe(col))
    }
  }
  mass <- trait_masses(mass, traits)
  flags <- trait_flags(mass_flag, pheno, traits)
  out <- lapply(seq_along(traits), function(k) {
    list(pheno = stats::setNames(as.double(pheno[, k, drop = TRUE]), ids), mass = mass[[k]],
         mass_flag = flags[[k]])
  })
  stats::setNames(out, traits)
}

# The column names of a matrix or data frame of traits, `trait1`, `trait2`, ... when
# it has none; they must be distinct and not empty.
trait_names <- function(pheno) {
  nm <- colnames(pheno)
  if (is.null(nm)) return(paste0("trait", seq_len(ncol(pheno))))
  if (anyNA(nm) || any(nm == "") || anyDuplicated(nm)) {
    fail_arg("pheno", "`pheno` column names (the trait names) must be distinct and not empty, not %s.",
             name_list(nm))
  }
  nm
}

# One point mass per trait: `mass` is one number for all, one per trait in column
# order, or one per trait named by trait.
trait_masses <- function(mass, traits) {
  ok <- is.numeric(mass) && is.null(dim(mass)) && length(mass) %in% c(1L, length(traits)) &&
    !anyNA(mass)
  if (!ok) {
    fail_arg("mass", "`mass` must be one number or one per trait (%d, in the order of the columns of `pheno` or named by trait), not %s.",
             length(traits), describe(mass))
  }
  if (length(mass) == 1L) return(rep(list(mass[[1L]]), length(traits)))
  if (!is.null(names(mass))) {
    if (!setequal(names(mass), traits) || anyDuplicated(names(mass))) {
      fail_arg("mass", "`mass` names must be the traits of `pheno` (%s), not %s.",
               name_list(traits), name_list(names(mass)))
    }
    mass <- mass[traits]
  }
  as.list(unname(mass))
}

# Each trait's column of `mass_flag` (NULL for none), a logical or 0/1 matrix or data
# frame of the shape of `pheno`; its column names, if any, are the traits.
trait_flags <- function(mass_flag, pheno, traits) {
  if (is.null(mass_flag)) return(vector("list", length(traits)))
  if (!(is.matrix(mass_flag) || is.data.frame(mass_flag)) ||
      !identical(dim(mass_flag), dim(pheno))) {
    fail_arg("mass_flag", "`mass_flag` must be a logical (or 0/1) matrix or data frame of the shape of `pheno` (%d x %d), not %s.",
             nrow(pheno), ncol(pheno), describe(mass_flag))
  }
  nm <- colnames(mass_flag)
  if (!is.null(nm) && !identical(nm, traits)) {
    if (!setequal(nm, traits) || anyDuplicated(nm)) {
      fail_arg("mass_flag", "`mass_flag` column names must be the traits of `pheno` (%s), not %s.",
               name_list(traits), name_list(nm))
    }
    mass_flag <- mass_flag[, traits, drop = FALSE]
  }
  ids <- row_ids(mass_flag)
  lapply(seq_along(traits), function(k) {
    col <- mass_flag[, k, drop = TRUE]
    if (is.factor(col)) col <- as.character(col)
    stats::setNames(col, ids)
  })
}

# fun(trait) for every trait, named by trait. An error or a warning names the trait it
# is about; messages are held until every trait is done (or one fails) and then said
# once each.
per_trait <- function(traits, fun) {
  heard <- list()
  out <- list()
  t <- NULL
  failed <- tryCatch(withCallingHandlers({
    for (t in names(traits)) out[[t]] <- fun(traits[[t]])
    NULL
  }, sorvex_message = function(m) {
    heard[[length(heard) + 1L]] <<- list(trait = t, cnd = m)
    invokeRestart("muffleMessage")
  }, sorvex_warning = function(w) {
    warning(for_trait_condition(w, t))
    invokeRestart("muffleWarning")
  }), sorvex_error = function(e) e)
  replay_messages(heard)
  if (!is.null(failed)) stop(for_trait_condition(failed, t))
  out
}

# The messages held for the traits, each text once, prefixed by the traits that gave
# it (the same count of dropped individuals may be other individuals for each).
replay_messages <- function(heard) {
  text <- vapply(heard, function(h) conditionMessage(h$cnd), "")
  for (msg in unique(text)) {
    from <- unique(vapply(heard[text == msg], `[[`, "", "trait"))
    message(for_trait_condition(heard[[match(msg, text)]]$cnd, from))
  }
  invisible()
}

# The condition `cnd` about the traits `traits`: its message prefixed by them, and the
# field `trait`.
for_trait_condition <- function(cnd, traits) {
  cnd$message <- sprintf("%s %s: %s", if (length(traits) == 1L) "Trait" else "Traits",
                         quoted(traits), conditionMessage(cnd))
  cnd$trait <- traits
  cnd
}

# `expr` with its sorvex warnings and errors naming the trait `trait` (none for NULL).
for_trait <- function(trait, expr) {
  if (is.null(trait)) return(expr)
  withCallingHandlers(expr, sorvex_warning = function(w) {
    warning(for_trait_condition(w, trait))
    invokeRestart("muffleWarning")
  })
}

# The traits of a multi-trait object `x` that `trait` picks: names or numbers, NULL for
# all of them.
pick_traits <- function(x, trait, arg = "trait", several = TRUE) {
  have <- names(x)
  if (is.null(trait) && (several || length(have) == 1L)) return(have)
  at <- if (is.character(trait)) match(trait, have)
        else if (is.numeric(trait)) match(trait, seq_along(have))
        else NA_integer_
  if (length(at) == 0L || anyNA(at) || (!several && length(at) != 1L)) {
    fail_arg(arg, "`%s` must name %s of the scan (%s), not %s.", arg,
             if (several) "traits" else "one trait", name_list(have),
             if (is.null(trait)) "missing" else describe(trait))
  }
  unique(have[at])
}

# The permutations of trait `t` in `perm` (a `pmscan_perm_multi` object), or NULL.
trait_perm <- function(perm, t, arg = "perm") {
  if (is.null(perm)) return(NULL)
  if (!inherits(perm, "pmscan_perm_multi")) {
    fail_arg(arg, "`%s` must be a `pmscan_perm_multi` object from `pmscan_perm()` on the same traits, not %s.",
             arg, describe(perm))
  }
  if (!t %in% names(perm)) {
    fail_arg(arg, "`%s` has no permutations of trait '%s', only of %s.", arg, t,
             name_list(names(perm)))
  }
  perm[[t]]
}

#' Scans of several traits
#'
#' [pmscan()] given several traits (a matrix or data frame `pheno`) returns one scan
#' per trait in an object of class `pmscan_multi`; [pmscan_perm()] given them returns
#' the permutation maxima of every trait, from the same permutations of the
#' individuals, in an object of class `pmscan_perm_multi`: a list of each trait's
#' `pmscan_perm` object (with its regions' maxima, as [pmscan_perm()] describes it),
#' named by trait, with the attribute `seed`. These methods summarise,
#' draw and search them trait by trait, with each trait's own thresholds (with X
#' chromosomes, each trait's autosome and X thresholds, as for one trait).
#'
#' @section Panels:
#' `plot()` lays the traits' panels out for the size of the device: as many above each
#' other (and, on a wide device, side by side) as leave each panel at least 2.6
#' inches high and 5.5 wide. The traits that do not fit go on further pages (asking
#' before each on an interactive device), with a message
#' (`sorvex_message_plot_pages`, once per session) that says so.
#'
#' @param x,object,scan A `pmscan_multi` object (for the permutation methods a
#'   `pmscan_perm_multi` object).
#' @param trait Traits to use, by name or number; `NULL` for all of them. Given one
#'   trait, `lod_interval()` returns that trait's interval as for its scan.
#' @param perm,threshold A `pmscan_perm_multi` object from [pmscan_perm()] on the same
#'   traits, whose thresholds and p-values of each trait come from its own
#'   permutations. `threshold` may instead be numbers: drawn for every trait by
#'   `plot()`; for `find_peaks()` one threshold for all traits, or one per trait (in
#'   the order of `trait`, or named by trait).
#' @param alpha Genome-wide significance levels (for `find_peaks()` a single one).
#' @param lodcolumn The LOD column: a kind (`"joint"`, `"bin"`, `"cont"`, and `"int"`,
#'   `"int_bin"`, `"int_cont"` where the scans have interaction LODs) or a column name
#'   (`"lod"`, `"lod_bin"`, `"lod_cont"`, `"lod_int"`, ...); `plot()` takes several.
#' @param chr The chromosome of the interval.
#' @param main Title of each panel; `NULL` for the trait's name.
#' @param i Trait names or numbers.
#' @param ... Passed on to the single-trait method ([print.pmscan()],
#'   [plot.pmscan()], [find_peaks()], [lod_interval()]); none for `summary()`, where
#'   any is an error.
#' @return `summary()` of a scan: an object of class `summary.pmscan_multi`, a list of
#'   [summary.pmscan()] results named by trait. `summary()` of permutations: a data
#'   frame with the columns `trait`, `alpha` and one per LOD column (`lod`, and
#'   `lod_bin`, `lod_cont` for per-part scans), the thresholds of each trait; with X
#'   chromosomes also `region` and `alpha_region`, as in [summary.pmscan_perm()].
#'   `find_peaks()`: one `pmscan_peaks` data frame of every trait's peaks, with a
#'   leading column `trait` (printed, when there is none, as the thresholds each trait
#'   was searched with). `lod_interval()`: one `pmscan_peaks` data frame of every
#'   trait's interval, with a leading column `trait` and the row names
#'   `<trait>:ci_lo`, `<trait>:peak` and `<trait>:ci_hi`; with `trait` naming one
#'   trait, that of the trait's scan. `[[` and `$`:
#'   a trait's `pmscan` (or `pmscan_perm`) object; `[`: the chosen traits, of the same
#'   class. `print()` and `plot()` return `x` invisibly.
#' @seealso [pmscan()], [pmscan_perm()]
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' ph <- example_cross$pheno
#' traits <- data.frame(trait = ph$trait, log = log1p(ph$trait), row.names = ph$id)
#' covar <- data.frame(sex = ph$sex, row.names = ph$id)
#' scans <- pmscan(probs["2"], traits, covar)
#' scans
#' perm <- pmscan_perm(probs["2"], traits, covar, n_perm = 10, seed = 1)
#' summary(perm, alpha = c(0.05, 0.2))
#' summary(scans, perm = perm, alpha = 0.2)
#' find_peaks(scans, threshold = perm, alpha = 0.2)
#' lod_interval(scans, chr = 2)
#' lod_interval(scans, trait = "log", chr = 2)
#' plot(scans, threshold = perm, alpha = 0.2)
#' @name pmscan_multi
NULL

#' @rdname pmscan_multi
#' @export
print.pmscan_multi <- function(x, ...) {
  print_call(attr(x, "call"))
  first <- x[[1L]]
  n_ind <- attr(x, "n_ind")
  cat(sprintf("Point-mass scans of %s (%s)%s, %s on %s%s.\n",
              count_of(length(x), "trait"), quoted(names(x)),
              if (is.null(n_ind)) "" else paste(" of", count_of(n_ind, "individual")),
              count_of(nrow(first), "position"),
              count_of(length(unique(first$chr)), "chromosome"), x_note(first)))
  best <- do.call(rbind, lapply(names(x), function(t) {
    s <- x[[t]]
    i <- if (all(is.na(s$lod))) NA_integer_ else which.max(s$lod)
    data.frame(trait = t, n_mass = attr(s, "n_mass"), n_cont = attr(s, "n_cont"),
               chr = s$chr[i], pos = s$pos[i], marker = s$marker[i], lod = s$lod[i],
               stringsAsFactors = FALSE)
  }))
  cat("Individuals at (n_mass) and off (n_cont) the point mass, and the highest LOD:\n")
  print_lods(best, ...)
  invisible(x)
}

#' @rdname pmscan_multi
#' @export
summary.pmscan_multi <- function(object, perm = NULL, alpha = c(0.05, 0.10),
                                 lodcolumn = "lod", trait = NULL, ...) {
  check_dots_empty(...)
  traits <- pick_traits(object, trait)
  res <- lapply(stats::setNames(nm = traits), function(t) {
    for_trait(t, summary(object[[t]], perm = trait_perm(perm, t), alpha = alpha,
                         lodcolumn = lodcolumn))
  })
  structure(res, class = "summary.pmscan_multi")
}

#' @export
print.summary.pmscan_multi <- function(x, ...) {
  # the traits' scans share one call: shown once, above them all
  print_call(x[[1L]]$call)
  for (t in names(x)) {
    cat(sprintf("%s== Trait '%s' ==\n", if (t == names(x)[1L]) "" else "\n", t))
    one <- x[[t]]
    one$call <- NULL
    print(one, ...)
  }
  invisible(x)
}

#' @rdname pmscan_multi
#' @export
plot.pmscan_multi <- function(x, trait = NULL, lodcolumn = "lod", threshold = NULL,
                              alpha = 0.05, main = NULL, ...) {
  traits <- pick_traits(x, trait)
  by_perm <- inherits(threshold, "pmscan_perm_multi")
  if (!by_perm && !is.null(threshold) && !is.numeric(threshold)) {
    fail_arg("threshold", "`threshold` must be numbers or a `pmscan_perm_multi` object from `pmscan_perm()` on the same traits, not %s.",
             describe(threshold))
  }
  if (length(traits) > 1L) {
    grid <- panel_grid(length(traits), grDevices::dev.size("in"))
    if (grid$pages > 1L) {
      hold_messages(inform("sorvex_message_plot_pages",
                           list(n_traits = length(traits), per_page = grid$rows * grid$cols),
                           "The device has room for %s of a readable size: drawing the %d traits on %d pages. A larger device, or fewer traits (`trait =`), shows more at once.",
                           count_of(grid$rows * grid$cols, "panel"), length(traits), grid$pages))
      if (grDevices::dev.interactive()) {
        ask <- grDevices::devAskNewPage(TRUE)
        on.exit(grDevices::devAskNewPage(ask), add = TRUE)
      }
    }
    # tighter margins than one plot's, as each panel has its own axes and title
    old <- graphics::par(mfrow = c(grid$rows, grid$cols), mar = c(4.1, 4.1, 2.1, 1.1))
    on.exit(graphics::par(old), add = TRUE)
  }
  for (t in traits) {
    th <- if (by_perm) trait_perm(threshold, t, "threshold") else threshold
    graphics::plot(x[[t]], threshold = th, alpha = alpha, lodcolumn = lodcolumn,
                   main = main %||% sprintf("Trait '%s'", t), ...)
  }
  invisible(x)
}

# Rows and columns of panels for `n` traits on a device of size `din` (inches): as many
# as fit with each panel at least 2.6 inches high and 5.5 wide, a genome's width; the
# traits that do not fit go on further pages.
panel_grid <- function(n, din) {
  fit_rows <- max(1L, floor(din[2L] / 2.6))
  fit_cols <- max(1L, floor(din[1L] / 5.5))
  if (n > fit_rows * fit_cols) {
    return(list(rows = fit_rows, cols = fit_cols, pages = ceiling(n / (fit_rows * fit_cols))))
  }
  cols <- ceiling(n / fit_rows)
  list(rows = ceiling(n / cols), cols = cols, pages = 1L)
}

#' @rdname pmscan_multi
#' @export
find_peaks.pmscan_multi <- function(scan, threshold, alpha = 0.05, trait = NULL, ...) {
  traits <- pick_traits(scan, trait)
  if (missing(threshold)) missing_threshold("pmscan_perm_multi")
  by_perm <- inherits(threshold, "pmscan_perm_multi")
  if (!by_perm) threshold <- trait_thresholds(threshold, traits)
  used <- list()
  peaks <- lapply(traits, function(t) {
    th <- if (by_perm) trait_perm(threshold, t, "threshold") else threshold[[t]]
    p <- find_peaks(scan[[t]], threshold = th, alpha = alpha, ...)
    used[[t]] <<- attr(p, "threshold")
    data.frame(trait = rep(t, nrow(p)), as.data.frame(unclass(p), check.names = FALSE,
                                                      stringsAsFactors = FALSE),
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  res <- do.call(rbind, peaks)
  rownames(res) <- NULL
  class(res) <- c("pmscan_peaks", "data.frame")
  attr(res, "threshold") <- used
  res
}

# Numeric thresholds as one per trait of `traits`, named by trait: one for all, one per
# trait in order, or one per trait named by trait.
trait_thresholds <- function(threshold, traits) {
  ok <- is.numeric(threshold) && is.null(dim(threshold)) &&
    length(threshold) %in% c(1L, length(traits)) && all(is.finite(threshold))
  if (!ok) {
    fail_arg("threshold", "`threshold` must be a `pmscan_perm_multi` object, one finite number, or one per trait (%d), not %s.",
             length(traits), describe(threshold))
  }
  if (length(threshold) == 1L) return(stats::setNames(rep(threshold, length(traits)), traits))
  if (is.null(names(threshold))) return(stats::setNames(threshold, traits))
  if (!setequal(names(threshold), traits) || anyDuplicated(names(threshold))) {
    fail_arg("threshold", "`threshold` names must be the traits searched (%s), not %s.",
             name_list(traits), name_list(names(threshold)))
  }
  threshold[traits]
}

#' @rdname pmscan_multi
#' @export
lod_interval.pmscan_multi <- function(scan, trait = NULL, chr, ...) {
  traits <- pick_traits(scan, trait)
  if (!is.null(trait) && length(traits) == 1L) return(lod_interval(scan[[traits]], chr = chr, ...))
  ivs <- lapply(stats::setNames(nm = traits), function(t) lod_interval(scan[[t]], chr = chr, ...))
  res <- do.call(rbind, lapply(traits, function(t) {
    iv <- ivs[[t]]
    data.frame(trait = rep(t, nrow(iv)), as.data.frame(unclass(iv), check.names = FALSE,
                                                       stringsAsFactors = FALSE),
               row.names = paste(t, rownames(iv), sep = ":"), check.names = FALSE,
               stringsAsFactors = FALSE)
  }))
  first <- ivs[[1L]]
  attach_interval(res, attr(first, "method"), attr(first, "drop"), attr(first, "prob"))
}

#' @rdname pmscan_multi
#' @export
`[.pmscan_multi` <- function(x, i) {
  keep <- pick_traits(x, i, "i")
  structure(unclass(x)[keep], call = attr(x, "call"), n_ind = attr(x, "n_ind"),
            class = class(x))
}

#' @rdname pmscan_multi
#' @export
print.pmscan_perm_multi <- function(x, ...) {
  first <- perm_run(x[[1L]], "x")
  cat(sprintf("%s, the same permutations of the individuals for %s (%s), %s each.\n",
              perm_header(first, attr(x, "seed")), count_of(length(x), "trait"),
              quoted(names(x)), count_of(perm_positions(first), "position")))
  print(summary(x), ...)
  invisible(x)
}

#' @rdname pmscan_multi
#' @export
summary.pmscan_perm_multi <- function(object, alpha = c(0.05, 0.10), trait = NULL, ...) {
  check_dots_empty(...)
  check_alpha(alpha)
  traits <- pick_traits(object, trait)
  res <- do.call(rbind, lapply(traits, function(t) {
    data.frame(trait = t, perm_thresholds(object[[t]], alpha, "object"),
               stringsAsFactors = FALSE)
  }))
  rownames(res) <- NULL
  # every trait was scanned on the same genome
  attr(res, "lengths") <- perm_x(object[[traits[1L]]], "object")$lengths
  class(res) <- c("pmscan_thresholds", "data.frame")
  res
}

#' @rdname pmscan_multi
#' @export
`[.pmscan_perm_multi` <- function(x, i) {
  keep <- pick_traits(x, i, "i")
  structure(unclass(x)[keep], seed = attr(x, "seed"), class = class(x))
}
