# fit_locus() and its methods, checked against independent routes: glm() and the ML
# linear model where the genotype is known, a numerical Hessian of the observed-data
# log-likelihood where it is not, and the native scan.

# A cross of one chromosome whose genotypes are known (probabilities 0/1), with sex and
# a covariate of a large scale (a weight in mg); the point mass is at 2.
known_cross <- function(type, seed = 7, n = 240) {
  x <- sim_cross(n = n, n_chr = 1, len = 20, step = 5, type = type, seed = seed)
  g <- x$geno[[1]]
  gp <- x$genoprob[[1]]
  for (k in seq_len(dim(gp)[3])) gp[, , k] <- g == k
  weight <- with_test_seed(seed + 1, 3e6 + 4e5 * rnorm(n))
  pheno <- x$pheno + 1e-6 * weight
  pheno[x$mass_flag] <- 2
  list(genoprob = list(`1` = gp), pheno = pheno,
       covar = data.frame(sex = x$covar$sex, weight = weight, row.names = x$ids),
       geno = factor(g[, x$qtl], seq_len(dim(gp)[3]), dimnames(gp)[[3]]),
       marker = dimnames(gp)[[2]][x$qtl], flag = as.integer(x$mass_flag))
}

# The covariates as the fit uses them: indicator columns, centred over all individuals,
# so that genotype terms are at the covariate means.
centred_covar <- function(covar) {
  x <- cbind(sexM = as.numeric(covar$sex == "M"), weight = covar$weight)
  sweep(x, 2, colMeans(x))
}

# glm() and the ML normal linear model with known genotypes: estimates, their
# covariance (lm's rescaled to the ML one), log-likelihoods and the no-locus ones.
reference_fits <- function(d, keep_bin = rep(TRUE, length(d$flag))) {
  x <- centred_covar(d$covar)
  g <- d$geno
  flag <- d$flag
  # glm's default stops at a relative change of 1e-8 in deviance, which leaves its
  # covariance about 1e-5 off the maximum
  bin <- glm(flag ~ 0 + g + x, family = binomial(), subset = keep_bin,
             control = glm.control(epsilon = 1e-14, maxit = 100))
  cont <- flag == 0L
  y <- d$pheno
  lin <- lm(y ~ 0 + g + x, subset = cont)
  n_c <- sum(cont)
  p <- length(coef(lin))
  sigma <- sqrt(sum(residuals(lin)^2) / n_c)
  v_cont <- vcov(lin) * (n_c - p) / n_c
  list(bin = bin, lin = lin, sigma = sigma, v_cont = v_cont,
       se_sigma = sigma / sqrt(2 * n_c),
       ll = as.numeric(logLik(bin)) + as.numeric(logLik(lin, REML = FALSE)),
       null_bin = as.numeric(logLik(glm(flag ~ x, family = binomial()))),
       null_cont = as.numeric(logLik(lm(y ~ x, subset = cont), REML = FALSE)))
}

fit_quietly <- function(...) suppressMessages(fit_locus(...))

