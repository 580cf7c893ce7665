# Refits of the positions that the native scan could not fit, with the safeguarded
# one-position fit of fit_mixture(): where the native fit met a singular matrix (a
# genotype class separated from the point mass, or with no continuous weight), did not
# converge, or stopped on a fall of the likelihood (a LOD clearly below 0, which the
# locus model, containing the no-locus one, cannot have at its maximum).

# `out` (native outputs of a task, see position_fits()) with the failed positions of
# every kind refit: their log10 likelihood (and, for the joint fit, terms) from the
# refit, `refit_<kind>` TRUE there, and `loglik` NA wherever no fit succeeded.
refit_failures <- function(out, p, pheno, flag, covar) {
  for (kind in p$kinds) {
    ll_name <- kind_field("loglik", kind)
    ll <- out[[ll_name]]
    oc <- out[[kind_field("outcome", kind)]]
    failed <- failed_positions(list(loglik = ll, outcome = oc))
    low <- !failed & ll - p$null[[kind]] < -p$tol
    ll[failed] <- NA_real_
    refit <- logical(length(ll))
    for (j in which(failed | low)) {
      fit <- fit_mixture(position_probs(p$genoprob, j), flag, pheno, covar, part = kind,
                         start = list(bin = p$default_start))
      if (!is.finite(fit$loglik) || (!is.na(ll[j]) && fit$loglik <= ll[j])) next
      ll[j] <- fit$loglik
      refit[j] <- TRUE
      if (kind == "joint") out[joint_terms] <- refit_terms(out[joint_terms], j, fit)
    }
    out[[ll_name]] <- ll
    out[[kind_field("refit", kind)]] <- refit
  }
  out
}

# Individuals x genotypes: the probabilities at position j of a task's array.
position_probs <- function(x, j) {
  d <- dim(x)
  matrix(x[, j, ], d[1L], d[3L])
}

# The four reported joint terms with those of position j taken from a refit: elements
# 1 and 2 of each part's coefficients, as the native fit reports them.
refit_terms <- function(terms, j, fit) {
  terms$bin_coef0[j] <- fit$bin[1L]
  terms$bin_coef1[j] <- fit$bin[2L]
  terms$cont_coef0[j] <- fit$cont[1L]
  terms$cont_coef1[j] <- fit$cont[2L]
  terms
}
