# The fit of the mixture over class-to-column designs, in R: fit_mixture(design = ).
# Class c's logit of the point mass is design$bin[c, ] %*% a plus the covariates, its
# mean design$cont[c, ] %*% mu plus the covariates. EM (weighted logistic and weighted
# least squares over the data expanded by class, with the design row as the class's
# predictors), then Newton-Raphson on the observed-data log-likelihood with
# step-halving, as for one term per class.
#
# Limits. With one term per class a class whose probability of the point mass runs off
# to 0 or 1 is fixed there. A design column is shared by several classes, so no single
# coefficient stands for one class and no class can be fixed alone: nothing is fixed.
# Coefficients may grow until the rise falls below `tol` (the likelihood then differs
# from its supremum by less than that), and the likelihood reached is reported. A
# coefficient past the bound (limit_bound for the genotype columns, slope_bound for the
# logistic slopes) is taken as running off: once a step's system turns singular in it
# (its information lost to rounding) it is held where it is, its rows and columns of
# `vcov` are NA and the rest is the inverse information of the others, as at a limit;
# `vcov` is NA throughout where that information is not positive definite. A design column that no class with
# prior weight uses is absent: held at 0, NA in the result.

# The fit over a design; arguments and result as fit_mixture()'s, coefficients and
# `vcov` over c(a, b, mu, g, sigma) (design columns, then slopes, per part). `limit`
# is, per class, the side (-1, 1) its genotype logit design$bin %*% a has run off to
# past the bound, else 0; `no_mean` the classes without prior weight off the point
# mass; `run_off` the side of each logistic coefficient past its bound.
fit_design <- function(prob, flag, y, z, part, tol, maxit, start, design) {
  m <- design_model(prob, flag, y, z, part, design)
  st <- design_start(m, start)
  run <- design_climb(m, st, tol, maxit)
  design_result(m, run)
}

design_model <- function(prob, flag, y, z, part, design) {
  flag <- as.integer(flag)
  n_class <- ncol(prob)
  n_covar <- ncol(z)
  has_bin <- part != "cont"
  has_cont <- part != "bin"
  d_bin <- if (has_bin) as.matrix(design$bin) else matrix(0, n_class, 0L)
  d_cont <- if (has_cont) as.matrix(design$cont) else matrix(0, n_class, 0L)
  if (nrow(d_bin) != n_class || nrow(d_cont) != n_class) {
    stop("a design needs one row per genotype class", call. = FALSE)
  }
  rows <- if (part == "cont") which(flag == 0L) else seq_along(flag)
  m_bin <- ncol(d_bin)
  m_cont <- ncol(d_cont)
  n_bin <- if (has_bin) m_bin + n_covar else 0L
  n_cont_par <- if (has_cont) m_cont + n_covar + 1L else 0L
  cont_at <- n_bin + seq_len(n_cont_par)
  idx <- list(a = seq_len(if (has_bin) m_bin else 0L),
              b = if (has_bin) m_bin + seq_len(n_covar) else integer(0),
              mu = cont_at[seq_len(if (has_cont) m_cont else 0L)],
              g = cont_at[if (has_cont) m_cont + seq_len(n_covar) else integer(0)],
              s = cont_at[if (has_cont) m_cont + n_covar + 1L else integer(0)])
  prior <- prob[rows, , drop = FALSE]
  f <- flag[rows]
  yy <- y[rows]
  yy[f == 1L] <- 0
  off <- f == 0L
  # columns used by no class with prior weight (off the point mass, for the normal part)
  unused <- function(d, w) colSums(abs(d[w > 0, , drop = FALSE])) == 0
  list(part = part, prob = prob, rows = rows, prior = prior, logprior = log(prior),
       flag = f, off = as.numeric(off), y = yy, z = z[rows, , drop = FALSE],
       n = length(rows), n_class = n_class, n_covar = n_covar, n_cont = sum(off),
       has_bin = has_bin, has_cont = has_cont, d_bin = d_bin, d_cont = d_cont,
       idx = idx, n_par = n_bin + n_cont_par,
       absent_bin = unused(d_bin, colSums(prior)),
       absent_cont = unused(d_cont, colSums(prior[off, , drop = FALSE])),
       no_mean = colSums(prior[off, , drop = FALSE]) == 0)
}

# The parameters fitted: all but the absent columns and, in state `st`, those held.
design_free <- function(m, st = NULL) {
  free <- rep(TRUE, m$n_par)
  free[m$idx$a[m$absent_bin]] <- FALSE
  free[m$idx$mu[m$absent_cont]] <- FALSE
  if (!is.null(st$held)) free[st$held] <- FALSE
  free
}