test_that("with known genotypes every coefficient and its covariance equal glm and the ML linear model, in the user's units", {
  for (type in c("f2", "bc")) {
    d <- known_cross(type)
    fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1, pos = d$marker, mass = 2)
    ref <- reference_fits(d)
    n_b <- length(coef(ref$bin))
    bin <- seq_len(n_b)
    cont <- n_b + bin
    # iterative fits on both sides, each to its own tolerance
    expect_equal(unname(coef(fit)), unname(c(coef(ref$bin), coef(ref$lin), ref$sigma)),
                 tolerance = 1e-6)
    v <- unname(vcov(fit))
    expect_equal(v[bin, bin], unname(vcov(ref$bin)), tolerance = 1e-6)
    expect_equal(v[cont, cont], unname(ref$v_cont), tolerance = 1e-6)
    expect_equal(sqrt(v[2 * n_b + 1, 2 * n_b + 1]), ref$se_sigma, tolerance = 1e-6)
    # the model factorises when the genotype is known
    expect_equal(max(abs(v[bin, -bin])), 0, tolerance = 1e-8)
    expect_equal(fit$lod_bin, (as.numeric(logLik(ref$bin)) - ref$null_bin) / log(10),
                 tolerance = 1e-6)
    expect_equal(fit$lod_cont,
                 (as.numeric(logLik(ref$lin, REML = FALSE)) - ref$null_cont) / log(10),
                 tolerance = 1e-6)
    expect_equal(fit$lod, fit$lod_bin + fit$lod_cont, tolerance = 1e-6)
    expect_equal(as.numeric(logLik(fit)), ref$ll, tolerance = 1e-6)
    expect_equal(AIC(fit), AIC(ref$bin) + AIC(ref$lin), tolerance = 1e-6)
    expect_identical(c(attr(logLik(fit), "df"), nobs(fit)),
                     c(2L * n_b + 1L, length(d$pheno)))
  }
})

test_that("the genotype contrasts and overall trait means agree with hand computations from glm and lm", {
  for (type in c("f2", "bc")) {
    d <- known_cross(type)
    fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1, pos = d$marker, mass = 2)
    ref <- reference_fits(d)
    n_gen <- nlevels(d$geno)
    b <- coef(ref$bin)[seq_len(n_gen)]
    vb <- vcov(ref$bin)[seq_len(n_gen), seq_len(n_gen)]
    mu <- coef(ref$lin)[seq_len(n_gen)]
    vm <- ref$v_cont[seq_len(n_gen), seq_len(n_gen)]
    w <- if (n_gen == 3) rbind(c(-1, 0, 1) / 2, c(-1, 2, -1) / 2) else rbind(c(-1, 1))
    hand <- c(w %*% b, w %*% mu)
    hand_se <- sqrt(c(diag(w %*% vb %*% t(w)), diag(w %*% vm %*% t(w))))
    expect_equal(fit$contrasts$estimate, hand, tolerance = 1e-6)
    expect_equal(fit$contrasts$se, hand_se, tolerance = 1e-6)
    expect_identical(fit$contrasts$effect,
                     rep(if (n_gen == 3) c("additive", "dominance") else "AB - AA", 2))
    # delta method with a gradient by central differences; the parts are independent
    mean_of <- function(b, mu) plogis(b) * 2 + (1 - plogis(b)) * mu
    h <- 1e-5
    d_b <- (mean_of(b + h, mu) - mean_of(b - h, mu)) / (2 * h)
    d_mu <- (mean_of(b, mu + h) - mean_of(b, mu - h)) / (2 * h)
    expect_equal(fit$trait_means$mean, unname(mean_of(b, mu)), tolerance = 1e-6)
    expect_equal(fit$trait_means$se, unname(sqrt(d_b^2 * diag(vb) + d_mu^2 * diag(vm))),
                 tolerance = 1e-6)
  }
})

test_that("confint() gives Wald intervals at the level asked", {
  d <- known_cross("f2")
  fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1, pos = d$marker, mass = 2)
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit, c("bin_AB", "cont_weight", "sigma"), level = 0.9)
  parm <- c("bin_AB", "cont_weight", "sigma")
  expect_identical(dimnames(ci), list(parm, c("5 %", "95 %")))
  expect_equal(ci[, 1], coef(fit)[parm] - qnorm(0.95) * se[parm], tolerance = 1e-12)
  expect_equal(ci[, 2], coef(fit)[parm] + qnorm(0.95) * se[parm], tolerance = 1e-12)
  expect_identical(confint(fit)[3:4, ], confint(fit, 3:4))
  expect_sorvex_error(confint(fit, "bin_CC"), "argument", "parm")
  expect_sorvex_error(confint(fit, level = 95), "argument", "level")
})

