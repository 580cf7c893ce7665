# The one-position fit against routes that share none of its code: glm() and lm() where
# the genotype is known, a numerical Hessian and optim() of the mixture likelihood
# written out below, and the native scan.

# Prior x probability of what was observed, per individual (rows) and genotype, at
# `theta` = c(bin, cont, sigma) of the parts fitted, as the model defines it. A class
# with `held` -1 has probability 0 of the point mass, with +1 probability 1.
mixture_terms_by_hand <- function(theta, prob, flag, y, z, part = "joint",
                                  held = integer(ncol(prob))) {
  n_gen <- ncol(prob)
  n_covar <- ncol(z)
  n_bin <- if (part == "cont") 0 else n_gen + n_covar
  terms <- prob
  for (g in seq_len(n_gen)) {
    if (part != "cont") {
      pi_g <- if (held[g] != 0) (held[g] + 1) / 2
              else plogis(theta[g] + z %*% theta[n_gen + seq_len(n_covar)])
      terms[, g] <- terms[, g] * ifelse(flag == 1, pi_g, 1 - pi_g)
    }
    if (part != "bin") {
      cont <- theta[n_bin + seq_len(n_gen + n_covar + 1)]
      mean_g <- cont[g] + z %*% cont[n_gen + seq_len(n_covar)]
      terms[, g] <- terms[, g] * ifelse(flag == 1, 1, dnorm(y, mean_g, cont[n_gen + n_covar + 1]))
    }
  }
  terms
}

# The natural-log likelihood from those terms; the normal part alone is over the
# individuals off the point mass.
mixture_loglik_by_hand <- function(theta, prob, flag, y, z, part = "joint",
                                   held = integer(ncol(prob))) {
  like <- rowSums(mixture_terms_by_hand(theta, prob, flag, y, z, part, held))
  if (part == "cont") like <- like[flag == 0]
  sum(log(like))
}

# A cross of n individuals with known genotypes (probabilities 0/1) and K covariates;
# the trait depends on the genotype in both parts.
known_cross <- function(n, n_gen, n_covar, seed) {
  with_test_seed(seed, {
    geno <- sample.int(n_gen, n, replace = TRUE)
    z <- matrix(rnorm(n * n_covar), n, n_covar)
    flag <- as.integer(runif(n) < plogis(-0.4 + 0.5 * geno + z %*% rep(0.4, n_covar)))
    y <- 0.5 * geno + z %*% rep(0.3, n_covar) + rnorm(n)
    y <- ifelse(flag == 1, 0, y - mean(y[flag == 0]))
    list(prob = outer(geno, seq_len(n_gen), "==") * 1, geno = factor(geno), flag = flag,
         y = as.vector(y), z = z)
  })
}

# The example cross prepared as a scan prepares it, positions of chromosome `chr`.
example_positions <- function(chr) {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 2))
  ids <- example_cross$pheno$id
  prep <- suppressMessages(prepared_scan(
    probs, setNames(example_cross$pheno$trait, ids),
    data.frame(sex = example_cross$pheno$sex, row.names = ids)
  ))
  a <- prep$chrs[[chr]]
  if (!is.null(prep$keep)) a <- a[prep$keep, , , drop = FALSE]
  list(prep = prep, genoprob = a)
}

tight_glm <- function(formula) {
  glm(formula, family = binomial(), control = glm.control(epsilon = 1e-14, maxit = 100))
}

# The largest of several BFGS maximisations of the mixture likelihood, in log10, with
# the classes of `held` -1 or +1 held at probability 0 or 1 of the point mass (a class
# at 1 has no mean either). Returns the value and the free parameters' positions.
optim_loglik <- function(prob, flag, y, z, held, starts) {
  n_gen <- ncol(prob)
  fixed <- c(which(held != 0), n_gen + ncol(z) + which(held == 1))
  keep <- setdiff(seq_len(2 * (n_gen + ncol(z)) + 1), fixed)
  best <- -Inf
  for (s in starts) {
    f <- function(par) {
      theta <- s
      theta[keep] <- par
      if (theta[length(theta)] <= 0) return(-1e300)
      ll <- mixture_loglik_by_hand(theta, prob, flag, y, z, held = held)
      if (is.finite(ll)) ll else -1e300
    }
    o <- optim(s[keep], f, method = "BFGS",
               control = list(fnscale = -1, maxit = 5000, reltol = 1e-14))
    best <- max(best, o$value)
  }
  list(loglik = best / log(10), keep = keep)
}

