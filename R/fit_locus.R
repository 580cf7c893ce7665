# fit_locus(): the mixture fitted in full at one position (every coefficient with its
# standard error, the genotype contrasts, the per-part LODs), on the data prepared as
# for pmscan(); and locus_covar(), which turns the locus into covariates.

#' Fit the point-mass model at one locus
#'
#' Fits the two-part mixture of [pmscan()] at one position, to a tight tolerance, and
#' reports every coefficient with a standard error: one term per genotype and one
#' slope per covariate column in each part (the logistic part for being at the point
#' mass, the normal part for the others), and the residual standard deviation. It
#' also fits each part alone at that position, for the per-part LOD scores.
#'
#' @section Coefficients and standard errors:
#' Genotype terms are the values at the covariate means (the means over the
#' individuals kept, as in [pmscan()]): `bin_<genotype>` on the logit scale of being at
#' the point mass, `cont_<genotype>` the mean of the continuous trait. Slopes are per
#' unit of the covariate columns as given (factor levels as treatment-contrast
#' indicators). The covariance matrix is the inverse of the observed information of the
#' mixture log-likelihood at the maximum, so it includes the uncertainty about the
#' unobserved genotype; with known genotypes it is that of the logistic regression and
#' of the normal linear model fitted by maximum likelihood.
#'
#' A genotype class with nobody (or, in the posterior, no weight) at the point mass has
#' its probability of being there fixed at 0, and one with nobody off it at 1 (`limit`
#' -1 and +1, terms `-Inf` and `Inf`): that is where the likelihood reaches its
#' supremum. A class with no weight off the point mass has no continuous mean (`NA`).
#' Such terms, and the contrasts and trait means that involve them, have standard error
#' `NA`.
#'
#' @section Effects:
#' For three genotypes (an intercross, in the order AA, AB, BB) each part has the
#' additive effect `a = (BB - AA) / 2` and the dominance effect `d = AB - (AA + BB) / 2`;
#' for two (a backcross) the difference `AB - AA`. Each genotype's effect on the overall
#' mean of the trait is `p * mass + (1 - p) * mean`, with `p` its probability of being at
#' the point mass and `mean` its continuous mean, both at the covariate means; `mass` is
#' the value of the point mass (the argument `mass`, also when the point mass is given by
#' `mass_flag`). Standard errors of contrasts and means come from the covariance matrix,
#' by the delta method.
#'
#' @inheritParams pmscan
#' @param chr The chromosome, by name (a number is taken as its name).
#' @param pos The position: a number in cM, which selects the nearest position of the
#'   chromosome (the lower one of two equally near), or a position (marker) name.
#' @param ... Settings of the fit, by name: `tol` (the convergence tolerance on the
#'   rise of the log10 likelihood, default 1e-10), `maxit` (the most EM iterations,
#'   default 10000) and `start` (starting values of the logistic part as for
#'   [pmscan()]; the fit is then also run from the default start and the higher
#'   likelihood kept).
#' @return An object of class `pmscan_locus`, a list with
#'   * `chr`, `pos` (the position used, in cM), `marker` (its name) and `requested` (the
#'     `pos` asked for);
#'   * `coefficients` (named `bin_<term>`, `cont_<term>` and `sigma`) and `vcov`, in the
#'     user's units;
#'   * `contrasts` (a data frame with `part`, `effect`, `estimate`, `se`) and
#'     `trait_means` (a data frame with `genotype`, `p_mass`, `cont_mean`, `mean`, `se`);
#'   * `loglik` (log10 likelihood), `lod`, `lod_bin`, `lod_cont`, `loglik_bin`,
#'     `loglik_cont`, `null_loglik`, `df` (free parameters of the joint fit);
#'   * `limit` and `no_mean` (per genotype: a class whose probability of the point mass
#'     is fixed at 0 (-1) or 1 (+1), and a class without a continuous mean);
#'   * `posterior` (posterior genotype probabilities of the individuals kept, at the
#'     fit), `prior` (the genotype probabilities at the position of every individual of
#'     `genoprob`), `keep` (the rows of `prior` that were kept);
#'   * `pheno` and `flag` (trait and point-mass flag of the kept individuals), `mass`,
#'     `n`, `n_mass`, `n_cont`, `gen_names`, `covar_names`, `status` (of the joint, the
#'     logistic and the continuous fit), `covar_separation` (`TRUE` when a covariate
#'     separates the individuals at the point mass: the logistic terms then run off, the
#'     likelihood is their supremum and the observed information has no inverse, so
#'     every standard error is `NA`) and `call`.
#' @seealso [summary.pmscan_locus()], [plot.pmscan_locus()], [locus_covar()],
#'   [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, covar, chr = 2, pos = 50)
#' fit
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#' plot(fit)
#' @export
fit_locus <- function(genoprob, pheno, covar = NULL, chr, pos, mass = 0, mass_flag = NULL,
                      map = NULL, ...) {
  opts <- locus_options(...)
  prep <- prepare_scan(genoprob, pheno, covar, mass, mass_flag, opts$start, map)
  at <- locus_position(prep, chr, pos)
  prior <- locus_prior(prep, at)
  kept <- if (is.null(prep$keep)) prior else prior[prep$keep, , drop = FALSE]
  fits <- locus_fits(unname(kept), prep, opts)
  res <- locus_result(prep, at, prior, fits, mass)
  res$call <- match.call()
  res
}

