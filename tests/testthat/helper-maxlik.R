# A yardstick for the scan's LOD written apart from the package's fitting code: the
# supremum of the mixture likelihood at one position found by general-purpose
# optimisation over every face of the parameter space (each genotype class's logit of
# being at the point mass free, at -Inf or at +Inf), and an F2 simulator with the data
# sets on which the EM fit has been seen to stop far below that supremum.

# --- Simulation -----------------------------------------------------------------------

# Genotype-to-genotype transition matrix of an F2 (rows from, columns to; genotypes
# counted as the number of B alleles, 0, 1, 2) over recombination fraction r: the two
# gametes recombine independently.
f2_step <- function(r) {
  s <- 1 - r
  rbind(c(s * s, 2 * r * s, r * r),
        c(r * s, s * s + r * r, r * s),
        c(r * r, 2 * r * s, s * s))
}

# Simulated F2 of n on one chromosome: true genotypes on a grid every `step` cM over
# 0..`len` (each gamete a two-state chain that switches with the Haldane recombination
# fraction of each gap), every `every`-th grid point (the first and, when it falls on
# the pattern, the last included) a fully typed marker, genotype probabilities at every
# grid point from its flanking markers (exact, since the genotypes along the grid form a
# Markov chain and the markers are fully informative). At the grid point nearest
# `locus`, genotype g (AA, AB, BB) puts the trait at the point mass 0 with probability
# p_mass[g], and otherwise draws it from N(level[g] + covar_eff * covariate, sd). The
# covariate is a 0/1 column `sex`, drawn only when covar_eff is not NULL.
sim_f2_mass <- function(n = 200, len = 80, step = 4, every = 2, locus = 40,
                        p_mass = c(0.4, 0.4, 0.4), level = c(10, 10.5, 11), sd = 1,
                        covar_eff = NULL, seed = 1) {
  with_test_seed(seed, {
    grid <- seq(0, len, by = step)
    n_pos <- length(grid)
    rf <- 0.5 * (1 - exp(-2 * diff(grid) / 100))
    gametes <- lapply(1:2, function(k) {
      a <- matrix(0L, n, n_pos)
      a[, 1] <- sample(0:1, n, replace = TRUE)
      for (p in seq_len(n_pos - 1L)) {
        flip <- stats::runif(n) < rf[p]
        a[, p + 1L] <- ifelse(flip, 1L - a[, p], a[, p])
      }
      a
    })
    geno <- gametes[[1]] + gametes[[2]] + 1L  # 1 AA, 2 AB, 3 BB
    ids <- sprintf("f2_%03d", seq_len(n))
    markers <- seq(1L, n_pos, by = every)
    prob <- array(0, c(n, n_pos, 3L),
                  dimnames = list(ids, sprintf("cM%g", grid), c("AA", "AB", "BB")))
    for (p in seq_len(n_pos)) {
      left <- max(markers[markers <= p])
      w <- f2_step(0.5 * (1 - exp(-2 * (grid[p] - grid[left]) / 100)))[geno[, left], ,
                                                                         drop = FALSE]
      if (any(markers >= p)) {
        right <- min(markers[markers >= p])
        back <- f2_step(0.5 * (1 - exp(-2 * (grid[right] - grid[p]) / 100)))
        w <- w * t(back[, geno[, right], drop = FALSE])
      }
      prob[, p, ] <- w / rowSums(w)
    }
    attr(prob, "map") <- stats::setNames(grid, dimnames(prob)[[2]])
    at <- which.min(abs(grid - locus))
    g <- geno[, at]
    sex <- if (!is.null(covar_eff)) stats::rbinom(n, 1L, 0.5)
    mass <- stats::runif(n) < p_mass[g]
    shift <- if (is.null(sex)) 0 else covar_eff * sex
    y <- ifelse(mass, 0, stats::rnorm(n, level[g] + shift, sd))
    names(y) <- ids
    list(genoprob = prob, pheno = y, geno = geno, locus = at,
         covar = if (!is.null(sex)) cbind(sex = stats::setNames(sex, ids)))
  })
}

