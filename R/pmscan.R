# pmscan(): checks the user's data, fits the no-locus model, runs the native scan over
# chunks of positions and turns log10 likelihoods into LOD scores. The preparation is
# shared with pmscan_perm().

#' Genome scan for a trait with a point mass
#'
#' At every genome position, fits by EM a two-part mixture model over the unobserved
#' genotype: a logistic regression for "the trait is at the point mass" and, for the
#' other individuals, a normal linear model, both with one term per genotype and one
#' slope per covariate. The LOD score of a position is its log10 likelihood minus that
#' of the model without a locus.
#'
#' @section Individuals:
#' When the rows of `genoprob` (its first `dimnames`), `pheno`, `mass_flag` and `covar`
#' carry names (row names), they are matched by name and any mismatch is an error;
#' unnamed inputs must be in the order of `genoprob`. When `genoprob` has no individual
#' names, the first of `pheno`, `mass_flag` and `covar` that has them stands for its
#' order and the other named inputs are matched to it. Individuals with a missing
#' covariate, a missing `mass_flag`, or a missing trait while off the point mass are
#' dropped, with one message saying how many.
#'
#' @section Scaling and reported terms:
#' Before the native fit, the continuous trait is centred over the individuals off the
#' point mass and each covariate is centred and scaled over all individuals. This
#' changes no likelihood (hence no LOD) in exact arithmetic, but keeps the fit accurate
#' when the trait has a large mean relative to its spread or a covariate has a large
#' scale (a date in seconds). The reported genotype terms are therefore the values at
#' the covariate means: `bin_*` on the logit scale of being at the point mass and
#' `cont_*` the mean of the continuous trait (the trait's centre added back). With a
#' single genotype the second term is the slope of the first covariate, in the user's
#' units. The centring used is stored in the attribute `"centre"`.
#'
#' @section Starting values and convergence:
#' Every position starts from `start`, by default the coefficients of the no-locus
#' logistic fit (its intercept for every genotype term, its slopes). The native fit
#' takes full, undamped Newton steps and stops on any fall of the likelihood: from a
#' sensible start realistic data converge in 3 to 6 iterations, while a poor start can
#' stop on a fall and report too low a likelihood (`summary()` warns when a LOD is
#' clearly negative). A position that met a singular matrix, did not converge within
#' `maxit` iterations or has a non-finite likelihood gets LOD `NA` and `NA` terms, and
#' one warning says how many there were.
#'
#' @section Parallel and multi-machine runs:
#' Positions are independent, so they are split into chunks of at most `chunk_size`
#' positions that run on `cores` forked processes ([parallel::mclapply()], not on
#' Windows) or on the workers of any cluster `cl` made with the parallel package. A
#' PSOCK cluster can span several machines:
#'
#' ```
#' cl <- parallel::makePSOCKcluster(c("node1", "node1", "node2", "node2"))
#' # workers must find the installed sorvex; point them at its library:
#' parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), "/path/to/lib")
#' scan <- pmscan(genoprob, pheno, covar, cl = cl)
#' parallel::stopCluster(cl)
#' ```
#'
#' Each worker loads sorvex itself when it receives its first chunk. Results are
#' bitwise identical for every chunking, `cores` and `cl` on one machine; across hosts
#' they are identical when every host runs the same build of sorvex against the same
#' R and maths library.
#'
#' @param genoprob Genotype probabilities: a numeric array with dim c(individuals,
#'   positions, genotypes), or a named list of such arrays, one per chromosome (as
#'   returned by `calc_genoprob()`). Position names come from the second `dimnames`,
#'   genotype names from the third. Probabilities must sum to 1 over genotypes; sums
#'   off by at most 1e-3 (rounded files) are rescaled with a message.
#' @param pheno Numeric trait, one value per individual. The trait of an individual
#'   at the point mass is never used.
#' @param covar Additive covariates: `NULL`, a numeric matrix, or a data frame whose
#'   factor or character columns become treatment-contrast indicators (first level
#'   dropped). A single covariate may also be a vector (numeric, logical, factor or
#'   character), taken as a one-column data frame with the column `covar`.
#' @param mass The point mass: an individual is at the point mass when its trait
#'   equals `mass`.
#' @param mass_flag Instead of `mass`: a logical (or 0/1) vector, `TRUE` for the
#'   individuals at the point mass, whose trait may then be `NA`.
#' @param start Starting values of the logistic part, `NULL` for the no-locus fit, or
#'   a vector of one term per genotype followed by one slope per covariate column, in
#'   the user's units: the coefficients of a logistic regression on the raw covariates
#'   (genotype terms are intercepts at covariate value 0).
#' @param maxit Maximum number of EM iterations per position.
#' @param tol Convergence tolerance on the rise of the log10 likelihood.
#' @param map Positions, when `genoprob` carries none: a numeric vector (one array) or
#'   a list of numeric vectors named by chromosome, each in increasing order. By
#'   default the `"map"` attribute of each array (or a list in the `"map"` attribute of
#'   `genoprob`), else 1, 2, ...
#' @param cores Number of forked worker processes.
#' @param cl A cluster from the parallel package, instead of `cores`.
#' @param progress `TRUE` for a progress bar, `FALSE` for none; `NULL` shows one in
#'   interactive sessions when the run takes more than a couple of seconds.
#' @param chunk_size Largest number of positions per native call; `NULL` chooses it
#'   from the number of workers and the size of the data. It never changes a result.
#' @return An object of class `pmscan`: a data frame with one row per position and the
#'   columns `chr`, `pos`, `marker`, `lod`, `loglik` (log10 likelihood) and four terms,
#'   `bin_<g1>`, `bin_<g2>`, `cont_<g1>`, `cont_<g2>` for the first two genotypes.
#'   Attributes: `null_loglik` (log10 likelihood of the no-locus model), `n_mass` and
#'   `n_cont` (individuals at and off the point mass), `n_failed`, `centre` (the
#'   centring and scaling used), `start` (the starting values used, in the user's
#'   units), `maxit`, `tol` and `call`.
#' @seealso [pmscan_perm()] for genome-wide thresholds, [find_peaks()] and
#'   [lod_interval()], [plot.pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' scan <- pmscan(probs, trait, covar)
#' scan
#' summary(scan)
#'
#' # the same scan on two forked workers (not on Windows) gives identical numbers
#' if (.Platform$OS.type == "unix") {
#'   identical(pmscan(probs, trait, covar, cores = 2)$lod, scan$lod)
#' }
#' @export
pmscan <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL, start = NULL,
                   maxit = 4000, tol = 1e-4, map = NULL, cores = 1, cl = NULL,
                   progress = NULL, chunk_size = NULL) {
  prep <- prepare_scan(genoprob, pheno, covar, mass, mass_flag, start, maxit, tol, map,
                       cores, cl, progress, chunk_size)
  tasks <- make_tasks(prep, prep$chunk_size)
  out <- run_tasks(tasks, prep, perms = NULL, progress = prep$progress,
                   label = "Scanning positions")
  res <- assemble_scan(prep, out)
  attr(res, "call") <- match.call()
  n_failed <- attr(res, "n_failed")
  if (n_failed > 0L) {
    warning(sprintf("%d of %d positions did not converge or met a singular matrix; their LOD is NA.",
                    n_failed, nrow(res)), call. = FALSE)
  }
  res
}