# The ends of the likelihood interval of a normal sd from its residual sum of squares:
# the sds s where m * (v - 1 - log v) = qchisq(level, 1), with v = rss / (m * s^2); m is
# the number of individuals for the ML likelihood, that less the location parameters
# for the restricted one.
sd_likelihood_interval <- function(rss, m, level) {
  s0 <- sqrt(rss / m)
  dev <- function(s) m * (s0^2 / s^2 - 1 - log(s0^2 / s^2)) - qchisq(level, 1)
  c(uniroot(dev, c(s0 / 10, s0), tol = 1e-14)$root,
    uniroot(dev, c(s0, 10 * s0), tol = 1e-14)$root)
}

test_that("with known genotypes the profile intervals of the sd are the linear model's ML and restricted likelihood intervals", {
  cases <- expand.grid(type = c("f2", "bc"), level = c(0.95, 0.8), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    d <- known_cross(cases$type[i])
    level <- cases$level[i]
    fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1, pos = d$marker, mass = 2)
    lin <- reference_fits(d)$lin
    rss <- sum(residuals(lin)^2)
    n_c <- nobs(lin)
    p <- length(coef(lin))
    prof <- confint(fit, method = "profile", level = level)
    adj <- confint(fit, "sigma", level = level, method = "adjusted")
    expect_identical(dimnames(prof), dimnames(confint(fit, "sigma", level = level)))
    expect_equal(prof[1, ], sd_likelihood_interval(rss, n_c, level), tolerance = 1e-6,
                 ignore_attr = TRUE)
    expect_equal(adj[1, ], sd_likelihood_interval(rss, n_c - p, level), tolerance = 1e-6,
                 ignore_attr = TRUE)
    # the restricted likelihood's interval is close to the exact chi-square one
    exact <- sqrt(rss / qchisq(c(1 + level, 1 - level) / 2, n_c - p))
    expect_equal(adj[1, ], exact, tolerance = 0.02, ignore_attr = TRUE)
  }
  # the Wald intervals stay the default
  expect_identical(confint(fit, method = "wald"), confint(fit))
  expect_sorvex_error(confint(fit, "cont_AA", method = "profile"), "argument", "parm")
  expect_sorvex_error(confint(fit, method = "bootstrap"), "argument", "method")
})

test_that("a class with nobody at the point mass is fixed at probability 0 and the likelihood is glm's over the other classes plus lm's", {
  d <- known_cross("f2")
  bb <- d$geno == "BB"
  d$flag[bb] <- 0L
  d$pheno[bb & d$pheno == 2] <- with_test_seed(3, rnorm(sum(bb & d$pheno == 2), 12))
  fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1, pos = d$marker, mass = 2)
  ref <- reference_fits(d, keep_bin = !bb)
  expect_identical(unname(fit$limit), c(0L, 0L, -1L))
  expect_identical(unname(coef(fit)["bin_BB"]), -Inf)
  expect_true(all(is.na(vcov(fit)["bin_BB", ])))
  expect_equal(unname(coef(fit)[c("bin_AA", "bin_AB", "bin_sexM", "bin_weight")]),
               unname(coef(ref$bin)), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fit)), ref$ll, tolerance = 1e-6)
  bin_add <- fit$contrasts$part == "bin" & fit$contrasts$effect == "additive"
  expect_identical(c(fit$contrasts$estimate[bin_add], fit$contrasts$se[bin_add]),
                   c(-Inf, NA))
  bb_mean <- fit$trait_means[3, ]
  expect_identical(c(bb_mean$p_mass, bb_mean$mean, bb_mean$se),
                   c(0, unname(coef(fit)["cont_BB"]), NA))
  expect_snapshot(summary(fit))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
})