test_that("with known genotypes every estimate and SE is that of glm() and the ML lm()", {
  cases <- list(list(n_gen = 3, n_covar = 1), list(n_gen = 3, n_covar = 0),
                list(n_gen = 2, n_covar = 2), list(n_gen = 2, n_covar = 0))
  for (case in cases) {
    d <- known_cross(240, case$n_gen, case$n_covar, seed = 7 + case$n_gen + case$n_covar)
    z <- d$z
    gb <- if (case$n_covar) tight_glm(d$flag ~ 0 + d$geno + z) else tight_glm(d$flag ~ 0 + d$geno)
    off <- d$flag == 0
    zc <- z[off, , drop = FALSE]
    gc <- d$geno[off]
    lc <- if (case$n_covar) lm(d$y[off] ~ 0 + gc + zc) else lm(d$y[off] ~ 0 + gc)
    n_c <- sum(off)
    p <- case$n_gen + case$n_covar
    ll_bin <- as.numeric(logLik(gb)) / log(10)
    ll_cont <- as.numeric(logLik(lc, REML = FALSE)) / log(10)
    sigma <- sqrt(mean(residuals(lc)^2))
    se_cont <- c(sqrt(diag(vcov(lc)) * (n_c - p) / n_c), sigma / sqrt(2 * n_c))
    fits <- lapply(c(joint = "joint", bin = "bin", cont = "cont"), function(part) {
      sorvex:::fit_mixture(d$prob, d$flag, d$y, z, part)
    })
    label <- sprintf("%d genotypes, %d covariates", case$n_gen, case$n_covar)
    for (part in c("joint", "bin")) {
      f <- fits[[part]]
      expect_equal(f$bin, unname(coef(gb)), tolerance = 1e-6, label = label)
      expect_equal(sqrt(diag(f$vcov))[seq_len(p)], unname(sqrt(diag(vcov(gb)))),
                   tolerance = 1e-6, label = label)
    }
    for (part in c("joint", "cont")) {
      f <- fits[[part]]
      expect_equal(c(f$cont, f$sigma), c(unname(coef(lc)), sigma), tolerance = 1e-6,
                   label = label)
      se <- sqrt(diag(f$vcov))
      expect_equal(se[length(se) - rev(seq_len(p + 1)) + 1], unname(se_cont),
                   tolerance = 1e-6, label = label)
    }
    expect_equal(fits$bin$loglik, ll_bin, tolerance = 1e-6, label = label)
    expect_equal(fits$cont$loglik, ll_cont, tolerance = 1e-6, label = label)
    expect_equal(fits$joint$loglik, fits$bin$loglik + fits$cont$loglik, tolerance = 1e-10,
                 label = label)
    expect_identical(vapply(fits, `[[`, "", "status"), c(joint = "converged",
                     bin = "converged", cont = "converged"))
    expect_identical(fits$joint$df, as.integer(2 * p + 1))
  }
})

test_that("with soft probabilities the SEs are those of a numerical Hessian of the likelihood", {
  ex <- example_positions(2)
  prep <- ex$prep
  for (j in c(5, 30)) {
    prob <- ex$genoprob[, j, ]
    for (part in c("joint", "bin", "cont")) {
      f <- sorvex:::fit_mixture(prob, prep$flag, prep$pheno, prep$covar, part)
      theta <- c(f$bin, f$cont, f$sigma)
      h <- stats::optimHess(theta, mixture_loglik_by_hand, prob = prob, flag = prep$flag,
                            y = prep$pheno, z = prep$covar, part = part)
      expect_equal(sqrt(diag(f$vcov)), sqrt(diag(solve(-h))), tolerance = 1e-4,
                   label = sprintf("position %d, part %s", j, part))
      expect_equal(f$loglik * log(10),
                   mixture_loglik_by_hand(theta, prob, prep$flag, prep$pheno, prep$covar, part),
                   tolerance = 1e-12)
      terms <- mixture_terms_by_hand(theta, prob, prep$flag, prep$pheno, prep$covar, part)
      post <- terms / rowSums(terms)
      if (part == "cont") post[prep$flag == 1, ] <- prob[prep$flag == 1, ]
      expect_equal(f$posterior, post, tolerance = 1e-10)
    }
  }
})

test_that("the fit reaches the native likelihood, and a tight native run's where that converges", {
  for (chr in c(2, 4)) {
    ex <- example_positions(chr)
    prep <- ex$prep
    a <- ex$genoprob
    native <- sorvex:::scan_native(a, prep$pheno, prep$flag, prep$covar, prep$start, 4000L, 1e-4)
    tight <- sorvex:::scan_native(a, prep$pheno, prep$flag, prep$covar, prep$start, 1e5, 1e-10)
    ll <- vapply(seq_len(dim(a)[2]), function(j) {
      sorvex:::fit_mixture(a[, j, ], prep$flag, prep$pheno, prep$covar)$loglik
    }, 1)
    # the same maximum, summed in another order, may differ in the last bits
    expect_true(all(ll - native$loglik >= -1e-10))
    expect_true(all(tight$outcome == "converged"))
    expect_lt(max(abs(ll - tight$loglik)), 1e-6)
  }
})