# Everything a scan needs, checked and in the native form: the chromosomes, the kept
# individuals, the centred trait, the scaled covariates, the start, the null fit.
prepare_scan <- function(genoprob, pheno, covar = NULL, mass = 0, mass_flag = NULL,
                         start = NULL, maxit = 4000, tol = 1e-4, map = NULL, cores = 1,
                         cl = NULL, progress = NULL, chunk_size = NULL) {
  maxit <- check_count(maxit)
  check_positive(tol)
  cores <- check_count(cores)
  check_cluster(cl, cores)
  check_flag(progress, null_ok = TRUE)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size)

  geno <- check_genoprob(genoprob)
  n_ind <- geno$n_ind
  n_gen <- geno$n_gen
  ids <- geno$ids
  maps <- position_maps(genoprob, geno$chrs, map)

  pheno <- check_pheno(pheno)
  if (!is.null(mass_flag)) mass_flag <- check_mass_flag(mass_flag)
  covar <- check_covar_type(covar)
  ref <- "`genoprob`"
  if (is.null(ids)) {
    # Without individual names in `genoprob`, the first named input stands for its
    # order and the other named inputs are matched to it, never silently taken in
    # their own order.
    named <- list(pheno = pheno, mass_flag = mass_flag, covar = covar)
    for (arg in names(named)) {
      nm <- if (is.null(named[[arg]])) NULL else row_ids(named[[arg]])
      if (!is.null(nm) && length(nm) == n_ind) {
        ids <- nm
        ref <- sprintf("`%s`", arg)
        break
      }
    }
  }
  pheno <- align_rows(pheno, ids, n_ind, "pheno", ref)
  if (is.null(mass_flag)) {
    check_number(mass)
    flag <- as.integer(pheno == mass)
  } else {
    flag <- align_rows(mass_flag, ids, n_ind, "mass_flag", ref)
  }
  if (!is.null(covar)) covar <- align_rows(covar, ids, n_ind, "covar", ref)

  drop <- is.na(flag) | (flag == 0L & is.na(pheno)) | covar_missing(covar, n_ind)
  drop[is.na(drop)] <- TRUE
  if (any(drop)) {
    message(sprintf("Dropping %d of %d individuals with a missing trait (off the point mass), point-mass flag or covariate.",
                    sum(drop), n_ind))
  }
  keep <- which(!drop)
  flag <- flag[keep]
  pheno <- unname(pheno[keep])
  cont <- which(flag == 0L)

  if (length(keep) == 0L) {
    fail("No individual is left once those with a missing `pheno` (off the point mass), `mass_flag` or `covar` are dropped.")
  }
  by <- if (is.null(mass_flag)) sprintf("`pheno` against `mass` = %s", format(mass))
        else "`mass_flag`"
  # the dropped individuals may be the ones that were missing, so say where they went
  dropped <- if (any(drop)) {
    sprintf(", once %d with a missing `pheno`, `mass_flag` or `covar` are dropped", sum(drop))
  } else ""
  if (sum(flag) == 0L) {
    fail("No individual is at the point mass%s%s; there is nothing for the logistic part to fit.",
         if (is.null(mass_flag)) sprintf(" (`pheno` never equals `mass` = %s)", format(mass))
         else " (`mass_flag` is never TRUE)", dropped)
  }
  if (length(cont) == 0L) {
    fail("Every individual is at the point mass (by %s)%s; there is nothing for the continuous part to fit.",
         by, dropped)
  }
  if (!all(is.finite(pheno[cont]))) {
    fail("`pheno` must be finite for the individuals off the point mass.")
  }
  # after the counts above, so that a factor left with one level by the dropped
  # individuals is not blamed on `covar` alone
  x <- if (is.null(covar)) matrix(0, length(keep), 0L) else covar_matrix(covar, keep)
  n_covar <- ncol(x)
  n_par <- n_gen + n_covar
  if (n_par < 2L) {
    fail("`genoprob` has a single genotype and there is no covariate: there is nothing to scan.")
  }
  # The native fit factorises an n_par x n_par matrix indexed in 32-bit integers, with
  # two such matrices of scratch; beyond this no machine could hold them anyway.
  if (n_par > max_coefficients) {
    fail("`covar` and `genoprob` give %d coefficients (%d genotypes, %d covariate columns); the fit handles at most %d.",
         n_par, n_gen, n_covar, max_coefficients)
  }
  if (length(cont) <= n_par) {
    fail("Only %d individuals are off the point mass (by %s)%s: the continuous part needs more than its %d coefficients (%d genotypes of `genoprob`, %d columns from `covar`).",
         length(cont), by, dropped, n_par, n_gen, n_covar)
  }
  check_covar_rank(x, "all individuals")
  check_covar_rank(x[cont, , drop = FALSE], "the individuals off the point mass")

  y_centre <- mean(pheno[cont])
  y <- numeric(length(pheno))
  y[cont] <- pheno[cont] - y_centre
  # a constant trait has an infinite likelihood, a spread near the largest double an
  # overflowing one: neither gives a LOD
  if (!all(is.finite(y)) || all(y[cont] == 0)) {
    fail("`pheno` must vary over the individuals off the point mass, by less than the largest double; it runs from %s to %s.",
         format(min(pheno[cont])), format(max(pheno[cont])))
  }
  x_centre <- colMeans(x)
  x_scale <- if (n_covar) apply(x, 2L, stats::sd) else numeric(0)
  z <- sweep(sweep(x, 2L, x_centre), 2L, x_scale, "/")
  dimnames(z) <- NULL

  null <- null_fit(flag, y, z, cont, n_gen)
  if (!is.finite(null$loglik)) {
    fail("The model without a locus has a log10 likelihood of %s: `pheno` off the point mass (from %s to %s) or `covar` is too extreme to fit.",
         format(null$loglik), format(min(pheno[cont])), format(max(pheno[cont])))
  }
  start_int <- if (is.null(start)) null$start else start_in(start, n_gen, x_centre, x_scale,
                                                             colnames(x))

  if (is.null(chunk_size)) {
    workers <- if (is.null(cl)) cores else length(cl)
    chunk_size <- default_chunk_size(vapply(geno$chrs, function(a) dim(a)[2L], 1L),
                                     length(keep), n_gen, workers)
  }
  gen_names <- geno$gen_names
  if (is.null(gen_names)) gen_names <- paste0("g", seq_len(n_gen))
  list(chrs = geno$chrs, renorm = geno$renorm, maps = maps,
       keep = if (length(keep) == n_ind) NULL else keep,
       ids = if (is.null(ids)) NULL else ids[keep],
       pheno = y, flag = flag, covar = z, start = start_int, maxit = maxit, tol = tol,
       null_loglik = null$loglik, n_mass = sum(flag), n_cont = length(cont),
       n_gen = n_gen, gen_names = gen_names, covar_names = colnames(x),
       centre = list(pheno = y_centre, covar = x_centre, covar_scale = x_scale),
       cores = cores, cl = cl, progress = progress, chunk_size = chunk_size)
}