# The observed-data log-likelihood of the joint mixture in the user's units, written
# apart from the package: genotype terms at the covariate means, as fit_locus() has them.
mixture_loglik <- function(theta, prior, flag, y, x) {
  n_gen <- ncol(prior)
  k <- ncol(x)
  a <- theta[seq_len(n_gen)]
  beta <- theta[n_gen + seq_len(k)]
  mu <- theta[n_gen + k + seq_len(n_gen)]
  gamma <- theta[2 * n_gen + k + seq_len(k)]
  sigma <- theta[length(theta)]
  lik <- 0
  for (g in seq_len(n_gen)) {
    p <- plogis(a[g] + drop(x %*% beta))
    f <- ifelse(flag == 1, p, (1 - p) * dnorm(y, mu[g] + drop(x %*% gamma), sigma))
    lik <- lik + prior[, g] * f
  }
  sum(log(lik))
}

test_that("with soft probabilities the covariance is the inverse of a numerical Hessian of the observed-data log-likelihood", {
  x <- sim_cross(n = 200, n_chr = 1, len = 40, step = 5, typed = 4, type = "f2", seed = 5)
  weight <- with_test_seed(9, 3e6 + 4e5 * rnorm(200))
  covar <- data.frame(sex = x$covar$sex, weight = weight, row.names = x$ids)
  pheno <- x$pheno + ifelse(x$mass_flag, 0, 1e-6 * weight)
  # position 4 lies between typed markers, so its genotype is uncertain
  fit <- fit_quietly(x$genoprob, pheno, covar, chr = 1, pos = 15)
  prior <- x$genoprob[[1]][, 4, ]
  ll <- function(theta) {
    mixture_loglik(theta, prior, x$mass_flag, pheno, centred_covar(covar))
  }
  se <- sqrt(diag(vcov(fit)))
  # differences in units of each parameter's SE: the weight slopes are of order 1e-6
  h <- optimHess(coef(fit) / se, function(u) ll(u * se)) / outer(se, se)
  v <- solve(-h)
  expect_equal(sqrt(diag(v)), se, tolerance = 1e-4)
  expect_equal(unname(v), unname(vcov(fit)), tolerance = 1e-4)
  expect_equal(ll(coef(fit)) / log(10), fit$loglik, tolerance = 1e-10)
})

test_that("with soft probabilities the ends of the profile intervals of the sd are where a general-purpose profile of the likelihood says", {
  x <- sim_cross(n = 200, n_chr = 1, len = 40, step = 5, typed = 4, type = "f2", seed = 5)
  fit <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = 15)
  prior <- x$genoprob[[1]][, 4, ]
  male <- as.numeric(x$covar$sex == "M")
  z <- cbind(sexM = male - mean(male))
  co <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  at_sd <- length(co)
  # the maximum over every parameter but the sd, in units of each one's SE
  profile_ll <- function(sigma) {
    u <- (co / se)[-at_sd]
    ll <- function(u) {
      mixture_loglik(c(u * se[-at_sd], sigma), prior, x$mass_flag, x$pheno, z)
    }
    optim(u, ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14,
                                                 maxit = 1000))$value
  }
  top <- fit$loglik * log(10)
  prof <- confint(fit, method = "profile")
  expect_equal(2 * (top - vapply(prof, profile_ll, 1)), rep(qchisq(0.95, 1), 2),
               tolerance = 1e-4)
  # the adjusted profile is as high at both ends: sd and the 4 location terms
  adj <- confint(fit, method = "adjusted", level = 0.9)
  at_ends <- vapply(adj, profile_ll, 1) + 4 * log(adj)
  expect_equal(at_ends[1], at_ends[2], tolerance = 1e-6)
  expect_lt(prof[1], adj[1])
  expect_lt(top + 4 * log(co[["sigma"]]) - qchisq(0.9, 1) / 2, at_ends[1])
})

test_that("the fit reaches at least the native scan's likelihood and agrees with a tight native run", {
  x <- sim_cross(n = 200, n_chr = 1, len = 40, step = 5, typed = 4, type = "f2", seed = 5)
  scan <- suppressMessages(pmscan(x$genoprob, x$pheno, x$covar))
  tight <- suppressMessages(pmscan(x$genoprob, x$pheno, x$covar, tol = 1e-10, maxit = 1e5))
  for (i in c(2L, 4L, 7L)) {
    fit <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = scan$marker[i])
    # the scan's refits and this fit climb apart: rounding may part them
    expect_gte(fit$loglik, scan$loglik[i] - 1e-10)
    # two EMs run to the same tight tolerance
    expect_equal(fit$loglik, tight$loglik[i], tolerance = 1e-6 / abs(tight$loglik[i]))
    expect_equal(fit$lod, tight$lod[i], tolerance = 1e-6 / abs(tight$lod[i]))
  }
})