test_that("the fit from the default start is not fooled by a start that stops the native fit", {
  ex <- example_positions(2)
  prep <- ex$prep
  prob <- ex$genoprob[, 30, , drop = FALSE]
  bad <- sorvex:::start_in(c(-2, -2, -2, 0), 3L, prep$centre$covar, prep$centre$covar_scale,
                           prep$covar_names)
  fell <- sorvex:::scan_native(prob, prep$pheno, prep$flag, prep$covar, bad, 4000L, 1e-4)
  tight <- sorvex:::scan_native(prob, prep$pheno, prep$flag, prep$covar, prep$start, 1e5, 1e-10)
  expect_lt(fell$loglik - prep$null[["joint"]], -10)
  fits <- list(default = sorvex:::fit_mixture(prob[, 1, ], prep$flag, prep$pheno, prep$covar),
               given = sorvex:::fit_mixture(prob[, 1, ], prep$flag, prep$pheno, prep$covar,
                                            start = list(bin = bad)))
  for (f in fits) expect_equal(f$loglik, tight$loglik, tolerance = 1e-6 / abs(tight$loglik))
})

test_that("a class with nobody at, or nobody off, the point mass is fixed at its limit", {
  d <- known_cross(200, 3, 1, seed = 21)
  g3 <- d$geno == "3"
  z <- d$z
  cases <- list(
    list(flag = replace(d$flag, g3, 0L), limit = c(0L, 0L, -1L), no_mean = c(FALSE, FALSE, FALSE)),
    list(flag = replace(d$flag, g3, 1L), limit = c(0L, 0L, 1L), no_mean = c(FALSE, FALSE, TRUE))
  )
  for (case in cases) {
    flag <- case$flag
    y <- d$y
    y[flag == 1] <- 0
    fit <- sorvex:::fit_mixture(d$prob, flag, y, z, "joint")
    gb <- tight_glm(flag[!g3] ~ 0 + droplevels(d$geno[!g3]) + z[!g3, ])
    off <- flag == 0
    lc <- lm(y[off] ~ 0 + droplevels(d$geno[off]) + z[off, ])
    ll <- (as.numeric(logLik(gb)) + as.numeric(logLik(lc, REML = FALSE))) / log(10)
    expect_identical(fit$status, "converged")
    expect_identical(fit$limit, case$limit)
    expect_identical(fit$no_mean, case$no_mean)
    expect_equal(fit$loglik, ll, tolerance = 1e-6)
    expect_identical(fit$bin[3], Inf * case$limit[3])
    expect_equal(fit$bin[-3], unname(coef(gb)), tolerance = 1e-6)
    expect_identical(is.na(fit$cont[3]), case$no_mean[3])
    expect_true(all(is.na(fit$vcov[3, ])) && all(is.na(fit$vcov[, 3])))
    expect_false(anyNA(diag(fit$vcov)[-c(3, if (case$no_mean[3]) 7)]))
    expect_identical(fit$df, 9L - 1L - case$no_mean[3])
  }
})

test_that("a class whose probability of the point mass runs off to 0 or 1 is fixed there", {
  # nobody of genotype 3 is at (or off) the point mass, but soft probabilities give
  # that class some weight there: the likelihood still rises as its term runs off
  d <- known_cross(200, 3, 1, seed = 21)
  g3 <- d$geno == "3"
  prob <- 0.9 * d$prob + 0.1 / 3
  for (side in c(-1L, 1L)) {
    flag <- replace(d$flag, g3, as.integer(side > 0))
    y <- replace(d$y, flag == 1, 0)
    fit <- sorvex:::fit_mixture(prob, flag, y, d$z)
    held <- c(0L, 0L, side)
    expect_identical(fit$status, "converged")
    expect_identical(fit$limit, held)
    expect_identical(fit$no_mean, c(FALSE, FALSE, side > 0))
    theta <- c(replace(fit$bin, 3, 0), replace(fit$cont, is.na(fit$cont), 0), fit$sigma)
    best <- optim_loglik(prob, flag, y, d$z, held,
                         list(theta, replace(theta, 1:4, c(0, 0, 0, 0))))
    free <- optim_loglik(prob, flag, y, d$z, integer(3), list(replace(theta, 3, 5 * side)))
    expect_equal(fit$loglik, best$loglik, tolerance = 1e-8 / abs(best$loglik))
    expect_gte(fit$loglik, free$loglik - 1e-10)
    # the SEs of the other terms are those of the likelihood with the class held there
    keep <- best$keep
    h <- stats::optimHess(theta[keep], function(par) {
      mixture_loglik_by_hand(replace(theta, keep, par), prob, flag, y, d$z, held = held)
    })
    expect_equal(sqrt(diag(fit$vcov))[keep], sqrt(diag(solve(-h))), tolerance = 1e-4)
    expect_true(all(is.na(fit$vcov[-keep, ])) && all(is.na(fit$vcov[, -keep])))
  }
})

