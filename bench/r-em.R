# A vectorised pure-R EM of the scan's model, for the speed comparison: how fast plain
# R does the same fit. Source from the repository root after bench/data.R; r_em(d)
# takes a data set of bench_data().
#
# Per position it follows the native scan step for step: the prior as weights, a first
# weighted least-squares fit of the continuous part (one intercept per genotype and the
# covariate slopes, ML sd) and the starting log10 likelihood; then each iteration the
# E-step weights, one full Newton step of the weighted logistic part, the least-squares
# refit, the new log10 likelihood, and a stop as soon as its rise is below `tol`. Unlike
# the native operations it reuses what it can: the mixture terms of a likelihood are the
# E-step terms of the next iteration, their exp() gives the Newton step's probabilities,
# and the weight-free blocks of the least-squares system are formed once for the scan.
# Sums run in another order than the native ones, so the results agree to rounding, not
# bitwise.

# The weight-free parts of the scan: rows ordered continuous individuals first (the
# order of the sums does not matter here), the covariates, their cross-products over
# the continuous individuals and the trait's.
r_em_fixed <- function(d) {
  flag <- as.integer(d$mass_flag)
  ord <- c(which(flag == 0L), which(flag != 0L))
  n_cont <- sum(flag == 0L)
  covar <- d$covar[ord, , drop = FALSE]
  cont <- seq_len(n_cont)
  xc <- covar[cont, , drop = FALSE]
  yc <- d$pheno[ord][cont]
  list(ord = ord, n_cont = n_cont, n_gen = dim(d$genoprob)[3L], flag = flag[ord],
       covar = covar, xc = xc, yc = yc, xcxc = crossprod(xc), xcyc = crossprod(xc, yc),
       ycyc = sum(yc * yc), start = d$start)
}

# Cholesky factor of a symmetric system, or NULL when it is singular by the native
# scan's rule (a failed factorisation or a reciprocal condition below 1e-12).
r_em_chol <- function(a) {
  r <- tryCatch(chol(a), error = function(e) NULL)
  if (is.null(r) || !is.finite(sum(r)) || rcond(a) < 1e-12) return(NULL)
  r
}

r_em_solve <- function(r, b) backsolve(r, backsolve(r, b, transpose = TRUE))

# The continuous part fitted to the weights `wc` of the continuous individuals:
# list(mean, sd) with the mean of each continuous individual under each genotype, or
# NULL when the cross-product matrix is singular.
r_em_cont <- function(wc, fx) {
  n_gen <- fx$n_gen
  n_covar <- ncol(fx$xc)
  xtx <- matrix(0, n_gen + n_covar, n_gen + n_covar)
  xtx[seq_len(n_gen), seq_len(n_gen)] <- diag(colSums(wc), n_gen)
  if (n_covar > 0L) {
    gk <- crossprod(wc, fx$xc)
    xtx[seq_len(n_gen), n_gen + seq_len(n_covar)] <- gk
    xtx[n_gen + seq_len(n_covar), seq_len(n_gen)] <- t(gk)
    xtx[n_gen + seq_len(n_covar), n_gen + seq_len(n_covar)] <- fx$xcxc
  }
  xty <- c(colSums(wc * fx$yc), fx$xcyc)
  r <- r_em_chol(xtx)
  if (is.null(r)) return(NULL)
  coef <- r_em_solve(r, xty)
  slope_part <- if (n_covar > 0L) fx$xc %*% coef[n_gen + seq_len(n_covar)] else 0
  list(mean = outer(as.vector(slope_part), coef[seq_len(n_gen)], "+"),
       sd = sqrt((fx$ycyc - sum(xty * coef)) / fx$n_cont))
}

# exp() of the binary predictor of every individual under every genotype at `b`.
r_em_exp <- function(b, fx) {
  n_gen <- fx$n_gen
  slopes <- b[-seq_len(n_gen)]
  part <- if (length(slopes)) as.vector(fx$covar %*% slopes) else numeric(nrow(fx$covar))
  exp(outer(part, b[seq_len(n_gen)], "+"))
}

# Mixture terms: prior x probability of what was observed, per individual and genotype.
r_em_terms <- function(prior, e, fit, fx) {
  cont <- seq_len(fx$n_cont)
  t <- prior / (e + 1)
  t[-cont, ] <- t[-cont, , drop = FALSE] * e[-cont, , drop = FALSE]
  t[cont, ] <- t[cont, , drop = FALSE] * stats::dnorm(fx$yc, fit$mean, fit$sd)
  t
}

# One full Newton step of the weighted logistic part from `b` (whose exp() is `e`), or
# NULL when the information matrix is singular.
r_em_newton <- function(w, e, b, fx) {
  n_gen <- fx$n_gen
  x <- fx$covar
  p <- e / (e + 1)
  res <- w * (fx$flag - p)
  inf <- w * p * (1 - p)
  score <- c(colSums(res), crossprod(x, rowSums(res)))
  n_par <- length(b)
  jac <- matrix(0, n_par, n_par)
  jac[seq_len(n_gen), seq_len(n_gen)] <- diag(colSums(inf), n_gen)
  if (ncol(x) > 0L) {
    k <- n_gen + seq_len(ncol(x))
    gk <- crossprod(inf, x)
    jac[seq_len(n_gen), k] <- gk
    jac[k, seq_len(n_gen)] <- t(gk)
    jac[k, k] <- crossprod(x * rowSums(inf), x)
  }
  r <- r_em_chol(jac)
  if (is.null(r)) return(NULL)
  b + r_em_solve(r, score)
}

# The fit of one position from its prior (rows in the order of `fx`): c(loglik, iters),
# loglik NA unless it converged; iters counts the EM iterations run.
r_em_position <- function(prior, fx, maxit, tol) {
  fit <- r_em_cont(prior[seq_len(fx$n_cont), , drop = FALSE], fx)
  if (is.null(fit)) return(c(NA, 0))
  b <- fx$start
  e <- r_em_exp(b, fx)
  terms <- r_em_terms(prior, e, fit, fx)
  total <- rowSums(terms)
  llik <- sum(log10(total))
  for (iter in seq_len(maxit)) {
    w <- terms / total
    b_new <- r_em_newton(w, e, b, fx)
    if (is.null(b_new)) return(c(NA, iter - 1))
    fit <- r_em_cont(w[seq_len(fx$n_cont), , drop = FALSE], fx)
    if (is.null(fit)) return(c(NA, iter))
    e <- r_em_exp(b_new, fx)
    terms <- r_em_terms(prior, e, fit, fx)
    total <- rowSums(terms)
    llik_new <- sum(log10(total))
    b <- b_new
    if (isTRUE(llik_new - llik < tol)) return(c(llik_new, iter))
    llik <- llik_new
  }
  c(NA, maxit)
}

# The scan of every position of `d`: list(loglik, iters), one element a position.
r_em <- function(d, maxit = 4000L, tol = 1e-4) {
  fx <- r_em_fixed(d)
  n_pos <- dim(d$genoprob)[2L]
  out <- vapply(seq_len(n_pos), function(pos) {
    prior <- d$genoprob[fx$ord, pos, ]
    dim(prior) <- c(length(fx$ord), fx$n_gen)
    r_em_position(prior, fx, maxit, tol)
  }, numeric(2))
  list(loglik = out[1L, ], iters = as.integer(out[2L, ]))
}