# State `st` with its free logistic coefficients past their bound held where they are;
# NULL when there are none. Only where a system has turned singular: the information
# in them is then lost to rounding, and the likelihood along them is within e^-20 per
# individual of its supremum.
hold_past_bound <- function(m, st) {
  past <- design_past_bound(m, st$th) & design_free(m, st)
  if (!any(past)) return(NULL)
  st$held <- st$held | past
  st
}

# The start: the logistic part from `start$bin` or the no-locus logistic fit mapped
# into the design (design_null_start()), the normal part from `start$cont` or, without
# it or where its sd is NA, fitted to the prior weights.
design_start <- function(m, start) {
  th <- numeric(m$n_par)
  if (m$has_bin) {
    b0 <- start$bin %||% design_start_coef(m$flag, m$z, m$d_bin)
    th[c(m$idx$a, m$idx$b)] <- b0
    th[m$idx$a[m$absent_bin]] <- 0
  }
  st <- list(th = th, held = rep(FALSE, m$n_par))
  if (!m$has_cont) return(st)
  cont <- start$cont
  if (is.null(cont) || is.na(cont[length(cont)])) return(design_cont_mstep(m, st, m$prior))
  st$th[c(m$idx$mu, m$idx$g, m$idx$s)] <- cont
  st$th[m$idx$mu[m$absent_cont]] <- 0
  st
}

#' The no-locus logistic fit in a design's columns
#'
#' Internal. The coefficients over the columns of `design_bin` (classes x columns)
#' whose predictor is the no-locus intercept `null_coef[1]` for every class, then the
#' slopes `null_coef[-1]`: the least-squares solution of design_bin %*% a = 1, times
#' the intercept (0 for columns it leaves undetermined).
#' @keywords internal
#' @noRd
design_null_start <- function(design_bin, null_coef) {
  d <- as.matrix(design_bin)
  u <- qr.coef(qr(d), rep(1, nrow(d)))
  u[is.na(u)] <- 0
  c(null_coef[1L] * unname(u), null_coef[-1L])
}

# Genotype logits (n x C) of the logistic part at `th`, and the normal part's means.
design_eta <- function(m, th) {
  zb <- if (m$n_covar) drop(m$z %*% th[m$idx$b]) else numeric(m$n)
  outer(zb, drop(m$d_bin %*% th[m$idx$a]), "+")
}

design_mean <- function(m, th, z = m$z) {
  zg <- if (m$n_covar) drop(z %*% th[m$idx$g]) else numeric(nrow(z))
  outer(zg, drop(m$d_cont %*% th[m$idx$mu]), "+")
}

# Log-likelihood (natural logs) at `th` with the posterior weights `w`, the
# probabilities of the point mass `p` and the residuals `e` (n x C each); -Inf for a
# non-positive sd or an individual no class explains.
design_terms <- function(m, th) {
  lt <- m$logprior
  out <- list(ll = -Inf)
  if (m$has_bin) {
    eta <- design_eta(m, th)
    out$p <- stats::plogis(eta)
    lt <- lt + stats::plogis(eta * (2 * m$flag - 1), log.p = TRUE)
  }
  if (m$has_cont) {
    sigma <- th[m$idx$s]
    if (!is.finite(sigma) || sigma <= 0) return(out)
    out$e <- m$y - design_mean(m, th)
    lt <- lt + m$off * stats::dnorm(out$e, 0, sigma, log = TRUE)
  }
  top <- lt[, 1L]
  for (g in seq_len(m$n_class)[-1L]) top <- pmax(top, lt[, g])
  if (!all(is.finite(top))) return(out)
  ll_i <- top + log(rowSums(exp(lt - top)))
  out$w <- exp(lt - ll_i)
  out$ll <- sum(ll_i)
  out
}

# X'WX of the data expanded by class, x_ic = c(d[c, ], z_i), weights v (n x C), in
# blocks: design columns, slopes.
expanded_crossprod <- function(d, z, v) {
  dd <- crossprod(d, colSums(v) * d)
  dz <- crossprod(d, crossprod(v, z))
  zz <- crossprod(z, rowSums(v) * z)
  rbind(cbind(dd, dz), cbind(t(dz), zz))
}

# X'r of the same data for residual weights r (n x C).
expanded_crossvec <- function(d, z, r) {
  c(crossprod(d, colSums(r)), crossprod(z, rowSums(r)))
}

# The normal part fitted to weights `w` by weighted least squares over the expanded
# data, with the ML sd; NULL when X'WX is singular.
design_cont_mstep <- function(m, st, w) {
  off <- m$off == 1
  wc <- w[off, , drop = FALSE]
  zc <- m$z[off, , drop = FALSE]
  yc <- m$y[off]
  keep <- c(!m$absent_cont, rep(TRUE, m$n_covar))
  d <- m$d_cont[, !m$absent_cont, drop = FALSE]
  a <- expanded_crossprod(d, zc, wc)
  rhs <- expanded_crossvec(d, zc, wc * yc)
  sol <- tryCatch(solve(a, rhs), error = function(e) NULL)
  if (is.null(sol) || !all(is.finite(sol))) return(NULL)
  th <- st$th
  th[c(m$idx$mu, m$idx$g)[keep]] <- sol
  e <- yc - design_mean(m, th, zc)
  th[m$idx$s] <- sqrt(sum(wc * e^2) / m$n_cont)
  st$th <- th
  st
}

