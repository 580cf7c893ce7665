# The fit of the mixture at one position, in R: EM from the no-locus start, then
# Newton-Raphson on the observed-data log-likelihood, with genotype classes that run
# off to probability 0 or 1 of the point mass fixed at that limit. Used by the analysis
# of one locus and by the refits of positions where the native scan fails.

#' Fit the mixture at one position
#'
#' Internal. Maximises the observed-data likelihood of the joint model, of its logistic
#' part alone (all individuals) or of its normal part alone (the individuals off the
#' point mass) over prior genotype probabilities `prob` (n x G, rows summing to 1),
#' point-mass flags `flag` (0/1), the prepared trait `y` (ignored where `flag` is 1)
#' and prepared covariates `z` (n x K). Nothing is checked here.
#'
#' The likelihood never falls from one iteration to the next: EM steps, then Newton
#' steps on the observed-data log-likelihood with step-halving, EM again where its
#' Hessian is not negative definite. A class whose probability of the point mass
#' runs off to 0 or 1 is fixed there (term `-Inf`/`Inf`), which reaches the supremum:
#' by the data when it has no prior weight at, or off, the point mass, else when its
#' term passes `limit_bound` and fixing it does not lower the likelihood.
#'
#' @param start `NULL` or `list(bin = , cont = )`: `bin` the G + K starting
#'   coefficients of the logistic part, by default the no-locus logistic fit; `cont`
#'   the G + K + 1 of the normal part (terms, slopes, sd), by default (or where its sd
#'   is NA) the fit to the prior weights.
#' @param design `NULL` for one term per class in each part, or `list(bin = , cont = )`
#'   of class-to-column designs (classes x columns, e.g. from loci_design()): class
#'   c's logit is `bin[c, ] %*% a` plus the covariates, its mean `cont[c, ] %*% mu`
#'   plus the covariates. `start$bin` then has `ncol(bin) + K` elements, `start$cont`
#'   `ncol(cont) + K + 1`, and so do the coefficients and `vcov`; nothing is fixed at a
#'   limit (see fit_design()).
#' @return A list with `loglik` (log10; `NA` when the fit failed), `bin`, `cont`,
#'   `sigma`, `vcov` (inverse observed information over `c(bin, cont, sigma)`, natural
#'   logs, `NA` rows and columns for terms at a limit or absent), `limit` (-1, 0, 1 per
#'   class; 0 also for a class with no prior weight, whose terms are `NA`), `no_mean`,
#'   `posterior` (n x G), `df`, `converged`, `iterations`, `status`, `message`,
#'   `covar_separation` (`TRUE` when a covariate separates the individuals at the
#'   point mass: the logistic terms and slopes run off together, the likelihood
#'   reached is the highest of two climbs, with and without limits decided by the
#'   fit), `run_off` and `drift` (see separation_limit(): which logistic coefficients
#'   run off with the separating slopes, and the directions they run off along; `bin`
#'   keeps the values the climb reached). Under covariate separation `vcov` is `NA`
#'   over the logistic part and, for the normal part, taken at the limit. `loglik` is
#'   the value reached also for "not_converged".
#' @keywords internal
#' @noRd
fit_mixture <- function(prob, flag, y, z, part = c("joint", "bin", "cont"), tol = 1e-10,
                        maxit = 10000L, start = NULL, design = NULL) {
  part <- match.arg(part)
  if (!is.null(design)) return(fit_design(prob, flag, y, z, part, tol, maxit, start, design))
  m <- engine_model(prob, flag, y, z, part)
  st <- engine_start(m, start)
  run <- engine_climb(m, st, tol, maxit)
  engine_result(m, unfixed_rerun(m, st, run, tol, maxit))
}

# Where a covariate separates the point mass, the slopes run off too, and a class
# whose term ran past the bound may still count through them for some individuals:
# fixing it at its limit can lose likelihood. The climb is then run again with the
# limits the data decide only, and the higher likelihood kept.
unfixed_rerun <- function(m, st, run, tol, maxit) {
  if (is.null(run$tm) || identical(run$st$limit, st$limit)) return(run)
  if (!covar_separates(m, run$st$th)) return(run)
  st$fixable[] <- FALSE
  again <- engine_climb(m, st, tol, maxit)
  if (is.null(again$tm) || !(again$tm$ll > run$tm$ll)) return(run)
  again$iterations <- again$iterations + run$iterations
  again
}

