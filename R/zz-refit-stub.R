# TEMPORARY stand-in for the native refit, until it is merged.
refit_native <- function(genoprob, pheno, mass_flag, covar, positions, part, start,
                         maxit, tol) {
  d <- dim(genoprob)
  n_gen <- d[3L]
  n_covar <- ncol(covar)
  n_bin <- n_gen + n_covar
  start <- matrix(start, ncol = length(positions))
  n <- length(positions)
  ll <- rep(NA_real_, n)
  par <- matrix(NA_real_, 2L * n_bin + 1L, n)
  for (k in seq_len(n)) {
    prob <- matrix(genoprob[, positions[k], ], d[1L], n_gen)
    fit <- fit_mixture(prob, mass_flag, pheno, covar, part = part, tol = tol, maxit = maxit,
                       start = list(bin = start[seq_len(n_bin), k]))
    ll[k] <- fit$loglik
    if (!is.null(fit$bin)) par[seq_len(n_bin), k] <- fit$bin
    if (!is.null(fit$cont)) par[n_bin + seq_len(n_bin + 1L), k] <- c(fit$cont, fit$sigma)
  }
  list(loglik = ll, par = par)
}