# Largest n_gen + n_covar: n_par * n_par must stay below 2^31.
max_coefficients <- 46340L

# No-locus model: a logistic regression of the point-mass flag on an intercept and the
# covariates, and a linear model of the continuous trait with the ML standard deviation.
# Returns its log10 likelihood and the default start of the native fit.
null_fit <- function(flag, y, z, cont, n_gen) {
  n_covar <- ncol(z)
  bin <- if (n_covar) stats::glm(flag ~ z, family = stats::binomial())
         else stats::glm(flag ~ 1, family = stats::binomial())
  yc <- y[cont]
  lin <- if (n_covar) stats::lm(yc ~ z[cont, , drop = FALSE]) else stats::lm(yc ~ 1)
  ll <- (as.numeric(stats::logLik(bin)) + as.numeric(stats::logLik(lin, REML = FALSE))) /
    log(10)
  b <- unname(stats::coef(bin))
  list(loglik = ll, start = c(rep(b[1L], n_gen), b[-1L]))
}

# A user's start, in the units of the raw covariates, as coefficients on the centred and
# scaled ones: the linear predictor b_g + sum s_k x_k is unchanged.
start_in <- function(start, n_gen, x_centre, x_scale, covar_names) {
  n_par <- n_gen + length(x_centre)
  if (!is.numeric(start) || length(start) != n_par || !all(is.finite(start))) {
    fail("`start` must be %d finite numbers (%d genotype terms, then one slope per covariate column%s), not %s.",
         n_par, n_gen, if (length(covar_names)) paste0(": ", paste(covar_names, collapse = ", "))
         else "", describe(start))
  }
  start <- unname(as.double(start))
  slopes <- start[-seq_len(n_gen)]
  shift <- sum(slopes * x_centre)
  c(start[seq_len(n_gen)] + shift, slopes * x_scale)
}