# |logit| past which a genotype term is taken to be running off to its limit; at the
# bound a class's contribution differs from the limit's by less than e^-20 per
# individual.
limit_bound <- 20

# |slope| per standard deviation of a covariate past which a covariate is taken to
# separate the individuals at the point mass from the others: an odds ratio of e^10
# per standard deviation is no estimate.
slope_bound <- 10

# log10 rises below this end the EM phase; Newton steps take over from there.
em_switch <- 1e-2

# The data of one fit as the iterations read them: for the normal part alone only the
# individuals off the point mass, and the layout of the parameter vector c(a, b, mu,
# g, sigma) (logistic terms and slopes, genotype means and slopes, sd) of the parts
# fitted.
engine_model <- function(prob, flag, y, z, part) {
  flag <- as.integer(flag)
  n_gen <- ncol(prob)
  n_covar <- ncol(z)
  rows <- if (part == "cont") which(flag == 0L) else seq_along(flag)
  has_bin <- part != "cont"
  has_cont <- part != "bin"
  n_bin <- if (has_bin) n_gen + n_covar else 0L
  n_cont_par <- if (has_cont) n_gen + n_covar + 1L else 0L
  cont_at <- n_bin + seq_len(n_cont_par)
  idx <- list(a = seq_len(if (has_bin) n_gen else 0L),
              b = if (has_bin) n_gen + seq_len(n_covar) else integer(0),
              mu = cont_at[seq_len(if (has_cont) n_gen else 0L)],
              g = cont_at[if (has_cont) n_gen + seq_len(n_covar) else integer(0)],
              s = cont_at[if (has_cont) n_gen + n_covar + 1L else integer(0)])
  prior <- prob[rows, , drop = FALSE]
  f <- flag[rows]
  yy <- y[rows]
  yy[f == 1L] <- 0
  list(part = part, prob = prob, rows = rows, prior = prior, logprior = log(prior),
       flag = f, off = as.numeric(f == 0L), y = yy, z = z[rows, , drop = FALSE],
       n = length(rows), n_gen = n_gen, n_covar = n_covar, n_cont = sum(f == 0L),
       has_bin = has_bin, has_cont = has_cont, idx = idx, n_par = n_bin + n_cont_par)
}

# The starting state: classes at a limit or without a mean as the data decide them,
# the logistic part from `start$bin` (or the no-locus fit), the normal part from
# `start$cont` (terms, slopes, sd) or, without it or where its sd is NA, fitted to the
# prior weights.
engine_start <- function(m, start) {
  mass <- m$flag == 1L
  w_mass <- colSums(m$prior[mass, , drop = FALSE])
  w_off <- colSums(m$prior[!mass, , drop = FALSE])
  absent <- w_mass == 0 & w_off == 0
  limit <- integer(m$n_gen)
  th <- numeric(m$n_par)
  if (m$has_bin) {
    limit[w_mass == 0 & !absent] <- -1L
    limit[w_off == 0 & !absent] <- 1L
    b0 <- start$bin %||% null_bin_start(m)
    th[c(m$idx$a, m$idx$b)] <- b0
    th[m$idx$a[limit != 0L]] <- Inf * limit[limit != 0L]
    th[m$idx$a[absent]] <- 0
  }
  st <- list(th = th, limit = limit, absent = absent, no_mean = w_off == 0,
             fixable = rep(TRUE, m$n_gen))
  if (!m$has_cont) return(st)
  cont <- start$cont
  if (is.null(cont) || is.na(cont[length(cont)])) return(cont_mstep(m, st, m$prior))
  # a given start; the terms of classes without a mean are never read
  st$th[c(m$idx$mu, m$idx$g, m$idx$s)] <- cont
  st$th[m$idx$mu[st$no_mean]] <- 0
  st
}

# The no-locus logistic fit: its intercept for every genotype, then its slopes. Where
# the covariates separate the point mass glm.fit() warns; as a start its coefficients
# serve all the same.
null_bin_start <- function(m) {
  fit <- suppressWarnings(stats::glm.fit(cbind(1, m$z), m$flag, family = stats::binomial()))
  b <- unname(fit$coefficients)
  c(rep(b[1L], m$n_gen), b[-1L])
}