# One Newton step of the weighted logistic fit to weights `w`, halved until the
# weighted log-likelihood does not fall (a generalised EM step); NULL when its
# information is singular.
design_bin_mstep <- function(m, st, w) {
  objective <- function(th) {
    eta <- design_eta(m, th)
    list(q = sum(w * stats::plogis(eta * (2 * m$flag - 1), log.p = TRUE)),
         p = stats::plogis(eta))
  }
  th <- st$th
  cur <- objective(th)
  repeat {
    free <- design_free(m, st)
    at <- c(m$idx$a, m$idx$b)[free[c(m$idx$a, m$idx$b)]]
    keep <- free[c(m$idx$a, m$idx$b)]
    d <- m$d_bin[, keep[seq_along(m$idx$a)], drop = FALSE]
    zf <- m$z[, keep[m$idx$b], drop = FALSE]
    grad <- expanded_crossvec(d, zf, w * (m$flag - cur$p))
    info <- expanded_crossprod(d, zf, w * cur$p * (1 - cur$p))
    ch <- tryCatch(chol(info), error = function(e) NULL)
    if (!is.null(ch)) break
    st <- hold_past_bound(m, st)
    if (is.null(st)) return(NULL)
  }
  dir <- backsolve(ch, forwardsolve(t(ch), grad))
  if (sum(grad * dir) < 1e-14) return(st)
  t <- 1
  repeat {
    cand <- th
    cand[at] <- th[at] + t * dir
    q <- objective(cand)$q
    if (is.finite(q) && q >= cur$q) break
    t <- t / 2
    if (t < 1e-10) return(st)
  }
  st$th <- cand
  st
}

design_em_step <- function(m, st, tm) {
  if (m$has_bin) st <- design_bin_mstep(m, st, tm$w)
  if (m$has_cont && !is.null(st)) st <- design_cont_mstep(m, st, tm$w)
  st
}

# Gradient and Hessian of the observed-data log-likelihood over all parameters, by
# Louis' identity: the posterior-weighted complete-data Hessian plus, per individual,
# the posterior covariance of the complete-data scores.
design_derivs <- function(m, th, tm) {
  n_par <- m$n_par
  idx <- m$idx
  hess <- matrix(0, n_par, n_par)
  w <- tm$w
  if (m$has_bin) {
    ab <- c(idx$a, idx$b)
    hess[ab, ab] <- -expanded_crossprod(m$d_bin, m$z, w * tm$p * (1 - tm$p))
  }
  if (m$has_cont) {
    sigma <- th[idx$s]
    mg <- c(idx$mu, idx$g)
    v <- w * m$off
    e <- tm$e * m$off
    hess[mg, mg] <- -expanded_crossprod(m$d_cont, m$z, v) / sigma^2
    hess[mg, idx$s] <- hess[idx$s, mg] <- -2 * expanded_crossvec(m$d_cont, m$z, v * e) /
      sigma^3
    hess[idx$s, idx$s] <- sum(v * (1 / sigma^2 - 3 * e^2 / sigma^4))
  }
  s_mean <- matrix(0, m$n, n_par)
  for (c in seq_len(m$n_class)) {
    wc <- w[, c]
    sg <- matrix(0, m$n, n_par)
    if (m$has_bin) {
      r <- m$flag - tm$p[, c]
      sg[, idx$a] <- outer(r, m$d_bin[c, ])
      sg[, idx$b] <- r * m$z
    }
    if (m$has_cont) {
      sigma <- th[idx$s]
      r <- m$off * tm$e[, c] / sigma^2
      sg[, idx$mu] <- outer(r, m$d_cont[c, ])
      sg[, idx$g] <- r * m$z
      sg[, idx$s] <- m$off * (tm$e[, c]^2 / sigma^3 - 1 / sigma)
    }
    hess <- hess + crossprod(sg, wc * sg)
    s_mean <- s_mean + wc * sg
  }
  list(grad = colSums(s_mean), hess = hess - crossprod(s_mean))
}

