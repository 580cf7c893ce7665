# The model without a locus: a logistic fit of the point-mass flag and a linear fit of
# the trait off the point mass on the covariates, and its separation, if any.

# No-locus model: a logistic regression of the point-mass flag on an intercept and the
# covariates, and a linear model of the continuous trait with the ML standard deviation.
# Returns its log10 likelihood (also of each part alone) and the default start of the
# native fit.
# Where the covariates separate the point mass, glm() warns (did not converge,
# fitted probabilities of 0 or 1) or quietly stops with slopes that ran off part of
# the way. When it warned, or left an individual's logit past `suspect_logit`, the
# logistic part is fitted again by the one-position fit, which follows the run-off to
# its limit: `separation` then holds the covariate columns whose slope runs off there
# (none when no slope can be blamed but glm() warned), for one classed warning of the
# scan. Without separation any warning of the two fits is passed on as it came.
null_fit <- function(flag, y, z, cont, n_gen) {
  n_covar <- ncol(z)
  heard <- list()
  hold <- function(w) {
    heard[[length(heard) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }
  bin <- withCallingHandlers(
    if (n_covar) stats::glm(flag ~ z, family = stats::binomial())
    else stats::glm(flag ~ 1, family = stats::binomial()),
    warning = hold)
  by_glm <- length(heard) > 0L
  yc <- y[cont]
  lin <- withCallingHandlers(
    if (n_covar) stats::lm(yc ~ z[cont, , drop = FALSE]) else stats::lm(yc ~ 1),
    warning = hold)
  ll_bin <- as.numeric(stats::logLik(bin))
  ll_cont <- as.numeric(stats::logLik(lin, REML = FALSE))
  b <- unname(stats::coef(bin))
  past <- integer(0)
  if (n_covar && (by_glm || any(abs(bin$linear.predictors) > suspect_logit))) {
    probe <- fit_mixture(matrix(1, length(flag), 1L), flag, y, z, part = "bin")
    if (isTRUE(probe$covar_separation)) past <- which(probe$run_off[-1L] != 0L)
  }
  separated <- by_glm || length(past) > 0L
  if (!separated) for (w in heard) warning(w)
  # the joint value as a sum of natural logs first, then in log10: that order fixes its
  # last bit, which every LOD carries
  list(loglik = (ll_bin + ll_cont) / log(10), loglik_bin = ll_bin / log(10),
       loglik_cont = ll_cont / log(10),
       start = c(rep(b[1L], n_gen), b[-1L]),
       separation = if (separated) past)
}

# |logit| of the no-locus logistic fit past which separation is looked for: glm()
# stops a separating slope with the separated individuals' logits near 20.
suspect_logit <- 10