# The data sets on which the EM fit of the scan has been seen to stop far below the
# maximum, each an F2 of 200 on 0..80 cM, probabilities every 4 cM, markers every 8:
# "separated", P(mass | AA, AB, BB) = 0.3 / 0 / 0 at 40 cM (AB and BB never at the
# point mass); "two", only two individuals at the point mass, both AA at 40 cM; "rare",
# P(mass) = 0.2 / 0.02 / 0.02 with about 6 at the point mass. Seeds chosen so that
# each shows the fault.
hard_data <- function(which = c("separated", "two", "rare")) {
  which <- match.arg(which)
  switch(which,
    separated = sim_f2_mass(p_mass = c(0.3, 0, 0), level = c(10, 10, 10.5), seed = 110),
    two = {
      x <- sim_f2_mass(p_mass = c(0, 0, 0), level = c(10, 10.4, 10.8), seed = 205)
      aa <- which(x$geno[, x$locus] == 1L)
      pick <- with_test_seed(206, aa[sample.int(length(aa), 2L)])
      x$pheno[pick] <- 0
      x
    },
    rare = sim_f2_mass(p_mass = c(0.2, 0.02, 0.02), level = c(10, 10.3, 10.6), seed = 392)
  )
}

# --- The maximum of the likelihood ----------------------------------------------------

# Per individual, log(sum(exp(l[i, ]))) without overflow or underflow; -Inf when every
# term is -Inf.
row_logsumexp <- function(l) {
  n <- nrow(l)
  m <- l[, 1L]
  for (g in seq_len(ncol(l))[-1L]) {
    v <- l[, g]
    up <- v > m
    m[up] <- v[up]
  }
  out <- m + log(.rowSums(exp(l - m), n, ncol(l)))
  out[m == -Inf] <- -Inf
  out
}

# Sums over the rows or columns of a matrix, without the checks of rowSums(): these run
# at every evaluation of the likelihood.
rsum <- function(x) .rowSums(x, nrow(x), ncol(x))
csum <- function(x) .colSums(x, nrow(x), ncol(x))

# The model at one position, on a standardised scale: covariates centred and scaled
# over all individuals, the trait centred over the individuals off the point mass.
# Neither changes the likelihood (the genotype terms absorb the shifts, and a shift of
# the trait has no Jacobian), but both keep the optimiser's steps of comparable size.
ml_problem <- function(prob, flag, y, z) {
  prob <- as.matrix(prob)
  n <- nrow(prob)
  flag <- as.numeric(flag)
  cont <- flag == 0
  if (is.null(z)) z <- matrix(0, n, 0L)
  z <- as.matrix(z)
  zm <- colMeans(z)
  zs <- if (ncol(z)) apply(z, 2L, stats::sd) else numeric(0)
  zz <- sweep(sweep(z, 2L, zm), 2L, zs, "/")
  yc <- mean(y[cont])
  yy <- ifelse(cont, y - yc, 0)
  null_bin <- stats::glm.fit(cbind(1, zz), flag, family = stats::binomial())
  null_cont <- stats::lm.fit(cbind(1, zz[cont, , drop = FALSE]), yy[cont])
  logG <- log(prob)
  list(n = n, G = ncol(prob), K = ncol(z), flag = flag, cont = cont, logG = logG,
       z = zz, y = yy, zm = zm, zs = zs, yc = yc,
       # the rows at the point mass and off it, apart: each has one form of the term
       logG1 = logG[!cont, , drop = FALSE], logG0 = logG[cont, , drop = FALSE],
       z1 = zz[!cont, , drop = FALSE], z0 = zz[cont, , drop = FALSE], y0 = yy[cont],
       null = list(b = null_bin$coefficients, c = null_cont$coefficients,
                   sd = sqrt(mean(null_cont$residuals^2))))
}

# The free parameters `theta` of `part` on face `state` (per class: 0 free, -1 logit
# at -Inf, 1 logit at +Inf), by name. theta holds, as the part has them, the free logit
# terms, the logistic slopes, the means of the classes not at +Inf (in the continuous
# part alone every class has one), the linear slopes and log(sd).
ml_unpack <- function(theta, state, pr, part) {
  G <- pr$G
  K <- pr$K
  at <- 0L
  take <- function(m) {
    v <- theta[at + seq_len(m)]
    at <<- at + m
    v
  }
  out <- list()
  if (part != "cont") {
    b <- ifelse(state < 0, -Inf, Inf)
    b[state == 0] <- take(sum(state == 0))
    out$b <- b
    out$beta <- take(K)
  }
  if (part != "bin") {
    has_mean <- if (part == "cont") rep(TRUE, G) else state <= 0
    mu <- rep(NA_real_, G)
    mu[has_mean] <- take(sum(has_mean))
    out$mu <- mu
    out$c <- take(K)
    out$log_sd <- take(1L)
  }
  out
}