# A Newton step on the observed-data log-likelihood over the free parameters, halved
# until the likelihood does not fall, lengthened while it keeps rising (a coefficient
# running off moves about one unit per full step).
design_newton_step <- function(m, st, tm, tol) {
  d <- design_derivs(m, st$th, tm)
  repeat {
    free <- design_free(m, st)
    grad <- d$grad[free]
    if (!all(is.finite(grad))) return(list(ok = FALSE, dec = NA_real_))
    ch <- tryCatch(chol(-d$hess[free, free, drop = FALSE]), error = function(e) NULL)
    if (!is.null(ch)) break
    st <- hold_past_bound(m, st)
    if (is.null(st)) return(list(ok = FALSE, dec = NA_real_))
  }
  dir <- backsolve(ch, forwardsolve(t(ch), grad))
  dec <- sum(grad * dir)
  newton_line(st, free, dir, dec, tm, tol, function(th) design_terms(m, th))
}

# EM until the rise is small, then Newton (EM where Newton cannot step), until the
# rise is below `tol` and the Newton decrement says the rest is below it too.
design_climb <- function(m, st, tol, maxit) {
  if (is.null(st)) {
    return(climb_end(NULL, NULL, 0L, "failed", "the first fit of the normal part is singular"))
  }
  tm <- design_terms(m, st$th)
  if (!is.finite(tm$ll)) return(climb_end(st, NULL, 0L, "failed", "the start has likelihood 0"))
  newton <- FALSE
  for (iter in seq_len(maxit)) {
    dec <- NA_real_
    step <- NULL
    if (newton) {
      ns <- design_newton_step(m, st, tm, tol)
      if (ns$ok) step <- list(st = ns$st, tm = ns$tm, dec = ns$dec, newton = TRUE)
      dec <- ns$dec
    }
    if (is.null(step)) {
      new_st <- design_em_step(m, st, tm)
      if (is.null(new_st)) {
        return(climb_end(st, tm, iter, "failed", "an M-step met a singular matrix"))
      }
      new_tm <- design_terms(m, new_st$th)
      if (!(new_tm$ll >= tm$ll)) {
        new_st <- st
        new_tm <- tm
      }
      step <- list(st = new_st, tm = new_tm, dec = dec, newton = FALSE)
    }
    rise <- (step$tm$ll - tm$ll) / log(10)
    st <- step$st
    tm <- step$tm
    if (climb_done(step, rise, tol, newton)) return(climb_end(st, tm, iter, "converged"))
    newton <- newton || rise < em_switch
  }
  climb_end(st, tm, maxit, "not_converged", "the iteration limit was reached")
}

# Which coefficients have run past their bound: genotype columns past limit_bound,
# slopes of the logistic part past slope_bound.
design_past_bound <- function(m, th) {
  past <- rep(FALSE, m$n_par)
  past[m$idx$a] <- abs(th[m$idx$a]) > limit_bound
  past[m$idx$b] <- abs(th[m$idx$b]) > slope_bound
  past & !is.na(th)
}

design_result <- function(m, run) {
  st <- run$st
  status <- run$status
  ok <- status != "failed"
  th <- if (is.null(st)) rep(NA_real_, m$n_par) else st$th
  free <- design_free(m)
  th[!free] <- NA
  past <- if (ok) design_past_bound(m, th) else rep(FALSE, m$n_par)
  v <- matrix(NA_real_, m$n_par, m$n_par)
  use <- free & !past
  if (ok && !is.null(run$tm) && any(use)) {
    info <- -design_derivs(m, st$th, run$tm)$hess[use, use, drop = FALSE]
    ch <- tryCatch(chol(info), error = function(e) NULL)
    if (!is.null(ch)) v[use, use] <- chol2inv(ch)
  }
  n_bin <- length(c(m$idx$a, m$idx$b))
  part_or_null <- function(has, value) if (has) value
  limit <- NULL
  if (m$has_bin) {
    a <- th[m$idx$a]
    a[is.na(a)] <- 0
    lg <- drop(m$d_bin %*% a)
    limit <- as.integer(sign(lg) * (abs(lg) > limit_bound))
  }
  by_covar <- m$has_bin && any(past[m$idx$b])
  list(loglik = if (ok) run$tm$ll / log(10) else NA_real_,
       bin = part_or_null(m$has_bin, th[c(m$idx$a, m$idx$b)]),
       cont = part_or_null(m$has_cont, th[c(m$idx$mu, m$idx$g)]),
       sigma = part_or_null(m$has_cont, th[m$idx$s]),
       vcov = v, limit = limit,
       no_mean = part_or_null(m$has_cont, m$no_mean),
       posterior = engine_posterior(m, run$tm), df = sum(free),
       converged = status == "converged", iterations = run$iterations, status = status,
       message = if (by_covar) {
         "a covariate separates the individuals at the point mass from the others"
       } else {
         run$message
       },
       covar_separation = by_covar,
       run_off = part_or_null(m$has_bin, ifelse(past[seq_len(n_bin)],
                                                as.integer(sign(th[seq_len(n_bin)])), 0L)),
       drift = part_or_null(m$has_bin, matrix(0, n_bin, 0L)))
}