# Which parameters are free in state `st`: not at a limit, not absent, with a mean.
engine_free <- function(m, st) {
  free <- rep(TRUE, m$n_par)
  if (m$has_bin) free[m$idx$a] <- st$limit == 0L & !st$absent
  if (m$has_cont) free[m$idx$mu] <- !st$no_mean
  free
}

# Log-likelihood (natural logs) at parameters `th`, with what the steps need: the
# posterior weights `w`, the probabilities of the point mass `p` and the residuals
# `e` (n x G each). A non-positive sd or an individual that no class can explain
# gives -Inf. `at_limit` takes every logit past the bound at its limit, as the
# likelihood is in the limit that covariate separation approaches.
engine_terms <- function(m, th, at_limit = FALSE) {
  lt <- m$logprior
  out <- list(ll = -Inf)
  if (m$has_bin) {
    zb <- if (m$n_covar) drop(m$z %*% th[m$idx$b]) else numeric(m$n)
    eta <- outer(zb, th[m$idx$a], "+")
    if (at_limit) {
      # individual-class pairs past the bound taken at their limit, probability 0 or 1
      far <- !is.na(eta) & abs(eta) > limit_bound
      eta[far] <- Inf * sign(eta[far])
    }
    out$p <- stats::plogis(eta)
    lt <- lt + stats::plogis(eta * (2 * m$flag - 1), log.p = TRUE)
  }
  if (m$has_cont) {
    sigma <- th[m$idx$s]
    if (!is.finite(sigma) || sigma <= 0) return(out)
    zg <- if (m$n_covar) drop(m$z %*% th[m$idx$g]) else numeric(m$n)
    out$e <- m$y - outer(zg, th[m$idx$mu], "+")
    lt <- lt + m$off * stats::dnorm(out$e, 0, sigma, log = TRUE)
  }
  top <- lt[, 1L]
  for (g in seq_len(m$n_gen)[-1L]) top <- pmax(top, lt[, g])
  if (!all(is.finite(top))) return(out)
  ll_i <- top + log(rowSums(exp(lt - top)))
  out$w <- exp(lt - ll_i)
  out$ll <- sum(ll_i)
  out
}

# The normal part fitted to weights `w` by weighted least squares, with the ML sd.
cont_mstep <- function(m, st, w) {
  off <- m$off == 1
  has <- !st$no_mean
  wc <- w[off, has, drop = FALSE]
  zc <- m$z[off, , drop = FALSE]
  yc <- m$y[off]
  a <- rbind(cbind(diag(colSums(wc), nrow = ncol(wc)), crossprod(wc, zc)),
             cbind(crossprod(zc, wc), crossprod(zc)))
  sol <- tryCatch(solve(a, c(crossprod(wc, yc), crossprod(zc, yc))),
                  error = function(e) NULL)
  if (is.null(sol) || !all(is.finite(sol))) return(NULL)
  th <- st$th
  th[m$idx$mu[has]] <- sol[seq_len(ncol(wc))]
  th[m$idx$g] <- sol[ncol(wc) + seq_len(m$n_covar)]
  zg <- if (m$n_covar) drop(zc %*% th[m$idx$g]) else numeric(length(yc))
  e <- yc - outer(zg, th[m$idx$mu[has]], "+")
  th[m$idx$s] <- sqrt(sum(wc * e^2) / m$n_cont)
  st$th <- th
  st
}

# The logistic part fitted to weights `w`: Newton steps on the weighted logistic
# log-likelihood, halved until it does not fall; one per EM iteration is enough for the
# likelihood to rise (a generalised EM step).
bin_mstep <- function(m, st, w, steps = 1L) {
  free_a <- st$limit == 0L & !st$absent
  at <- c(m$idx$a[free_a], m$idx$b)
  wf <- w[, free_a, drop = FALSE]
  th <- st$th
  cur <- bin_objective(m, th, wf, free_a)
  for (k in seq_len(steps)) {
    d <- bin_newton_dir(m, wf, cur$p, free_a)
    if (is.null(d) || d$dec < 1e-14) break
    t <- 1
    repeat {
      cand <- th
      cand[at] <- th[at] + t * d$dir
      new <- bin_objective(m, cand, wf, free_a)
      if (is.finite(new$q) && new$q >= cur$q) break
      t <- t / 2
      if (t < 1e-10) return(replace(st, "th", list(th)))
    }
    th <- cand
    cur <- new
  }
  st$th <- th
  st
}