# The settings in `...`: tol, maxit and start, each checked; start NULL when not given.
locus_options <- function(...) {
  dots <- list(...)
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == ""))) {
    fail_arg("...", "Settings after `map` must be named (`tol`, `maxit` or `start`), not given by position.")
  }
  unknown <- setdiff(nm, c("tol", "maxit", "start"))
  if (length(unknown)) {
    fail_arg(unknown[1L], "`%s` is not an argument of `fit_locus()`; its settings are `tol`, `maxit` and `start`.",
             unknown[1L])
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) fail_arg(twice[1L], "`%s` is given more than once.", twice[1L])
  tol <- dots$tol %||% 1e-10
  check_positive(tol, "tol")
  maxit <- check_count(dots$maxit %||% 10000L, "maxit")
  list(tol = tol, maxit = maxit, start = dots$start)
}

# The chromosome and the index of the position: `pos` a name of the chromosome's
# positions, or a number in cM, whose nearest grid position is taken.
locus_position <- function(prep, chr, pos) {
  chrs <- names(prep$chrs)
  if (!(is.character(chr) || is.numeric(chr)) || length(chr) != 1L || is.na(chr) ||
      !as.character(chr) %in% chrs) {
    fail_arg("chr", "`chr` must be one of the chromosomes of `genoprob` (%s), not %s.",
             name_list(chrs), describe(chr))
  }
  chr <- as.character(chr)
  map <- prep$maps[[chr]]
  markers <- marker_names(prep)[rep(chrs, lengths(prep$maps)) == chr]
  if (is.character(pos) && length(pos) == 1L && !is.na(pos)) {
    idx <- match(pos, markers)
    if (is.na(idx)) {
      fail_arg("pos", "`pos` must name a position of chromosome '%s' (%s), not '%s'.", chr,
               name_list(markers), pos)
    }
  } else {
    if (!is.numeric(pos) || length(pos) != 1L || !is.finite(pos) || pos < map[1L] ||
        pos > map[length(map)]) {
      fail_arg("pos", "`pos` must be a position name or a number of cM from %s to %s on chromosome '%s', not %s.",
               format(map[1L]), format(map[length(map)]), chr, describe(pos))
    }
    # positions are in increasing order, so the first of two equally near is the lower
    idx <- which.min(abs(map - pos))
  }
  list(chr = chr, idx = idx, pos = map[idx], marker = markers[idx], requested = pos)
}

# The genotype probabilities at the position of every individual of `genoprob`, as an
# individuals x genotypes matrix, rescaled as the scan rescales them.
locus_prior <- function(prep, at) {
  x <- prep$chrs[[at$chr]][, at$idx, , drop = FALSE]
  if (prep$renorm[match(at$chr, names(prep$chrs))]) x <- renormalise(x)
  d <- dim(x)
  matrix(as.double(x), d[1L], d[3L], dimnames = list(prep$ids, prep$gen_names))
}

# The joint mixture and each part alone at the position. With a user's start, the
# joint and logistic fits also run from the default start; the higher likelihood wins.
locus_fits <- function(prob, prep, opts) {
  fit <- function(part) {
    best <- fit_mixture(prob, prep$flag, prep$pheno, prep$covar, part = part,
                        tol = opts$tol, maxit = opts$maxit)
    if (!is.null(opts$start) && part != "cont") {
      other <- fit_mixture(prob, prep$flag, prep$pheno, prep$covar, part = part,
                           tol = opts$tol, maxit = opts$maxit,
                           start = list(bin = prep$start))
      if (better_fit(other, best)) best <- other
    }
    best
  }
  fits <- lapply(c(joint = "joint", bin = "bin", cont = "cont"), fit)
  bad <- vapply(fits, function(f) !identical(f$status, "converged"), TRUE)
  if (any(bad)) {
    warn("sorvex_warning_locus_fit", list(parts = names(fits)[bad]),
         "The %s at this position %s.",
         paste(c(joint = "joint fit", bin = "logistic fit", cont = "continuous fit")[bad],
               collapse = " and "),
         paste(vapply(fits[bad], fit_problem, ""), collapse = " and "))
  }
  fits
}