# The inverse of start_in(), to report the start in the user's units.
start_out <- function(start, n_gen, x_centre, x_scale) {
  slopes <- start[-seq_len(n_gen)] / x_scale
  unname(c(start[seq_len(n_gen)] - sum(slopes * x_centre), slopes))
}

# Positions per chromosome: the `map` argument, else a "map" attribute of the list or
# of each array, else 1, 2, ... A map list that lacks a chromosome is an error, not a
# silent 1, 2, ...; positions must be in map order, as peaks and intervals assume.
position_maps <- function(genoprob, chrs, map) {
  what <- "`map`"
  given <- !is.null(map)
  if (!given) {
    map <- attr(genoprob, "map")
    what <- "The \"map\" attribute of `genoprob`"
  }
  maps <- vector("list", length(chrs))
  names(maps) <- names(chrs)
  if (!is.null(map) && !is.list(map)) {
    if (length(chrs) != 1L) {
      fail("`map` must be a list of numeric vectors named by chromosome when `genoprob` is a list.")
    }
    map <- stats::setNames(list(map), names(chrs))
  }
  if (!is.null(map) && is.null(names(map)) && length(map) != length(chrs)) {
    fail("%s must hold one vector of positions per chromosome (%d), not %d.", what,
         length(chrs), length(map))
  }
  for (chr in names(chrs)) {
    n_pos <- dim(chrs[[chr]])[2L]
    m <- if (!is.null(map)) {
      if (is.null(names(map))) map[[match(chr, names(chrs))]] else map[[chr]]
    }
    # only a list in the attribute of `genoprob` leaves a chromosome to its own
    # attribute; a `map` argument must cover every chromosome
    source <- what
    if (is.null(m) && !given) {
      m <- attr(chrs[[chr]], "map")
      source <- "The \"map\" attribute of `genoprob`"
    }
    if (is.null(m)) {
      if (!is.null(map)) {
        fail("%s has no positions for chromosome '%s'; it names %s.", what, chr,
             name_list(names(map)))
      }
      m <- seq_len(n_pos)
    }
    # name where the positions came from: an attribute is not the `map` argument
    if (!is.numeric(m) || length(m) != n_pos || anyNA(m)) {
      fail("%s for chromosome '%s' must be %d numeric positions without NA, not %s.",
           source, chr, n_pos, describe(m))
    }
    if (is.unsorted(m)) {
      fail("%s for chromosome '%s' must list its positions in increasing order.",
           source, chr)
    }
    maps[[chr]] <- as.double(m)
  }
  maps
}