# The weighted logistic log-likelihood of the free classes at `th`, and their
# probabilities of the point mass.
bin_objective <- function(m, th, wf, free_a) {
  zb <- if (m$n_covar) drop(m$z %*% th[m$idx$b]) else numeric(m$n)
  eta <- outer(zb, th[m$idx$a[free_a]], "+")
  list(q = sum(wf * stats::plogis(eta * (2 * m$flag - 1), log.p = TRUE)),
       p = stats::plogis(eta))
}

# The Newton direction of the weighted logistic log-likelihood over the free terms
# and the slopes, with its decrement; NULL when the information is not positive
# definite.
bin_newton_dir <- function(m, wf, p, free_a) {
  r <- wf * (m$flag - p)
  v <- wf * p * (1 - p)
  n_a <- ncol(wf)
  grad <- c(colSums(r), if (m$n_covar) crossprod(m$z, rowSums(r)))
  info <- matrix(0, n_a + m$n_covar, n_a + m$n_covar)
  for (j in seq_len(n_a)) {
    cols <- c(j, n_a + seq_len(m$n_covar))
    x <- cbind(1, m$z)
    info[cols, cols] <- info[cols, cols] + crossprod(x, v[, j] * x)
  }
  ch <- tryCatch(chol(info), error = function(e) NULL)
  if (is.null(ch)) return(NULL)
  dir <- backsolve(ch, forwardsolve(t(ch), grad))
  list(dir = dir, dec = sum(grad * dir))
}

# One EM iteration from state `st` with terms `tm`; NULL when a step cannot be made.
em_step <- function(m, st, tm) {
  if (m$has_bin) st <- bin_mstep(m, st, tm$w)
  if (m$has_cont) st <- cont_mstep(m, st, tm$w)
  st
}

# Gradient and Hessian of the observed-data log-likelihood at the terms `tm`, over all
# parameters, by Louis' identity: per individual, sum over g of w_g (H_g + s_g s_g')
# minus s s', with s_g, H_g the complete-data score and Hessian under genotype g and s
# their posterior mean. This is the exact Hessian of the mixture log-likelihood.
engine_derivs <- function(m, th, tm) {
  n_par <- m$n_par
  idx <- m$idx
  x <- cbind(1, m$z)
  s_mean <- matrix(0, m$n, n_par)
  hess <- matrix(0, n_par, n_par)
  for (g in seq_len(m$n_gen)) {
    wg <- tm$w[, g]
    sg <- matrix(0, m$n, n_par)
    if (m$has_bin) {
      cols <- c(idx$a[g], idx$b)
      p <- tm$p[, g]
      sg[, cols] <- (m$flag - p) * x
      hess[cols, cols] <- hess[cols, cols] - crossprod(x, (wg * p * (1 - p)) * x)
    }
    if (m$has_cont) {
      hess <- hess + cont_hessian(m, th, tm$e[, g], wg, g)
      sg <- cont_scores(m, th, tm$e[, g], g, sg)
    }
    hess <- hess + crossprod(sg, wg * sg)
    s_mean <- s_mean + wg * sg
  }
  list(grad = colSums(s_mean), hess = hess - crossprod(s_mean))
}

# Complete-data scores of the normal part under genotype g, into the columns of `sg`.
cont_scores <- function(m, th, e, g, sg) {
  idx <- m$idx
  sigma <- th[idx$s]
  e <- e * m$off
  sg[, c(idx$mu[g], idx$g)] <- (e / sigma^2) * cbind(1, m$z)
  sg[, idx$s] <- m$off * (e^2 / sigma^3 - 1 / sigma)
  sg
}

# The posterior-weighted complete-data Hessian of the normal part under genotype g,
# as an n_par x n_par matrix.
cont_hessian <- function(m, th, e, wg, g) {
  idx <- m$idx
  sigma <- th[idx$s]
  x <- cbind(1, m$z)
  v <- wg * m$off
  e <- e * m$off
  h <- matrix(0, m$n_par, m$n_par)
  cols <- c(idx$mu[g], idx$g)
  h[cols, cols] <- -crossprod(x, v * x) / sigma^2
  h[cols, idx$s] <- h[idx$s, cols] <- -2 * drop(crossprod(x, v * e)) / sigma^3
  h[idx$s, idx$s] <- sum(v * (1 / sigma^2 - 3 * e^2 / sigma^4))
  h
}