# Natural-log likelihood of `part` at `theta` on face `state` and, with `grad`, its
# gradient in theta (a list of both). The terms are summed on the log scale, so that a
# class at a limit (a term of exactly 0) and far tails neither underflow nor give NaN.
ml_loglik_grad <- function(theta, state, pr, part, grad = TRUE) {
  q <- ml_unpack(theta, state, pr, part)
  G <- pr$G
  n1 <- nrow(pr$logG1)
  n0 <- nrow(pr$logG0)
  l0 <- pr$logG0
  if (part != "cont") {
    l1 <- pr$logG1
    eta1 <- matrix(rep(q$b, each = n1), n1, G)
    eta0 <- matrix(rep(q$b, each = n0), n0, G)
    if (pr$K) {
      eta1 <- eta1 + drop(pr$z1 %*% q$beta)
      eta0 <- eta0 + drop(pr$z0 %*% q$beta)
    }
    l1 <- l1 + stats::plogis(eta1, log.p = TRUE)
    l0 <- l0 + stats::plogis(-eta0, log.p = TRUE)
  }
  if (part != "bin") {
    s <- exp(q$log_sd)
    off <- if (pr$K) drop(pr$z0 %*% q$c) else 0
    # a class at +Inf has no mean; its term off the point mass is 0 whatever stands here
    mu <- q$mu
    mu[is.na(mu)] <- 0
    r <- (pr$y0 - off - matrix(rep(mu, each = n0), n0, G)) / s
    l0 <- l0 - 0.5 * r * r - (log(s) + 0.5 * log(2 * pi))
  }
  tot0 <- row_logsumexp(l0)
  ll <- sum(tot0)
  if (part != "cont") {
    tot1 <- row_logsumexp(l1)
    ll <- ll + sum(tot1)
  }
  if (!grad) return(ll)
  if (!is.finite(ll)) return(list(ll = ll, grad = rep(NA_real_, length(theta))))
  w0 <- exp(l0 - tot0)
  g <- numeric(0)
  if (part != "cont") {
    # d log p / d eta = 1 - p at the point mass, d log(1 - p) / d eta = -p off it
    d1 <- exp(l1 - tot1) * stats::plogis(-eta1)
    d0 <- -w0 * stats::plogis(eta0)
    d_b <- csum(d1) + csum(d0)
    g <- c(d_b[state == 0], csum(rsum(d1) * pr$z1) + csum(rsum(d0) * pr$z0))
  }
  if (part != "bin") {
    wr <- w0 * r
    g <- c(g, (csum(wr) / s)[!is.na(q$mu)], csum(rsum(wr) * pr$z0) / s,
           sum(wr * r) - sum(w0))
  }
  list(ll = ll, grad = g)
}

# A start (on the full parameter vector: logit terms, logistic slopes, means, linear
# slopes, sd) cut to the free parameters of face `state`.
ml_restrict <- function(start, state, pr, part) {
  th <- numeric(0)
  if (part != "cont") th <- c(th, start$b[state == 0], start$beta)
  if (part != "bin") {
    keep <- if (part == "cont") rep(TRUE, pr$G) else state <= 0
    th <- c(th, start$mu[keep], start$c, log(start$sd))
  }
  th
}

# Box of the free parameters, wide enough to hold any maximum the data allow: a logit
# term or slope of 40 is a probability within 1e-17 of its limit, which the faces reach
# exactly; the bounds on the means and the sd only keep the line search finite.
ml_bounds <- function(state, pr, part) {
  sd0 <- pr$null$sd
  span <- 100 * sd0 + max(abs(pr$y0))
  lo <- numeric(0)
  if (part != "cont") lo <- rep(-40, sum(state == 0) + pr$K)
  if (part != "bin") {
    n_mu <- if (part == "cont") pr$G else sum(state <= 0)
    lo <- c(lo, rep(-span, n_mu + pr$K), log(sd0) - 10)
  }
  hi <- -lo
  if (part != "bin") hi[length(hi)] <- log(sd0) + 10
  list(lo = lo, hi = hi)
}