test_that("pos selects the nearest position (the lower on a tie) or a position by name; anything else names the argument", {
  d <- known_cross("bc", n = 80)
  cases <- list(list(pos = 0, at = 1L), list(pos = 7, at = 2L), list(pos = 7.5, at = 2L),
                list(pos = 7.6, at = 3L), list(pos = 20, at = 5L),
                list(pos = "c1.15", at = 4L))
  for (case in cases) {
    fit <- fit_quietly(d$genoprob, d$pheno, d$covar, chr = "1", pos = case$pos, mass = 2)
    gp <- d$genoprob[[1]]
    expect_identical(c(fit$pos, fit$marker), c((case$at - 1) * 5, dimnames(gp)[[2]][case$at]))
    expect_identical(fit$prior, gp[, case$at, ])
    nearest <- grepl("the nearest position to", locus_header(fit)[1], fixed = TRUE)
    expect_identical(nearest, is.numeric(case$pos) && case$pos != fit$pos)
  }
  bad <- list(list(arg = "chr", chr = 2, pos = 5), list(arg = "chr", chr = NA, pos = 5),
              list(arg = "pos", chr = 1, pos = "c1.3"), list(arg = "pos", chr = 1, pos = 21),
              list(arg = "pos", chr = 1, pos = -0.1), list(arg = "pos", chr = 1, pos = NA),
              list(arg = "pos", chr = 1, pos = c(5, 10)))
  for (case in bad) {
    expect_sorvex_error(fit_quietly(d$genoprob, d$pheno, d$covar, chr = case$chr,
                                    pos = case$pos, mass = 2), "argument", case$arg)
  }
})

test_that("fit_locus() checks its data as pmscan() does and its settings by name", {
  d <- known_cross("bc", n = 80)
  call <- function(...) fit_quietly(d$genoprob, d$pheno, chr = 1, pos = 5, mass = 2, ...)
  expect_sorvex_error(call(covar = d$covar[-1, ]), "argument", "covar")
  expect_sorvex_error(call(maxiter = 10), "argument", "maxiter")
  expect_sorvex_error(fit_quietly(d$genoprob, d$pheno, NULL, 1, 5, 2, NULL, NULL, NULL,
                                  locus_control(), 1e-8), "argument", "...")
  expect_sorvex_error(call(tol = 0), "argument", "tol")
  expect_sorvex_error(call(start = 1:3), "argument", "start")
  expect_sorvex_error(fit_quietly(d$genoprob, d$pheno, chr = 1, pos = 5, mass = 99),
                      "data", "pheno")
})

test_that("a given start is tried beside the default one and the higher likelihood kept", {
  x <- sim_cross(n = 150, n_chr = 1, len = 20, step = 5, type = "f2", seed = 2)
  plain <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = 10)
  poor <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = 10,
                      start = c(-2, -2, -2, 0))
  expect_equal(poor$loglik, plain$loglik, tolerance = 1e-10 / abs(plain$loglik))
  expect_equal(coef(poor), coef(plain), tolerance = 1e-5)
})