# A Newton step on the observed-data log-likelihood over the free parameters, halved
# until the likelihood does not fall. `ok` is FALSE when the Hessian is not negative
# definite or no step length gives a rise; `dec` is the Newton decrement g'(-H)^-1 g.
newton_step <- function(m, st, tm, tol) {
  free <- engine_free(m, st)
  d <- engine_derivs(m, st$th, tm)
  grad <- d$grad[free]
  ch <- tryCatch(chol(-d$hess[free, free, drop = FALSE]), error = function(e) NULL)
  if (is.null(ch) || !all(is.finite(grad))) return(list(ok = FALSE, dec = NA_real_))
  dir <- backsolve(ch, forwardsolve(t(ch), grad))
  dec <- sum(grad * dir)
  newton_line(st, free, dir, dec, tm, tol, function(th) engine_terms(m, th))
}

# The Newton step along `dir` from st$th in the parameters `free`: halved until the
# likelihood does not fall (`tm` is the current fit's), stretched where a full step
# rose by much; `terms(th)` evaluates a candidate.
newton_line <- function(st, free, dir, dec, tm, tol, terms) {
  at <- function(t) {
    th <- st$th
    th[free] <- th[free] + t * dir
    list(th = th, tm = terms(th))
  }
  t <- 1
  repeat {
    cand <- at(t)
    if (cand$tm$ll >= tm$ll) break
    t <- t / 2
    if (t < 1e-12) return(list(ok = FALSE, dec = dec))
  }
  if (t == 1 && dec / (2 * log(10)) >= tol) cand <- stretch_step(at, cand)
  st$th <- cand$th
  list(ok = TRUE, st = st, tm = cand$tm, dec = dec)
}

# Longer steps than a full Newton step, doubled while the likelihood keeps rising:
# where a genotype term runs off to its limit the likelihood is nearly exponential in
# it and a Newton step moves it by about one unit of logit, so that doubling reaches
# the bound in a few iterations instead of twenty. Near a regular maximum the first
# doubling already falls and costs one likelihood.
stretch_step <- function(at, best, longest = 64) {
  t <- 2
  while (t <= longest) {
    cand <- at(t)
    if (!(cand$tm$ll > best$tm$ll)) break
    best <- cand
    t <- 2 * t
  }
  best
}

# The iterations from state `st`: EM until the rise is small, then Newton steps (EM
# where Newton cannot step), fixing classes that run off to a limit, until the rise
# is below `tol` and the Newton decrement says the rest is below it too.
engine_climb <- function(m, st, tol, maxit) {
  if (is.null(st)) {
    return(climb_end(NULL, NULL, 0L, "failed", "the first fit of the normal part is singular"))
  }
  tm <- engine_terms(m, st$th)
  if (!is.finite(tm$ll)) return(climb_end(st, NULL, 0L, "failed", "the start has likelihood 0"))
  newton <- FALSE
  for (iter in seq_len(maxit)) {
    step <- climb_step(m, st, tm, newton, tol)
    if (is.null(step)) return(climb_end(st, tm, iter, "failed", "an M-step met a singular matrix"))
    rise <- (step$tm$ll - tm$ll) / log(10)
    fixed <- fix_drifting(m, step$st, step$tm)
    st <- fixed$st
    tm <- fixed$tm
    if (fixed$changed) next
    if (climb_done(step, rise, tol, newton)) return(climb_end(st, tm, iter, "converged"))
    newton <- newton || rise < em_switch
  }
  climb_end(st, tm, maxit, "not_converged", "the iteration limit was reached")
}

# Converged: the rise is below `tol` and so is what the Newton decrement promises, or,
# where Newton could not step, an EM step rose by less than `tol`.
climb_done <- function(step, rise, tol, newton) {
  small <- is.finite(step$dec) && step$dec / (2 * log(10)) < tol
  rise < tol && (small || (newton && !step$newton))
}

# One iteration: a Newton step when `newton` is set and it can be made, else an EM
# step (kept only when it does not lower the likelihood). NULL when EM meets a
# singular matrix.
climb_step <- function(m, st, tm, newton, tol) {
  dec <- NA_real_
  if (newton) {
    ns <- newton_step(m, st, tm, tol)
    if (ns$ok) return(list(st = ns$st, tm = ns$tm, dec = ns$dec, newton = TRUE))
    dec <- ns$dec
  }
  new_st <- em_step(m, st, tm)
  if (is.null(new_st)) return(NULL)
  new_tm <- engine_terms(m, new_st$th)
  if (!(new_tm$ll >= tm$ll)) {
    new_st <- st
    new_tm <- tm
  }
  list(st = new_st, tm = new_tm, dec = dec, newton = FALSE)
}