# Maximises on one face from each start in turn (L-BFGS-B with the analytic gradient
# inside the box, then BFGS from where it stopped, which restarts the curvature
# estimate and is free of the box); the best finite result, or NULL when the
# likelihood is -Inf on the whole face (some individual's only possible classes then
# have a term of 0, so every start shows it).
ml_face <- function(state, pr, part, starts) {
  cache <- new.env()
  fg <- function(theta) {
    if (!identical(cache$theta, theta)) {
      cache$theta <- theta
      cache$v <- ml_loglik_grad(theta, state, pr, part)
    }
    cache$v
  }
  fn <- function(theta) {
    v <- fg(theta)$ll
    if (is.finite(v)) -v else 1e300
  }
  gr <- function(theta) {
    g <- -fg(theta)$grad
    g[!is.finite(g)] <- 0
    g
  }
  box <- ml_bounds(state, pr, part)
  best <- NULL
  for (st in starts) {
    th <- ml_restrict(st, state, pr, part)
    if (!length(th)) {
      v <- ml_loglik_grad(th, state, pr, part, grad = FALSE)
      if (is.finite(v)) best <- list(ll = v, theta = th)
      break
    }
    th <- pmin(pmax(th, box$lo), box$hi)
    if (fn(th) == 1e300) break
    th <- stats::optim(th, fn, gr, method = "L-BFGS-B", lower = box$lo, upper = box$hi,
                       control = list(maxit = 1000L, factr = 10))$par
    th <- stats::optim(th, fn, gr, method = "BFGS",
                       control = list(maxit = 1000L, reltol = 1e-14))$par
    v <- ml_loglik_grad(th, state, pr, part, grad = FALSE)
    if (is.finite(v) && (is.null(best) || v > best$ll)) best <- list(ll = v, theta = th)
  }
  best
}

# Starting points of every face: the model without a locus; the classes' prior-weighted
# point-mass frequencies and trait means (one EM step from the priors); and the no-locus
# model with the class terms pushed apart both ways.
ml_starts <- function(pr) {
  G <- pr$G
  K <- pr$K
  nb <- pr$null$b
  nc <- pr$null$c
  base <- list(b = rep(nb[1], G), beta = nb[-1], mu = rep(nc[1], G), c = nc[-1],
               sd = pr$null$sd)
  pg <- exp(pr$logG)
  freq <- (colSums(pg * pr$flag) + 0.5) / (colSums(pg) + 1)
  wc <- pg[pr$cont, , drop = FALSE]
  means <- colSums(wc * pr$y[pr$cont]) / pmax(colSums(wc), 1e-8)
  step <- rep_len(c(1, -1), G)
  list(base,
       utils::modifyList(base, list(b = stats::qlogis(freq), mu = means)),
       utils::modifyList(base, list(b = base$b + 2 * step, mu = base$mu + pr$null$sd * step)),
       utils::modifyList(base, list(b = base$b - 2 * step, mu = base$mu - pr$null$sd * step)))
}

# The full parameter vector of a face's maximiser, on the standardised scale.
ml_full <- function(theta, state, pr, part) {
  q <- ml_unpack(theta, state, pr, part)
  # a part alone leaves the other's parameters at the no-locus fit, so that the result
  # is also a start of the joint model
  if (part == "bin") {
    q[c("mu", "c", "log_sd")] <- list(rep(pr$null$c[1], pr$G), pr$null$c[-1],
                                      log(pr$null$sd))
  }
  if (part == "cont") q[c("b", "beta")] <- list(rep(pr$null$b[1], pr$G), pr$null$b[-1])
  list(b = q$b, beta = q$beta, mu = q$mu, c = q$c, sd = exp(q$log_sd))
}

# The best over every face of one part: the value (natural log), the face and the full
# parameter vector. `extra(state)` gives further starts for a face.
ml_part <- function(pr, part, extra = function(state) list()) {
  faces <- if (part == "cont") matrix(0, 1L, pr$G)
           else as.matrix(expand.grid(rep(list(c(0, -1, 1)), pr$G)))
  starts <- ml_starts(pr)
  best <- NULL
  for (f in seq_len(nrow(faces))) {
    state <- unname(faces[f, ])
    # the pushed-apart starts only where every class is free: on the other faces the
    # fixed classes already make the start far from the no-locus model
    st <- c(if (all(state == 0)) starts else starts[1:2], extra(state))
    fit <- ml_face(state, pr, part, st)
    if (!is.null(fit) && (is.null(best) || fit$ll > best$ll)) {
      best <- list(ll = fit$ll, state = state, par = ml_full(fit$theta, state, pr, part))
    }
  }
  best
}