test_that("the fit uses the individuals kept while the prior covers every individual of genoprob", {
  d <- known_cross("f2", n = 120)
  gp <- d$genoprob
  # a rounded file: sums off 1 by 1e-5, rescaled with a message
  gp[[1]][, , 1] <- gp[[1]][, , 1] * (1 - 1e-5)
  pheno <- d$pheno
  lost <- c(3L, 40L)
  pheno[lost] <- NA
  fit <- suppressMessages(fit_locus(gp, pheno, d$covar, chr = 1, pos = d$marker,
                                    mass = 2))
  expect_identical(dim(fit$prior), c(120L, 3L))
  expect_identical(rownames(fit$posterior), rownames(d$covar)[-lost])
  expect_identical(fit$keep, seq_len(120)[-lost])
  alone <- suppressMessages(fit_locus(lapply(gp, function(a) a[-lost, , , drop = FALSE]),
                                      pheno[-lost], d$covar[-lost, ], chr = 1,
                                      pos = d$marker, mass = 2))
  expect_identical(coef(fit), coef(alone))
  expect_identical(fit$prior[-lost, ], alone$prior)
})

test_that("locus_covar() gives the covariates of a scan conditional on the locus", {
  x <- sim_cross(n = 150, n_chr = 2, len = 20, step = 5, type = "f2", seed = 4)
  fit <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = 15)
  lc <- locus_covar(fit, x$covar)
  idx <- which(dimnames(x$genoprob[[1]])[[2]] == fit$marker)
  hand <- data.frame(sex = x$covar$sex, x$genoprob[[1]][, idx, 2:3], row.names = x$ids)
  names(hand)[2:3] <- paste0(fit$marker, c("_AB", "_BB"))
  expect_identical(lc, hand)
  # matched by row names, whatever order covar comes in
  expect_identical(locus_covar(fit, x$covar[rev(seq_len(150)), , drop = FALSE]), lc)
  expect_identical(locus_covar(fit), hand[2:3])
  scan <- suppressMessages(pmscan(x$genoprob, x$pheno, lc))
  expect_identical(scan$lod, suppressMessages(pmscan(x$genoprob, x$pheno, hand))$lod)
  expect_sorvex_error(locus_covar(scan), "argument", "fit")
  expect_sorvex_error(locus_covar(fit, x$covar[-1, , drop = FALSE]), "argument", "covar")
  expect_sorvex_error(locus_covar(fit, lc), "argument", "covar")
})

test_that("print, summary and both plot views show a fit", {
  x <- sim_cross(n = 150, n_chr = 1, len = 20, step = 5, type = "f2", seed = 2)
  fit <- fit_quietly(x$genoprob, x$pheno, x$covar, chr = 1, pos = 11)
  expect_snapshot({
    print(fit)
    summary(fit)
  })
  pdf(NULL)
  on.exit(dev.off())
  for (which in list(1, 2, 1:2)) expect_invisible(plot(fit, which = which))
  expect_sorvex_error(plot(fit, which = 3), "argument", "which")
})

# An F2 of 150 in which every individual at the point mass is male, with sex and a
# weight that separates nothing: sex separates the point mass.
separated_cross <- function() {
  x <- sim_cross(n = 150, n_chr = 1, len = 20, step = 5, type = "f2", seed = 52)
  y <- x$pheno
  y[y == 0 & x$covar$sex == "F"] <- 10
  weight <- with_test_seed(9, rnorm(150, 30, 4))
  list(genoprob = x$genoprob, pheno = y, unseparated = x$pheno,
       covar = data.frame(sex = x$covar$sex, weight = weight, row.names = x$ids))
}