# Classes whose term has passed the bound, fixed one by one at their limit where that
# does not lower the likelihood (rounding aside); a class for which it would is never
# tried again. `changed` says whether a class was fixed.
fix_drifting <- function(m, st, tm) {
  out <- list(st = st, tm = tm, changed = FALSE)
  if (!m$has_bin) return(out)
  a <- st$th[m$idx$a]
  run <- which(st$limit == 0L & !st$absent & st$fixable & abs(a) > limit_bound)
  if (!length(run)) return(out)
  limit <- st$limit
  for (g in run) {
    cand <- st
    side <- as.integer(sign(a[g]))
    cand$limit[g] <- side
    cand$th[m$idx$a[g]] <- side * Inf
    if (side > 0L && m$has_cont) cand$no_mean[g] <- TRUE
    new <- engine_terms(m, cand$th)
    if (new$ll >= tm$ll - 1e-10) {
      st <- cand
      tm <- new
    } else {
      st$fixable[g] <- FALSE
    }
  }
  list(st = st, tm = tm, changed = !identical(st$limit, limit))
}

climb_end <- function(st, tm, iterations, status, message = NULL) {
  list(st = st, tm = tm, iterations = as.integer(iterations), status = status,
       message = message)
}

# The fit as fit_mixture() returns it: terms at a limit as -Inf/Inf, absent ones and
# missing means NA, the inverse observed information over the free parameters.
engine_result <- function(m, run) {
  st <- run$st
  status <- run$status
  ok <- status != "failed"
  th <- if (is.null(st)) rep(NA_real_, m$n_par) else st$th
  free <- if (is.null(st)) rep(FALSE, m$n_par) else engine_free(m, st)
  absent <- st$absent %||% rep(TRUE, m$n_gen)
  no_mean <- st$no_mean %||% rep(TRUE, m$n_gen)
  vcov <- engine_vcov(m, th, run$tm, free)
  n_bin <- m$n_gen + m$n_covar
  # the logistic terms run off together: the likelihood is their supremum, reached
  # only in the limit, where the information is taken
  lim <- if (ok) separation_limit(m, th, free)
  by_covar <- !is.null(lim)
  if (by_covar) {
    vcov <- lim$vcov
    run$message <- "a covariate separates the individuals at the point mass from the others"
  } else {
    lim <- list(run_off = integer(n_bin), drift = matrix(0, n_bin, 0L))
  }
  part_or_null <- function(has, value) if (has) value
  list(loglik = if (ok) run$tm$ll / log(10) else NA_real_,
       bin = part_or_null(m$has_bin, replace(th[c(m$idx$a, m$idx$b)], which(absent), NA)),
       cont = part_or_null(m$has_cont, replace(th[c(m$idx$mu, m$idx$g)], which(no_mean), NA)),
       sigma = part_or_null(m$has_cont, th[m$idx$s]),
       vcov = vcov,
       limit = part_or_null(m$has_bin, st$limit %||% rep(NA_integer_, m$n_gen)),
       no_mean = part_or_null(m$has_cont, no_mean),
       posterior = engine_posterior(m, run$tm), df = sum(free),
       converged = status == "converged", iterations = run$iterations, status = status,
       message = run$message, covar_separation = by_covar,
       run_off = part_or_null(m$has_bin, lim$run_off),
       drift = part_or_null(m$has_bin, lim$drift))
}