# Whether fit `a` reached a higher likelihood than fit `b` (a failed fit never does).
better_fit <- function(a, b) {
  is.finite(a$loglik) && (!is.finite(b$loglik) || a$loglik > b$loglik)
}

fit_problem <- function(f) {
  if (identical(f$status, "not_converged")) "did not converge"
  else paste0("failed (", f$message %||% "no reason given", ")")
}

# The result in the user's units: coefficients and covariance, effects, LODs, the
# posterior and prior probabilities and what the plot needs.
locus_result <- function(prep, at, prior, fits, mass) {
  joint <- fits$joint
  gen <- prep$gen_names
  est <- user_units(joint, prep)
  ll <- c(joint = joint$loglik, bin = fits$bin$loglik, cont = fits$cont$loglik)
  centre <- prep$centre
  flag <- prep$flag
  pheno <- ifelse(flag == 1L, mass, prep$pheno + centre$pheno)
  kept_ids <- if (is.null(prep$keep)) prep$ids else prep$ids[prep$keep]
  structure(list(
    chr = at$chr, pos = at$pos, marker = at$marker, requested = at$requested,
    coefficients = est$coef, vcov = est$vcov,
    contrasts = genotype_contrasts(est, gen),
    trait_means = trait_means(est, gen, mass, joint$limit),
    loglik = ll[["joint"]], lod = ll[["joint"]] - prep$null_loglik,
    lod_bin = ll[["bin"]] - prep$null_loglik_bin,
    lod_cont = ll[["cont"]] - prep$null_loglik_cont,
    loglik_bin = ll[["bin"]], loglik_cont = ll[["cont"]], null_loglik = prep$null_loglik,
    df = joint$df, limit = stats::setNames(joint$limit, gen),
    no_mean = stats::setNames(joint$no_mean, gen),
    posterior = matrix(joint$posterior, ncol = length(gen), dimnames = list(kept_ids, gen)),
    prior = prior, keep = unname(prep$keep) %||% seq_len(nrow(prior)),
    pheno = stats::setNames(pheno, kept_ids), flag = flag, mass = mass,
    n = length(flag), n_mass = prep$n_mass, n_cont = prep$n_cont, gen_names = gen,
    covar_names = prep$covar_names,
    status = vapply(fits, function(f) f$status, ""),
    covar_separation = isTRUE(joint$covar_separation)
  ), class = "pmscan_locus")
}

# The joint fit's coefficients and covariance in the user's units. Genotype terms are
# already at the covariate means; slopes are per unit of the scaled covariates, so they
# and their covariances are divided by the scales; the continuous means get the
# trait's centre back, which leaves their covariances as they are.
user_units <- function(fit, prep) {
  n_gen <- prep$n_gen
  gen <- seq_len(n_gen)
  scale <- prep$centre$covar_scale
  per <- c(rep(1, n_gen), 1 / scale)
  bin <- fit$bin * per
  cont <- fit$cont * per
  cont[gen] <- cont[gen] + prep$centre$pheno
  terms <- c(prep$gen_names, prep$covar_names)
  coef <- c(stats::setNames(bin, paste0("bin_", terms)),
            stats::setNames(cont, paste0("cont_", terms)), sigma = fit$sigma)
  d <- c(per, per, 1)
  v <- fit$vcov * outer(d, d)
  dimnames(v) <- list(names(coef), names(coef))
  list(coef = coef, vcov = v, n_gen = n_gen, n_par = length(terms))
}

