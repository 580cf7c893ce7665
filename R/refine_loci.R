# refine_loci(): each locus of a multiple-locus model moved in turn to the top of its
# profile given the others, and the plot of those profiles.

#' Refine the positions of a multiple-locus model
#'
#' Moves each locus of a [fit_loci()] fit in turn to the position of its chromosome
#' where the model's LOD is highest with the other loci (and the interactions) held,
#' and repeats the round until no locus moves, or for at most `max_rounds` rounds.
#' Each move raises the likelihood, so the rounds end. A locus moves only where the
#' LOD rises by more than 1e-8 (the first of equal maxima otherwise stays put).
#'
#' @param fit A `pmloci` object from [fit_loci()].
#' @param max_rounds The most rounds run.
#' @param cores,cl Forked workers or a cluster for the profiles, as for [pmscan()];
#'   every way gives the same result.
#' @param ... Unused; any is an error.
#' @return The `pmloci` fit at the refined positions, with `profiles` (a list with one
#'   data frame per locus: `chr`, `pos`, `index`, `lod`, the model's LOD against no
#'   locus with the locus at each position of its chromosome, at the final positions
#'   of the others; attribute `lod_without`, the LOD of the model without it),
#'   `rounds` (the rounds run) and `moves` (a data frame of every move: `round`,
#'   `locus`, `from`, `to` in cM, `lod` after it).
#' @seealso [fit_loci()], [plot.pmloci()]
#' @examples
#' probs <- calc_genoprob(example_cross, step = 5)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' fit <- fit_loci(probs, trait, loci = data.frame(chr = c(1, 2), pos = c(20, 30)))
#' better <- refine_loci(fit)
#' better$loci
#' plot(better)
#' @export
refine_loci <- function(fit, max_rounds = 10L, cores = 1L, cl = NULL, ...) {
  check_dots_empty(...)
  if (!inherits(fit, "pmloci")) {
    fail_arg("fit", "`fit` must be a `pmloci` object from `fit_loci()`, not %s.",
             describe(fit))
  }
  max_rounds <- check_count(max_rounds)
  setup <- fit$setup
  at <- fit$loci
  inter <- fit$interactions
  k <- nrow(at)
  moves <- list()
  profiles <- vector("list", k)
  round <- 0L
  repeat {
    round <- round + 1L
    moved <- FALSE
    for (j in seq_len(k)) {
      prof <- profile_locus(setup, at, inter, which = j, cores = cores, cl = cl)
      here <- which(prof$index == at$index[j])
      best <- which.max(prof$lod)
      if (length(best) && is.finite(prof$lod[best]) &&
          (!is.finite(prof$lod[here]) || prof$lod[best] > prof$lod[here] + refit_nested)) {
        moves[[length(moves) + 1L]] <- data.frame(round = round, locus = at$name[j],
                                                  from = at$pos[j], to = prof$pos[best],
                                                  lod = prof$lod[best],
                                                  stringsAsFactors = FALSE)
        at$index[j] <- prof$index[best]
        at$pos[j] <- prof$pos[best]
        at$marker[j] <- setup$markers[[at$chr[j]]][prof$index[best]]
        moved <- TRUE
      }
      profiles[[j]] <- prof
    }
    if (!moved || round >= max_rounds) break
  }
  # the profiles of a round in which loci moved were taken before the later moves
  if (moved) {
    profiles <- lapply(seq_len(k), function(j) {
      profile_locus(setup, at, inter, which = j, cores = cores, cl = cl)
    })
  }
  at$requested <- NA_real_
  out <- loci_fit(setup, at, inter)
  names(profiles) <- at$name
  out$profiles <- profiles
  out$rounds <- round
  out$moves <- if (length(moves)) do.call(rbind, moves) else {
    data.frame(round = integer(0), locus = character(0), from = numeric(0),
               to = numeric(0), lod = numeric(0), stringsAsFactors = FALSE)
  }
  out$call <- match.call()
  out
}

#' Plot the profiles of a multiple-locus model
#'
#' One panel per locus: the LOD of the locus given the others along its chromosome,
#' that is the model's LOD with the locus at each position minus that of the model
#' without it (and without its interactions), with the locus's position marked. A fit
#' from [refine_loci()] has its profiles; for another they are computed here.
#'
#' @param x A `pmloci` object from [fit_loci()] or [refine_loci()].
#' @param which The loci to show (numbers), all by default.
#' @param col Colour of the curves and of the marks.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly, with its profiles.
#' @seealso [refine_loci()], [fit_loci()]
#' @export
plot.pmloci <- function(x, which = seq_len(nrow(x$loci)), col = "darkslateblue", ...) {
  k <- nrow(x$loci)
  if (!is.numeric(which) || !length(which) || anyNA(which) || !all(which %in% seq_len(k))) {
    fail_arg("which", "`which` must be locus numbers from 1 to %d, not %s.", k,
             describe(which))
  }
  profiles <- x$profiles %||% lapply(seq_len(k), function(j) {
    profile_locus(x$setup, x$loci, x$interactions, which = j)
  })
  n <- length(which)
  old <- graphics::par(mfrow = grDevices::n2mfrow(n))
  on.exit(graphics::par(old), add = TRUE)
  for (j in which) {
    p <- profiles[[j]]
    cond <- p$lod - attr(p, "lod_without")
    l <- x$loci[j, ]
    graphics::plot(p$pos, cond, type = "l", col = col, xlab = sprintf("Chromosome %s (cM)", l$chr),
                   ylab = "LOD given the other loci",
                   main = sprintf("%s at %s cM", l$name, format(l$pos)), ...)
    graphics::abline(v = l$pos, lty = 2, col = col)
    graphics::points(l$pos, cond[match(l$index, p$index)], pch = 19, col = col)
  }
  x$profiles <- profiles
  invisible(x)
}