# The maximiser in the user's units: genotype terms at covariate value 0, slopes per
# unit of covariate, means on the trait's own scale, sd; NA for the mean of a class at
# +Inf and for the parameters a part does not have.
ml_user_par <- function(par, pr, part) {
  beta <- par$beta / pr$zs
  cc <- par$c / pr$zs
  b <- par$b - sum(beta * pr$zm)
  mu <- par$mu + pr$yc - sum(cc * pr$zm)
  out <- list(bin = c(b, beta), cont = c(mu, cc, par$sd))
  if (part == "bin") out$cont[] <- NA_real_
  if (part == "cont") out$bin[] <- NA_real_
  out
}

# The three maxima at one position; the joint one is also started from the maximiser
# of each part alone joined with the no-locus fit of the other part, so that it is
# never below either part's.
ml_all <- function(pr, parts = c("joint", "bin", "cont")) {
  out <- list()
  need_bin <- any(c("joint", "bin") %in% parts)
  if (need_bin) out$bin <- ml_part(pr, "bin")
  if (any(c("joint", "cont") %in% parts)) out$cont <- ml_part(pr, "cont")
  if ("joint" %in% parts) {
    from_bin <- out$bin$par
    from_cont <- out$cont$par
    out$joint <- ml_part(pr, "joint", function(state) {
      c(if (identical(state, out$bin$state)) list(from_bin),
        if (all(state == 0)) list(from_cont))
    })
  }
  out
}

# The boundary-aware maximum of the log10 likelihood of one part (or the joint model)
# at one position, over every assignment of each genotype class's logit of being at the
# point mass to free, -Inf or +Inf (a class at +Inf has no continuous mean).
# `prob` individuals x genotypes, `flag` 1 at the point mass, `y` the trait (unused at
# the point mass), `z` covariates (a matrix) or NULL. Returns `loglik` (log10), `face`
# (per class 0 free, -1 or 1 for a logit at -Inf or +Inf) and `bin`, `cont`: the
# maximiser in the user's units (genotype terms then slopes; for `cont` then the sd).
max_loglik <- function(prob, flag, y, z = NULL, part = c("joint", "bin", "cont")) {
  part <- match.arg(part)
  pr <- ml_problem(prob, flag, y, z)
  fit <- ml_all(pr, part)[[part]]
  c(list(loglik = fit$ll / log(10), face = fit$state), ml_user_par(fit$par, pr, part))
}

# Per position of `genoprob` (individuals x positions x genotypes), the maximal LODs
# against the no-locus fits (a logistic glm of the flag on the covariates; an lm of the
# trait off the point mass, with the ML sd): a data frame with `lod` and, with `parts`,
# `lod_bin` and `lod_cont`. The point mass is a trait of 0.
max_lods <- function(genoprob, pheno, covar = NULL, parts = TRUE) {
  flag <- as.numeric(pheno == 0)
  cont <- flag == 0
  z <- if (!is.null(covar)) as.matrix(covar)
  nb <- if (is.null(z)) stats::glm(flag ~ 1, family = stats::binomial())
        else stats::glm(flag ~ z, family = stats::binomial())
  nc <- if (is.null(z)) stats::lm(pheno[cont] ~ 1)
        else stats::lm(pheno[cont] ~ z[cont, , drop = FALSE])
  null_bin <- as.numeric(stats::logLik(nb)) / log(10)
  null_cont <- as.numeric(stats::logLik(nc)) / log(10)
  want <- if (parts) c("joint", "bin", "cont") else "joint"
  rows <- lapply(seq_len(dim(genoprob)[2L]), function(p) {
    pr <- ml_problem(genoprob[, p, ], flag, pheno, z)
    fit <- ml_all(pr, want)
    ll <- vapply(fit[want], function(f) f$ll / log(10), 1)
    ll - c(joint = null_bin + null_cont, bin = null_bin, cont = null_cont)[want]
  })
  out <- as.data.frame(do.call(rbind, rows))
  names(out) <- c(joint = "lod", bin = "lod_bin", cont = "lod_cont")[want]
  out
}
