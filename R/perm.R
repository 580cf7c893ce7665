# pmscan_perm(): the distribution of the genome-wide maximum LOD under permutations of
# the individuals, for genome-wide significance thresholds.

#' Permutation thresholds for a point-mass genome scan
#'
#' Scans the genome `n_perm` times, each time with the individuals' phenotype side
#' (trait, point-mass flag and covariates, moved together) permuted against their
#' genotype probabilities, and keeps the largest LOD of each scan. The quantiles of
#' these maxima are genome-wide LOD thresholds.
#'
#' Permutation `i` is drawn from its own L'Ecuyer-CMRG random-number stream, the
#' `i`-th stream after `seed`, so the result depends only on `seed` and `i`: the same
#' `seed` gives identical results whatever `cores`, `cl` (a cluster, or `"future"` for
#' any [future::plan()], see [sorvex-parallel]) or `chunk_size`, and the first
#' 100 permutations of a run of 1000 are those of a run of 100. The caller's random
#' number generator is left as it was. The null model does not depend on the genotypes,
#' so it is fitted once; failed positions are left out of each maximum.
#'
#' @param ... Arguments of [pmscan()]: `genoprob`, `pheno`, `covar`, and any other,
#'   `control` or the arguments of [pmscan_control()] included.
#' @param n_perm Number of permutations.
#' @param seed A whole number that fixes the permutations; `NULL` draws one from the
#'   session's random number generator (so `set.seed()` before the call works too).
#' @return An object of class `pmscan_perm`: a numeric vector of `n_perm` genome-wide
#'   maximum LOD scores, with attributes `seed` and `n_failed` (failed position
#'   scans over all permutations). `summary()` gives thresholds.
#' @seealso [summary.pmscan_perm()] for thresholds, [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' # a few permutations of chromosome 2 only, to keep the example fast;
#' # thresholds need the whole genome and 1000 or more permutations
#' perm <- pmscan_perm(probs["2"], trait, covar, n_perm = 10, seed = 1)
#' perm
#' summary(perm, alpha = c(0.05, 0.2))
#' @export
pmscan_perm <- function(..., n_perm = 1000, seed = NULL) {
  n_perm <- check_count(n_perm)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  seed <- check_seed(seed)
  prep <- perm_setup(...)
  perms <- draw_perms(length(prep$pheno), n_perm, seed)
  tasks <- perm_tasks(prep, perms, perm_batches(prep, n_perm))
  weight <- vapply(tasks, function(t) length(t$idx) * ncol(t$perm), 1)
  out <- run_tasks(tasks, prep, "Permutation scans", weight)
  best <- rep(-Inf, n_perm)
  n_failed <- 0
  for (i in seq_along(tasks)) {
    b <- tasks[[i]]$cols
    best[b] <- pmax(best[b], out[[i]]$best, na.rm = TRUE)
    n_failed <- n_failed + sum(out[[i]]$n_failed)
  }
  best[!is.finite(best)] <- NA_real_
  lod <- best - prep$null_loglik
  if (n_failed > 0) {
    n_total <- n_perm * sum(vapply(prep$chrs, function(a) dim(a)[2L], 1))
    warn("sorvex_warning_failed_positions", list(n_failed = n_failed, n_total = n_total),
         "%.0f of %s in the permutations did not converge or met a singular matrix; they are left out of the maxima.",
         n_failed, count_of(n_total, "position scan"))
  }
  structure(lod, seed = seed, n_failed = n_failed, class = "pmscan_perm")
}

# The arguments of pmscan() that pmscan_perm() passes on, prepared as pmscan() prepares
# them.
perm_setup <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL,
                       start = NULL, map = NULL, cores = 1, cl = NULL,
                       control = pmscan_control(...), ...) {
  prepare_scan(genoprob, pheno, covar, mass, mass_flag, start, map, cores, cl,
               control_from(!missing(control), control, ...))
}

# Column i: the permutation of n individuals drawn from the i-th L'Ecuyer-CMRG stream
# after `seed`. The session's generator and its state are restored on exit.
draw_perms <- function(n, n_perm, seed) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  stream <- get(".Random.seed", envir = globalenv())
  perms <- matrix(0L, n, n_perm)
  for (i in seq_len(n_perm)) {
    stream <- parallel::nextRNGStream(stream)
    assign(".Random.seed", stream, envir = globalenv())
    perms[, i] <- sample.int(n)
  }
  perms
}