# The limit that covariate separation approaches; NULL when no covariate separates.
# The pairs of individual and class whose logit has passed the bound are taken at
# probability 0 or 1; the likelihood there is flat along some directions of the
# logistic coefficients (`drift`, one column each, G + K rows), which the individuals
# left do not determine. A coefficient that moves along them runs off with the
# separating slopes, to -Inf or Inf as the climb moved it along them (`run_off`, -1 or
# 1; 0 for one that stays finite); so does every slope past its bound. A covariate
# separates when its slope is past the bound or runs off so. The normal part's
# covariance is the inverse information of the free parameters with the run-off
# directions held at their limit: over the determined directions of the logistic part
# and the normal part's parameters, so that it carries the uncertainty of the logistic
# terms the data still determine. The logistic part has none, its information being
# singular.
separation_limit <- function(m, th, free) {
  if (!m$has_bin || !m$n_covar) return(NULL)
  if (!covar_separates(m, th) && !any_past_bound(m, th, free)) return(NULL)
  n_bin <- m$n_gen + m$n_covar
  v <- matrix(NA_real_, m$n_par, m$n_par)
  run_off <- integer(n_bin)
  past <- m$n_gen + which(abs(th[m$idx$b]) > slope_bound)
  run_off[past] <- as.integer(sign(th[past]))
  tm <- engine_terms(m, th, at_limit = TRUE)
  if (!is.finite(tm$ll)) {
    if (!length(past)) return(NULL)
    return(list(vcov = v, run_off = run_off, drift = matrix(0, n_bin, 0L)))
  }
  info <- -engine_derivs(m, th, tm)$hess
  fb <- which(free[seq_len(n_bin)])
  fc <- setdiff(which(free), seq_len(n_bin))
  e <- eigen(info[fb, fb, drop = FALSE], symmetric = TRUE)
  flat <- abs(e$values) <= flat_tol * max(abs(e$values))
  drift <- matrix(0, n_bin, sum(flat))
  drift[fb, ] <- e$vectors[, flat]
  moved <- numeric(n_bin)
  moved[fb] <- drop(drift[fb, , drop = FALSE] %*% crossprod(drift[fb, , drop = FALSE], th[fb]))
  runs <- rowSums(drift^2) > 1e-12
  if (!length(past) && !any(runs[m$idx$b])) return(NULL)
  side <- ifelse(moved != 0, sign(moved), sign(th[seq_len(n_bin)]))
  run_off[runs] <- as.integer(side[runs])
  kept <- e$vectors[, !flat, drop = FALSE]
  n_k <- ncol(kept)
  to <- matrix(0, length(fb) + length(fc), n_k + length(fc))
  to[seq_along(fb), seq_len(n_k)] <- kept
  to[length(fb) + seq_along(fc), n_k + seq_along(fc)] <- diag(length(fc))
  j <- crossprod(to, info[c(fb, fc), c(fb, fc), drop = FALSE] %*% to)
  ch <- tryCatch(chol(j), error = function(e) NULL)
  if (!is.null(ch) && length(fc)) {
    at <- n_k + seq_along(fc)
    v[fc, fc] <- chol2inv(ch)[at, at, drop = FALSE]
  }
  list(vcov = v, run_off = run_off, drift = drift)
}

# Whether an individual with weight in a free class has a logit past the bound there:
# only then can a covariate have separated it.
any_past_bound <- function(m, th, free) {
  on <- which(free[m$idx$a])
  if (!length(on)) return(FALSE)
  zb <- drop(m$z %*% th[m$idx$b])
  eta <- outer(zb, th[m$idx$a[on]], "+")
  any(abs(eta[m$prior[, on, drop = FALSE] > 0]) > limit_bound)
}

# Eigenvalues of the logistic information at the limit below this share of the largest
# are flat directions: a pair just short of the bound adds about e^-20 per individual.
flat_tol <- 1e-8

# Whether a logistic slope has run past its bound: a covariate then separates the
# individuals at the point mass, which no genotype limit represents.
covar_separates <- function(m, th) {
  m$has_bin && m$n_covar > 0L && any(abs(th[m$idx$b]) > slope_bound)
}

# Inverse of the observed information over the free parameters, NA elsewhere; all NA
# when it is not positive definite.
engine_vcov <- function(m, th, tm, free) {
  v <- matrix(NA_real_, m$n_par, m$n_par)
  if (is.null(tm) || !any(free)) return(v)
  info <- -engine_derivs(m, th, tm)$hess[free, free, drop = FALSE]
  ch <- tryCatch(chol(info), error = function(e) NULL)
  if (!is.null(ch)) v[free, free] <- chol2inv(ch)
  v
}

# Posterior genotype weights of every individual given; for the normal part alone the
# individuals at the point mass keep their priors.
engine_posterior <- function(m, tm) {
  post <- m$prob
  if (!is.null(tm$w)) post[m$rows, ] <- tm$w
  post
}