# Genotype contrasts of each part: for three genotypes the additive and dominance
# effects, for two the difference; none for other numbers of genotypes.
genotype_contrasts <- function(est, gen) {
  n_gen <- length(gen)
  weights <- if (n_gen == 3L) {
    rbind(additive = c(-0.5, 0, 0.5), dominance = c(-0.5, 1, -0.5))
  } else if (n_gen == 2L) {
    matrix(c(-1, 1), 1L, dimnames = list(paste(gen[2L], "-", gen[1L]), NULL))
  }
  if (is.null(weights)) {
    return(data.frame(part = character(0), effect = character(0), estimate = numeric(0),
                      se = numeric(0), stringsAsFactors = FALSE))
  }
  rows <- lapply(c("bin", "cont"), function(part) {
    idx <- match(paste0(part, "_", gen), names(est$coef))
    one <- lapply(seq_len(nrow(weights)), function(j) {
      linear_effect(weights[j, ], idx, est)
    })
    data.frame(part = part, effect = rownames(weights),
               estimate = vapply(one, `[[`, 1, "estimate"),
               se = vapply(one, `[[`, 1, "se"), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# sum(w * coef[idx]) and its standard error; terms with weight 0 are left out, so that
# an infinite term the contrast does not use cannot make it NaN.
linear_effect <- function(w, idx, est) {
  on <- w != 0
  w <- w[on]
  idx <- idx[on]
  value <- sum(w * est$coef[idx])
  v <- est$vcov[idx, idx, drop = FALSE]
  se <- sqrt(sum(w * (v %*% w)))
  if (is.nan(value)) value <- NA_real_
  if (!is.finite(value)) se <- NA_real_
  list(estimate = value, se = se)
}

# Each genotype's effect on the overall trait mean, p * mass + (1 - p) * mean at the
# covariate means, with its delta-method standard error (NA for a class at a limit).
trait_means <- function(est, gen, mass, limit) {
  coef <- est$coef
  ib <- match(paste0("bin_", gen), names(coef))
  ic <- match(paste0("cont_", gen), names(coef))
  p <- stats::plogis(coef[ib])
  mu <- coef[ic]
  # a class always at the point mass has no continuous mean to weigh
  value <- ifelse(p == 1, mass, p * mass + (1 - p) * mu)
  se <- vapply(seq_along(gen), function(g) {
    if (limit[g] != 0L) return(NA_real_)
    grad <- c(p[g] * (1 - p[g]) * (mass - mu[g]), 1 - p[g])
    i <- c(ib[g], ic[g])
    sqrt(sum(grad * (est$vcov[i, i] %*% grad)))
  }, 1)
  data.frame(genotype = gen, p_mass = unname(p), cont_mean = unname(mu),
             mean = unname(value), se = se, stringsAsFactors = FALSE)
}

#' Genotype probabilities at a locus as covariates
#'
#' Turns the genotype probabilities at a fitted locus into covariate columns, so that a
#' scan conditional on that locus is one line. The first genotype is left out: the
#' genotype terms of the scan already span an intercept.
#'
#' @param fit A `pmscan_locus` object from [fit_locus()].
#' @param covar Other covariates to keep beside the locus: `NULL`, a data frame or a
#'   matrix (or a single vector, as for [pmscan()]), with one row per individual of the
#'   `genoprob` of `fit`, matched by row names when both have them, else in its order.
#' @return A data frame with one row per individual of the `genoprob` of `fit` (row
#'   names its individual names, when it has them): the columns of `covar`, then one
#'   column `<marker>_<genotype>` per genotype but the first.
#' @seealso [fit_locus()], [pmscan()].
#' @examples
#' probs <- calc_genoprob(example_cross, step = 2)
#' trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
#' covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
#' fit <- fit_locus(probs, trait, covar, chr = 2, pos = 50)
#' head(locus_covar(fit, covar))
#' # a scan conditional on the locus
#' second <- pmscan(probs, trait, locus_covar(fit, covar))
#' summary(second)
#' @export
locus_covar <- function(fit, covar = NULL) {
  if (!inherits(fit, "pmscan_locus")) {
    fail_arg("fit", "`fit` must be a `pmscan_locus` object from `fit_locus()`, not %s.",
             describe(fit))
  }
  prior <- fit$prior
  locus <- as.data.frame(prior[, -1L, drop = FALSE])
  names(locus) <- paste0(fit$marker, "_", colnames(prior)[-1L])
  if (!is.null(rownames(prior))) rownames(locus) <- rownames(prior)
  if (is.null(covar)) return(locus)
  covar <- check_covar_type(covar)
  covar <- as.data.frame(align_rows(covar, rownames(prior), nrow(prior), "covar",
                                    "`fit`"))
  clash <- intersect(names(covar), names(locus))
  if (length(clash)) {
    fail_arg("covar", "`covar` already has %s named like the locus columns: %s.",
             if (length(clash) == 1L) "a column" else "columns", name_list(clash))
  }
  res <- cbind(covar, locus)
  if (!is.null(rownames(prior))) rownames(res) <- rownames(prior)
  res
}