# Chunks big enough to amortise the call, small enough for several per worker (load
# balance and progress ticks) and for each .C copy to stay far below R's vector limits.
default_chunk_size <- function(n_pos, n_ind, n_gen, workers) {
  total <- sum(n_pos)
  by_workers <- ceiling(total / (4 * workers))
  by_memory <- floor(2^24 / (n_ind * n_gen))
  max(1L, as.integer(min(by_workers, by_memory, 2^20)))
}

# The scan's data frame from the native outputs, one row per position in chromosome order.
assemble_scan <- function(prep, out) {
  loglik <- out$loglik
  failed <- !is.finite(loglik)
  loglik[failed] <- NA_real_
  lod <- loglik - prep$null_loglik
  coef <- cbind(out$bin_coef0, out$bin_coef1, out$cont_coef0, out$cont_coef1)
  coef[failed, ] <- NA_real_
  centre <- prep$centre
  coef[, 3L] <- coef[, 3L] + centre$pheno
  if (prep$n_gen >= 2L) {
    coef[, 4L] <- coef[, 4L] + centre$pheno
    terms <- prep$gen_names[1:2]
  } else {
    # the second term is the slope of the first covariate: back to the user's units
    coef[, c(2L, 4L)] <- coef[, c(2L, 4L)] / centre$covar_scale[1L]
    terms <- c(prep$gen_names[1L], prep$covar_names[1L])
  }
  chr <- rep(names(prep$chrs), vapply(prep$maps, length, 1L))
  marker <- unlist(lapply(names(prep$chrs), function(c) {
    nm <- dimnames(prep$chrs[[c]])[[2L]]
    if (is.null(nm)) paste0(c, "_", seq_along(prep$maps[[c]])) else nm
  }), use.names = FALSE)
  res <- data.frame(chr = chr, pos = unlist(prep$maps, use.names = FALSE), marker = marker,
                    lod = lod, loglik = loglik, stringsAsFactors = FALSE)
  coef_names <- c(paste0("bin_", terms), paste0("cont_", terms))
  for (k in 1:4) res[[coef_names[k]]] <- coef[, k]
  class(res) <- c("pmscan", "data.frame")
  attr(res, "null_loglik") <- prep$null_loglik
  attr(res, "n_mass") <- prep$n_mass
  attr(res, "n_cont") <- prep$n_cont
  attr(res, "n_failed") <- sum(failed)
  attr(res, "centre") <- prep$centre
  attr(res, "start") <- start_out(prep$start, prep$n_gen, prep$centre$covar,
                                  prep$centre$covar_scale)
  attr(res, "maxit") <- prep$maxit
  attr(res, "tol") <- prep$tol
  res
}