# An F2 of 200 with soft probabilities, a sex covariate and few individuals at the point
# mass, prepared as a scan prepares it.
few_at_mass <- function(seed, rate = -3.6) {
  x <- sim_cross(n = 200, n_chr = 1, len = 60, step = 5, typed = 2, type = "f2", seed = seed)
  q <- x$geno[[1]][, x$qtl] - 1
  pheno <- with_test_seed(seed + 100, {
    flag <- runif(200) < plogis(rate + 0.3 * q)
    ifelse(flag, 0, 10 + q + rnorm(200))
  })
  prep <- suppressMessages(suppressWarnings(prepared_scan(x$genoprob, pheno, x$covar),
                                            classes = "sorvex_warning_separation"))
  list(prep = prep, genoprob = prep$chrs[[1]])
}

test_that("positions where the native fit fails on separation get the supremum of the likelihood", {
  # all five individuals at the point mass are of one sex, and one genotype class has
  # none of them at some positions
  ex <- few_at_mass(5)
  prep <- ex$prep
  a <- ex$genoprob
  native <- sorvex:::scan_native(a, prep$pheno, prep$flag, prep$covar, prep$start, 4000L, 1e-4)
  failed <- which(is.na(native$loglik))
  expect_gt(length(failed), 2)
  for (j in failed[1:3]) {
    prob <- a[, j, ]
    fit <- sorvex:::fit_mixture(prob, prep$flag, prep$pheno, prep$covar)
    expect_identical(fit$status, "converged")
    expect_true(fit$covar_separation)
    expect_true(is.finite(fit$loglik))
    expect_true(all(is.na(fit$vcov[1:4, ])))
    inner <- c(replace(fit$bin, fit$limit != 0L, 0), fit$cont, fit$sigma)
    starts <- list(inner, replace(inner, 1:4, c(-3, -3, -3, 0)),
                   c(-3, -3, -3, 0, 0, 0, 0, 0, 1))
    best <- optim_loglik(prob, prep$flag, prep$pheno, prep$covar, fit$limit, starts)$loglik
    expect_equal(fit$loglik, best, tolerance = 1e-3 / abs(best))
    expect_gte(fit$loglik, best - 1e-8)
  }
})

test_that("a fit cut short, or one that cannot start, says so", {
  d <- known_cross(120, 3, 1, seed = 4)
  prob <- 0.8 * d$prob + 0.2 / 3
  short <- sorvex:::fit_mixture(prob, d$flag, d$y, d$z, maxit = 1L)
  expect_identical(short[c("converged", "iterations", "status")],
                   list(converged = FALSE, iterations = 1L, status = "not_converged"))
  expect_true(is.finite(short$loglik))
  # the continuous trait is constant within each known genotype: no sd to fit
  flat <- sorvex:::fit_mixture(d$prob, d$flag, ifelse(d$flag == 1, 0, as.numeric(d$geno)),
                               d$z[, 0, drop = FALSE], "cont")
  expect_identical(flat$status, "failed")
  expect_identical(flat$loglik, NA_real_)
})

test_that("where covariates separate the point mass, a class run off in the fit costs nothing", {
  # 30 individuals, 4 genotypes, 4 at the point mass, from a fuzzed run: a class fixed
  # at its limit while the slopes ran off gave 0.004 below the native scan
  d <- refit_separating()
  prob <- matrix(d$prob, 30, 4)
  flag <- d$flag
  y <- d$y
  z <- d$z
  fit <- sorvex:::fit_mixture(prob, flag, y, z)
  b <- suppressWarnings(glm.fit(cbind(1, z), flag, family = binomial())$coefficients)
  native <- sorvex:::scan_native(array(prob, c(30, 1, 4)), y, flag, z,
                                 c(rep(b[[1]], 4), b[-1]), 4000L, 1e-4)
  expect_true(fit$covar_separation)
  expect_gte(fit$loglik, native$loglik - 1e-10)
})