# The value of `expr` and every warning it raised, muffled.
with_warnings <- function(expr) {
  got <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    got[[length(got) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = got)
}

# Expects exactly one separation warning from `run` (a with_warnings() result), naming
# `columns`, and no other warning but the scan's account of positions whose native fit
# stopped short (which separation makes common) and were refit.
expect_one_separation <- function(run, columns, label) {
  refits <- vapply(run$warnings, inherits, TRUE, "sorvex_warning_native_fits")
  run$warnings <- run$warnings[!refits]
  classes <- vapply(run$warnings, function(w) class(w)[1L], "")
  expect_identical(classes, "sorvex_warning_separation", label = label)
  w <- run$warnings[[1L]]
  expect_identical(w$columns, columns, label = label)
  for (col in columns) expect_match(conditionMessage(w), sprintf("`%s`", col), fixed = TRUE)
}

test_that("under covariate separation the terms that run off are infinite and only the logistic SEs are NA", {
  d <- separated_cross()
  run <- suppressMessages(with_warnings(fit_locus(d$genoprob, d$pheno, d$covar, chr = 1,
                                                  pos = 10)))
  expect_one_separation(run, "sexM", "fit_locus()")
  fit <- run$value
  expect_true(fit$covar_separation)
  expect_identical(fit$run_off, c(AA = -1L, AB = -1L, BB = -1L, sexM = 1L, weight = 0L))
  co <- coef(fit)
  expect_identical(unname(co[c("bin_AA", "bin_AB", "bin_BB", "bin_sexM")]),
                   c(-Inf, -Inf, -Inf, Inf))
  expect_true(is.finite(co[["bin_weight"]]))
  # NA exactly over the logistic part: its variances, covariances and what is built on
  # them; everything of the continuous part is given
  bin <- startsWith(names(co), "bin_")
  v <- vcov(fit)
  expect_true(all(is.na(v[bin, ])) && all(is.na(v[, bin])))
  expect_false(anyNA(v[!bin, !bin]))
  ct <- fit$contrasts
  expect_identical(is.na(ct$se), ct$part == "bin")
  expect_false(anyNA(ct$estimate))
  expect_true(all(is.na(fit$trait_means$se)))

  # the likelihood in the limit written out: females never at the point mass, males
  # with logit psi_g + b * weight; the continuous part as ever
  prob <- fit$prior[fit$keep, ]
  male <- as.numeric(d$covar$sex == "M")
  zs <- male - mean(male)
  zw <- d$covar$weight - mean(d$covar$weight)
  y <- fit$pheno
  at <- fit$flag == 1L
  limit_loglik <- function(par) {
    like <- 0
    for (g in 1:3) {
      p <- male * plogis(par[g] + par[4] * zw)
      f <- if (par[10] > 0) dnorm(y, par[4 + g] + par[8] * zs + par[9] * zw, par[10]) else 0
      like <- like + prob[, g] * ifelse(at, p, (1 - p) * f)
    }
    sum(log(like))
  }
  cont <- unname(co[c("cont_AA", "cont_AB", "cont_BB", "cont_sexM", "cont_weight", "sigma")])
  psi <- optim(c(0, 0, 0, 0), function(b) limit_loglik(c(b, cont)), method = "BFGS",
               control = list(fnscale = -1, reltol = 1e-15, maxit = 1000))$par
  theta <- c(psi, cont)
  expect_equal(fit$loglik, limit_loglik(theta) / log(10), tolerance = 1e-10)
  expect_equal(psi[4], co[["bin_weight"]], tolerance = 1e-5)
  h <- stats::optimHess(theta, limit_loglik)
  expect_equal(unname(sqrt(diag(v))[!bin]), sqrt(diag(solve(-h)))[5:10], tolerance = 1e-4)
  # the genotype contrasts among males are determined however far the terms run off
  expect_equal(ct$estimate[ct$part == "bin"],
               c((psi[3] - psi[1]) / 2, psi[2] - (psi[1] + psi[3]) / 2), tolerance = 1e-5)

  # infinite terms shown as such, with a note on which SEs are missing and why
  expect_snapshot({
    print(fit)
    summary(fit)
  })
  # the native scan's fit there stops a little short of the supremum
  scan <- suppressWarnings(pmscan(d$genoprob, d$pheno, d$covar))
  expect_equal(scan$lod[scan$pos == 10], fit$lod, tolerance = 1e-4)
})

test_that("under covariate separation with known genotypes the continuous SEs are the ML linear model's", {
  d <- known_cross("f2")
  male <- d$covar$sex == "M"
  # everybody at the point mass (2) male
  d$pheno[d$flag == 1L & !male] <- 12
  flag <- as.integer(d$pheno == 2)
  fit <- suppressWarnings(fit_quietly(d$genoprob, d$pheno, d$covar, chr = 1,
                                      pos = d$marker, mass = 2))
  expect_true(fit$covar_separation)
  x <- centred_covar(d$covar)
  off <- flag == 0L
  g <- d$geno
  lin <- lm(d$pheno ~ 0 + g + x, subset = off)
  n_c <- sum(off)
  sigma <- sqrt(sum(residuals(lin)^2) / n_c)
  se <- sqrt(diag(vcov(fit)))
  cont <- c(paste0("cont_", c(levels(g), "sexM", "weight")), "sigma")
  expect_equal(unname(coef(fit)[cont]), unname(c(coef(lin), sigma)), tolerance = 1e-6)
  expect_equal(unname(se[cont]),
               unname(c(sqrt(diag(vcov(lin)) * (n_c - 5) / n_c), sigma / sqrt(2 * n_c))),
               tolerance = 1e-6)
  expect_true(all(is.na(se[startsWith(names(se), "bin_")])))
  # with sex alone every logistic term runs off, and the table still shows them
  alone <- suppressWarnings(fit_quietly(d$genoprob, d$pheno, d$covar["sex"], chr = 1,
                                        pos = d$marker, mass = 2))
  expect_true(all(alone$run_off != 0L))
  shown <- capture.output(print(summary(alone)))
  at <- grep("^Being at the point mass", shown)
  expect_match(shown[at + 2:4], "^(AA|AB|BB) +-Inf +NA")
  expect_match(shown[at + 5], "^sexM +Inf +NA")
})

test_that("separation in the model without a locus is one classed warning a call, naming the column", {
  d <- separated_cross()
  xd <- sim_x_data(n = 200, n_pos = 5, seed = 3)
  xy <- xd$pheno
  xy[xy == 0 & xd$sex == "female"] <- 10
  quiet <- function(expr) suppressMessages(with_warnings(expr))
  cases <- list(
    pmscan = list(quiet(pmscan(d$genoprob, d$pheno, d$covar)), "sexM"),
    parts = list(quiet(pmscan(d$genoprob, d$pheno, d$covar, parts = TRUE)), "sexM"),
    perm = list(quiet(pmscan_perm(d$genoprob, d$pheno, d$covar, n_perm = 3, seed = 1)),
                "sexM"),
    fit_locus = list(quiet(fit_locus(d$genoprob, d$pheno, d$covar, chr = 1, pos = 5)),
                     "sexM"),
    # the autosomes' model and the X model's each name their own column, in one warning
    x_scan = list(quiet(pmscan(xd$probs, xy, xd$covar)), c("sexmale", "sex_male")),
    x_perm = list(quiet(pmscan_perm(xd$probs, xy, xd$covar, n_perm = 2, n_perm_x = 2,
                                    seed = 1)), c("sexmale", "sex_male")),
    x_locus = list(quiet(fit_locus(xd$probs, xy, chr = "X", pos = 50)), "sex_male")
  )
  for (case in names(cases)) expect_one_separation(cases[[case]][[1L]], cases[[case]][[2L]], case)
  # several traits: one warning for the separated trait, which it names
  both <- cbind(separated = d$pheno, plain = d$unseparated)
  for (run in list(quiet(pmscan(d$genoprob, both, d$covar)),
                   quiet(pmscan_perm(d$genoprob, both, d$covar, n_perm = 3, seed = 1)))) {
    expect_one_separation(run, "sexM", "several traits")
    expect_identical(run$warnings[[1L]]$trait, "separated")
    expect_match(conditionMessage(run$warnings[[1L]]), "^Trait 'separated': ")
  }
  # without separation no warning at all
  for (run in list(quiet(pmscan(d$genoprob, d$unseparated, d$covar)),
                   quiet(fit_locus(d$genoprob, d$unseparated, d$covar, chr = 1, pos = 5)),
                   quiet(pmscan(xd$probs, xd$pheno, xd$covar)))) {
    expect_length(run$warnings, 0L)
  }
})
