# Profiles of one locus of a multiple-locus model: the model's LOD with that locus at
# each candidate position and the other loci held. Candidates are independent fits
# over one design, so they are stacked as positions of one array and fitted by the
# native design fit, in chunks on the scan's task runner.

#' Profile one locus of a multiple-locus model
#'
#' Internal. For each position of the chromosomes `chr`, the LOD (against no locus) of
#' the model of `loci` (see `resolve_loci()`) and `interactions` with locus `which`
#' at that position, every other locus and interaction held; `which = nrow(loci) + 1`
#' adds a new locus (by default anywhere on the autosomes). Fits that the native fit
#' may have ended short of the maximum, or below the model without the locus, are
#' fitted again by `fit_mixture()`, so the LODs are those of `fit_loci()` at each
#' candidate to its tolerance, and identical whatever the chunks or workers.
#' @param setup From `loci_setup()`.
#' @param chunk_size Candidates per task; `NULL` for whole chromosomes in a serial
#'   run and a few tasks per worker in a parallel one.
#' @return A data frame with `chr`, `pos` (cM), `index` and `lod`, in chromosome and
#'   position order, with attributes `lod_without` (the LOD of the model without the
#'   locus, against no locus) and `which`.
#' @keywords internal
#' @noRd
profile_locus <- function(setup, loci, interactions = NULL, which, chr = NULL, cores = 1,
                          cl = NULL, chunk_size = NULL) {
  at <- resolve_loci(setup, loci)
  k <- nrow(at)
  if (!is.numeric(which) || length(which) != 1L || !which %in% seq_len(k + 1L)) {
    fail_arg("which", "`which` must be the number of a locus (1 to %d) or %d for a new one, not %s.",
             k, k + 1L, describe(which))
  }
  which <- as.integer(which)
  k_full <- max(k, which)
  check_class_bound(setup, k_full)
  # a new locus takes part in the interactions that name it
  names_full <- paste0("L", seq_len(k_full))
  inter <- resolve_interactions(interactions,
                                data.frame(name = names_full, marker = names_full))
  chr <- chr %||% if (which <= k) at$chr[which] else setup$chrs
  chr <- as.character(chr)
  bad <- !chr %in% setup$chrs
  if (any(bad)) {
    fail_arg("chr", "`chr` must be among the autosomes of `genoprob` (%s), not %s.",
             name_list(setup$chrs), describe(chr[bad]))
  }
  d <- model_design(setup, k_full, inter)
  # the model without the locus: the floor of every candidate's fit, and its start
  others <- seq_len(k)[seq_len(k) != which]
  without <- if (which <= k) sub_model(at, inter, list(locus = which))
             else list(at = at, keep = others, inter = if (!is.null(inter)) {
               r <- inter[inter[, 1L] != which & inter[, 2L] != which, , drop = FALSE]
               if (nrow(r)) r
             })
  sub <- if (nrow(without$at)) loci_model_fit(setup, without$at, without$inter)
  ll_without <- if (is.null(sub)) setup$null[["joint"]] else sub$fit$loglik
  carry <- if (!is.null(sub)) {
    carried_start(setup, sub, sub$design, others, d, k_full)
  }
  control <- list(progress = FALSE, chunk_size = chunk_size,
                  maxit = setup$control$maxit, tol = setup$control$tol)
  run <- run_settings(cores, cl, control)
  n_pos <- lengths(setup$maps)[chr]
  size <- chunk_size %||% default_chunk_size(n_pos, length(setup$flag), nrow(d), run$workers)
  job <- list(at = at, which = which, design = d, floor = ll_without, carry = carry)
  tasks <- list()
  for (c in chr) {
    n_chunk <- ceiling(n_pos[[c]] / size)
    ends <- round(seq_len(n_chunk) * n_pos[[c]] / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (j in seq_len(n_chunk)) {
      t <- new_task("profile", NA_integer_, c, starts[j]:ends[j],
                    cost = task_cost(length(setup$flag), nrow(d), ends[j] - starts[j] + 1))
      t$job <- job
      tasks[[length(tasks) + 1L]] <- t
    }
  }
  plan <- list(run = run, setup = setup)
  out <- run_tasks(tasks, plan, "Profiling a locus")
  chr_of <- rep(vapply(tasks, `[[`, "", "chr"), vapply(tasks, function(t) length(t$idx), 1L))
  idx <- unlist(lapply(tasks, `[[`, "idx"))
  ll <- unlist(out)
  res <- data.frame(chr = chr_of,
                    pos = vapply(seq_along(idx), function(i) {
                      unname(setup$maps[[chr_of[i]]][idx[i]])
                    }, 1),
                    index = idx, lod = ll - setup$null[["joint"]], stringsAsFactors = FALSE)
  attr(res, "lod_without") <- ll_without - setup$null[["joint"]]
  attr(res, "which") <- which
  res
}

# The task's data: the joint class probabilities of the model at each of its
# candidates, stacked as positions (kept individuals x candidates x classes), and the
# prepared trait. Loci on other chromosomes than the candidates' are independent of
# them, so their joint is formed once and multiplied in; only the loci on the
# candidates' chromosome are chained anew with each candidate.
profile_task_data <- function(task, plan) {
  s <- plan$setup
  job <- task$job
  at <- job$at
  which <- job$which
  k <- max(nrow(at), which)
  g <- s$n_gen
  rows <- s$keep %||% seq_len(s$seg$n_ind)
  n <- length(rows)
  n_cand <- length(task$idx)
  others <- seq_len(nrow(at))[seq_len(nrow(at)) != which]
  same <- others[at$chr[others] == task$chr]
  apart <- setdiff(others, same)
  local <- if (!length(same)) {
    unclass(s$genoprob)[[task$chr]][rows, task$idx, , drop = FALSE]
  } else {
    x <- array(0, c(n, n_cand, g^(length(same) + 1L)))
    for (i in seq_len(n_cand)) {
      x[, i, ] <- loci_genoprob(s$genoprob, c(at$chr[same], task$chr),
                                c(at$index[same], task$idx[i]))[rows, , drop = FALSE]
    }
    x
  }
  n_local <- dim(local)[3L]
  x <- local
  if (length(apart)) {
    fixed <- loci_genoprob(s$genoprob, at$chr[apart], at$index[apart])[rows, , drop = FALSE]
    n_fixed <- ncol(fixed)
    wide <- fixed[, rep(seq_len(n_fixed), n_local), drop = FALSE]
    x <- array(0, c(n, n_cand, n_fixed * n_local))
    for (i in seq_len(n_cand)) {
      here <- matrix(local[, i, , drop = FALSE], n)
      x[, i, ] <- wide * here[, rep(seq_len(n_local), each = n_fixed), drop = FALSE]
    }
  }
  # classes are those of the loci in the order (apart, same, candidate), the first
  # fastest: into the model's order
  order <- c(apart, same, which)
  if (k > 1L && !identical(order, seq_len(k))) {
    dim(x) <- c(n, n_cand, rep(g, k))
    x <- aperm(x, c(1L, 2L, 2L + match(seq_len(k), order)))
    dim(x) <- c(n, n_cand, g^k)
  }
  if (any(s$seg$renorm[match(unique(c(at$chr[others], task$chr)), s$chrs)])) {
    x <- renormalise(x)
  }
  task$genoprob <- x
  task$seg <- list(pheno = s$pheno, flag = s$flag, covar = s$covar)
  task$maxit <- plan$run$control$maxit
  task$tol <- plan$run$control$tol
  task
}

# The log10 likelihood of the model at each candidate of the task: the native fit,
# then fit_mixture() where it failed, may have ended short, or is below the model
# without the locus (again from that model's fit carried over); the higher kept.
profile_fits <- function(task) {
  s <- task$seg
  d <- task$job$design
  nat <- design_native(task$genoprob, s$pheno, s$flag, s$covar, NULL, d, d, "joint",
                       task$maxit, task$tol)
  ll <- nat$loglik
  ll[!nat$outcome %in% "converged"] <- NA_real_
  q <- nat$rise / nat$rise_prev
  slow <- is.finite(q) & q > 0 & q < 1 & nat$rise * q / (1 - q) > task$tol
  floor <- task$job$floor
  redo <- which(!is.finite(ll) | slow | ll < floor - refit_nested)
  design <- list(bin = d, cont = d)
  for (i in redo) {
    prob <- task$genoprob[, i, ]
    fit <- function(start) {
      fit_mixture(prob, s$flag, s$pheno, s$covar, "joint", tol = task$tol,
                  maxit = task$maxit, start = start, design = design)$loglik
    }
    best <- fit(NULL)
    if (!is.finite(ll[i]) || isTRUE(best > ll[i])) ll[i] <- best
    if (!is.null(task$job$carry) && !isTRUE(ll[i] >= floor - refit_nested)) {
      again <- fit(task$job$carry)
      if (is.finite(again) && (!is.finite(ll[i]) || again > ll[i])) ll[i] <- again
    }
  }
  ll
}
